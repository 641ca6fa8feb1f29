// Start-up benchmark, bare side: a plain GTK window with a WebKitWebView that
// serves the same page from a custom scheme, written straight on WebKitGTK.
// Prints "LOADED {realtime ns}" at load-finished and stays at rest.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

#include "page.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    auto file = vanto_ai::bench::page_file(webkit_uri_scheme_request_get_path(request));
    if (!file) file = vanto_ai::bench::PageFile{"", "text/plain"};
    gsize length = file->body.size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(file->body.data(), length), static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", vanto_ai::bench::kPagePolicy);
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
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Start-up benchmark");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = GTK_WIDGET(g_object_new(webkit_web_view_get_type(), "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
