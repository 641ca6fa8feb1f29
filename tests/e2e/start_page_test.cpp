// The program's application, assembled as main.cpp does, on the GTK shell in
// this process, so the test can look into the start page: the init script's
// globals are there, and the page, a local page of the main window, can call
// no command. The web app is out of reach, so the start page stays.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app_setup.h"
#include "platform/gtk/gtk_app.h"
#include "support/paths.h"

namespace vanto_ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A loopback port nothing listens on.
int closed_port() {
    // Binding to port 0 lets the kernel pick an unused loopback port; getsockname reads it back,
    // and closing the socket leaves nothing listening there, so the web app at that port stays out
    // of reach.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// The script's result arrives through a callback, so it goes into a promise held by shared_ptr
// that the callback keeps alive. The result is nullopt if eval can't start, gives no answer within
// 5 s, reports an error, or returns text that isn't JSON.
std::optional<json> eval(const shell::WindowHandle& w, const std::string& script) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    if (!w.eval(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); })) return std::nullopt;
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    auto r = future.get();
    if (!r) return std::nullopt;
    // Parsing without exceptions turns text that isn't JSON into a discarded value instead of
    // throwing.
    auto value = json::parse(r.value(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Polls until the expression gives something other than null.
json wait_value(const shell::WindowHandle& w, const std::string& expr) {
    // 200 polls 100 ms apart, each eval allowed up to 5 s, so the wait is at least 20 s. On
    // timeout the result is a null json, and the field checks that follow then fail.
    for (int i = 0; i < 200; ++i) {
        if (auto v = eval(w, expr); v && !v->is_null()) return *v;
        std::this_thread::sleep_for(100ms);
    }
    return json();
}

TEST(StartPage, SeesTheGlobalsAndCallsNoCommand) {
    const std::string web_app = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    // The variable is set before the config is loaded and is unset at the end of the test.
    setenv("VANTO_UPDATES_URL", web_app.c_str(), 1);
    auto loaded = load_app_config();
    ASSERT_TRUE(loaded.ok());
    // The static pointer is never freed, so the config outlives the app built from it.
    static const AppConfig* config = new AppConfig(std::move(loaded.value()));

    auto context = std::make_shared<SetupContext>();
    // The web app endpoint comes from the closed-port URL; the control endpoint gets no value, so
    // it falls back to its default.
    context->endpoints = {endpoint_from_env(web_app, kDefaultWebAppUrl), endpoint_from_env(std::nullopt, kDefaultControlUrl)};
    context->bundle_id = config->identifier;
    shell::AppBuilder builder = assemble_app(context);
    give_config(builder, *config);
    auto app = gtk::build_app(std::move(builder));
    ASSERT_TRUE(app.ok()) << app.error();

    shell::AppHandle handle = app->handle();
    // app->run() blocks this thread in the GTK loop, so the checks run on a second thread that
    // ends the loop with handle.exit.
    std::thread driver([handle, web_app] {
        std::optional<shell::WindowHandle> main;
        for (int i = 0; i < 200 && !main; ++i) {
            main = handle.get_window("main");
            if (!main) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(main);
        if (!main) {
            handle.exit(1);
            return;
        }
        json page = wait_value(*main, R"JS(location.protocol === 'vanto-ai:' && document.readyState === 'complete' ? ({
            href: location.href, url: window.__VANTO_AI__, text: JSON.stringify(window.__VANTO_AI_APP__),
            frozen: Object.isFrozen(window.__VANTO_AI_APP__) }) : null)JS");
        EXPECT_EQ(page["href"], "vanto-ai://localhost/index.html");
        EXPECT_EQ(page["url"], web_app);
        EXPECT_EQ(page["text"], R"({"platform":"linux","updates":true,"version":"0.1.0-build.11"})");
        EXPECT_EQ(page["frozen"], true);

        (void)eval(*main, R"JS(window.__VANTO_SHELL__.invoke('agent_state', {}).then(
            function (v) { window.__answer = { ok: true, v: v }; }, function (e) { window.__answer = { ok: false, e: e }; }); 1)JS");
        json answer = wait_value(*main, "window.__answer || null");
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_EQ(answer["e"], "Command agent_state not allowed by ACL") << answer;
        handle.exit(0);
    });
    // This is 0 only when the driver reached handle.exit(0).
    EXPECT_EQ(app->run(), 0);
    driver.join();
    unsetenv("VANTO_UPDATES_URL");
}

}  // namespace
}  // namespace vanto_ai
