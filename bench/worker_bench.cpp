// One step through the worker against the local dev service: from a relayed
// call id to its result posted, for a run_command of `true` in auto mode with
// an allowing review. Beside it, its two parts on their own: the five service
// requests of the step (fetch, claim, review, running, result) on a fresh
// client, as the worker makes them, and the command run with the program's
// timings (the command's end wakes the runner at once; the 40 ms interval only
// bounds noticing a stop or a time-out).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/api.h"
#include "agent/shell.h"
#include "agent/worker.h"
#include "endpoints/endpoints.h"
#include "fixtures/devservice/devservice.h"
#include "platform/url/url.h"
#include "support/fake_shell.h"

namespace {

using namespace vanto_ai;
using nlohmann::json;

constexpr char kToken[] = "bench-token";

std::string next_call_id() {
    static std::atomic<long> counter{0};
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012ld", counter.fetch_add(1));
    return id;
}

json true_call(const std::string& id) {
    return json{{"id", id},          {"vanto", {{"id", 7}, {"title", "Bench"}}}, {"name", "run_command"},
                {"arguments", {{"command", "true"}}}, {"mode", "auto"},         {"status", "pending"}};
}

// The service, a fake shell and an Agent with its worker thread; kept for the
// whole run (the Agent lives in the shell's registry, as in the program).
struct Bench {
    devservice::DevService service;
    std::shared_ptr<testing::FakeShell> shell;
    std::shared_ptr<agent::Agent> agent;
    std::thread worker;
    bool ready = false;

    Bench() {
        if (!service.start().ok()) return;
        service.add_account(devservice::Account{kToken});
        auto made = testing::FakeShell::create();
        auto web_app = url::parse(service.base_url());
        if (!made.ok() || !web_app) return;
        shell = made.value();
        auto [sender, receiver] = agent::make_channel<agent::AgentMessage>();
        agent::AgentInner inner;
        inner.token = kToken;
        agent = std::make_shared<agent::Agent>(shell->handle(), std::move(sender),
                                               std::make_shared<const Endpoints>(Endpoints{*web_app, *web_app}),
                                               std::filesystem::temp_directory_path(), std::move(inner));
        shell->handle().state().put(agent);
        shell->handle().state().put(std::make_shared<agent::WorkerConfig>());
        worker = std::thread(agent::agent_worker_loop, std::move(receiver), shell->handle());
        worker.detach();
        ready = true;
    }
};

Bench& bench() {
    static Bench* b = new Bench();  // never destroyed: the worker thread runs to the end
    return *b;
}

void BM_RelayedIdToResultPosted(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the dev service or the agent could not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = next_call_id();
        b.service.add_call(true_call(id));
        state.ResumeTiming();

        b.agent->worker.send(id);
        // The service sets the call's status from the posted result.
        std::string status;
        while (status != "done" && status != "failed" && status != "blocked") {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            status = b.service.call(id).value_or(json::object()).value("status", "");
        }

        state.PauseTiming();
        if (status != "done") state.SkipWithError("the step did not end as done");
        b.service.clear_requests();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RelayedIdToResultPosted)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_FiveRequestsOfAStep(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the dev service could not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = next_call_id();
        b.service.add_call(true_call(id));
        state.ResumeTiming();

        auto client = agent::make_api_client(b.service.base_url(), kToken);
        bool ok = agent::fetch_call(client, id).ok() && agent::claim_call(client, id).ok() &&
                  agent::request_review(client, id, {}).ok() && agent::post_call_status(client, id).ok() &&
                  agent::post_call_result(client, id, "done", "Exit code: 0", "Exit code 0", "").ok();
        if (!ok) state.SkipWithError("a request failed");

        state.PauseTiming();
        b.service.clear_requests();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FiveRequestsOfAStep)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_RunTrue(benchmark::State& state) {
    agent::ShellRequest request;
    request.command = "true";
    request.cwd = std::filesystem::temp_directory_path();
    request.timeout = 120;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (auto _ : state) {
        auto outcome = agent::run_shell_command(request, stop);
        if (!outcome.started) state.SkipWithError("true did not run");
    }
}
BENCHMARK(BM_RunTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
