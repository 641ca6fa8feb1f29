/*
 * Prepares isolated home directories and starts the program binary inside one, then watches the
 * program from outside. It reads the files the program writes, the requests the dev service
 * recorded, the X server's window tree, window properties and pixels, and /proc, and it sends
 * clicks and keystrokes through xdotool. make_program_home lays out the home, with a link handler
 * that records opened links into a file. ProgramProcess starts the program with HOME and the XDG
 * variables pointing into that home and its output going to a file, then reaps it or kills it.
 * Each X helper opens and closes its own display connection after calling
 * tolerate_vanished_windows.
 */
#include "program_harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/paths.h"
#include "x11_person.h"

extern char** environ;

namespace vanto_ai::testing {

namespace fs = std::filesystem;

namespace {

// The whole file is read as bytes; a file that is missing or unreadable gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Each line the recorder script appended, with blank lines skipped; the list is empty when no link
// was opened.
std::vector<std::string> ProgramHome::links() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(opened_links));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

void ProgramHome::write_token(const std::string& token) const {
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "device-token") << token;
}

ProgramHome make_program_home(const std::string& name) {
    ProgramHome h;
    h.home = test_output_dir() / "program-homes" / name;
    // Any earlier home with the same name is removed so each run starts empty. data_dir is
    // .config/ai.vanto.desktop, where write_token puts device-token.
    fs::remove_all(h.home);
    h.config = h.home / ".config";
    h.data_dir = h.config / "ai.vanto.desktop";
    h.downloads = h.home / "Downloads";
    h.opened_links = h.home / "opened-links.txt";
    const fs::path data = h.home / ".local" / "share";
    fs::create_directories(h.config);
    fs::create_directories(data / "applications");
    fs::create_directories(h.downloads);
    fs::create_directories(h.home / ".cache");
    // Points the download directory at this home's Downloads.
    std::ofstream(h.config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // The desktop's default handler for web and mail links: a script that writes down what it got.
    const fs::path recorder = h.home / "record-link";
    // The script appends its first argument and a newline to opened_links, whose path is written
    // inside single quotes.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << h.opened_links.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    // The desktop entry registers the recorder for http, https and mailto, and mimeapps.list makes
    // it the default for all three, so links the program opens end up in the file.
    std::ofstream(data / "applications" / "vanto-test-links.desktop")
        << "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(h.config / "mimeapps.list") << "[Default Applications]\n"
                                              << "x-scheme-handler/http=vanto-test-links.desktop\n"
                                              << "x-scheme-handler/https=vanto-test-links.desktop\n"
                                              << "x-scheme-handler/mailto=vanto-test-links.desktop\n";
    return h;
}

ProgramProcess::ProgramProcess(const ProgramHome& home, std::map<std::string, std::optional<std::string>> env) {
    tolerate_vanished_windows();  // before the test's own X11Person looks at windows
    output_file_ = home.home / "program-output.txt";
    // The environment is a map built in three passes: the current environment, then the home's
    // variables, then the caller's env, which overrides both. A nullopt value removes a variable
    // because only set values become entries; for example {"DISPLAY", nullopt} drops DISPLAY.
    std::map<std::string, std::optional<std::string>> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    all["HOME"] = home.home.string();
    all["XDG_CONFIG_HOME"] = home.config.string();
    all["XDG_DATA_HOME"] = (home.home / ".local" / "share").string();
    all["XDG_CACHE_HOME"] = (home.home / ".cache").string();
    // Leak detection is turned off for builds with AddressSanitizer.
    all["ASAN_OPTIONS"] = "detect_leaks=0";
    for (auto& [name, value] : env) all[name] = value;
    std::vector<std::string> entries;
    for (auto& [name, value] : all)
        if (value) entries.push_back(name + "=" + *value);
    // envp points into entries, which must stay alive until posix_spawn has copied them.
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is truncated into the output file, standard error is duplicated onto it and
    // standard input reads /dev/null, so output() returns both streams interleaved.
    posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string exe = VANTO_AI_EXE;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    // pid_ is set only when the spawn succeeds, and started() and the destructor rely on it.
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
    // Only a started process whose exit has not been recorded is killed and reaped, so no zombie
    // is left behind.
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds limit) {
    // The code is cached once it is known, because a second waitpid on a reaped pid would fail.
    if (exit_code_ || pid_ <= 0) return exit_code_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A process ended by a signal is reported as 128 plus the signal number, e.g. SIGKILL
            // (9) gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // The limit is checked after a poll, so a limit of 0 still checks once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The zero-limit check also reaps the process if it has already exited.
bool ProgramProcess::running() { return started() && !wait_exit(std::chrono::milliseconds(0)); }

std::string ProgramProcess::output() const { return read_file(output_file_); }

std::map<std::string, std::optional<std::string>> devservice_env(const devservice::DevService& service,
                                                                 const std::string& control_base) {
    const std::string base = service.base_url();
    // The auth URL falls back to the service's own base when control_base is empty, and the
    // program's logging is switched on.
    return {{"VANTO_AI_URL", base},
            {"VANTO_AUTH_URL", control_base.empty() ? base : control_base},
            {"VANTO_UPDATES_URL", base},
            {"VANTO_AI_LOG", "1"}};
}

// Scans all recorded requests and keeps the last one whose path matches exactly and whose body
// parses as JSON, e.g. the name "settings" matches only "/e2e/report/settings/".
std::optional<nlohmann::json> page_report(const devservice::DevService& service, const std::string& name) {
    const std::string path = "/e2e/report/" + name + "/";
    std::optional<nlohmann::json> found;
    for (const auto& r : service.requests()) {
        if (r.path != path) continue;
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_discarded()) found = body;
    }
    return found;
}

std::optional<nlohmann::json> wait_page_report(const devservice::DevService& service, const std::string& name,
                                               std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> found;
    eventually([&] { return (found = page_report(service, name)).has_value(); }, limit);
    return found;
}

unsigned long find_window_utf8(const std::string& title) {
    X11Person person;
    // Returns 0 both when no display connection is available and when no window matches.
    return person.ok() ? person.find(title) : 0;
}

unsigned long wait_for_window_utf8(const std::string& title, std::chrono::milliseconds limit) {
    unsigned long found = 0;
    eventually([&] { return (found = find_window_utf8(title)) != 0; }, limit);
    return found;
}

std::optional<std::pair<int, int>> x11_min_size(unsigned long window) {
    tolerate_vanished_windows();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    std::optional<std::pair<int, int>> out;
    // A size is returned only when the window's normal hints carry a minimum size (PMinSize).
    if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize))
        out = std::pair{hints.min_width, hints.min_height};
    XCloseDisplay(display);
    return out;
}

