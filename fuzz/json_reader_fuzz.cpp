// The pull reader against nlohmann's parser on arbitrary text: both accept the
// same texts (the reader also refusing what nests deeper than its limit, and
// a NUL byte, where the library stops reading), build
// the same tree, pass over what they build alike, and find the same repeated
// keys as a reference that keeps every object's keys in a set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"

namespace {

using nlohmann::json;
using vanto_ai::json_text::JsonReader;
using vanto_ai::json_text::ReaderLimits;
using vanto_ai::json_text::ReadFault;

// Whether the text is JSON with no key twice in any object, and how deep it nests.
struct Reference {
    std::vector<std::set<std::string>> open;
    std::size_t deepest = 0, depth = 0;
    bool repeated = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        open.emplace_back();
        return enter();
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_object() {
        open.pop_back();
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(json::string_t& key) {
        if (!open.back().insert(key).second) repeated = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
    bool enter() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr int kDepth = 16;  // low, so that the fuzzer reaches it
    Reference reference;
    const bool valid = json::sax_parse(text.begin(), text.end(), &reference);

    JsonReader builder(text, ReaderLimits{kDepth});
    json built;
    builder.read_value(built);
    const bool read = builder.finish();

    JsonReader skipper(text, ReaderLimits{kDepth});
    skipper.skip();
    if (skipper.finish() != read) std::abort();

    // The library takes a NUL byte for the end of the text; here it is no JSON.
    const bool nul = text.find('\0') != std::string_view::npos;
    const bool too_deep = valid && reference.deepest > static_cast<std::size_t>(kDepth);
    if (read != (valid && !too_deep && !nul)) std::abort();
    if (too_deep && builder.fault() != ReadFault::TooDeep) std::abort();
    if (read && built != json::parse(text.begin(), text.end())) std::abort();

    JsonReader unique(text, ReaderLimits{kDepth, ReaderLimits{}.budget, true});
    unique.skip();
    if (unique.finish() != (read && !reference.repeated)) std::abort();
    return 0;
}
