// The process entry: reads the endpoints, assembles the application on the
// GTK shell, builds the generated configuration on a thread with an 8 MiB
// stack, builds the application and runs its event loop, which runs setup once
// it is ready; when the loop ends, a step still waiting for an approval ends as
// denied. A start while the program already runs in this desktop session hands
// over to it and ends. No command-line argument is read. Every start-up
// failure prints its text and ends the process with exit code 101.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "agent/log.h"
#include "app_config.h"
#include "app_setup.h"
#include "endpoints/endpoints.h"
#include "platform/gtk/gtk_app.h"
#include "platform/http/http.h"

namespace vanto_ai {
namespace {

constexpr int kStartFailureExitCode = 101;
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Ends the process without running destructors: the agent's and the updater's
// threads are never joined and may still be using what those would tear down.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(kStartFailureExitCode);
}

// The configuration thread's result slot; the value lives until the process ends.
struct ContextSlot {
    const AppConfig* config = nullptr;
};

// The body of the configuration thread.
void* build_context(void* slot) {
    auto built = load_app_config();
    if (!built) {
        std::fprintf(stderr, "creating the generated configuration failed: %s\n", built.error().c_str());
        end_process(kStartFailureExitCode);
    }
    static_cast<ContextSlot*>(slot)->config = new AppConfig(std::move(built.value()));
    return nullptr;
}

// Main thread.
[[noreturn]] void app_main() {
    http::global_init();  // before any other thread exists

    auto context = std::make_shared<SetupContext>();
    context->endpoints = load_endpoints();

    shell::AppBuilder builder = assemble_app(context);

    ContextSlot slot;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, build_context, &slot);
    pthread_attr_destroy(&attributes);
    if (started != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    const AppConfig& config = *slot.config;
    context->bundle_id = config.identifier;

    give_config(builder, config);
    auto app = gtk::build_app(std::move(builder));
    if (!app) fail_start("Vanto AI could not start: " + app.error());
    if (app->handed_over()) {
        // Its main window comes forward; nothing of this start touched the stored files.
        agent::log_diagnostic("Vanto AI is already running; its window is brought forward");
        end_process(0);
    }

    const int code = app->run();
    end_waiting_approval(app->handle());
    end_process(code);
}

}  // namespace
}  // namespace vanto_ai

int main() { vanto_ai::app_main(); }
