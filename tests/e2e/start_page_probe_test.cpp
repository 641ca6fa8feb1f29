// The start page in the program's main window (its configuration, init script
// and navigation guard) on the real shell, against small local web apps: any answer of healthz/ opens the web
// app in place of the page (500 and 404 too), leaving no history entry; no
// answer shows the failure text and "Try again", which opens the web app once
// the server is up (as does the window's online event); an answer slower than
// 15 s counts as none and its late arrival changes nothing; a web app outside
// the page's connect sources never opens and is never even asked; a second
// trigger during a try starts no second try.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app_config.h"
#include "app_setup.h"
#include "page_driver.h"
#include "driven_app.h"
#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "platform/url/url.h"

namespace vanto_ai {
namespace {

using e2e::eval_json;
using e2e::eventually;
using e2e::wait_value;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const kConnecting = "Connecting…";
const char* const kUnreachable =
    "Vanto AI can't be reached. Check your connection; it opens as soon as you're back online.";

// A web app on this computer: healthz/ answers with the status it is told,
// after the delays it is told (one per request, the last one repeating).
class WebApp {
public:
    explicit WebApp(std::string host = "127.0.0.1") : host_(std::move(host)) {
        auto probe = [this](const httplib::Request& req, httplib::Response& res) {
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mutex_);
                probes_.push_back(req.path);
                if (!delays_.empty()) {
                    delay = delays_.front();
                    if (delays_.size() > 1) delays_.erase(delays_.begin());
                }
            }
            for (auto end = std::chrono::steady_clock::now() + delay;
                 std::chrono::steady_clock::now() < end && !stopping_;)
                std::this_thread::sleep_for(20ms);
            res.status = status_;
            res.set_content("{}", "application/json");
            std::lock_guard lock(mutex_);
            ++answered_;
        };
        server_.Get(R"(/(.*/)?healthz/)", probe);
        server_.Get(R"(/(.*))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Web app</title><h1>The web app</h1>", "text/html");
        });
    }
    ~WebApp() { stop(); }

    bool start(int port = 0) {
        port_ = port ? (server_.bind_to_port(host_, port) ? port : -1) : server_.bind_to_any_port(host_);
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return eventually([&] { return server_.is_running(); }, 5s);
    }
    void stop() {
        stopping_ = true;
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
    void answer(int status, std::vector<std::chrono::milliseconds> delays = {}) {
        std::lock_guard lock(mutex_);
        status_ = status;
        delays_ = std::move(delays);
    }
    std::vector<std::string> probes() {
        std::lock_guard lock(mutex_);
        return probes_;
    }
    int answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }

private:
    std::string host_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::atomic<int> status_{200};
    std::vector<std::chrono::milliseconds> delays_;
    std::vector<std::string> probes_;
    int answered_ = 0;
};

// A loopback port that nothing listens on (for now).
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

const char* kPage = R"JS(({
  href: location.href,
  history: history.length,
  status: document.getElementById('status') && document.getElementById('status').textContent,
  retry: document.getElementById('retry') ? !document.getElementById('retry').hidden : null
}))JS";

json page_state(const shell::WindowHandle& w) { return eval_json(w, kPage); }

// Waits for the start page to show its failure; the page's state then.
json failed(const shell::WindowHandle& w, std::chrono::milliseconds timeout = 20s) {
    return wait_value(w, std::string("(") + kPage + ").retry ? " + kPage + " : null", timeout);
}

// Waits until the window shows `home`; its state then.
json opened(const shell::WindowHandle& w, const std::string& home, std::chrono::milliseconds timeout = 20s) {
    return wait_value(w, "location.href === " + json(home).dump() + " && document.readyState === 'complete' ? " +
                             kPage + " : null",
                      timeout);
}

class StartPage : public ::testing::Test {
protected:
    void drive(const shell::AppHandle& app);
    // The main window as the program opens it, for a web app at `home`.
    shell::WindowHandle open(const shell::AppHandle& app, const std::string& home) {
        auto web_app = url::parse(home);
        EXPECT_TRUE(web_app) << home;
        if (!web_app) return shell::WindowHandle();
        auto w = app.build_window(main_window_config(app, Endpoints{*web_app, *web_app}, std::nullopt));
        EXPECT_TRUE(w.ok()) << w.error();
        return w.ok() ? *w : shell::WindowHandle();
    }
    void close(const shell::AppHandle& app, const shell::WindowHandle& w) {
        ASSERT_TRUE(w.destroy().ok());
        ASSERT_TRUE(eventually([&] { return !app.get_window("main"); }));
    }
};

