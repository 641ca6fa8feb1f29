// The GTK shell's doors on real windows: the order of the page-call bridge's
// checks (nothing of a refused call's body is read or parsed), the key kept
// from page script, the bridge only in windows that some capability names,
// top-frame navigations only at the navigation handler (redirects to a
// custom scheme included), and pop-ups only from a person's click.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"
#include "platform/url/url.h"
#include "driven_app.h"
#include "shell_e2e_support.h"

namespace vanto_ai {
namespace {

using namespace e2e;
using nlohmann::json;

// A page call made with fetch, without the bridge (so without its key), by a
// frame; it reports to its parent. Query: name, body ("json", "bad" or a size in bytes).
const char* kCallerScript = R"JS(
var q = new URLSearchParams(location.search);
var name = window.__callName || q.get('name') || 'call', kind = q.get('body') || 'json';
var body = kind === 'json' ? '{}' : kind === 'bad' ? 'this is { not json' : 'x'.repeat(Number(kind));
var started = performance.now();
function report(r) {
  r.name = name; r.hasShell = typeof window.__VANTO_SHELL__; r.ms = performance.now() - started;
  parent.postMessage(r, '*');
}
fetch('vanto-ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body })
  .then(function (r) { return r.json(); })
  .then(function (j) { report({ answer: j }); }, function (e) { report({ failed: String(e) }); });
)JS";

// Getters and wrappers on the prototypes that fetch could consult, each
// recording what it was called on; then one call through the bridge.
const char* kSpyPage = R"HTML(<!doctype html><title>Spy page</title><body>spies<script>
window.onerror = function (m) { window.__spied = { error: String(m) }; };
var seen = [], busy = false;
var names = Object.getOwnPropertyNames, describe = Object.getOwnPropertyDescriptor, define = Object.defineProperty;
var entries = Headers.prototype.entries, isHeaders = function (o) { return o instanceof Headers; };
function shallow(v) {
  if (v === null || typeof v !== 'object') return String(v);
  var out = '{', ks = names(v);
  for (var i = 0; i < ks.length; i++) { var d = describe(v, ks[i]); out += ks[i] + ':' + (d.get ? '(get)' : String(d.value)) + ','; }
  return out + '}';
}
function dump(o) {
  if (busy || o === null || o === undefined) return '';
  busy = true;
  var out = '';
  try {
    if (isHeaders(o)) { var it = entries.call(o); for (var e = it.next(); !e.done; e = it.next()) out += e.value[0] + '=' + e.value[1] + ';'; }
    if (typeof o === 'object' || typeof o === 'function') {
      var ks = names(o);
      for (var i = 0; i < ks.length; i++) { var d = describe(o, ks[i]); out += ks[i] + '=' + (d.get ? '(get)' : shallow(d.value)) + ';'; }
    }
  } catch (err) { out += '(unreadable: ' + err + ')'; }
  busy = false;
  return out;
}
function spy(target, name) {
  var d = describe(target, name), original = d ? (d.get || null) : null, value = d && !d.get ? d.value : undefined;
  define(target, name, { configurable: true,
    get: function () { seen.push(String(name) + ' on ' + dump(this)); return original ? original.call(this) : value; },
    set: function (v) { define(this, name, { value: v, writable: true, enumerable: true, configurable: true }); } });
}
['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive', 'method', 'mode', 'priority',
 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'then', 'toJSON', 'toString', 'valueOf',
 'Content-Type', 'content-type', 'X-Vanto-Key', 'x-vanto-key', Symbol.iterator, Symbol.toPrimitive]
  .forEach(function (n) { spy(Object.prototype, n); });
[Symbol.iterator, '0', '1', 'entries', 'forEach', 'map']
  .forEach(function (n) { spy(Array.prototype, n); });
[Symbol.iterator, 'append', 'set', 'get', 'has', 'entries', 'forEach', 'keys', 'values', 'getSetCookie']
  .forEach(function (n) { spy(Headers.prototype, n); });
window.__VANTO_SHELL__.invoke('echo', { n: 5 }).then(function (v) { return { ok: true, v: v }; },
                                                     function (e) { return { ok: false, e: e }; })
  .then(function (answer) {
    var leaks = seen.filter(function (s) { return /[0-9a-f]{48}/.test(s) || /vanto-key/i.test(s); });
    window.__spied = { answer: answer, leaks: leaks, seen: seen.length };
  });
</script></body>)HTML";

// Builds a page that tries three pop-ups without a click: one while loading, one from a 300 ms
// timer (which then sets __timerRan so the test knows every attempt was made), and one from a
// frame on the other origin. Only the button opens one from a click. It covers the top 70% of the
// window, so in a 450-pixel-high window its bottom edge is at 315, and the click at y=100 lands on
// it.
std::string popup_page(const std::string& base, const std::string& other) {
    return "<!doctype html><title>Pop-up page</title><body style='margin:0'>"
           "<button id='b' style='position:fixed;left:0;top:0;width:100%;height:70%;font-size:40px' "
           "onclick=\"window.open('" + base + "/clicked.html')\">Open a window</button>"
           "<iframe style='position:fixed;bottom:0;height:25%' src='" + other + "/popframe.html'></iframe>"
           "<script>window.open('" + base + "/auto-load.html');"
           "setTimeout(function () { window.open('" + base + "/auto-timer.html'); window.__timerRan = true; }, 300);"
           "</script></body>";
}

// Each iframe is a kind of subframe navigation that must not reach the top-frame handler: a
// cross-origin frame that moves itself after 200 ms, srcdoc, a data URL, a frame whose load is
// redirected to the custom-scheme callback, and a mail link.
std::string frames_page(const std::string& base, const std::string& other) {
    return "<!doctype html><title>Frames page</title><body><h1>Frames</h1>"
           "<iframe src='" + other + "/moving-frame.html'></iframe>"
           "<iframe srcdoc='<p>srcdoc frame</p>'></iframe>"
           "<iframe src='data:text/html,<p>data frame</p>'></iframe>"
           "<iframe src='" + base + "/to-callback?code=frame'></iframe>"
           "<iframe src='mailto:frame@example.com'></iframe>"
           "</body>";
}

// Records what the window callbacks hear; the callbacks may run on another thread than the driver.
// Every access goes through with(), which holds the mutex for the call and returns f's result, so
// readers copy the vectors out instead of keeping references.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> navigations;  // of the window "nav"
    std::vector<std::string> signin;       // of the window "signin"
    std::vector<std::string> new_windows;  // of the window "pop"
    std::vector<std::string> refused;      // of the window "pop": requests no click led to
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

// Linear search; the lists hold a handful of addresses.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Every window built here loads an external address at 700x450. The label decides the bridge: the
// test's only capability names "main", so windows labelled otherwise get none.
shell::WindowConfig window(const std::string& label, const std::string& url, const std::string& title) {
    shell::WindowConfig c;
    c.label = label;
    c.content = shell::WindowContent::external(url);
    c.title = title;
    c.inner_size = shell::Size{700, 450};
    return c;
}

// Both origins are served by one server with one route table, so any path here is reachable
// same-origin through base() and cross-origin through other().
class BridgeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        auto& r = pages_.routes();
        // Each body is built per request, so pages that embed pages_.base() or other() read the
        // port that start() binds after these routes are registered.
        auto html = [&r](const std::string& path, std::function<std::string()> body) {
            r.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body(), "text/html"); });
        };
        html("/host.html", [] { return std::string("<!doctype html><title>Host page</title><body><h1>Host</h1></body>"); });
        html("/call.html", [] { return "<!doctype html><title>Caller</title><body>caller<script>" + std::string(kCallerScript) + "</script></body>"; });
        html("/spy.html", [] { return std::string(kSpyPage); });
        html("/frames.html", [this] { return frames_page(pages_.base(), pages_.other()); });
        html("/moving-frame.html", [] {
            return std::string("<!doctype html><body>frame<script>setTimeout(function () { location.href = '/moved-frame.html'; }, 200);</script></body>");
        });
        html("/moved-frame.html", [] { return std::string("<!doctype html><body>moved frame</body>"); });
        html("/next.html", [] { return std::string("<!doctype html><title>Next page</title><body>next</body>"); });
        html("/popup.html", [this] { return popup_page(pages_.base(), pages_.other()); });
        html("/popframe.html", [this] {
            return "<!doctype html><body>frame<script>window.open('" + pages_.other() + "/auto-frame.html');</script></body>";
        });
        // Answers with a 302 to the custom scheme and passes the code on. The frame, the top
        // navigation and the sign-in window use different codes ("frame", "top", "first"), so each
        // arrival can be told apart in the handler's record.
        r.Get("/to-callback", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "zuruziz://auth?code=" + req.get_param_value("code"));
        });
        // A server that could not bind stops the test here, before any window is built.
        ASSERT_TRUE(pages_.start());
    }

    // Runs on the driver side of run_driven_app and calls the three checks in a fixed order.
    void run_driver(const shell::AppHandle& app, Seen& seen);
    // The bridge's checks: who is refused, and what that costs the process.
    void check_the_door(const shell::WindowHandle& main);
    void check_frames_and_redirects(const shell::AppHandle& app, Seen& seen);
    void check_popups(const shell::AppHandle& app, Seen& seen, X11Person& x);

    // Stopped and joined by its own destructor when the fixture ends.
    PageServer pages_;
};

