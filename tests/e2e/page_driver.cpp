/*
 * Helpers that drive a real window for end-to-end tests. eval hands a script to the window and
 * blocks on a promise that the window's callback fulfils; eval_json and wait_value add JSON
 * parsing and polling on top of it. Clicks and key presses go through the X server by running
 * xdotool, screenshots run ImageMagick's import, and prefer_dark changes a GTK setting on the main
 * thread.
 */
#include "page_driver.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "support/paths.h"

namespace vanto_ai::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

std::optional<Result<std::string>> eval(const shell::WindowHandle& w, const std::string& script,
                                        std::chrono::milliseconds timeout) {
    // The promise is held by a shared_ptr so the callback can still set it after a timed-out wait
    // has returned and this frame is gone.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto queued = w.eval(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    if (!queued) return Result<std::string>(make_error(queued.error()));
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

json eval_json(const shell::WindowHandle& w, const std::string& script) {
    auto r = eval(w, script);
    // A timeout, a queueing error, a script error and non-JSON text all become null, so callers
    // can't tell them from a script whose value was null.
    if (!r || !r->ok()) return json();
    json value = json::parse(r->value(), nullptr, false);
    return value.is_discarded() ? json() : value;
}

json wait_value(const shell::WindowHandle& w, const std::string& expr, std::chrono::milliseconds timeout) {
    json value;
    bool got = eventually(
        [&] {
            value = eval_json(w, expr);
            return !value.is_null();
        },
        timeout);
    if (!got) {
        // The page address is read through eval_json too, so it shows as null when the page has
        // stopped answering.
        json where = eval_json(w, "location.href");
        ADD_FAILURE() << "no value for " << expr << " on " << where;
    }
    return value;
}

namespace {
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
}  // namespace

bool click_at(XWindowId x, int left, int top) {
    return run("xdotool mousemove --window " + std::to_string(x) + " " + std::to_string(left) + " " +
               std::to_string(top) + " click 1");
}

bool click_element(const shell::WindowHandle& w, XWindowId x, const std::string& id) {
    // The centre is rounded to whole pixels, e.g. left 10 and width 101 give 60.5, which becomes
    // 61.
    json at = eval_json(w, "(function () { var r = document.getElementById('" + id +
                               "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                               "Math.round(r.top + r.height / 2)]; })()");
    if (!at.is_array() || at.size() != 2) return false;
    return click_at(x, at[0].get<int>(), at[1].get<int>());
}

bool press(XWindowId x, const std::string& keys) {
    return run("xdotool windowfocus --sync " + std::to_string(x) + " key " + keys);
}

bool screenshot(XWindowId x, const std::string& name) {
    auto path = testing::test_output_dir() / (name + ".png");
    return run("import -window " + std::to_string(x) + " '" + path.string() + "' 2>/dev/null");
}

void prefer_dark(const shell::AppHandle& app, bool dark) {
    std::promise<void> done;
    // done lives on this stack, so the wait runs only when the task was queued; without a queued
    // task the lambda never runs and waiting would hang.
    auto queued = app.run_on_main_thread([&] {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        done.set_value();
    });
    if (queued) done.get_future().wait();
}

}  // namespace vanto_ai::e2e
