// The page both start-up programs load: the same bytes, the same policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vanto_ai::bench {

// One served file: its bytes and the MIME type they are sent with.
struct PageFile {
    std::string body;
    std::string content_type;
};

// Sent as the Content-Security-Policy of every file: scripts, styles and images only from the
// page's own origin, and images also from data: URLs.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:";

// An exact match on three paths with their leading slash; any other path, such as "index.html"
// without it, gives nullopt.
inline std::optional<PageFile> page_file(std::string_view path) {
    if (path == "/index.html")
        return PageFile{"<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Start</title>"
                        "<link rel=\"stylesheet\" href=\"/start.css\"></head><body><main><h1>Vanto AI</h1>"
                        "<p id=\"status\">Connecting\xE2\x80\xA6</p></main><script src=\"/start.js\"></script></body></html>",
                        "text/html"};
    if (path == "/start.css")
        return PageFile{"body{font:14px/1.5 sans-serif;margin:0;display:grid;place-items:center;height:100vh}"
                        "h1{font-size:1.4rem}",
                        "text/css"};
    if (path == "/start.js")
        return PageFile{"document.getElementById('status').textContent = 'Ready';", "text/javascript"};
    return std::nullopt;
}

}  // namespace vanto_ai::bench
