// Hostile control-service answers: parse as the client does, then run every
// decoder. None may crash, hang or leak; results are thrown away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vanto_ai::agent;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_service_json(text);
    if (!value.ok()) return 0;
    const nlohmann::json& v = value.value();
    (void)deserialize_call(v);
    (void)deserialize_vanto_ref(v);
    (void)deserialize_hello(v);
    (void)deserialize_hello_user(v);
    (void)deserialize_verdict(v);
    (void)deserialize_call_list(v);
    if (v.is_object()) {
        auto calls = v.find("calls");
        if (calls != v.end()) (void)deserialize_call_list(*calls);
    }
    return 0;
}
