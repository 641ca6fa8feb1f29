// The GTK shell on real windows: embedded pages under their policy, init
// scripts, the bridge's permission check (remote origin, cross-origin frame,
// other origin, local page), script evaluation, navigation, new-window and
// download hooks, close prevention, window requests from another thread and
// a message dialog answered with xdotool, and the end of the loop when the last
// visible window closes. Screenshots go to the test output folder.
//
// The program is the person at the screen too: it finds windows on the X
// server, sends them the window manager's close request and reads their state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "platform/url/url.h"
#include "shell_e2e_support.h"

namespace vanto_ai {
namespace {

using namespace e2e;
using nlohmann::json;

// ---- Pages ----

const char* kRecorder = R"JS(
window.__results = window.__results || {};
function record(name, promise) {
  return promise.then(function (v) { window.__results[name] = { ok: true, v: v }; },
                      function (e) { window.__results[name] = { ok: false, e: e }; });
}
)JS";

std::string remote_page(const std::string& frame_origin) {
    return std::string("<!doctype html><html><head><title>Remote page</title><script>") +
           "window.__results = { initSeen: typeof window.__TEST_INIT__ };" + kRecorder + R"JS(
window.addEventListener('message', function (ev) { window.__results.frame = ev.data; });
var S = window.__VANTO_SHELL__;
Promise.all([record('echo', S.invoke('echo', { n: 1 })), record('unknown', S.invoke('unknown_cmd', {})),
             record('slow', S.invoke('slow', {})), record('runtime', S.invoke('runtime_cmd', {})),
             record('approvalOnly', S.invoke('approval_only', {}))])
  .then(function () { window.__done = true; });
</script></head><body><h1>Remote page</h1><p>an allowed origin with a cross-origin frame</p>
<iframe src=")JS" + frame_origin + R"JS(/frame.html" width="600" height="120"></iframe></body></html>)JS";
}

// The frame page checks three things: whether it has a bridge of its own, whether its parent's
// bridge can be reached (a cross-origin parent access throws, giving 'blocked'), and what a direct
// POST to the vanto-ipc endpoint answers. It posts that report to the parent, which the driver
// reads as results.frame.
const char* kFramePage = R"JS(<!doctype html><title>Frame</title><body>cross-origin frame<script>
var report = { hasShell: typeof window.__VANTO_SHELL__ };
try { parent.__VANTO_SHELL__.invoke('echo', {}); report.parentShell = 'reachable'; }
catch (e) { report.parentShell = 'blocked'; }
fetch('vanto-ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  .then(function (r) { return r.json(); })
  .then(function (j) { report.answer = j; }, function (e) { report.failed = String(e); })
  .then(function () { parent.postMessage(report, '*'); });
</script></body>)JS";

// Served by the same server but opened through the localhost host, which the 'remote' capability's
// base_ pattern does not cover, so its echo call is expected to fail the ACL check.
std::string other_origin_page() {
    return std::string("<!doctype html><title>Other origin</title><body><h1>Other origin</h1><script>") + kRecorder +
           "record('echo', window.__VANTO_SHELL__.invoke('echo', {})).then(function () { window.__done = true; });"
           "</script></body>";
}

// Template for the three local pages; lookup replaces %TITLE%. The inline script only proves
// something because kCsp's script-src 'self' is expected to block it, leaving inlineRan false,
// while /app.js still runs.
const char* kLocalHtml = R"HTML(<!doctype html><html><head><title>%TITLE%</title>
<script>window.inlineRan = true;</script><script src="/app.js"></script></head>
<body><h1>%TITLE%</h1><p>served by the asset scheme</p></body></html>)HTML";

