// A strict pull reader over JSON text from outside (control-service answers,
// release manifests), for decoders that walk the values they need and pass
// over the rest without building anything: what a text costs in memory is
// then what its reader keeps, not what the sender wrote.
//
// The caller consumes every value exactly once: it reads a scalar, skips the
// value, builds it into a JSON tree (read_value), or steps through a
// container with members() or elements(). Nothing here recurses deeper than
// the nesting limit allows, and every cost is linear in the text (with
// unique_keys, plus sorting each object's keys once).
//
// What the reader builds is charged to a budget, an upper estimate of the heap
// it takes (callers charge their own records with charge()). The first fault
// (a syntax error, nesting deeper than the limit, a budget overrun, a repeated
// key) stops the reading: every later call does nothing and peek() gives
// Invalid.
//
// The JSON it accepts is what nlohmann::json::parse accepts: RFC 8259, valid
// UTF-8, a UTF-8 byte-order mark allowed at the start, no number too large for
// a double; but where that parser takes a NUL byte for the end of the text
// (and so ignores whatever follows a value), here it is a syntax error. Numbers take the same kinds: unsigned when non-negative and in
// range, signed when negative and in range, floating point otherwise. A tree it builds equals that parser's, a
// repeated key keeping its later value.
//
// Pure; one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vanto_ai::json_text {

enum class JsonKind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object, Invalid };

struct ReaderLimits {
    int max_depth = 128;  // arrays and objects inside each other
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    // A key given twice in any object, read or passed over, is a fault.
    bool unique_keys = false;
};

enum class ReadFault {
    None,
    Syntax,       // not JSON: fault_text() says what and at which byte
    TooDeep,      // nested deeper than max_depth
    OverBudget,   // what was built would take more than the budget
    RepeatedKey,  // fault_text() is the key
};

class JsonReader {
public:
    JsonReader(std::string_view text, ReaderLimits limits);

    // The kind of the value at the cursor; Invalid after a fault (a character
    // that starts no value is one).
    JsonKind peek();
    bool ok() const { return fault_ == ReadFault::None; }
    ReadFault fault() const { return fault_; }
    const std::string& fault_text() const { return fault_text_; }
    // After the top value only white space may follow. True when the whole
    // text was read without a fault.
    bool finish();

    // Scalars, each where peek() gave its kind.
    bool read_bool();
    std::int64_t read_integer();
    std::uint64_t read_unsigned();
    double read_float();
    // A string value, charged to the budget.
    void read_string(std::string& out);
    // A string value of which only the first `keep` bytes are kept (a few more
    // when an escape ends there); the rest is checked and passed over.
    void read_string_head(std::string& out, std::size_t keep);
    // Passes over one value of any kind, however large.
    void skip();
    // Builds the value as a JSON tree, charged to the budget.
    void read_value(nlohmann::json& out);

    // For each member of the object at the cursor: each(key), which must consume
    // the member's value. The key stays valid until that value is consumed.
    template <class F>
    void members(F&& each) {
        if (!enter(JsonKind::Object)) return;
        std::string_view key;
        for (bool first = true; next_member(first, key); first = false) each(key);
    }
    // For each element of the array at the cursor: each(index), which must
    // consume the element.
    template <class F>
    void elements(F&& each) {
        if (!enter(JsonKind::Array)) return;
        std::size_t index = 0;
        for (bool first = true; next_element(first); first = false) each(index++);
    }

    // Takes `bytes` from the budget; false (and a fault) when it is spent.
    bool charge(std::size_t bytes);

    // The heap a block of `bytes` takes with the allocator's overhead.
    static std::size_t heap_block(std::size_t bytes);
    // The heap a std::string of that length takes beyond its own object.
    static std::size_t string_heap(std::size_t length);

private:
    bool fail(ReadFault fault, std::string text = {});
    bool syntax(std::size_t at, std::string_view what);
    void skip_space();
    bool enter(JsonKind kind);
    bool close_object();
    bool next_member(bool first, std::string_view& key);
    bool next_element(bool first);
    // At the opening quote: checks the whole string and moves past it; `raw`
    // is the text between the quotes, `escaped` whether it holds a backslash.
    bool scan_string(std::string_view& raw, bool& escaped);
    // Decodes the checked text between the quotes into out, up to `keep` bytes.
    static void unescape(std::string_view raw, std::string& out, std::size_t keep);
    // At the value's first character: where the number ends and its kind.
    JsonKind scan_number(std::size_t& end);
    bool literal(std::string_view word);

    std::string_view text_;
    ReaderLimits limits_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    ReadFault fault_ = ReadFault::None;
    std::string fault_text_;
    std::string key_buffer_;  // an escaped key, decoded
    // With unique_keys: the keys of each open object with their hashes (views
    // of the text, or of escaped_keys_ for keys that held escapes), checked
    // when the object ends.
    struct SeenKey {
        std::size_t hash;
        std::string_view key;
        bool operator<(const SeenKey& other) const {
            return hash != other.hash ? hash < other.hash : key < other.key;
        }
        bool operator==(const SeenKey& other) const { return hash == other.hash && key == other.key; }
    };
    std::vector<std::vector<SeenKey>> open_keys_;
    std::deque<std::string> escaped_keys_;
    // The number scanned last by peek(), so reading it scans no more.
    std::size_t number_at_ = std::string_view::npos;
    std::size_t number_end_ = 0;
    JsonKind number_kind_ = JsonKind::Invalid;
    double number_value_ = 0;  // when it is a Float
};

}  // namespace vanto_ai::json_text
