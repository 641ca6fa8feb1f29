#include "agent/worker.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "agent/address.h"
#include "agent/browser.h"
#include "platform/os/folders.h"

namespace vanto_ai::agent {

namespace {

constexpr std::string_view kStoppedText = "Stopped.";
constexpr std::string_view kChatText =
    "This Vanto is in Chat mode on this computer, so Vanto AI can't take steps here.";
constexpr std::string_view kPasswordFieldReason = "types into a password field";

std::string step_line(std::string_view call_id, std::string_view rest) {
    std::string line = "step ";
    line += call_id;
    line += ": ";
    line += rest;
    return line;
}

const nlohmann::json* argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

std::string string_argument(const nlohmann::json& arguments, const char* key) {
    const auto* value = argument(arguments, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_stopped(Agent& agent, std::int64_t vanto) {
    return agent.with_inner([&](AgentInner& inner) { return inner.stopped.count(vanto) != 0; });
}

void touch_activity(Agent& agent, std::int64_t vanto) {
    const auto now = agent.clock().now();
    agent.with_inner([&](AgentInner& inner) { inner.activity[vanto] = now; });
}

// Every early post of run_call carries empty output and summary.
ApiStatus post_early(ApiClient& client, const Call& call, std::string_view status, std::string_view error) {
    return post_call_result(client, call.id, status, "", "", error);
}

const std::shared_ptr<const WorkerConfig>& default_config() {
    static const std::shared_ptr<const WorkerConfig> config = std::make_shared<const WorkerConfig>();
    return config;
}

}  // namespace

std::shared_ptr<const WorkerConfig> worker_config(const Agent& agent) {
    if (agent.app.valid()) {
        if (auto config = agent.app.state().get<WorkerConfig>()) return config;
    }
    return default_config();
}

namespace {
// A client for the Agent's token with the worker's timeouts; none without a token.
std::optional<ApiClient> worker_client(Agent& agent) {
    return build_api_client(agent, worker_config(agent)->timings.api);
}
}  // namespace

// ---- The worker thread -------------------------------------------------------

void agent_worker_loop(Receiver<AgentMessage> receiver, shell::AppHandle app) {
    while (auto message = receiver.recv()) {
        auto agent = app.state().get<Agent>();
        if (!agent) continue;
        if (std::holds_alternative<SyncRequest>(*message)) {
            agent->sync_pending.exchange(false);
            sync_calls(*agent);
        } else {
            handle_call(*agent, std::get<std::string>(*message));
        }
    }
}

bool sync_tick(Agent& agent) {
    const bool open = agent.with_inner([&](AgentInner& inner) {
        if (!inner.token || !inner.sync_until) return false;
        return agent.clock().now() < *inner.sync_until;
    });
    return open && send_sync_request(agent);
}

void sync_ticker_thread(shell::AppHandle app, std::stop_token stop) {
    std::mutex sleep_lock;
    std::condition_variable_any sleep;
    while (!stop.stop_requested()) {
        auto agent = app.state().get<Agent>();
        const auto period = agent ? worker_config(*agent)->timings.sync_period : WorkerTimings{}.sync_period;
        {
            std::unique_lock<std::mutex> guard(sleep_lock);
            sleep.wait_for(guard, stop, period, [] { return false; });
        }
        if (stop.stop_requested()) return;
        if (!agent) agent = app.state().get<Agent>();
        if (agent) sync_tick(*agent);
    }
}

void sync_calls(Agent& agent) {
    auto client = worker_client(agent);
    if (!client) return;
    auto calls = list_calls(*client);
    if (!calls) {
        if (calls.error().is_not_signed_in()) {
            forget_device_token(agent);
        } else {
            log_diagnostic("looking for steps: " + format_api_error(calls.error()));
        }
        return;
    }
    // Only the ids are used: each call is fetched again by id.
    for (const auto& call : calls.value()) handle_call(agent, call.id);
}

void handle_call(Agent& agent, const std::string& call_id) {
    const bool fresh = agent.with_inner([&](AgentInner& inner) { return inner.in_hand.insert(call_id).second; });
    if (!fresh) return;
    auto release = [&] { agent.with_inner([&](AgentInner& inner) { inner.in_hand.erase(call_id); }); };

    auto client = worker_client(agent);
    if (!client) {
        release();
        return;
    }
    auto fetched = fetch_call(*client, call_id);
    if (!fetched) {
        if (fetched.error().is_not_signed_in()) {
            forget_device_token(agent);
        } else {
            log_diagnostic(step_line(call_id, format_api_error(fetched.error())));
        }
        release();
        return;
    }
    // Finished: it stays in hand, so it is never fetched again this run.
    if (fetched.value().status != "pending") return;

    // From here on the call goes by the id it was asked for, in every request
    // and diagnostic line, whatever id the answer carries.
    Call call = std::move(fetched.value());
    call.id = call_id;
    touch_activity(agent, call.vanto.id);
    log_diagnostic(step_taken_diagnostic(call));

    auto ran = run_call(agent, *client, call);
    if (!ran) {
        log_diagnostic(step_line(call_id, format_api_error(ran.error())));
        if (ran.error().is_not_signed_in()) forget_device_token(agent);
    }
    touch_activity(agent, call.vanto.id);
}

ApiStatus run_call(Agent& agent, ApiClient& client, const Call& call) {
    const auto config = worker_config(agent);
    const std::int64_t vanto = call.vanto.id;
    const Mode own = call_mode(call.mode);
    const Mode applies = stricter_mode(own, resolve_mode(agent, vanto));

    // The claim's answer is checked by the client; the fetched call is the one used.
    if (auto claimed = claim_call(client, call.id); !claimed) return make_error(claimed.error());

    if (is_stopped(agent, vanto)) return post_early(client, call, "cancelled", kStoppedText);
    if (applies == Mode::Chat) return post_early(client, call, "cancelled", kChatText);

    auto findings = review_tool_call(call.name, call.arguments);

    std::optional<PageElement> element;
    if (call.name == "browser_type" || call.name == "browser_click") {
        // Read the way the step itself reads it, so a ref written as text
        // ("3", "[3]") can't type into a password field unreviewed.
        if (auto ref = parse_element_ref(call.arguments)) element = config->browser->inspect_element(agent.browser, *ref);
    }
    if (call.name == "browser_type" && element && element->password) {
        findings.push_back(SafetyConcern{std::string(kPasswordFieldReason), own == Mode::Auto});
    }

    if (own == Mode::Auto) {
        auto blocking = std::find_if(findings.begin(), findings.end(), [](const auto& f) { return f.blocking; });
        if (blocking != findings.end()) {
            const auto clause = format_concern_clause({*blocking});
            return post_early(client, call, "blocked", "Vanto AI's built-in checks stopped it: " + clause.at(0) + ".");
        }
        auto flags = format_concern_clause(findings);
        if (element) flags.push_back("the element is " + element->line);
        auto verdict = request_review(client, call.id, flags);
        if (!verdict) {
            if (verdict.error().is_not_signed_in()) return make_error(verdict.error());
            return post_early(client, call, "blocked",
                              "The safety review couldn't be reached, so this step was not run (" +
                                  format_api_error(verdict.error()) + ").");
        }
        if (verdict->decision != "allow") return post_early(client, call, "blocked", verdict->reason);
        log_diagnostic(step_line(call.id, "allowed by the safety review: " + verdict->reason));
    }

    if (applies == Mode::Manual) {
        auto request = build_approval_request(call, findings, element, find_project_folder(agent, vanto));
        switch (ask_approval(agent.approvals, agent.app, std::move(request), client, call.id,
                             config->timings.approval, agent.clock())) {
            case ApprovalOutcome::Approve:
                break;
            case ApprovalOutcome::Deny:
                return post_early(client, call, "denied", "You declined this step.");
            case ApprovalOutcome::Stop:
                stop_steps(agent, vanto);
                return post_early(client, call, "cancelled", kStoppedText);
            case ApprovalOutcome::TimedOut:
                return post_early(client, call, "denied", "No one approved this step in time.");
            case ApprovalOutcome::EndedElsewhere:
                log_diagnostic(step_line(call.id, "ended elsewhere while waiting for approval"));
                return Unit{};
        }
    }

    // A stop may have come during the review or the approval.
    if (is_stopped(agent, vanto)) return post_early(client, call, "cancelled", kStoppedText);

    if (auto running = post_call_status(client, call.id); !running) return make_error(running.error());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> guard(agent.running_lock);
        agent.running = RunningStep{vanto, stop};
    }
    const StepOutcome outcome = dispatch_step(agent, call, stop);
    {
        std::lock_guard<std::mutex> guard(agent.running_lock);
        agent.running.reset();
    }
    log_diagnostic(step_line(call.id, std::string(outcome.started ? "done " : "failed ") + outcome.label));

    if (outcome.stopped) return post_call_result(client, call.id, "cancelled", outcome.text, outcome.label, kStoppedText);
    return post_call_result(client, call.id, outcome.started ? "done" : "failed", outcome.text, outcome.label,
                            outcome.error);
}

StepOutcome dispatch_step(Agent& agent, const Call& call, const StopFlag& stop) {
    const auto config = worker_config(agent);
    if (call.name == "run_command") {
        std::optional<std::filesystem::path> home = config->home_dir ? config->home_dir() : os::home_dir();
        auto request = parse_shell_request(call.arguments, home.value_or(std::filesystem::path("/")),
                                           find_project_folder(agent, call.vanto.id));
        if (!request) return StepOutcome::failure(request.error());
        return run_shell_command(request.value(), stop, config->timings.runner);
    }
    if (call.name.rfind("browser_", 0) == 0) {
        return config->browser->browser_step(agent.browser, call.name, call.arguments);
    }
    return StepOutcome::failure("Vanto AI on this computer doesn't know the step " + call.name + ".");
}

// ---- Stopping --------------------------------------------------------------

void stop_steps(Agent& agent, std::optional<std::int64_t> vanto) {
    agent.with_inner([&](AgentInner& inner) {
        if (vanto) {
            inner.stopped.insert(*vanto);
            return;
        }
        for (const auto& entry : inner.activity) inner.stopped.insert(entry.first);
        for (const auto& entry : inner.modes) inner.stopped.insert(entry.first);
    });
    stop_pending_approval(agent.approvals, vanto);
    {
        std::lock_guard<std::mutex> guard(agent.running_lock);
        if (agent.running && (!vanto || agent.running->vanto == *vanto)) agent.running->stop->store(true);
    }
    auto client = worker_client(agent);
    if (!client) return;
    try {
        std::thread(stop_call_thread, vanto, std::move(*client)).detach();
    } catch (const std::exception& e) {
        log_diagnostic(std::string("stop: ") + e.what());
    }
}

void stop_call_thread(std::optional<std::int64_t> vanto, ApiClient client) {
    auto stopped = stop_calls(client, vanto);
    if (!stopped) log_diagnostic("stop: " + format_api_error(stopped.error()));
}

// ---- Pure pieces ---------------------------------------------------------------

Mode call_mode(std::string_view mode_text) {
    if (mode_text == "chat") return Mode::Chat;
    if (mode_text == "auto") return Mode::Auto;
    return Mode::Manual;
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t approval_timeout_seconds(const nlohmann::json& arguments) {
    constexpr std::uint64_t kDefault = 120;
    const auto* value = argument(arguments, "timeout_seconds");
    if (!value) return kDefault;
    std::uint64_t u = 0;
    if (value->is_number_unsigned()) {
        u = value->get<std::uint64_t>();
    } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        u = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else {
        return kDefault;
    }
    return u == 0 ? 1 : std::min<std::uint64_t>(u, 600);
}

ApprovalRequest build_approval_request(const Call& call, const std::vector<SafetyConcern>& findings,
                                       const std::optional<PageElement>& element,
                                       const std::optional<std::filesystem::path>& project_folder,
                                       const os::PlatformProfile& profile) {
    ApprovalRequest request;
    request.id = call.id;
    request.vanto = call.vanto.id;
    request.vanto_title = call.vanto.title;
    request.warnings = format_concern_sentence(findings);
    request.kind = "browser";
    const auto& args = call.arguments;
    const std::string& name = call.name;

    if (name == "run_command") {
        request.kind = "command";
        request.heading = std::string(profile.run_command_heading);
        request.detail = string_argument(args, "command");
        std::string folder = string_argument(args, "cwd");
        if (folder.empty()) {
            folder = project_folder ? project_folder->string() + " (project folder)" : "Your home folder";
        }
        request.facts.emplace_back("Folder", std::move(folder));
        request.facts.emplace_back("Stops after", std::to_string(approval_timeout_seconds(args)) + " seconds");
    } else if (name == "browser_open") {
        request.heading = "Vanto AI wants to open a page in its browser";
        // The address the browser will really open, read by the browser's own
        // gate: the parser drops line breaks and tabs, and text before '@'
        // becomes user info, so the raw argument can name another host than
        // the one it opens. The host gets a line of its own.
        const std::string url = string_argument(args, "url");
        if (auto address = normalize_browser_address(url)) {
            request.detail = address->href();
            request.facts.emplace_back("Host", address->host_port());
            if (address->has_credentials()) {
                std::string user_info = address->username;
                if (!address->password.empty()) user_info += ":" + address->password;
                request.facts.emplace_back("User info", std::move(user_info));
            }
        } else {
            request.detail = url;
        }
    } else if (name == "browser_read") {
        request.heading = "Vanto AI wants to read the page open in its browser";
    } else if (name == "browser_click") {
        request.heading = "Vanto AI wants to click on the page in its browser";
        if (element) {
            request.detail = element->line;
        } else {
            const auto* ref = argument(args, "ref");
            request.detail = "Element [" + compact_json(ref ? *ref : nlohmann::json()) + "]";
        }
    } else if (name == "browser_type") {
        request.heading = "Vanto AI wants to type on the page in its browser";
        request.detail = string_argument(args, "text");
        if (element) request.facts.emplace_back("Into", element->line);
        const auto* submit = argument(args, "submit");
        if (submit && submit->is_boolean() && submit->get<bool>()) request.facts.emplace_back("Then", "Presses Enter");
    } else if (name == "browser_scroll") {
        request.heading = "Vanto AI wants to scroll the page in its browser";
    } else if (name == "browser_back") {
        request.heading = "Vanto AI wants to go back a page in its browser";
    } else {
        request.kind = "command";
        request.heading = "Vanto AI wants to take a step (" + name + ")";
        request.detail = compact_json(args);
    }
    return request;
}

std::string step_taken_diagnostic(const Call& call) {
    nlohmann::json shown = call.arguments;
    // Typed text can be a password: the line keeps only that something was typed.
    if (call.name == "browser_type" && shown.is_object() && shown.contains("text")) shown["text"] = std::string(kHiddenTypedText);
    return step_line(call.id, call.name + " " + compact_json(shown));
}

}  // namespace vanto_ai::agent
