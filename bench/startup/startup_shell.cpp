// Start-up benchmark, shell side: one window built with the shell, showing the
// embedded page. Prints "LOADED {realtime ns}" at the page's load-finished and
// stays at rest until it is ended.
#include <cstdio>
#include <ctime>

#include "page.h"
#include "platform/gtk/gtk_app.h"

using namespace vanto_ai;

int main() {
    shell::AppBuilder builder;
    builder.assets([](std::string_view path) -> std::optional<shell::Asset> {
        auto file = bench::page_file(path);
        if (!file) return std::nullopt;
        return shell::Asset{file->body, file->content_type, bench::kPagePolicy};
    });
    builder.setup([](const shell::AppHandle& app) -> Status<> {
        shell::WindowConfig config;
        config.label = "main";
        config.content = shell::WindowContent::embedded("index.html");
        config.title = "Start-up benchmark";
        config.inner_size = shell::Size{800, 600};
        config.on_page_load = [](const std::string&) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::printf("LOADED %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
        };
        auto window = app.build_window(std::move(config));
        if (!window) return make_error(window.error());
        return ok_status();
    });
    auto app = gtk::build_app(std::move(builder));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    return app->run();
}
