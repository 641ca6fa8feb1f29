/*
 * Runs a test body on its own thread beside a real GTK application's event loop, and helps it find
 * an X window by its title and save a picture of it. run_beside_app's setup hook opens a small
 * placeholder window, runs the caller's setup, and then starts the driver thread. That thread
 * calls app.exit(0) when the body returns. The main thread joins it once run() comes back, so the
 * exit code is the one the body's exit gave.
 */
#include "browser_harness.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "support/paths.h"

namespace vanto_ai::browser_e2e {

int run_beside_app(const std::function<Status<>(const shell::AppHandle&)>& setup,
                   const std::function<void(const shell::AppHandle&)>& body) {
    shell::AppBuilder builder;
    std::thread driver;
    // The hook captures driver and body by reference; both outlive it because run() blocks until
    // the loop ends.
    builder.setup([&](const shell::AppHandle& app) -> Status<> {
        // The event loop ends with the last window: this one stands in for the
        // program's main window, so the person may close the browser.
        shell::WindowConfig keeper;
        keeper.label = "main";
        keeper.content = shell::WindowContent::external("about:blank");
        keeper.title = "Main window";
        keeper.inner_size = shell::Size{320, 200};
        keeper.focused = false;
        auto kept = app.build_window(std::move(keeper));
        if (!kept) return make_error(kept.error());
        if (setup) {
            auto done = setup(app);
            if (!done) return done;
        }
        driver = std::thread([&body, app] {
            body(app);
            app.exit(0);
        });
        return ok_status();
    });
    auto app = gtk::build_app(std::move(builder));
    if (!app.ok()) {
        ADD_FAILURE() << app.error();
        return -1;
    }
    int code = app->run();
    // If the build or the setup failed before the thread started, driver was never started, and
    // the join is skipped.
    if (driver.joinable()) driver.join();
    return code;
}

XWindowId find_titled(const std::string& title, std::chrono::milliseconds timeout) {
    X11Person person;
    return person.ok() ? person.wait_for(title, timeout) : 0;
}

void screenshot(XWindowId window, const std::string& name) {
    auto path = testing::test_output_dir() / ("browser-" + name + ".png");
    std::string command = "import -window " + std::to_string(window) + " '" + path.string() + "' 2>/dev/null";
    // A failed capture adds a non-fatal failure, so the rest of the body still runs.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "no screenshot of " << name;
}

}  // namespace vanto_ai::browser_e2e
