// Round trips of the control-service client against the local dev service:
// one client reusing its connection, and a fresh client (new connection) per request.
#include <benchmark/benchmark.h>

#include "agent/api.h"
#include "fixtures/devservice/devservice.h"

namespace {

using vanto_ai::agent::fetch_hello;
using vanto_ai::agent::list_calls;
using vanto_ai::agent::make_api_client;

struct Service {
    vanto_ai::devservice::DevService service;
    Service() {
        (void)service.start();
        service.add_account(vanto_ai::devservice::Account{"bench", 1, "b@example.com", 1, true});
        for (int i = 0; i < 50; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
            service.add_call({{"id", id}, {"vanto", {{"id", i}, {"title", "T"}}}, {"name", "run_command"},
                              {"arguments", {{"command", "echo hi"}}}, {"mode", "auto"}, {"status", "pending"}});
        }
    }
};

Service& shared() {
    static Service s;
    return s;
}

void BM_HelloReusedConnection(benchmark::State& state) {
    auto client = make_api_client(shared().service.base_url(), "bench");
    for (auto _ : state) {
        auto hello = fetch_hello(client);
        if (!hello.ok()) state.SkipWithError("hello failed");
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_HelloReusedConnection);

void BM_HelloFreshClient(benchmark::State& state) {
    for (auto _ : state) {
        auto client = make_api_client(shared().service.base_url(), "bench");
        auto hello = fetch_hello(client);
        if (!hello.ok()) state.SkipWithError("hello failed");
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_HelloFreshClient);

void BM_ListFiftyCalls(benchmark::State& state) {
    auto client = make_api_client(shared().service.base_url(), "bench");
    for (auto _ : state) {
        auto calls = list_calls(client);
        if (!calls.ok() || calls->size() != 50) state.SkipWithError("list failed");
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_ListFiftyCalls);

}  // namespace
BENCHMARK_MAIN();
