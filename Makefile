# Front door: `make run` starts the program, `make test` passes the tests.
# Both install what is missing first: make run only what building and running
# the program needs, make test everything.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 900 -j $(JOBS) --no-tests=error

PREFIX ?= /usr/local

.PHONY: deps configure-% build-% test test-tsan test-windows run bench fuzz fuzz-build clean install uninstall

deps:
	@scripts/install-deps

configure-%: deps
	@cmake --preset $* >/dev/null

build-%: configure-%
	@cmake --build build/$* -j $(JOBS)

# The concurrency tests under ThreadSanitizer first (the tsan build holds only
# those), then the Windows OS layer under wine, then every label of the main
# (AddressSanitizer + UndefinedBehaviorSanitizer) build.
test: build-dev test-tsan test-windows fuzz-build
	@ctest --test-dir build/dev $(CTEST_FLAGS) -L 'unit|session|e2e'

test-tsan: build-tsan
	@ctest --test-dir build/tsan $(CTEST_FLAGS) -L unit

# The Windows OS layer, cross-built with mingw-w64 and run under wine.
test-windows: build-windows
	@ctest --test-dir build/windows $(CTEST_FLAGS)

# The program against the dev service's stand-in of the maker's servers
# (inside a virtual desktop session when there is no display). Only those two
# executables are built; the tests and benchmarks of the release build are not.
run:
	@scripts/install-deps run
	@cmake --preset release >/dev/null
	@cmake --build build/release -j $(JOBS) --target vanto-ai vanto_devservice
	@scripts/run-vanto-ai build/release

# Inside a virtual desktop session when there is no display.
bench: build-release
	@scripts/run-benchmarks build/release

# DESTDIR is honoured for staged installs.
install: build-release
	@DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)" --strip

uninstall: build-release
	@scripts/uninstall build/release "$(PREFIX)" "$(DESTDIR)"

# Only the fuzz targets of the fuzz build (its tests would repeat the dev
# build's), each run briefly so that one failing at once is seen.
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,fuzz_%,$(wildcard fuzz/*_fuzz.cpp))

fuzz-build: configure-fuzz
	@cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  build/fuzz/$$t -runs=500 -seed=1 -artifact_prefix=build/fuzz/ >build/fuzz/smoke-$$t.log 2>&1 \
	    || { cat build/fuzz/smoke-$$t.log; exit 1; }; done

fuzz: fuzz-build
	@ls build/fuzz/fuzz_* 2>/dev/null || echo "no fuzz targets"

clean:
	rm -rf build
