// Reading service answers: call listings of growing size read as the client
// does (straight from the text into calls), the same parsed into a JSON value,
// a call whose arguments hold 300,000 empty objects, and the worst nesting
// allowed. Goals: a 20 MB listing in under 0.5 s; no answer under the 64 MiB
// cap in more than a few seconds. (Peak memory: bench_api's large answers.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/records.h"

namespace {

using namespace vanto_ai::agent;

// One listed call, about 400 bytes, with the shapes the service sends.
std::string listed_call(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    std::string call = R"({"id":")";
    call += id;
    call += R"(","vanto":{"id":)" + std::to_string(1000 + i % 17) +
            R"(,"title":"Site build \u2014 nightly"},"name":"run_command","arguments":{"command":"cd ~/projects/site && npm run build -- --mode production | tee build.log","cwd":"~/projects/site","timeout_seconds":600,"env":["A=1","B=2"],"note":"escaped \"quotes\" and \\ backslashes [not nesting] {nor this}"},"mode":"auto","status":"pending"})";
    return call;
}

std::string listing(size_t bytes) {
    std::string text = R"({"calls":[)";
    for (int i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += listed_call(i);
    }
    text += "]}";
    return text;
}

bool decode_once(const std::string& text) {
    auto calls = read_call_list_answer(text);
    benchmark::DoNotOptimize(calls);
    return calls.ok();
}

void decode_listing(benchmark::State& state, const std::string& text) {
    // The first decode also takes fresh memory from the system, which costs far
    // more on some virtual machines than the decode itself: it is shown apart
    // (first_s), and the timed ones run on memory the process already has.
    const auto start = std::chrono::steady_clock::now();
    if (!decode_once(text)) {
        state.SkipWithError("does not decode");
        return;
    }
    state.counters["first_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto _ : state) decode_once(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_Listing(benchmark::State& state) {
    decode_listing(state, listing(static_cast<size_t>(state.range(0))));
}
// The same listing parsed into a JSON value (api_get's answer), where the cost
// once grew with the square of the length.
void BM_ListingParse(benchmark::State& state) {
    const std::string text = listing(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(parse_service_json(text));
    for (auto _ : state) benchmark::DoNotOptimize(parse_service_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListingParse)->Arg(2'400'000)->Arg(9'800'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Listing)
    ->Arg(2'400'000)
    ->Arg(9'800'000)
    ->Arg(20'000'000)
    ->Arg(60'000'000)
    ->Unit(benchmark::kMillisecond);

// A call whose arguments hold many empty objects (about 900 kB for 300,000).
void BM_EmptyObjectsInArguments(benchmark::State& state) {
    std::string text = R"({"id":"00000000-0000-4000-8000-000000000001","vanto":{"id":7},"name":"run_command",)"
                       R"("mode":"auto","status":"pending","arguments":{"command":"ls","x":[)";
    for (int64_t i = 0; i < state.range(0); ++i) text += i ? ",{}" : "{}";
    text += "]}}";
    for (auto _ : state) {
        auto call = read_call_answer(text);
        if (!call.ok()) {
            state.SkipWithError(call.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EmptyObjectsInArguments)->Arg(300'000)->Unit(benchmark::kMillisecond);
// About 30 MB of them, the most values per byte an answer under the cap can
// hold: more than the budget allows, so the read is refused part way.
void BM_EmptyObjectsInArgumentsRefused(benchmark::State& state) {
    std::string text = R"({"id":"00000000-0000-4000-8000-000000000001","vanto":{"id":7},"name":"run_command",)"
                       R"("mode":"auto","status":"pending","arguments":{"command":"ls","x":[)";
    for (int64_t i = 0; i < state.range(0); ++i) text += i ? ",{}" : "{}";
    text += "]}}";
    for (auto _ : state) {
        auto call = read_call_answer(text);
        if (call.ok()) state.SkipWithError("read in full");
        benchmark::DoNotOptimize(call);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EmptyObjectsInArgumentsRefused)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arrays nested as deep as allowed, repeated to fill tens of megabytes.
void BM_DeepestAllowed(benchmark::State& state) {
    // With the outer array, 128 levels.
    const std::string inner = std::string(127, '[') + std::string(127, ']');
    std::string text = "[";
    while (text.size() < static_cast<size_t>(state.range(0))) text += inner + ",";
    text += "1]";
    for (auto _ : state) {
        auto calls = read_call_list_answer(text);
        if (!calls.ok()) {
            state.SkipWithError(calls.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(calls);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeepestAllowed)->Arg(60'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Strings full of brackets and escapes: reading must stay linear too.
void BM_EscapedStrings(benchmark::State& state) {
    std::string text = "[";
    const std::string unit = R"("\\\"[[[{{{\\\\\"]]]",)";
    while (text.size() < static_cast<size_t>(state.range(0))) text += unit;
    text += "1]";
    for (auto _ : state) {
        auto calls = read_call_list_answer(text);
        if (!calls.ok()) {
            state.SkipWithError(calls.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(calls);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapedStrings)->Arg(60'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