// Adds a frame to the page in `w` and waits for its report.
json frame_report(const shell::WindowHandle& w, const std::string& name, const std::string& src_or_doc, bool srcdoc,
                  std::chrono::milliseconds timeout = 60s) {
    // The listener is installed once per page (guarded by __listening), and reports are keyed by
    // e.data.name. The name given here must match the name the frame reports, from its query or
    // from __callName, or the wait times out. json(...).dump() turns the address or srcdoc into a
    // quoted JS string literal.
    const std::string setup =
        "window.__frames = window.__frames || {};"
        "if (!window.__listening) { window.__listening = true;"
        "  addEventListener('message', function (e) { window.__frames[e.data.name] = e.data; }); }"
        "var f = document.createElement('iframe');" +
        std::string(srcdoc ? "f.srcdoc = " : "f.src = ") + json(src_or_doc).dump() + ";"
        "document.body.appendChild(f); true";
    // A failed insertion does not stop the test; the wait below then times out and prints the
    // page's state.
    auto added = eval(w, setup);
    EXPECT_TRUE(added && added->ok()) << name;
    // Gives null JSON if no report arrived in time; wait_value has already recorded the failure.
    return wait_value(w, "window.__frames && window.__frames[" + json(name).dump() + "] || null", timeout);
}

// Expects main to be on the base origin's host page, which the capability grants. It checks
// control-character names, then keyless frames, the memory cost of a huge keyless body, a keyed
// call from an ungranted origin, and finally the granted page's limits.
void BridgeE2E::check_the_door(const shell::WindowHandle& main) {
    const std::string refused = "Command echo not allowed by ACL";
    const std::string B = pages_.other();

    // -- A granted page that sends a name with a NUL or other control characters
    // hears that name back, escaped; the granted name itself still answers.
    {
        // wait_value re-runs this script on every poll. The first run starts the four calls and
        // stores the array; later runs return it only once all four have answered, so each call is
        // sent once. Answers may come in any order, hence the map by index.
        json named = wait_value(main, R"JS((function () {
  if (window.__named) return window.__named.length === 4 ? window.__named : null;
  window.__named = [];
  var out = window.__named;
  ['echo\u0000', '\u0000echo', 'echo\n\u001b[2J', 'echo'].forEach(function (name, i) {
    window.__VANTO_SHELL__.invoke(name, { n: i }).then(
      function (v) { out.push({ i: i, ok: v }); }, function (e) { out.push({ i: i, error: e }); });
  });
  return null;
})())JS");
        std::map<int, json> by_index;
        for (const auto& answer : named) by_index[answer["i"].get<int>()] = answer;
        // The refusal text carries the name with control characters escaped: NUL as \x00, ESC as
        // \x1B, newline as \n.
        EXPECT_EQ(by_index[0]["error"], "Command echo\\x00 not allowed by ACL") << named;
        EXPECT_EQ(by_index[1]["error"], "Command \\x00echo not allowed by ACL") << named;
        EXPECT_EQ(by_index[2]["error"], "Command echo\\n\\x1B[2J not allowed by ACL") << named;
        // The plain name passes the ACL, and the handler echoes n back.
        EXPECT_EQ(by_index[3]["ok"]["n"], 3) << named;
    }

    // -- Callers without the key: a cross-origin frame, and a frame of the page's own origin.
    {
        // Frames get no __VANTO_SHELL__. Their keyless fetch to the IPC scheme gets the ACL text.
        json cross = frame_report(main, "cross", B + "/call.html?name=cross", false);
        EXPECT_EQ(cross["hasShell"], "undefined") << "frames have no bridge";
        EXPECT_EQ(cross["answer"]["error"], refused) << cross;
        // A body that is not JSON still gets the ACL text, not a parse error, so the refusal comes
        // before the body is parsed.
        json bad = frame_report(main, "crossbad", B + "/call.html?name=crossbad&body=bad", false);
        EXPECT_EQ(bad["answer"]["error"], refused) << "never a text about the body: " << bad;
        // The srcdoc frame shares the granted page's origin. __callName is set before the caller
        // script runs, so its report is filed under "srcdoc".
        const std::string doc = "<script>window.__callName = 'srcdoc';" +
                                std::string(kCallerScript) + "</script>";
        json same = frame_report(main, "srcdoc", doc, true);
        EXPECT_EQ(same["answer"]["error"], refused) << "same origin as the granted page, but no key: " << same;
    }

    // -- A huge body from a cross-origin frame without the key: refused before it is read.
    {
        // kBody = 192 << 20 = 201,326,592 bytes (192 MiB). kBodyKiB = 196,608, because the /proc
        // figures are in KiB.
        constexpr long kBody = 192l << 20, kBodyKiB = kBody >> 10;
        // The pause and purge let earlier work settle and return freed memory, so `before` counts
        // only what is held. Resetting the peak makes VmHWM measure this call alone.
        std::this_thread::sleep_for(1s);
        release_free_memory();
        reset_peak_rss();
        const long before = rss_kib();
        // The longer timeout leaves room for the frame to build and send a 192 MiB string.
        json huge = frame_report(main, "huge", B + "/call.html?name=huge&body=" + std::to_string(kBody), false, 120s);
        const long peak = rss_kib("VmHWM:");
        std::this_thread::sleep_for(1s);
        release_free_memory();
        const long after = rss_kib();
        EXPECT_EQ(huge["answer"]["error"], refused) << "not the size text: " << huge.dump().substr(0, 300);
        std::printf("[measure] huge body %ld MiB from a frame without the key: resident %ld -> %ld MiB (peak %ld MiB), "
                    "answered in %.0f ms\n",
                    kBody >> 20, before >> 10, after >> 10, peak >> 10, huge.value("ms", -1.0));
        // The bound is 196,608 / 4 = 49,152 KiB (48 MiB) kept after the call. The peak bound below
        // is 589,824 KiB (576 MiB).
        EXPECT_LT(after - before, kBodyKiB / 4) << "the process must not keep the body";
        // The web engine itself holds the request about 2.4 times over while it
        // hands it to the scheme handler; reading it too took that to about 3.8.
        EXPECT_LT(peak - before, 3 * kBodyKiB) << "the body is not read into the process";
    }

    // -- A caller holding the key whose origin has no grant: the ACL text, whatever it sends.
    ASSERT_TRUE(main.navigate(B + "/host.html").ok());
    ASSERT_EQ(wait_value(main, "location.host.indexOf('localhost') === 0 && document.readyState === 'complete' || null"), true);
    {
        // 1.1 million nested items make a very large argument; JSON.stringify is timed separately
        // in the output. The answer must still be the ACL text.
        json nested = wait_value(main, R"JS((function () {
  if (window.__nested) return window.__nested.done ? window.__nested : null;
  window.__nested = {};
  var items = [];
  for (var i = 0; i < 1100000; i++) items.push({ k: [i, { x: 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy' }] });
  var big = { items: items };
  var t0 = performance.now(); window.__nested.bytes = JSON.stringify(big).length; window.__nested.stringifyMs = performance.now() - t0;
  var t1 = performance.now();
  window.__VANTO_SHELL__.invoke('echo', big).then(function (v) { window.__nested.v = v; }, function (e) { window.__nested.e = e; })
    .then(function () { window.__nested.ms = performance.now() - t1; window.__nested.done = true; });
  return null;
})())JS", 120s);
        EXPECT_EQ(nested["e"], refused) << nested.dump().substr(0, 300);
        std::printf("[measure] nested JSON of %.1f MB with the key, no grant: answered in %.0f ms "
                    "(of which ~%.0f ms the page's own JSON.stringify)\n",
                    nested.value("bytes", 0.0) / 1e6, nested.value("ms", -1.0), nested.value("stringifyMs", -1.0));
        // 80 MiB is over the 64 MiB limit the granted page meets below, yet the answer is the ACL
        // text, so the grant is checked before the size.
        json over = wait_value(main, R"JS((function () {
  if (window.__over) return window.__over.done ? window.__over : null;
  window.__over = {};
  window.__VANTO_SHELL__.invoke('echo', { s: 'x'.repeat(80 * 1024 * 1024) })
    .then(function (v) { window.__over.v = v; }, function (e) { window.__over.e = e; })
    .then(function () { window.__over.done = true; });
  return null;
})())JS", 120s);
        EXPECT_EQ(over["e"], refused) << "not the size text";
    }

    // -- The granted page: its over-long and over-deep arguments get their own texts.
    ASSERT_TRUE(main.navigate(pages_.base() + "/host.html").ok());
    // Back on the granted origin, whose host begins with 127.0.0.1.
    ASSERT_EQ(wait_value(main, "location.host.indexOf('127.0.0.1') === 0 && document.readyState === 'complete' || null"), true);
    // Three calls; done counts the settled ones, and the value is returned only when done reaches
    // 3. The deep argument nests 1000 arrays; the long one is 65 MiB, over the 64 MiB limit.
    json granted = wait_value(main, R"JS((function () {
  if (window.__granted) return window.__granted.done === 3 ? window.__granted : null;
  var g = window.__granted = { done: 0 };
  function rec(name, p) {
    p.then(function (v) { g[name] = { ok: true, v: v }; }, function (e) { g[name] = { ok: false, e: e }; })
     .then(function () { g.done++; });
  }
  var deep = {};
  for (var i = 0; i < 1000; i++) deep = [deep];
  rec('plain', window.__VANTO_SHELL__.invoke('echo', { n: 3 }));
  rec('deep', window.__VANTO_SHELL__.invoke('echo', { d: deep }));
  rec('long', window.__VANTO_SHELL__.invoke('echo', { s: 'x'.repeat(65 * 1024 * 1024) }));
  return null;
})())JS", 120s);
    EXPECT_EQ(granted["plain"]["v"]["n"], 3) << granted.dump().substr(0, 300);
    // Each limit has its own text, and a valid call in the same batch still succeeds.
    EXPECT_EQ(granted["deep"]["e"], "the call's arguments are nested too deeply");
    EXPECT_EQ(granted["long"]["e"], "the call's arguments are larger than 64 MiB");
}

