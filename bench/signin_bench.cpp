// The sign-in window's navigation rule on callbacks and pages of growing
// size: its cost should grow with the address, no faster.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/signin.h"

namespace {

using namespace vanto_ai;

// Built once on the first call, outside any timing loop, so parsing the two addresses is never
// measured; both literals are dereferenced, so each must parse.
const Endpoints& endpoints() {
    static const Endpoints e{*url::parse("https://app.example/"), *url::parse("https://auth.example/")};
    return e;
}

// The callback carries a code of range(0) 'k' characters, and any message the handler sends on the
// channel is taken off with try_recv in the same iteration, so the queue does not grow from one
// iteration to the next.
void BM_Callback(benchmark::State& state) {
    const std::string url = "zuruziz://auth?state=x&code=" + std::string(static_cast<size_t>(state.range(0)), 'k');
    auto [sender, receiver] = agent::make_channel<std::string>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(agent::signin_navigation_handler(sender, endpoints(), url));
        benchmark::DoNotOptimize(receiver.try_recv());
    }
    // Bytes per iteration are the whole address: with range 1 << 20 that is 28 bytes of prefix
    // plus 1,048,576, or 1,048,604.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_Callback)->Arg(16)->Arg(1 << 10)->Arg(1 << 20)->Arg(1 << 22);

// Escapes everywhere: the form decoder's worst ordinary case.
void BM_EscapedCallback(benchmark::State& state) {
    std::string code;
    // Each unit is four bytes, so range 256 gives a 1 KiB code and range 1 << 18 gives 1 MiB.
    for (int64_t i = 0; i < state.range(0); ++i) code += "%41+";
    const std::string url = "zuruziz://auth?code=" + code;
    auto [sender, receiver] = agent::make_channel<std::string>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(agent::signin_navigation_handler(sender, endpoints(), url));
        benchmark::DoNotOptimize(receiver.try_recv());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_EscapedCallback)->Arg(256)->Arg(1 << 18);

// An address on another host, with a path of range(0) characters; nothing is read back from the
// channel here.
void BM_Page(benchmark::State& state) {
    const std::string url = "https://elsewhere.example/" + std::string(static_cast<size_t>(state.range(0)), 'p');
    auto [sender, receiver] = agent::make_channel<std::string>();
    for (auto _ : state) benchmark::DoNotOptimize(agent::signin_navigation_handler(sender, endpoints(), url));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_Page)->Arg(16)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