// Served as /app.js. The fetch of /missing.png goes to a path lookup does not know, so the test
// expects status 404. echo is only invoked when a bridge exists. Without one, __done is still set
// and no echo entry appears.
std::string local_js() {
    return std::string(kRecorder) + R"JS(
window.__results.inlineRan = window.inlineRan === true;
window.__results.servedRan = true;
window.__results.initSeen = typeof window.__TEST_INIT__;
window.__results.hasBridge = typeof window.__VANTO_SHELL__ === 'object';
fetch('/missing.png').then(function (r) { window.__results.missing = r.status; },
                           function (e) { window.__results.missing = 'failed'; })
  .then(function () {
    if (window.__VANTO_SHELL__) return record('echo', window.__VANTO_SHELL__.invoke('echo', { local: true }));
  })
  .then(function () { window.__done = true; });
)JS";
}

// The search resumes after the inserted text (at + to.size()), so a replacement is never scanned
// again. Both %TITLE% occurrences in kLocalHtml get replaced in a single pass.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

const char* kCsp = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self' vanto-ipc://localhost";

// The asset resolver handed to the builder. Each of the three HTML paths gets kCsp, app.js gets an
// empty policy string, and any other path yields nullopt, which the local page sees as a 404.
std::optional<shell::Asset> lookup(std::string_view path) {
    if (path == "/index.html") return shell::Asset{replace_all(kLocalHtml, "%TITLE%", "Local page"), "text/html", kCsp};
    if (path == "/approval.html")
        return shell::Asset{replace_all(kLocalHtml, "%TITLE%", "Approval page"), "text/html", kCsp};
    if (path == "/closer.html")
        return shell::Asset{replace_all(kLocalHtml, "%TITLE%", "Closer page"), "text/html", kCsp};
    if (path == "/app.js") return shell::Asset{local_js(), "text/javascript", ""};
    return std::nullopt;
}

// ---- What the handlers saw ----

struct Seen {
    // One lock for every field, because the hooks run inside the shell while the driver thread
    // reads the same data.
    std::mutex mutex;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    std::vector<shell::DownloadEvent> downloads;
    // Counts close requests on the "closer" window that the window-event handler prevented. The
    // driver expects exactly one.
    int prevented_closes = 0;
    // Labels of windows whose Destroyed event has arrived, in arrival order.
    std::vector<std::string> destroyed;
    template <class F>
    auto with(F&& f) {
        // Runs f under the lock and returns whatever f returns. Callers that only append return a
        // dummy 0.
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

// Shared config for every window: a 640×420 inner size and an init script defining __TEST_INIT__ =
// 42, which the pages check as typeof … === "number". Callers override fields after the call.
shell::WindowConfig window(const std::string& label, shell::WindowContent content, const std::string& title) {
    shell::WindowConfig c;
    c.label = label;
    c.content = std::move(content);
    c.title = title;
    c.inner_size = shell::Size{640, 420};
    c.init_script = "window.__TEST_INIT__ = 42;";
    return c;
}

class ShellE2E : public ::testing::Test {
protected:
    // Registers the routes before binding. base_ and other_ name the same server through two
    // different hosts, which is what makes the frame and the other page cross-origin.
    void SetUp() override {
        server_.Get("/remote.html", [this](const httplib::Request&, httplib::Response& res) {
            // other_ is read when the request arrives, by which time SetUp has already assigned
            // it.
            res.set_content(remote_page(other_), "text/html");
        });
        server_.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kFramePage, "text/html");
        });
        server_.Get("/other.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(other_origin_page(), "text/html");
        });
        server_.Get("/links.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Links page</title><body><h1>Links</h1></body>", "text/html");
        });
        server_.Get("/hang.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Hang page</title><body>hang</body>", "text/html");
        });
        // The attachment disposition makes the web view treat this response as a download, with
        // report.bin as the suggested name checked later.
        server_.Get("/download.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
            res.set_content("downloaded bytes", "application/octet-stream");
        });
        install_link_handler();
        // Binds an ephemeral port on loopback. listen_after_bind blocks, so it runs on its own
        // thread until TearDown calls stop().
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        server_thread_ = std::thread([this] { server_.listen_after_bind(); });
        base_ = "http://127.0.0.1:" + std::to_string(port_);
        other_ = "http://localhost:" + std::to_string(port_);
    }
    void TearDown() override {
        // stop() makes listen_after_bind return, so the join that follows cannot hang.
        server_.stop();
        if (server_thread_.joinable()) server_thread_.join();
    }

    // The desktop's default handler for https and mailto links in this session:
    // a small program that writes each link it gets to a file.
    void install_link_handler() {
        // The handler files go under the session's XDG data and config folders, where the
        // desktop's link opener looks them up.
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(data && config) << "runs inside the desktop session";
        opened_file_ = testing::test_output_dir() / "shell-opened-links.txt";
        // Clears links recorded by an earlier run, so the checks only see links opened by this
        // one.
        std::filesystem::remove(opened_file_);
        auto apps = std::filesystem::path(data) / "applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(config);
        auto recorder = std::filesystem::path(data) / "record-link";
        // The script appends its first argument plus a newline. That newline is why the https
        // check later searches for "…a=1\n".
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file_.string() << "'\n";
        // owner_all includes execute, so the desktop entry can launch the script.
        std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
        // Exec passes the link as %u, and MimeType declares the https and mailto schemes.
        std::ofstream(apps / "vanto-test-links.desktop")
            << "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" << recorder.string() << " %u\n"
            << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
        // Makes the recorder the default handler for both schemes.
        std::ofstream(std::filesystem::path(config) / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=vanto-test-links.desktop\n"
            << "x-scheme-handler/mailto=vanto-test-links.desktop\n";
    }

    // On a thread of its own, as any caller that is not the main thread.
    void run_driver(const shell::AppHandle& app, Seen& seen);

    httplib::Server server_;
    std::thread server_thread_;
    int port_ = 0;
    std::string base_, other_;
    std::filesystem::path opened_file_;
};