// The label "nav" is named by no capability, so this window has no bridge.
void BridgeE2E::check_frames_and_redirects(const shell::AppHandle& app, Seen& seen) {
    const std::string A = pages_.base(), B = pages_.other();
    auto nav_config = window("nav", A + "/frames.html", "Frames window");
    // Refuses what a sign-in window or the main window refuses: callbacks, mail links, one path.
    nav_config.on_navigation = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.navigations.push_back(u); return 0; });
        return u.rfind("zuruziz:", 0) != 0 && u.rfind("mailto:", 0) != 0 && u.find("/blocked") == std::string::npos;
    };
    auto nav = app.build_window(nav_config);
    ASSERT_TRUE(nav.ok()) << nav.error();
    // Waits for the page to finish loading over http: before reading typeof, so the answer
    // describes the real page.
    EXPECT_EQ(wait_value(*nav, "document.readyState === 'complete' && location.protocol === 'http:' ? typeof window.__VANTO_SHELL__ : null"),
              "undefined") << "no capability names this window, so it has no bridge";
    // Two seconds is well past the moving frame's 200 ms timer, so its second navigation has
    // happened before the record is read.
    std::this_thread::sleep_for(2s);  // the moving frame goes on to its second page
    auto navigations = [&] { return seen.with([](Seen& s) { return s.navigations; }); };
    EXPECT_EQ(navigations(), std::vector<std::string>{A + "/frames.html"})
        << "frames' navigations (another origin, srcdoc, data, a redirect to a callback, mail) never reach the handler";

    // The top frame: a redirect to the sign-in callback, a mail link, a refused path, another site.
    ASSERT_TRUE(eval(*nav, "location.href = '/to-callback?code=top'; true"));
    EXPECT_TRUE(eventually([&] { return contains(navigations(), "zuruziz://auth?code=top"); }))
        << "a 302 to a custom scheme reaches the handler";
    EXPECT_TRUE(contains(navigations(), A + "/to-callback?code=top"));
    ASSERT_TRUE(eval(*nav, "location.href = 'mailto:top@example.com'; true"));
    EXPECT_TRUE(eventually([&] { return contains(navigations(), "mailto:top@example.com"); }));
    ASSERT_TRUE(eval(*nav, "location.href = '/blocked.html'; true"));
    EXPECT_TRUE(eventually([&] { return contains(navigations(), A + "/blocked.html"); }));
    // All three navigations before this were refused, so after the pause the page is still
    // frames.html.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wait_value(*nav, "location.href"), A + "/frames.html") << "refused top navigations keep the page";
    // A top navigation to another origin is allowed. The handler hears it and the page moves to
    // it.
    ASSERT_TRUE(eval(*nav, "location.href = " + json(B + "/next.html").dump() + "; true"));
    EXPECT_EQ(wait_value(*nav, "location.host.indexOf('localhost') === 0 ? location.pathname : null"), "/next.html");
    EXPECT_TRUE(contains(navigations(), B + "/next.html"));

    // A window whose first address redirects to the callback, as the sign-in window's does.
    auto signin_config = window("signin", A + "/to-callback?code=first", "Sign-in window");
    // This handler refuses only the custom scheme; the test needs the first load's redirect to
    // reach it. A failure prints how many addresses it heard.
    signin_config.on_navigation = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.signin.push_back(u); return 0; });
        return u.rfind("zuruziz:", 0) != 0;
    };
    auto signin = app.build_window(signin_config);
    ASSERT_TRUE(signin.ok());
    EXPECT_TRUE(eventually([&] {
        return seen.with([](Seen& s) { return contains(s.signin, "zuruziz://auth?code=first"); });
    })) << seen.with([](Seen& s) { return s.signin.size(); });
    EXPECT_TRUE(signin->destroy().ok());
}

