// Hostile settings.json bytes: the reader must fail cleanly or give settings
// that write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vanto_ai::agent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)deserialize_mode(text);
    auto settings = deserialize_settings(text);
    if (!settings.ok()) return 0;
    auto again = deserialize_settings(serialize_settings(settings.value()));
    // Paths were read from valid UTF-8, so writing them loses nothing.
    if (!again.ok() || again->default_mode != settings->default_mode || again->folders != settings->folders) {
        std::abort();
    }
    return 0;
}
