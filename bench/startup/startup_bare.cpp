// Start-up benchmark, bare side: a plain GTK window with a WebKitWebView that
// serves the same page from a custom scheme, written straight on WebKitGTK.
// Prints "LOADED {realtime ns}" at load-finished and stays at rest.
//
// With --start-page it shows the program's own start page instead (its files
// and policy from the generated configuration, the program's init script with
// a web app URL at a closed port) in a window of the main window's size, so
// the real program can be measured against the same page without the shell
// and the program around it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "app_config.h"
#include "app_setup.h"
#include "page.h"

namespace {

const vanto_ai::AppConfig* start_page_config = nullptr;

std::optional<vanto_ai::bench::PageFile> lookup(const char* path, std::string& policy) {
    if (!start_page_config) {
        policy = vanto_ai::bench::kPagePolicy;
        return vanto_ai::bench::page_file(path);
    }
    auto asset = start_page_config->find_asset(path);
    if (!asset) return std::nullopt;
    policy = asset->policy;
    return vanto_ai::bench::PageFile{asset->bytes, asset->content_type};
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string policy;
    auto file = lookup(webkit_uri_scheme_request_get_path(request), policy);
    if (!file) file = vanto_ai::bench::PageFile{"", "text/plain"};
    gsize length = file->body.size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(file->body.data(), length), static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("LOADED %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool start_page = argc > 1 && std::strcmp(argv[1], "--start-page") == 0;
    gtk_init(&argc, &argv);
    if (start_page) {
        auto config = vanto_ai::load_app_config();
        if (!config) return 1;
        start_page_config = new vanto_ai::AppConfig(std::move(config.value()));
    }
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Start-up benchmark");
    if (start_page)
        gtk_window_set_default_size(GTK_WINDOW(window), vanto_ai::kMainWindowSize.width, vanto_ai::kMainWindowSize.height);
    else
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (start_page) {
        vanto_ai::Endpoints endpoints{vanto_ai::endpoint_from_env("http://127.0.0.1:9/", vanto_ai::kDefaultWebAppUrl),
                                      vanto_ai::endpoint_from_env(std::nullopt, vanto_ai::kDefaultControlUrl)};
        WebKitUserScript* script = webkit_user_script_new(
            vanto_ai::main_init_script(endpoints).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(webkit_web_view_get_type(), "web-context", context,
                                              "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
