// The page command dispatch under load, through the fake shell's permission
// check with the program's manifest and grants:
//  - 10,000 agent_state calls from the main window's page, each arriving as
//    its own main-loop event as the bridge delivers them; the answers must
//    come back in the order the calls were made;
//  - 1,000 agent_prepare calls made at once; the run time's blocking pool
//    must never run more threads than its size (the counters report the
//    threads it started, the most items it ran at once and the process's
//    peak thread count beside its count before any pool thread existed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "app_config.h"
#include "dispatch.h"
#include "endpoints/endpoints.h"
#include "fixtures/devservice/devservice.h"
#include "platform/runtime/runtime.h"
#include "platform/url/url.h"
#include "support/fake_shell.h"

namespace {

using namespace vanto_ai;
using nlohmann::json;

constexpr char kToken[] = "bench-token";
constexpr char kWebAppOrigin[] = "https://app.vanto.ai";

int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The application as the program builds it, with an Agent that holds a token
// for an in-process dev service; kept for the whole run.
struct Bench {
    devservice::DevService service;
    std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
    std::shared_ptr<testing::FakeShell> shell;
    std::shared_ptr<agent::Agent> agent;
    agent::Receiver<agent::AgentMessage> queue;
    AppConfig config;
    int threads_at_start = 0;  // before any pool thread exists
    bool ready = false;

    Bench() {
        if (!service.start().ok()) return;
        service.add_account(devservice::Account{kToken});
        // Each hello holds its pool thread a little, as a real service would.
        devservice::Override slow;
        slow.delay = std::chrono::milliseconds(5);
        service.set_override(devservice::Endpoint::Hello, slow);
        auto loaded = load_app_config();
        if (!loaded.ok()) return;
        config = loaded.value();
        shell::AppBuilder builder;
        builder.permissions(shell_manifest(config)).capabilities(shell_capabilities(config));
        builder.invoke_handler(invoke_handler);
        builder.state().put(runtime);
        auto made = testing::FakeShell::create(std::move(builder));
        auto web_app = url::parse(service.base_url());
        auto page_origin = url::parse(std::string(kWebAppOrigin) + "/");
        if (!made.ok() || !web_app || !page_origin) return;
        shell = made.value();
        if (!shell->handle()
                 .add_capability({"vanto-ai-page", {"main"}, false, {origin_pattern(*page_origin)},
                                  {"allow-page-commands"}})
                 .ok())
            return;
        shell::WindowConfig main_window;
        main_window.label = "main";
        main_window.content = shell::WindowContent::external(std::string(kWebAppOrigin) + "/");
        if (!shell->handle().build_window(main_window).ok()) return;
        auto [tx, rx] = agent::make_channel<agent::AgentMessage>();
        queue = std::move(rx);
        agent::AgentInner inner;
        inner.token = kToken;
        agent = std::make_shared<agent::Agent>(shell::AppHandle(), std::move(tx),
                                               std::make_shared<const Endpoints>(Endpoints{*web_app, *web_app}),
                                               std::filesystem::temp_directory_path(), std::move(inner));
        shell->handle().state().put(agent);
        threads_at_start = process_threads();
        ready = true;
    }

    // One page call as the bridge delivers it: a main-loop event of its own
    // that runs the permission check and the dispatcher.
    void post_call(const std::string& command, json args, shell::InvokeResolver::Sink sink) {
        (void)shell->handle().run_on_main_thread([this, command, args = std::move(args), sink = std::move(sink)] {
            shell::InvokeRequest request;
            request.command = command;
            request.args = args;
            request.app = shell->handle();
            request.window = *shell->get_window("main");
            request.resolver = shell::InvokeResolver(command, sink);
            shell::dispatch_call(shell->permissions(), invoke_handler, std::move(request),
                                 shell::CallSource{"main", kWebAppOrigin});
        });
    }
};

Bench& bench() {
    static Bench* b = new Bench();  // never destroyed: pool threads may outlive main
    return *b;
}

// Counts answers and remembers the order they came in.
struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> order;
    std::vector<std::string> texts;
    int resolved = 0;

    void add(int index, bool ok, std::string text) {
        std::lock_guard lock(mutex);
        order.push_back(index);
        texts.push_back(std::move(text));
        if (ok) ++resolved;
        cv.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::minutes(5), [&] { return order.size() >= count; });
    }
};

void BM_AgentStateCallsAnswerInOrder(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the dev service or the application could not start");
        return;
    }
    constexpr int kCalls = 10'000;
    const std::string expected =
        R"({"mode":"auto","default_mode":"auto","linked":true,"platform":"linux","busy":false})";
    int out_of_order = 0;
    int wrong = 0;
    for (auto _ : state) {
        auto answers = std::make_shared<Answers>();
        for (int i = 0; i < kCalls; ++i)
            b.post_call("agent_state", json::object(), [answers, i](bool ok, std::string text) {
                answers->add(i, ok, std::move(text));
            });
        if (!answers->wait_for(kCalls)) {
            state.SkipWithError("not every call was answered");
            return;
        }
        for (int i = 0; i < kCalls; ++i) {
            if (answers->order[i] != i) ++out_of_order;
            if (answers->texts[i] != expected) ++wrong;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["out_of_order"] = out_of_order;
    state.counters["wrong_answers"] = wrong;
}
BENCHMARK(BM_AgentStateCallsAnswerInOrder)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_ConcurrentPrepareCallsStayWithinThePool(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("the dev service or the application could not start");
        return;
    }
    constexpr int kCalls = 1'000;
    std::atomic<std::size_t> peak_busy{0};
    std::atomic<int> peak_threads{0};
    int resolved = 0;
    for (auto _ : state) {
        auto answers = std::make_shared<Answers>();
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling.load()) {
                const std::size_t busy = b.runtime->blocking().busy();
                if (busy > peak_busy.load()) peak_busy.store(busy);
                const int threads = process_threads();
                if (threads > peak_threads.load()) peak_threads.store(threads);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (int i = 0; i < kCalls; ++i)
            b.post_call("agent_prepare", json{{"vanto", 7}, {"user", 1}}, [answers, i](bool ok, std::string text) {
                answers->add(i, ok, std::move(text));
            });
        const bool all = answers->wait_for(kCalls);
        sampling.store(false);
        sampler.join();
        if (!all) {
            state.SkipWithError("not every call was answered");
            return;
        }
        resolved = answers->resolved;
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["resolved_of_last_batch"] = resolved;
    state.counters["pool_size"] = static_cast<double>(b.runtime->blocking().size());
    state.counters["pool_threads_started"] = static_cast<double>(b.runtime->blocking().threads_started());
    state.counters["peak_busy"] = static_cast<double>(peak_busy.load());
    // The sampler is one of the peak's threads.
    state.counters["process_threads_at_start"] = b.threads_at_start;
    state.counters["process_threads_peak"] = peak_threads.load();
}
BENCHMARK(BM_ConcurrentPrepareCallsStayWithinThePool)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