std::optional<std::pair<std::string, std::string>> x11_wm_class(unsigned long window) {
    tolerate_vanished_windows();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    XClassHint hint{};
    std::optional<std::pair<std::string, std::string>> out;
    if (XGetClassHint(display, window, &hint)) {
        // Missing name or class fields become empty strings; both fields are freed after copying.
        out = std::pair{std::string(hint.res_name ? hint.res_name : ""),
                        std::string(hint.res_class ? hint.res_class : "")};
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XCloseDisplay(display);
    return out;
}

bool click_at(unsigned long window, int x, int y) {
    // A click needs no keyboard focus, and a window that can't take it yet must still get the click.
    std::string cmd = "xdotool mousemove --sync --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                      std::to_string(y) + " click 1 >/dev/null 2>&1";
    // The command's output is discarded, and success means xdotool exited with 0.
    return std::system(cmd.c_str()) == 0;
}

bool type_text(unsigned long window, const std::string& text) {
    std::string quoted = "'";
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen the quote), so the
    // shell passes the text unchanged, e.g. it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string cmd = "xdotool windowfocus --sync " + std::to_string(window) + " type --delay 20 " + quoted +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::optional<std::pair<int, int>> find_dark_button(unsigned long window) {
    tolerate_vanished_windows();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::optional<std::pair<int, int>> out;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes)) {
        // Only the bottom quarter of the window is scanned, e.g. a height of 400 gives top 300 and
        // 100 rows.
        const int w = attributes.width, h = attributes.height, top = h * 3 / 4;
        if (XImage* image = XGetImage(display, window, 0, top, w, h - top, AllPlanes, ZPixmap)) {
            auto dark = [&](int x, int y) {
                // Red, green and blue are read from bits 16–23, 8–15 and 0–7 of the pixel value;
                // each must be below 70 for the pixel to count as dark.
                unsigned long p = XGetPixel(image, x, y);
                int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                    b = static_cast<int>(p & 0xff);
                return r < 70 && g < 70 && b < 70;
            };
            // A filled button's columns are dark for more rows than any line of text.
            constexpr int kFill = 20;
            int best_start = -1, best_len = 0, start = -1;
            // x also takes the value w, where the count is forced to 0, so a run touching the
            // right edge is closed and compared too.
            for (int x = 0; x <= w; ++x) {
                int count = 0;
                if (x < w)
                    for (int y = 0; y < h - top; ++y) count += dark(x, y) ? 1 : 0;
                if (count >= kFill) {
                    if (start < 0) start = x;
                } else if (start >= 0) {
                    // Keeps the widest run of columns that each have at least kFill dark pixels;
                    // among runs of equal width, the first one stays.
                    if (x - start > best_len) best_start = start, best_len = x - start;
                    start = -1;
                }
            }
            if (best_len > 0) {
                // Example: a run over columns 100 to 139 gives mid 120; if that column is dark
                // from row 30 to row 70, the point is (120, top + 50).
                int mid = best_start + best_len / 2, first = -1, last = -1;
                for (int y = 0; y < h - top; ++y)
                    if (dark(mid, y)) {
                        if (first < 0) first = y;
                        last = y;
                    }
                out = std::pair{mid, top + (first + last) / 2};
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return out;
}

std::vector<unsigned long> windows_titled(const std::string& title) {
    tolerate_vanished_windows();
    std::vector<unsigned long> found;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return found;
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // Only direct children of the root are checked.
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            bool match = false;
            char* name = nullptr;
            // The plain window name is tried first, and _NET_WM_NAME is read only when that does
            // not match.
            if (XFetchName(d, children[i], &name) && name) {
                match = title == name;
                XFree(name);
            }
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* value = nullptr;
            if (!match && XGetWindowProperty(d, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items,
                                             &after, &value) == Success && value) {
                // The property counts only if it has type UTF8_STRING and 8-bit format; at most
                // 1024 32-bit units of it are fetched.
                match = type == utf8 && format == 8 && title == std::string(reinterpret_cast<char*>(value), items);
                XFree(value);
            }
            if (match) found.push_back(children[i]);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return found;
}

CoverWindow::CoverWindow() {
    tolerate_vanished_windows();
    Display* d = XOpenDisplay(nullptr);
    display_ = d;
    // Without a display, display_ stays null and the destructor does nothing.
    if (!d) return;
    const int screen = DefaultScreen(d);
    // The window covers the whole default screen, with no border and a white background.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                  static_cast<unsigned>(DisplayHeight(d, screen)), 0, BlackPixel(d, screen),
                                  WhitePixel(d, screen));
    XStoreName(d, window_, "Cover window");
    XMapRaised(d, window_);
    XSync(d, False);
    // Focus goes only to a window already on the screen.
    for (int i = 0; i < 100; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, window_, &attributes) && attributes.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
}

CoverWindow::~CoverWindow() {
    if (!display_) return;
    Display* d = static_cast<Display*>(display_);
    if (window_) XDestroyWindow(d, window_);
    XCloseDisplay(d);
}

// Returns false when there is no display or when either window is not a direct child of the root.
bool stacked_above(unsigned long upper, unsigned long lower) {
    tolerate_vanished_windows();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    int upper_at = -1, lower_at = -1;
    // The root's children come bottom first.
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            if (children[i] == upper) upper_at = static_cast<int>(i);
            if (children[i] == lower) lower_at = static_cast<int>(i);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

unsigned long focused_window() {
    tolerate_vanished_windows();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    XCloseDisplay(d);
    // PointerRoot is reported as 0, the same value returned when there is no display.
    return focus == PointerRoot ? 0 : focus;
}

std::vector<pid_t> processes_matching(const std::string& text) {
    std::vector<pid_t> out;
    // Only the numeric entries of /proc are read, as processes. NUL separators in cmdline become
    // spaces, so a test text such as "prog --flag" can match across arguments.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        std::string status = read_file(entry.path() / "status");
        if (status.find("State:\tZ") != std::string::npos) continue;  // ended, not yet reaped
        // The match is a plain substring search of the joined command line.
        if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

bool save_screenshot(unsigned long window, const std::string& name) {
    const fs::path path = test_output_dir() / (name + ".png");
    // A window of 0 captures the root window, which means the whole screen.
    std::string cmd = "import -window " + (window ? std::to_string(window) : std::string("root")) + " '" +
                      path.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace vanto_ai::testing
