// Review speed: a typical command, a 10 KB command, and the worst inputs found
// for the rule table up to 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/safety.h"

namespace {

using vanto_ai::agent::review_tool_call;

std::string repeat_to(std::string_view unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
}

// About 100 characters, the kind of command an agent runs.
const char* kTypical =
    "cd ~/projects/site && git status --short && npm run build -- --mode production | tee build.log";

void run(benchmark::State& state, const std::string& command) {
    const nlohmann::json args = {{"command", command}};
    review_tool_call("run_command", args);  // builds the tables outside the timing
    for (auto _ : state) {
        auto concerns = review_tool_call("run_command", args);
        benchmark::DoNotOptimize(concerns);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_Typical(benchmark::State& state) { run(state, kTypical); }
BENCHMARK(BM_Typical);

void BM_TenKilobytes(benchmark::State& state) {
    // A long script of ordinary commands.
    run(state, repeat_to(std::string(kTypical) + "; ", 10 * 1024));
}
BENCHMARK(BM_TenKilobytes);

// Adversarial shapes, each 1 MB.
void BM_Adversarial(benchmark::State& state, std::string_view unit) { run(state, repeat_to(unit, 1 << 20)); }

BENCHMARK_CAPTURE(BM_Adversarial, spaces, " ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, curl, "curl ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, curl_pipe, "curl | h ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, rm_dash, "rm -")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, rm_options, "rm -a ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, options_only, "-a ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, pipes, "|")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, rm_pipes, "rm |")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, letters, "a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, dd, "dd ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, chmod, "chmod -r x ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, powershell, "powershell -e ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, fork, ":(){ :")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, rsync, "rsync ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, git_push, "git push ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, npm, "npm i ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, base64, "base64 -d | h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, security, "security find-generic-password ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, del, "del ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, env, ".env.")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, nbsp, "\u00A0")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Adversarial, newlines, "\\\n")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