void StartPage::drive(const shell::AppHandle& app) {
    X11Person x;
    ASSERT_TRUE(x.ok());
    // The loop ends with the last visible window: this small one stays to the end.
    shell::WindowConfig keeper;
    keeper.label = "keeper";
    keeper.content = shell::WindowContent::embedded("mark.svg");
    keeper.inner_size = shell::Size{200, 120};
    keeper.focused = false;
    ASSERT_TRUE(app.build_window(keeper).ok());

    // -- Any answer opens the web app, in place of the start page.
    WebApp web;
    ASSERT_TRUE(web.start());
    struct Reachable {
        int status;
        const char* home;
        const char* probe;
    };
    for (const auto& r : {Reachable{200, "/app/", "/app/healthz/"}, Reachable{500, "/app/", "/app/healthz/"},
                          Reachable{404, "/app", "/healthz/"}}) {
        SCOPED_TRACE(std::to_string(r.status) + " " + r.home);
        web.answer(r.status);
        size_t before = web.probes().size();
        shell::WindowHandle w = open(app, web.url(r.home));
        json state = opened(w, web.url(r.home));
        EXPECT_EQ(state["history"], 1) << "the start page leaves no history entry";
        auto probes = web.probes();
        ASSERT_EQ(probes.size(), before + 1);
        EXPECT_EQ(probes.back(), r.probe);
        close(app, w);
    }

    // -- Nothing answers: the failure and "Try again", which opens the web app
    //    once it is up; so does the window's online event.
    for (bool by_click : {true, false}) {
        SCOPED_TRACE(by_click ? "Try again" : "online");
        int port = free_port();
        ASSERT_GT(port, 0);
        const std::string home = "http://127.0.0.1:" + std::to_string(port) + "/";
        shell::WindowHandle w = open(app, home);
        json state = failed(w);
        EXPECT_EQ(state["status"], kUnreachable);
        EXPECT_EQ(state["href"], "vanto-ai://localhost/index.html");
        XWindowId xw = x.wait_for("Vanto AI");
        ASSERT_NE(xw, 0u);
        if (by_click) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(e2e::screenshot(xw, "start-page-unreachable-light"));
            e2e::prefer_dark(app, true);
            EXPECT_EQ(wait_value(w, "matchMedia('(prefers-color-scheme: dark)').matches || null"), true);
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(e2e::screenshot(xw, "start-page-unreachable-dark"));
            e2e::prefer_dark(app, false);
        }
        WebApp later;
        ASSERT_TRUE(later.start(port));
        if (by_click) {
            ASSERT_TRUE(e2e::click_element(w, xw, "retry"));
        } else {
            eval_json(w, "window.dispatchEvent(new Event('online')); true");
        }
        state = opened(w, home);
        EXPECT_EQ(state["history"], 1);
        EXPECT_EQ(later.probes(), (std::vector<std::string>{"/healthz/"}));
        close(app, w);
    }

    // -- A web app outside the page's connect sources never opens, and is never asked.
    {
        WebApp outside("127.0.0.2");
        if (!outside.start()) {
            ADD_FAILURE() << "no server on 127.0.0.2";
        } else {
            const std::string home = outside.url("/");
            shell::WindowHandle w = open(app, home);
            EXPECT_EQ(failed(w)["status"], kUnreachable);
            eval_json(w, "document.getElementById('retry').click(); true");
            std::this_thread::sleep_for(1s);
            json state = failed(w);
            EXPECT_EQ(state["href"], "vanto-ai://localhost/index.html");
            EXPECT_TRUE(outside.probes().empty()) << "the policy refused the connection";
            close(app, w);
        }
    }

    // -- Slower than 15 s counts as no answer, and the late answer changes
    //    nothing; then two clicks and an online event during one try start one try.
    {
        WebApp slow;
        ASSERT_TRUE(slow.start());
        slow.answer(200, {17'000ms, 1'500ms});
        const std::string home = slow.url("/slow/");
        auto started = std::chrono::steady_clock::now();
        shell::WindowHandle w = open(app, home);
        json trying = wait_value(w, std::string("document.getElementById('status') ? ") + kPage + " : null", 10s);
        EXPECT_EQ(trying["status"], kConnecting);
        EXPECT_EQ(trying["retry"], false);
        json state = failed(w, 40s);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 14'500ms) << "the try waited its 15 s";
        EXPECT_EQ(state["status"], kUnreachable);
        EXPECT_TRUE(eventually([&] { return slow.answered() == 1; }, 10s) || slow.probes().size() == 1)
            << "the slow answer was sent";
        std::this_thread::sleep_for(1s);
        state = page_state(w);
        EXPECT_EQ(state["href"], "vanto-ai://localhost/index.html") << "the late answer opened nothing";
        EXPECT_EQ(state["status"], kUnreachable);
        EXPECT_EQ(state["retry"], true);

        eval_json(w, "var b = document.getElementById('retry'); b.click(); b.click(); "
                     "window.dispatchEvent(new Event('online')); true");
        state = opened(w, home);
        EXPECT_EQ(state["history"], 1);
        EXPECT_EQ(slow.probes(), (std::vector<std::string>{"/slow/healthz/", "/slow/healthz/"}))
            << "one try for the two clicks and the online event";
        close(app, w);
    }
}

TEST_F(StartPage, OpensTheWebAppOnceItAnswers) {
    auto config = load_app_config();
    ASSERT_TRUE(config.ok()) << config.error();
    shell::AppBuilder builder;
    builder.permissions(shell_manifest(*config));
    builder.capabilities(shell_capabilities(*config));
    builder.assets(shell_asset_lookup(*config));
    run_driven_app(std::move(builder), [&](const shell::AppHandle& app) { drive(app); });
}

}  // namespace
}  // namespace vanto_ai