// Each step relies on the windows the earlier steps left behind. main must stay visible to the
// very end, because closing it last, with every other window hidden or gone, is what ends run().
void ShellE2E::run_driver(const shell::AppHandle& app, Seen& seen) {
    X11Person x;
    // Finds windows on the X server by title, reads their size, state and urgency, and sends close
    // requests.
    ASSERT_TRUE(x.ok());
    // Every window request below is therefore made from a thread other than the main one.
    EXPECT_FALSE(app.is_main_thread());

    // -- A remote page of an allowed origin, with a cross-origin frame.
    auto main_config = window("main", shell::WindowContent::external(base_ + "/remote.html"), "Remote page window");
    main_config.inner_size = shell::Size{800, 500};
    main_config.min_inner_size = shell::Size{400, 300};
    // Records each URL and allows them all. The check after the cross-origin navigation relies on
    // this list.
    main_config.on_navigation = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.navigations.push_back(u); return 0; });
        return true;
    };
    auto main = app.build_window(main_config);
    ASSERT_TRUE(main.ok()) << main.error();
    ASSERT_TRUE(app.get_window("main"));
    {
        // wait_value polls until the expression is non-null. The frame's report arrives by
        // postMessage independently of __done, so both are required before the results are read.
        json r = wait_value(*main, "window.__done && window.__results.frame ? window.__results : null");
        ASSERT_TRUE(r.is_object()) << r;
        EXPECT_EQ(r["initSeen"], "number") << "the init script ran before the page's scripts";
        EXPECT_EQ(r["echo"]["ok"], true) << r;
        EXPECT_EQ(r["echo"]["v"]["window"], "main");
        EXPECT_EQ(r["echo"]["v"]["args"]["n"], 1);
        // slow is answered 200 ms later from a detached thread, proving that late answers still
        // reach the page.
        EXPECT_EQ(r["slow"]["v"], "late answer");
        // runtime_cmd is granted only by the capability that setup adds at run time.
        EXPECT_EQ(r["runtime"]["ok"], true) << "a capability added during setup counts";
        // unknown_cmd is permitted, but the invoke handler returns false for it, giving "not
        // found". approval_only is never granted to main, so it fails the ACL check instead.
        EXPECT_EQ(r["unknown"]["e"], "Command unknown_cmd not found");
        EXPECT_EQ(r["approvalOnly"]["e"], "Command approval_only not allowed by ACL");
        // Inside the frame the bridge is missing, the parent's bridge is out of reach, and a
        // direct fetch is refused by the ACL with an error object.
        EXPECT_EQ(r["frame"]["hasShell"], "undefined") << "the bridge is in the top frame only";
        EXPECT_EQ(r["frame"]["parentShell"], "blocked");
        EXPECT_EQ(r["frame"]["answer"]["ok"], false) << r["frame"];
        EXPECT_EQ(r["frame"]["answer"]["error"], "Command echo not allowed by ACL");
    }
    // wait_for returns 0 when no window with that title appears, which the ASSERT turns into a
    // failure.
    XWindowId main_x = x.wait_for("Remote page window");
    ASSERT_NE(main_x, 0u);
    int w = 0, h = 0;
    x.size(main_x, w, h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 500);
    screenshot(main_x, "remote-page");

    // -- The same window navigated to another origin: the bridge is there, the grant is not.
    ASSERT_TRUE(main->navigate(other_ + "/other.html").ok());
    {
        // The host check stops the poll from reading the previous page's __done and results before
        // the navigation has taken effect.
        json r = wait_value(*main, "window.__done && location.host.indexOf('localhost') === 0 ? window.__results : null");
        EXPECT_EQ(r["echo"]["ok"], false) << r;
        EXPECT_EQ(r["echo"]["e"], "Command echo not allowed by ACL");
    }
    EXPECT_TRUE(seen.with([&](Seen& s) {
        return std::find(s.navigations.begin(), s.navigations.end(), other_ + "/other.html") != s.navigations.end();
    }));
    screenshot(main_x, "other-origin");

    // -- A local page in a window whose grants are for remote pages only.
    ASSERT_TRUE(main->navigate(shell::asset_url("index.html")).ok());
    {
        json r = wait_value(*main, "window.__done && location.protocol === 'vanto-ai:' ? window.__results : null");
        EXPECT_EQ(r["hasBridge"], true);
        EXPECT_EQ(r["echo"]["e"], "Command echo not allowed by ACL") << "a local page without a grant";
    }

    // -- Embedded pages: policy, served script, unknown path, a local page without and with a grant.
    auto local = app.build_window(window("local", shell::WindowContent::embedded("index.html"), "Local page window"));
    ASSERT_TRUE(local.ok()) << local.error();
    {
        json r = wait_value(*local, "window.__done ? window.__results : null");
        EXPECT_EQ(r["inlineRan"], false) << "the policy blocks inline scripts";
        EXPECT_EQ(r["servedRan"], true);
        EXPECT_EQ(r["initSeen"], "number");
        EXPECT_EQ(r["missing"], 404);
        EXPECT_EQ(r["hasBridge"], false) << "no capability names this window";
    }
    // The screenshot is taken only when the window is found, so a missed window skips it rather
    // than failing.
    if (XWindowId lx = x.wait_for("Local page window")) screenshot(lx, "local-page");

    // The 'approval' capability names this label, granting echo to its local page.
    auto approval_config = window("approval", shell::WindowContent::embedded("approval.html"), "Approval window");
    approval_config.centered = true;
    approval_config.always_on_top = true;
    auto approval = app.build_window(approval_config);
    ASSERT_TRUE(approval.ok());
    {
        json r = wait_value(*approval, "window.__done ? window.__results : null");
        EXPECT_EQ(r["echo"]["ok"], true) << r;
        EXPECT_EQ(r["echo"]["v"]["window"], "approval");
        EXPECT_EQ(r["echo"]["v"]["args"]["local"], true);
    }
    if (XWindowId ax = x.wait_for("Approval window")) screenshot(ax, "approval-page");
    // The label "approval" is already in use, so a second window with it is refused.
    EXPECT_FALSE(app.build_window(window("approval", shell::WindowContent::embedded("index.html"), "x")).ok())
        << "labels are unique";

    // -- Script evaluation.
    {
        // Values come back as JSON text: 1 + 1 gives "2", and an object gives its JSON form.
        auto two = eval(*local, "1 + 1");
        ASSERT_TRUE(two && two->ok());
        EXPECT_EQ(two->value(), "2");
        auto obj = eval(*local, "({ a: [1, 'x'], b: null })");
        ASSERT_TRUE(obj && obj->ok());
        EXPECT_EQ(json::parse(obj->value()), json({{"a", {1, "x"}}, {"b", nullptr}}));
        auto str = eval(*local, "JSON.stringify({ k: 'v' })");
        ASSERT_TRUE(str && str->ok());
        // JSON.stringify returns a string, so the value is that string encoded once more: a quoted
        // JSON string with escaped inner quotes.
        EXPECT_EQ(str->value(), "\"{\\\"k\\\":\\\"v\\\"}\"");
        // A thrown error still produces an answer, but one that is not ok.
        auto thrown = eval(*local, "throw new Error('boom')");
        ASSERT_TRUE(thrown);
        EXPECT_FALSE(thrown->ok());
    }

    // -- Navigation, new-window and download hooks.
    auto nav_config = window("nav", shell::WindowContent::external(base_ + "/links.html"), "Links window");
    // The folder is removed first, so a file found there later must come from this run.
    const auto download_folder = testing::test_output_dir() / "shell-chosen-download-folder";
    std::filesystem::remove_all(download_folder);
    const auto download_to = download_folder / "report.bin";
    // Any URL containing /blocked is refused. Everything else is allowed.
    nav_config.on_navigation = [](const std::string& u) { return u.find("/blocked") == std::string::npos; };
    nav_config.on_new_window = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.new_windows.push_back(u); return 0; });
    };
    nav_config.on_download = [&seen, download_folder](shell::DownloadEvent& e) {
        // The event is copied before folder is set, so downloads[0].folder still reads nullopt in
        // the check below, while the file goes to download_folder.
        seen.with([&](Seen& s) { s.downloads.push_back(e); return 0; });
        if (e.stage == shell::DownloadEvent::Stage::Started) e.folder = download_folder;
        return true;
    };
    auto nav = app.build_window(nav_config);
    ASSERT_TRUE(nav.ok());
    EXPECT_EQ(wait_value(*nav, "document.readyState === 'complete' && location.protocol === 'http:' ? location.pathname : null"), "/links.html");
    // After the refused navigation, the second of sleep gives the page time to change if it were
    // going to. The pathname is expected to stay /links.html.
    ASSERT_TRUE(eval(*nav, "location.href = '/blocked.html'; true"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wait_value(*nav, "location.pathname"), "/links.html") << "a refused navigation keeps the page";
    // The hook gets the URL that window.open asked for. The server has no /popup.html route, and
    // only the reported URL is checked.
    ASSERT_TRUE(eval(*nav, "window.open('" + base_ + "/popup.html'); true"));
    EXPECT_TRUE(eventually([&] { return seen.with([](Seen& s) { return !s.new_windows.empty(); }); }));
    EXPECT_EQ(seen.with([](Seen& s) { return s.new_windows.empty() ? "" : s.new_windows[0]; }), base_ + "/popup.html");
    ASSERT_TRUE(eval(*nav, "location.href = '/download.bin'; true"));
    EXPECT_TRUE(eventually([&] { return seen.with([](Seen& s) { return s.downloads.size() >= 2; }); }, 15s));
    // eventually may have timed out, so the size is checked again under the lock before indexing
    // into the list.
    seen.with([&](Seen& s) {
        if (s.downloads.size() < 2) return 0;
        EXPECT_EQ(s.downloads[0].stage, shell::DownloadEvent::Stage::Started);
        EXPECT_EQ(s.downloads[0].url, base_ + "/download.bin");
        EXPECT_EQ(s.downloads[0].suggested_name, "report.bin") << "the start carries the suggested name";
        EXPECT_EQ(s.downloads[0].folder, std::nullopt) << "the web view's own folder unless the handler chooses";
        EXPECT_EQ(s.downloads[1].stage, shell::DownloadEvent::Stage::Finished);
        EXPECT_TRUE(s.downloads[1].succeeded);
        // The destination is the folder the handler chose joined with the suggested name, so
        // download_folder / "report.bin".
        EXPECT_EQ(s.downloads[1].destination, download_to);
        return 0;
    });
    {
        std::ifstream in(download_to);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "downloaded bytes") << "the download lands in the chosen folder";
    }
    // The download did not replace the page shown in the window.
    EXPECT_EQ(wait_value(*nav, "location.pathname"), "/links.html");

    // -- Close requests: prevented, then allowed.
    auto closer = app.build_window(window("closer", shell::WindowContent::embedded("closer.html"), "Closer window"));
    ASSERT_TRUE(closer.ok());
    XWindowId cx = x.wait_for("Closer window");
    ASSERT_NE(cx, 0u);
    // Sends the window manager's close request. The window-event handler prevents it for the label
    // "closer".
    x.request_close(cx);
    EXPECT_TRUE(eventually([&] { return seen.with([](Seen& s) { return s.prevented_closes == 1; }); }));
    // Leaves time for a window that was wrongly closed to disappear before checking that it is
    // still there.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app.get_window("closer")) << "a prevented close keeps the window";
    EXPECT_TRUE(x.viewable(cx));

    // -- Window requests from this (non-main) thread.
    ASSERT_TRUE(closer->set_title("Renamed window").ok());
    // The new title is found on the same X window, cx.
    EXPECT_TRUE(eventually([&] { return x.find("Renamed window") == cx; }));
    ASSERT_TRUE(closer->hide().ok());
    EXPECT_TRUE(eventually([&] { return !x.viewable(cx); }));
    ASSERT_TRUE(closer->show().ok());
    EXPECT_TRUE(eventually([&] { return x.viewable(cx); }));
    ASSERT_TRUE(closer->unminimize().ok());
    ASSERT_TRUE(closer->set_focus().ok());
    // Sets the urgency hint on the local window, which the X server then reports.
    ASSERT_TRUE(local->request_user_attention().ok());
    if (XWindowId lx = x.find("Local page window")) {
        EXPECT_TRUE(eventually([&] { return x.urgent(lx); }));
    }
    std::this_thread::sleep_for(700ms);  // let the shown page paint again
    screenshot(cx, "renamed-window");

    // The handler does not prevent this window's close, so the request destroys it. After that,
    // get_window finds nothing, requests fail, and a Destroyed event is recorded.
    auto closable = app.build_window(window("closable", shell::WindowContent::embedded("index.html"), "Closable window"));
    ASSERT_TRUE(closable.ok());
    XWindowId clx = x.wait_for("Closable window");
    ASSERT_NE(clx, 0u);
    x.request_close(clx);
    EXPECT_TRUE(eventually([&] { return !app.get_window("closable"); }));
    EXPECT_FALSE(closable->show().ok()) << "requests to a closed window fail";
    EXPECT_TRUE(eventually([&] {
        return seen.with([](Seen& s) {
            return std::find(s.destroyed.begin(), s.destroyed.end(), "closable") != s.destroyed.end();
        });
    }));

    // -- A message dialog, answered with xdotool; the answer arrives off the main thread.
    for (auto [key, expected] : {std::pair{"Return", true}, std::pair{"Escape", false}}) {
        // The callback captures the promise by shared pointer. It records both the answer and
        // whether it ran on the main thread, which is expected to be false.
        auto answer = std::make_shared<std::promise<std::pair<bool, bool>>>();
        auto got = answer->get_future();
        app.show_message_dialog({"Update ready", "Vanto AI 9.9.9 is ready. Restart now to finish updating.",
                                 shell::MessageKind::Info, "Restart Now", "Later"},
                                [answer, app](bool yes) { answer->set_value({yes, app.is_main_thread()}); });
        XWindowId dx = x.wait_for("Update ready");
        ASSERT_NE(dx, 0u);
        // Gives the dialog time to map and paint before the screenshot and the keystroke.
        // windowfocus --sync waits until focus has actually moved.
        std::this_thread::sleep_for(500ms);
        if (expected) screenshot(dx, "message-dialog");
        std::string cmd = "xdotool windowfocus --sync " + std::to_string(dx) + " key " + key;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << key;
        auto [yes, on_main] = got.get();
        EXPECT_EQ(yes, expected) << key;
        EXPECT_FALSE(on_main);
        // The dialog must be gone before the next round, or wait_for could find the old one by its
        // title.
        EXPECT_TRUE(eventually([&] { return x.find("Update ready") == 0; }));
    }

    // -- The link opener hands web and mail links to the desktop's handler, nothing else.
    EXPECT_TRUE(app.open_url("https://example.com/docs?a=1").ok());
    EXPECT_TRUE(app.open_url("mailto:someone@example.com").ok());
    EXPECT_FALSE(app.open_url("file:///etc/passwd").ok());
    EXPECT_FALSE(app.open_url("tel:123").ok());
    auto opened = [&] {
        std::ifstream in(opened_file_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Waits until the recorder has written the mailto link, then checks that the https link
    // appears as a full line too.
    EXPECT_TRUE(eventually([&] { return opened().find("mailto:someone@example.com") != std::string::npos; }));
    EXPECT_NE(opened().find("https://example.com/docs?a=1\n"), std::string::npos) << opened();

    // -- The folder dialog refuses the main thread.
    std::promise<bool> refused;
    // The lambda runs on the main thread, where pick_folder is expected to fail. The driver blocks
    // on the promise until that answer arrives.
    ASSERT_TRUE(app.run_on_main_thread([&] { refused.set_value(!app.pick_folder().ok()); }).ok());
    EXPECT_TRUE(refused.get_future().get());

    // -- Last: a page that never answers an evaluation; the caller's wait times out.
    auto hang = app.build_window(window("hang", shell::WindowContent::external(base_ + "/hang.html"), "Hang window"));
    ASSERT_TRUE(hang.ok());
    EXPECT_EQ(wait_value(*hang, "document.readyState === 'complete' && location.protocol === 'http:' ? true : null"), true);
    // The 2 s limit yields no value at all, not an error result.
    EXPECT_FALSE(eval(*hang, "while (true) {}", 2s).has_value()) << "no answer: the caller's time-out path";
    EXPECT_TRUE(hang->destroy().ok());
    EXPECT_TRUE(eventually([&] { return !app.get_window("hang"); }));

    if (XWindowId root = x.root()) screenshot(root, "screen");

    // -- Last: hidden windows don't keep the loop going. Closing the one
    // visible window ends it (run() returns 0; nobody calls exit).
    for (const char* label : {"local", "approval", "nav", "closer"}) {
        auto open = app.get_window(label);
        ASSERT_TRUE(open) << label;
        ASSERT_TRUE(open->hide().ok());
    }
    EXPECT_TRUE(eventually([&] { return !x.viewable(x.find("Renamed window")) && !x.viewable(x.find("Links window")); }));
    x.request_close(main_x);
}

TEST_F(ShellE2E, WindowsBridgeHooksAndDialogs) {
    // Skips the test when url::parse cannot parse a plain https URL.
    if (!url::parse("https://example.com/")) GTEST_SKIP() << "the URL parser is not built in yet";
    Seen seen;
    shell::AppBuilder builder;
    // Each permission maps a name to the commands it allows.
    builder.permissions({
        {"allow-echo", {"echo", "slow", "unknown_cmd"}, {}},
        {"allow-runtime", {"runtime_cmd"}, {}},
        {"allow-approval-only", {"approval_only"}, {}},
    });
    // 'remote' grants allow-echo to the window "main" for pages under base_. 'approval' grants
    // echo and approval_only to the window "approval", with no URL patterns.
    builder.capabilities({
        {"remote", {"main"}, false, {base_ + "/*"}, {"allow-echo"}},
        {"approval", {"approval"}, true, {}, {"allow-echo", "allow-approval-only"}},
    });
    builder.assets(lookup);
    // echo and runtime_cmd answer at once with the arguments and the caller's window label. slow
    // is answered later through a copied resolver. Returning false for any other command leads to
    // the "not found" error the remote page expects.
    builder.invoke_handler([](shell::InvokeRequest& req) {
        if (req.command == "echo" || req.command == "runtime_cmd") {
            req.resolver.resolve({{"args", req.args}, {"window", req.window.label()}});
            return true;
        }
        if (req.command == "slow") {  // answered later, from another thread
            std::thread([r = req.resolver] {
                std::this_thread::sleep_for(200ms);
                r.resolve("late answer");
            }).detach();
            return true;
        }
        return false;
    });
    // Prevents and counts close requests for "closer" only, and records the label of every
    // destroyed window.
    builder.on_window_event([&seen](const shell::WindowHandle& w, shell::WindowEvent& e) {
        if (e.kind() == shell::WindowEventKind::CloseRequested && w.label() == "closer") {
            e.prevent_close();
            seen.with([](Seen& s) { return ++s.prevented_closes; });
        }
        if (e.kind() == shell::WindowEventKind::Destroyed)
            seen.with([&](Seen& s) { s.destroyed.push_back(w.label()); return 0; });
    });

    std::thread driver;
    // Set once run() has returned. The driver waits up to 20 s for it and otherwise calls exit(1),
    // so a loop that would not end fails the test instead of hanging.
    std::atomic<bool> loop_over{false};
    // An error from add_capability is returned from setup. On success the driver thread starts,
    // with its own copy of the app handle.
    builder.setup([&](const shell::AppHandle& app) -> Status<> {
        auto added = app.add_capability({"runtime", {"main"}, false, {base_ + "/*"}, {"allow-runtime"}});
        if (!added) return added;
        // References to seen, loop_over and the fixture stay valid because the test body joins
        // this thread before they go away.
        driver = std::thread([&, app] {
            run_driver(app, seen);
            // A driver that stopped early, or a loop that goes on without a
            // visible window: end it with a code the test refuses.
            if (!eventually([&] { return loop_over.load(); }, 20s)) app.exit(1);
        });
        return ok_status();
    });

    auto app = gtk::build_app(std::move(builder));
    ASSERT_TRUE(app.ok()) << app.error();
    // Blocks on this thread until the driver's final close request ends the loop.
    EXPECT_EQ(app->run(), 0) << "the loop ends with 0 when the last visible window closes";
    loop_over = true;
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(seen.with([](Seen& s) {
        return std::find(s.destroyed.begin(), s.destroyed.end(), "main") != s.destroyed.end();
    }));

    // Once the loop has ended, a window asked for from another thread fails instead of waiting for ever.
    auto built = std::make_shared<std::promise<Result<shell::WindowHandle>>>();
    auto answer = built->get_future();
    std::thread([built, handle = app->handle()] {
        built->set_value(handle.build_window(window("late", shell::WindowContent::embedded("index.html"), "Late")));
    }).detach();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "build_window waits for ever";
    auto late = answer.get();
    ASSERT_FALSE(late.ok());
    // The exact text the shell gives once its event loop has ended.
    EXPECT_EQ(late.error(), "the window can't be built: the application's event loop has ended");
}

}  // namespace
}  // namespace vanto_ai
