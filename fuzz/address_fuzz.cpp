// Feeds normalize_browser_address arbitrary text. Checks: no crash, a result is
// an http or https URL with a host, and a failure is one of the three texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vanto_ai::Result<vanto_ai::url::Url> r = vanto_ai::agent::normalize_browser_address(text);
    if (r.ok()) {
        if (r->scheme != "http" && r->scheme != "https") std::abort();
        if (r->hostname().empty()) std::abort();
        (void)r->href();
    } else {
        const std::string& e = r.error();
        const bool known = e == "No address was given." || e.ends_with("\u201D isn't a web address.") ||
                           (e.starts_with("Vanto AI's browser only opens web pages (http and https), not ") &&
                            e.ends_with(": addresses."));
        if (!known) std::abort();
    }
    return 0;
}
