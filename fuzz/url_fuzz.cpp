// Feeds arbitrary bytes to the URL parser, with and without a base; every
// parsed URL must serialise, and re-parsing its href must give the same href.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace {

namespace url = vanto_ai::url;

void check(const url::Url& u) {
    const std::string href = u.href();
    // Touch every getter so each serialiser runs.
    const std::string parts = u.protocol() + u.username + u.password + u.host_port() + u.hostname() +
                              u.port_text() + u.pathname() + u.search() + u.hash() + u.origin().serialize();
    (void)url::parse_form_urlencoded(u.query.value_or(""));
    auto again = url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(stderr, "not idempotent: %s -> %s\n", href.c_str(), again ? again->href().c_str() : "(failure)");
        std::abort();
    }
    if (parts.size() > href.size() * 4 + 64) std::abort();  // keeps the compiler from dropping `parts`
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const auto special_base = url::parse("https://user:pw@example.com:8080/a/b/c?q=1#frag");
    static const auto opaque_base = url::parse("sc:opaque?x#y");
    static const auto file_base = url::parse("file:///C:/dir/file.txt");
    static const auto path_base = url::parse("web+demo:/a/b");
    if (auto u = url::parse(input)) check(*u);
    for (const auto* base : {&special_base, &opaque_base, &file_base, &path_base}) {
        if (auto u = url::parse(input, &**base)) check(*u);
    }
    if (auto host = url::parse_host(input)) (void)host->serialize();
    if (auto host = url::parse_host(input, true)) (void)host->serialize();
    (void)url::domain_to_ascii(input);
    (void)url::percent_decode(input);
    (void)url::serialize_form_urlencoded(url::parse_form_urlencoded(input));
    return 0;
}
