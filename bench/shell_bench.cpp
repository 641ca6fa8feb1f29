// Whole-run overhead of a command that does nothing: start, wait for its end,
// collect the readers and build the outcome. The end wakes the runner at once,
// so the program's 40 ms poll interval (which bounds noticing a stop or a
// time-out) should not show; the short-poll variant shows that it does not.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "agent/shell.h"

namespace {

using namespace vanto_ai::agent;

void run_true(benchmark::State& state, RunnerTimings timings) {
    ShellRequest request{"true", std::filesystem::temp_directory_path(), 120};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        StepOutcome outcome = run_shell_command(request, stop, timings);
        if (outcome.label != "Exit code 0") state.SkipWithError(outcome.error.c_str());
        benchmark::DoNotOptimize(outcome);
    }
}

void BM_RunTrue(benchmark::State& state) { run_true(state, RunnerTimings{}); }
void BM_RunTrueShortPoll(benchmark::State& state) {
    run_true(state, RunnerTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(2000)});
}

BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunTrueShortPoll)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
