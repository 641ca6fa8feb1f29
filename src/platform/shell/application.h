// Assembling and running an application on the shell. The builder is plain
// data; a backend (the GTK shell, the test fake) builds an App from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/shell/acl.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/invoke.h"
#include "platform/shell/state.h"
#include "platform/shell/window.h"

namespace vanto_ai::shell {

// Runs once, on the main thread, when the event loop is ready. A failure ends the
// process with setup_failure_text(error) on standard error and exit code 101.
using SetupHook = std::function<Status<>(const AppHandle& app)>;

class AppBuilder {
public:
    AppBuilder() : state_(std::make_shared<StateRegistry>()) {}

    // Values put before the build are in the application's registry.
    StateRegistry& state() { return *state_; }
    AppBuilder& invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); return *this; }
    AppBuilder& setup(SetupHook hook) { setup_ = std::move(hook); return *this; }
    // Every event of every window.
    AppBuilder& on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); return *this; }
    AppBuilder& permissions(std::vector<Permission> manifest) { manifest_ = std::move(manifest); return *this; }
    AppBuilder& capabilities(std::vector<Capability> capabilities) { capabilities_ = std::move(capabilities); return *this; }
    AppBuilder& assets(AssetLookup lookup) { assets_ = std::move(lookup); return *this; }
    // One running instance of the application per desktop session, known by
    // `id` (a reverse-DNS name): a later start hands over to the running one,
    // where `on_second_start` runs (main thread), and ends without setup.
    AppBuilder& single_instance(std::string id, std::function<void(const AppHandle&)> on_second_start) {
        instance_id_ = std::move(id);
        second_start_ = std::move(on_second_start);
        return *this;
    }

    // For backends.
    const std::shared_ptr<StateRegistry>& state_ptr() const { return state_; }
    InvokeHandler& invoke_handler() { return invoke_; }
    SetupHook& setup_hook() { return setup_; }
    WindowEventHandler& window_event_handler() { return window_event_; }
    AssetLookup& asset_lookup() { return assets_; }
    const std::string& instance_id() const { return instance_id_; }
    std::function<void(const AppHandle&)>& second_start_handler() { return second_start_; }
    // The manifest and the static capabilities, checked.
    Result<PermissionAuthority> take_permissions() {
        return PermissionAuthority::create(std::move(manifest_), std::move(capabilities_));
    }

private:
    std::shared_ptr<StateRegistry> state_;
    InvokeHandler invoke_;
    SetupHook setup_;
    WindowEventHandler window_event_;
    std::vector<Permission> manifest_;
    std::vector<Capability> capabilities_;
    AssetLookup assets_;
    std::string instance_id_;
    std::function<void(const AppHandle&)> second_start_;
};

// A built application.
class App {
public:
    explicit App(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}
    AppHandle handle() const { return AppHandle(backend_); }
    // The application was already running and this start handed over to it:
    // run() then ends at once with 0, and setup never runs.
    bool handed_over() const { return backend_->handed_over(); }
    // Main thread: runs setup once the loop is ready, then the event loop until
    // exit() is called (its code) or a window is destroyed or hidden while no
    // other visible window remains (0); returns the exit code.
    int run() { return backend_->run(); }

private:
    std::shared_ptr<AppBackend> backend_;
};

}  // namespace vanto_ai::shell