// on_new_window hears pop-ups that were allowed, and on_refused_window hears blocked ones with
// their address.
void BridgeE2E::check_popups(const shell::AppHandle& app, Seen& seen, X11Person& x) {
    auto pop_config = window("pop", pages_.base() + "/popup.html", "Pop-up window");
    pop_config.on_new_window = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.new_windows.push_back(u); return 0; });
    };
    pop_config.on_refused_window = [&seen](const std::string& u) {
        seen.with([&](Seen& s) { s.refused.push_back(u); return 0; });
    };
    auto pop = app.build_window(pop_config);
    ASSERT_TRUE(pop.ok());
    // Waiting for __timerRan ensures all three automatic attempts, including the timer's, were
    // made.
    EXPECT_EQ(wait_value(*pop, "window.__timerRan === true && document.readyState === 'complete' || null"), true);
    // After three refusals, the extra 500 ms gives a late allowed window time to show up before
    // new_windows is checked for being empty.
    EXPECT_TRUE(eventually([&] { return seen.with([](Seen& s) { return s.refused.size() >= 3; }); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(seen.with([](Seen& s) { return s.new_windows; }), std::vector<std::string>{})
        << "script pop-ups without a click (page, timer, frame) are blocked";
    auto refused = seen.with([](Seen& s) { return s.refused; });
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{pages_.base() + "/auto-load.html", pages_.base() + "/auto-timer.html",
                                                 pages_.other() + "/auto-frame.html"}))
        << "each blocked one is told, with its address";
    // Finds the X window by its title; 0 means it was not found. The click at (200,100) lands on
    // the button.
    XWindowId px = x.wait_for("Pop-up window");
    ASSERT_NE(px, 0u);
    ASSERT_TRUE(x.click(px, 200, 100));
    // Only the click-opened address must be heard, not any of the earlier automatic ones.
    EXPECT_TRUE(eventually([&] { return seen.with([](Seen& s) { return !s.new_windows.empty(); }); }));
    EXPECT_EQ(seen.with([](Seen& s) { return s.new_windows; }),
              std::vector<std::string>{pages_.base() + "/clicked.html"}) << "a click opens it: the handler hears";
    screenshot(px, "popups");
    EXPECT_TRUE(pop->destroy().ok());
}

