// The GTK shell's one instance per desktop session, on a real session bus:
// the running application owns its name there, a second start's activation
// reaches its handler, and giving the claim up frees the name at once (what
// an installed update needs before it starts the new program).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2e/driven_app.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "ai.vanto.e2e.instance";

bool name_owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (answer) {
        g_variant_get(answer, "(b)", &owned);
        g_variant_unref(answer);
    }
    g_object_unref(bus);
    return owned;
}

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

TEST(ShellInstance, TheRunningOneOwnsItsNameHearsASecondStartAndCanLetGo) {
    ASSERT_FALSE(name_owned(kId));
    std::atomic<int> second_starts{0};
    std::atomic<bool> on_main{false};
    shell::AppBuilder builder;
    builder.single_instance(kId, [&](const shell::AppHandle& app) {
        on_main = app.is_main_thread();
        ++second_starts;
    });
    run_driven_app(std::move(builder), [&](const shell::AppHandle& app) {
        EXPECT_TRUE(name_owned(kId)) << "the running application holds its name on the session bus";
        // A second start, as GApplication sends it to the one that runs.
        const int sent = std::system("gdbus call --session --dest ai.vanto.e2e.instance "
                                     "--object-path /ai/vanto/e2e/instance "
                                     "--method org.gtk.Application.Activate '{}' >/dev/null");
        EXPECT_EQ(sent, 0);
        EXPECT_TRUE(eventually([&] { return second_starts.load() == 1; })) << "the handler ran";
        EXPECT_TRUE(on_main.load());

        app.release_single_instance();
        EXPECT_FALSE(name_owned(kId)) << "a program started now would run on its own";
    });
}

}  // namespace
}  // namespace vanto_ai
