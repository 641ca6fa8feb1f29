// Runs a real GTK application whose event loop a test drives from a thread of
// its own, the way most end-to-end tests of windows are written.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/gtk/gtk_app.h"
#include "platform/result.h"
#include "platform/shell/application.h"

namespace vanto_ai {

// `prepare` (optional) runs at setup on the main thread, and its failure ends
// the setup; `drive` then runs on a thread of its own, and the loop is ended
// with 0 when it returns. The test fails unless the loop ends with 0.
inline void run_driven_app(shell::AppBuilder builder, const std::function<void(const shell::AppHandle&)>& drive,
                           const std::function<Status<>(const shell::AppHandle&)>& prepare = {}) {
    std::thread driver;
    builder.setup([&](const shell::AppHandle& app) -> Status<> {
        if (prepare) {
            if (auto ready = prepare(app); !ready) return ready;
        }
        driver = std::thread([&drive, app] {
            drive(app);
            app.exit(0);
        });
        return ok_status();
    });
    auto app = gtk::build_app(std::move(builder));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(app->run(), 0);
    if (driver.joinable()) driver.join();
}

}  // namespace vanto_ai