void BridgeE2E::run_driver(const shell::AppHandle& app, Seen& seen) {
    X11Person x;
    ASSERT_TRUE(x.ok());
    auto main_config = window("main", pages_.base() + "/spy.html", "Bridge window");
    auto main = app.build_window(main_config);
    ASSERT_TRUE(main.ok()) << main.error();

    // -- Page-defined getters never see the key, and the call still works.
    {
        // The spy page filters its records for a run of 48 hex characters or "vanto-key". An empty
        // leaks array means no record held either.
        json spied = wait_value(*main, "window.__spied || null");
        EXPECT_EQ(spied["answer"]["ok"], true) << spied;
        EXPECT_EQ(spied["answer"]["v"]["n"], 5);
        // A positive count shows the spies were called during the bridge call, so an empty leaks
        // array is meaningful.
        EXPECT_GT(spied["seen"].get<int>(), 0) << "the spies were consulted, so they were live";
        EXPECT_EQ(spied["leaks"], json::array()) << spied["leaks"].dump();
    }
    // check_the_door expects the window on the granted host page.
    ASSERT_TRUE(main->navigate(pages_.base() + "/host.html").ok());
    ASSERT_EQ(wait_value(*main, "location.pathname === '/host.html' && document.readyState === 'complete' || null"), true);
    if (XWindowId mx = x.wait_for("Bridge window")) screenshot(mx, "bridge-host");

    // check_the_door uses only main. The other two checks build and destroy their own windows.
    check_the_door(*main);
    check_frames_and_redirects(app, seen);
    check_popups(app, seen, x);
}

TEST_F(BridgeE2E, ChecksComeFirstTheKeyStaysHiddenFramesPassAndPopUpsNeedAClick) {
    // Skips the test when the URL parser cannot parse a plain https address.
    if (!url::parse("https://example.com/")) GTEST_SKIP() << "the URL parser is not built in yet";
    Seen seen;
    shell::AppBuilder builder;
    builder.permissions({{"allow-echo", {"echo"}, {}}});
    builder.capabilities({{"page", {"main"}, false, {pages_.base() + "/*"}, {"allow-echo"}}});
    // Handles only echo; other commands return false. The answer carries the window's label, plus
    // n when the arguments hold it, which is what the checks compare.
    builder.invoke_handler([](shell::InvokeRequest& req) {
        if (req.command != "echo") return false;
        json answer = {{"window", req.window.label()}};
        if (req.args.is_object() && req.args.contains("n")) answer["n"] = req.args["n"];
        req.resolver.resolve(answer);
        return true;
    });
    // The window callbacks hold seen by reference. It is declared in this body, so it outlives
    // run_driven_app's call.
    run_driven_app(std::move(builder), [&](const shell::AppHandle& app) { run_driver(app, seen); });
}

}  // namespace
}  // namespace vanto_ai
