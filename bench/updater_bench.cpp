// The updater facility's costs: verifying a package the size of the program
// against its minisign signature (prehashed and legacy), reading a release
// manifest (growing numbers of platform entries, and manifests of many shapes
// just under the 1 MiB cap; goal: each in at most 50 ms), and a whole check
// plus download of a 64 MiB package from the local https update service.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "fixtures/updateservice/updateservice.h"
#include "platform/shell/updater.h"

namespace {

using namespace vanto_ai;
using namespace vanto_ai::shell::updater;
using updateservice::shared_fixtures;
using updateservice::trusted_comment_for;

// Built once and kept for the process: 64 MiB of fixed, non-zero-patterned bytes, so every run
// signs and verifies the same package.
const std::string& package() {
    static const std::string bytes = [] {
        std::string b(std::size_t{64} << 20, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 24);
        return b;
    }();
    return bytes;
}

void BM_VerifyPackage(benchmark::State& state) {
    const bool legacy = state.range(0) == 1;
    // Both signatures are made once, outside the timing, over the same trusted comment for 1.0.0,
    // the version passed to verify_signature; the trailing true selects the legacy form.
    static const std::string sig_prehashed = *shared_fixtures().key.sign(package(), trusted_comment_for("1.0.0"));
    static const std::string sig_legacy = *shared_fixtures().key.sign(package(), trusted_comment_for("1.0.0"), true);
    const SemVer version = parse_semver("1.0.0").value();
    for (auto _ : state) {
        auto ok = verify_signature(package(), legacy ? sig_legacy : sig_prehashed, shared_fixtures().key.pubkey_base64,
                                   version);
        if (!ok) state.SkipWithError(ok.error().c_str());
    }
    // Each iteration verifies the full 64 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package().size()));
    state.SetLabel(legacy ? "legacy, 64 MiB" : "prehashed, 64 MiB");
}
BENCHMARK(BM_VerifyPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseManifest(benchmark::State& state) {
    // A manifest with range(0) platform entries, a comma before each but the first; range 2 gives
    // entries "platform-0" and "platform-1".
    std::string json = R"({"version":"0.2.0","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":{)";
    for (int i = 0; i < state.range(0); ++i) {
        if (i) json += ",";
        json += "\"platform-" + std::to_string(i) + R"(":{"url":"https://downloads.example/p)" + std::to_string(i) +
                R"(","signature":"c2lnbmF0dXJl"})";
    }
    json += "}}";
    for (auto _ : state) {
        auto r = parse_release_manifest(json);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseManifest)->Arg(2)->Arg(500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// `head`, then `unit` repeated with commas between, then `tail`: just under the cap.
std::string under_cap(const std::string& head, const std::string& unit, const std::string& tail) {
    // The loop adds a unit only while head, unit, one comma and tail still fit in cap minus one;
    // the comma is counted even for the first unit, so the result ends one byte or more under that
    // size.
    const std::size_t size = kMaxManifestBytes - 1;
    std::string text = head;
    for (bool first = true; text.size() + unit.size() + 1 + tail.size() <= size; first = false) {
        if (!first) text += ',';
        text += unit;
    }
    return text + tail;
}

std::string numbered(const std::string& before, const std::string& after, std::size_t size) {
    std::string text;
    // The 12 leaves room for the comma and the digits of i, at most 11 bytes for an int, so the
    // text stays below size; with size 100 and no before or after text, numbers are added until
    // length plus 12 reaches 100.
    for (int i = 0; text.size() + before.size() + after.size() + 12 < size; ++i) {
        if (i) text += ',';
        text += before + std::to_string(i) + after;
    }
    return text;
}

const char* kFlat = R"({"version":"0.2.0","url":"https://downloads.example/p","signature":"c2ln",)";

// The text is built once per run, outside the timing, and skipped if it reaches the cap; refused
// shapes are timed too, the label showing "read" or the first 60 characters of the error.
void manifest_shape(benchmark::State& state, const std::function<std::string()>& make) {
    const std::string text = make();
    if (text.size() >= kMaxManifestBytes) {
        state.SkipWithError("over the cap");
        return;
    }
    std::string outcome;
    for (auto _ : state) {
        auto release = parse_release_manifest(text);
        outcome = release ? "read" : release.error();
        benchmark::DoNotOptimize(release);
    }
    state.counters["KiB"] = static_cast<double>(text.size()) / 1024;
    state.SetLabel(outcome.substr(0, 60));
}

// The body sits in a lambda, so each manifest is built when its benchmark runs, not at static
// initialisation.
#define MANIFEST_SHAPE(name, body) \
    BENCHMARK_CAPTURE(manifest_shape, name, [] { return body; })->Unit(benchmark::kMillisecond)

// 200 bytes under the cap leave room for the head and tail written around the filler, for example
// the flat fields and the closing quote and brace of long_notes.
const std::size_t kFill = kMaxManifestBytes - 200;
MANIFEST_SHAPE(platform_entries, R"({"version":"0.2.0","platforms":{)" +
                                     numbered(R"("p)", R"(":{"url":"https://downloads.example/p","signature":"c2ln"})",
                                              kFill) +
                                     "}}");
MANIFEST_SHAPE(empty_arrays, under_cap("[", "[]", "]"));
MANIFEST_SHAPE(empty_objects_beside, under_cap(std::string(kFlat) + R"("x":[)", "{}", "]}"));
// Each unit opens and closes 62 arrays inside the outer object and its "x" array, 64 levels at the
// innermost.
MANIFEST_SHAPE(deepest_nesting, under_cap(std::string(kFlat) + R"("x":[)",
                                          std::string(62, '[') + std::string(62, ']'), "]}"));
MANIFEST_SHAPE(many_keys, "{" + numbered("\"k", "\":0", kFill) + "}");
MANIFEST_SHAPE(long_keys_alike, "{" + numbered("\"" + std::string(2000, 'k'), "\":0", kFill) + "}");
// After every numbered key, "k0" appears a second time with another value.
MANIFEST_SHAPE(duplicate_key_last, "{" + numbered("\"k", "\":0", kFill) + R"(,"k0":1})");
MANIFEST_SHAPE(long_notes, std::string(kFlat) + R"("notes":")" + std::string(kFill, 'n') + "\"}");
MANIFEST_SHAPE(escaped_notes, under_cap(std::string(kFlat) + R"("notes":")", R"(\u00e9\"\\)", "\"}"));
MANIFEST_SHAPE(many_numbers, under_cap(std::string(kFlat) + R"("x":[)", "1.5e3", "]}"));
MANIFEST_SHAPE(long_url, R"({"version":"0.2.0","signature":"c2ln","url":"https://downloads.example/)" +
                             std::string(kFill, 'p') + "\"}");
MANIFEST_SHAPE(long_version, R"({"url":"https://downloads.example/p","signature":"c2ln","version":"0.2.0-)" +
                                 numbered("a", "", kFill) + "\"}");

void BM_CheckAndDownload(benchmark::State& state) {
    // The service and its start are static, so they happen once for all runs of this benchmark; if
    // the start failed, each run is skipped.
    static updateservice::UpdateService service(shared_fixtures().certs);
    static bool started = service.start().ok();
    if (!started) {
        state.SkipWithError("no service");
        return;
    }
    // Signing the package and setting the manifest that points at it happen once per run, before
    // the timed loop.
    auto sig = shared_fixtures().key.sign(package(), trusted_comment_for("0.2.0"));
    service.set_package("p", updateservice::Answer(200, package(), "application/octet-stream"));
    service.set_manifest(updateservice::Answer(200, R"({"version":"0.2.0","url":")" + service.package_url("p") +
                                                        R"(","signature":")" + *sig + R"("})"));
    UpdaterConfig config = linux_preset(shared_fixtures().key.pubkey_base64, true, parse_semver("0.1.0").value());
    config.ca_file = shared_fixtures().certs.ca_file;
    // Each iteration builds a fresh updater, checks and downloads the 64 MiB package; a check that
    // finds no update ends the loop.
    for (auto _ : state) {
        UpdaterBuilder builder(config);
        builder.endpoints({*url::parse(service.base_url() + "/api/updates/x")});
        auto found = std::move(builder).build()->check();
        if (!found || !found.value()) {
            state.SkipWithError("no update");
            break;
        }
        auto bytes = found.value()->download();
        if (!bytes) state.SkipWithError(bytes.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package().size()));
}
BENCHMARK(BM_CheckAndDownload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
