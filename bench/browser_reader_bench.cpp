// The agent browser's reader on large pages, in a real window: a generated page
// of 2,400 buttons and a generated article of about 5 MB, each read again and
// again through eval_in_page as browser_read does. Prints the median time of a
// reading (and the first one, which also numbers the elements).
//
// It needs a display: without one it runs itself again inside
// tests/with-desktop-session.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/browser.h"
#include "agent/page_scripts.h"
#include "fixtures/devservice/devservice.h"
#include "platform/gtk/gtk_app.h"
#include "platform/shell/application.h"

namespace {

using namespace std::chrono_literals;
using namespace vanto_ai;
using Clock = std::chrono::steady_clock;

// Odd counts, so the median is a single middle reading, index 10 of 21.
constexpr int kRuns = 21;
constexpr int kFreshRuns = 7;

std::string buttons_page() {
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>2,400 buttons</title></head><body>"
                       "<h1>Many buttons</h1><div>";
    for (int i = 1; i <= 2400; ++i) {
        html += "<button type=\"button\">Button number " + std::to_string(i) + "</button>";
        // Every 12 buttons close one div and open the next, so 2,400 buttons fill 200 divs; the
        // last, empty one is closed at the end.
        if (i % 12 == 0) html += "</div><div>";
    }
    return html + "</div></body></html>";
}

std::string article_page() {
    const std::string sentence = "The quick brown fox jumps over the lazy dog while the reader keeps count. ";
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>A long article</title></head>"
                       "<body><article><h1>A long article</h1>";
    // Adds paragraphs until the page reaches 5,000,000 bytes; a heading comes every 40 paragraphs,
    // so i = 1 starts Section 1 and i = 41 starts Section 2.
    for (int i = 1; html.size() < 5'000'000; ++i) {
        if (i % 40 == 1) html += "<h2>Section " + std::to_string(i / 40 + 1) + "</h2>";
        html += "<p>";
        for (int s = 0; s < 6; ++s) html += sentence;
        html += "<a href=\"#note" + std::to_string(i) + "\">note " + std::to_string(i) + "</a></p>";
    }
    return html + "</article></body></html>";
}

// A failed reading counts as -1, which sorts first.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The time covers the whole eval_in_page round trip, bounded at 8 s; length, when asked for, is
// the size of the "text" field in the result.
double time_reading(const shell::WindowHandle& window, const std::string& script, size_t* length = nullptr) {
    auto start = Clock::now();
    auto reading = agent::eval_in_page(window, script, 8s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reading.ok()) {
        std::printf("the reading failed: %s\n", reading.error().c_str());
        return -1;
    }
    if (length) *length = reading.value().value("text", std::string()).size();
    return ms;
}

// Three figures: the very first reading (the engine meets the script for the
// first time), the median of readings of a document already read (its
// elements numbered), and the median of first readings of fresh documents.
void measure(const shell::AppHandle& app, const std::string& url, const char* what, double goal_ms) {
    // Each navigation gets its own query string (?0, ?1, ?freshN), so every one loads a document
    // at a new URL.
    agent::StepOutcome opened = agent::browser_step(app, "browser_open", {{"url", url + "?0"}});
    if (!opened.started) {
        std::printf("%s: could not open the page: %s\n", what, opened.error.c_str());
        return;
    }
    auto window = app.get_window(agent::kBrowserWindowLabel);
    if (!window) return;
    (void)window->navigate(url + "?1");
    agent::wait_page_ready(*window, true);

    const std::string script = agent::reader_script();
    size_t length = 0;
    // Only this first reading reports the text length.
    double cold = time_reading(*window, script, &length);
    std::vector<double> again, fresh;
    for (int run = 0; run < kRuns; ++run) again.push_back(time_reading(*window, script));
    for (int run = 0; run < kFreshRuns; ++run) {
        (void)window->navigate(url + "?fresh" + std::to_string(run));
        agent::wait_page_ready(*window, true);
        fresh.push_back(time_reading(*window, script));
    }
    std::printf("%-14s read again: median %6.2f ms (%d runs); fresh document: median %6.2f ms (%d runs); "
                "very first: %6.2f ms; %zu characters; goal <= %.0f ms\n",
                what, median(again), kRuns, median(fresh), kFreshRuns, cold, length, goal_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Without DISPLAY or a session id, the program runs again under with-desktop-session, given
    // the original argv, argv[0] included; execv returns only on failure.
    if (!std::getenv("DISPLAY") && !std::getenv("VANTO_SESSION_ID")) {
        std::vector<char*> args{const_cast<char*>(VANTO_SOURCE_DIR "/tests/with-desktop-session")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("with-desktop-session");
        return 1;
    }

    // A directory per process id, so runs at the same time do not share pages.
    auto pages = std::filesystem::temp_directory_path() / ("browser-reader-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(pages / "bench");
    std::ofstream(pages / "bench" / "buttons.html") << buttons_page();
    std::ofstream(pages / "bench" / "article.html") << article_page();

    devservice::Options options;
    options.pages_dir = pages.string();
    devservice::DevService service(options);
    if (!service.start().ok()) return 1;

    shell::AppBuilder builder;
    std::thread driver;
    // The measuring runs on its own thread while the GTK main loop runs, and app.exit(0) ends that
    // loop once both pages are measured.
    builder.setup([&](const shell::AppHandle& app) -> Status<> {
        driver = std::thread([&, app] {
            std::printf("Agent browser reader in a real window (release build)\n");
            measure(app, service.base_url() + "pages/bench/buttons.html", "2,400 buttons", 50);
            measure(app, service.base_url() + "pages/bench/article.html", "5 MB article", 250);
            app.exit(0);
        });
        return ok_status();
    });
    auto app = gtk::build_app(std::move(builder));
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    int code = app->run();
    // The driver is joined only after run() returns, then the service stops and the page files are
    // removed.
    if (driver.joinable()) driver.join();
    service.stop();
    std::filesystem::remove_all(pages);
    return code;
}
