/*
 * Reads JSON text held in memory one step at a time. The caller asks peek() what comes next and
 * then calls the matching read, enter, next_member or next_element, or skip method, and each call
 * moves pos_ forward. Only the first fault is kept in fault_ and fault_text_; later calls see
 * !ok() and do nothing, so the caller may check once, at finish(). The limits bound nesting depth
 * and a byte budget, which charge() spends on estimates of the heap blocks the values will take,
 * and can require every object's keys to be unique. read_value() builds an nlohmann::json tree out
 * of the same steps.
 */
#include "platform/json/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/text/utf8.h"

namespace vanto_ai::json_text {
namespace {

using nlohmann::json;

// Only the four whitespace characters JSON allows count here; a form feed or a vertical tab does
// not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at text[at]; false when there are not four.
bool hex4(std::string_view text, std::size_t at, std::uint32_t& out) {
    // The bounds check comes first, so a string that ends inside an escape fails instead of being
    // read past its end. "00e9" gives 0xE9, and any byte that is not a hex digit fails.
    if (at + 4 > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = text[at + k];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return false;
    }
    return true;
}

// UTF-16 surrogate ranges. In a JSON escape a high one must be followed at once by a low one, and
// neither may stand alone.
bool high_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool low_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Bytes that may stand in a string as themselves, without a closer look.
struct PlainTable {
    // Filled at compile time: each byte from 0x20 to 0x7F except the quote and the backslash.
    // Control bytes, the quote, the backslash and each byte from 0x80 up stay false and make
    // scan_string stop and look closer.
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

locale_t c_locale() {
    // Made once on first use and kept for the program's life, so strtod_l always reads '.' as the
    // decimal point.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

JsonReader::JsonReader(std::string_view text, ReaderLimits limits) : text_(text), limits_(limits) {
    // A text that starts with these three bytes is read from its fourth byte on.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Examples: 24 bytes give 32, 40 bytes give 48, and 1 byte gives 32.
std::size_t JsonReader::heap_block(std::size_t bytes) {
    // glibc: a chunk is the request plus one size word, rounded up to 16, and never under 32.
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

// Examples: 15 characters give 0; 20 characters give heap_block(31), which is 48; 100 characters
// give heap_block(101), which is 112.
std::size_t JsonReader::string_heap(std::size_t length) {
    // Up to 15 characters stay inside the object; a first allocation takes at least 30.
    if (length <= 15) return 0;
    return heap_block(std::max<std::size_t>(length, 30) + 1);
}

// Keeps only the first fault, so the text describes the first thing that went wrong. It always
// returns false, so a method can end with return fail(...).
bool JsonReader::fail(ReadFault fault, std::string text) {
    if (fault_ == ReadFault::None) {
        fault_ = fault;
        fault_text_ = std::move(text);
    }
    return false;
}

bool JsonReader::syntax(std::size_t at, std::string_view what) {
    return fail(ReadFault::Syntax, "syntax error at byte " + std::to_string(at) + ": " + std::string(what));
}

// Spends from the budget left in limits_. A charge larger than what is left fails the whole read
// with OverBudget and spends nothing. With a budget of 100, two charges of 48 pass and leave 4,
// and a third charge of 32 fails.
bool JsonReader::charge(std::size_t bytes) {
    if (!ok()) return false;
    if (bytes > limits_.budget) return fail(ReadFault::OverBudget);
    limits_.budget -= bytes;
    return true;
}

void JsonReader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Skips whitespace and classifies everything but numbers by its first byte alone, so "tru" is
// reported as Boolean and fails only when it is read. A number is scanned in full to choose
// Integer, Unsigned or Float. That result is cached by position in number_at_, so peeking again
// and then reading scans the number only once.
JsonKind JsonReader::peek() {
    if (!ok()) return JsonKind::Invalid;
    skip_space();
    if (pos_ >= text_.size()) {
        syntax(pos_, "the text ends where a value should be");
        return JsonKind::Invalid;
    }
    switch (text_[pos_]) {
        case '{': return JsonKind::Object;
        case '[': return JsonKind::Array;
        case '"': return JsonKind::String;
        case 't':
        case 'f': return JsonKind::Boolean;
        case 'n': return JsonKind::Null;
        default: break;
    }
    if (text_[pos_] != '-' && !is_digit(text_[pos_])) {
        syntax(pos_, "expected a value");
        return JsonKind::Invalid;
    }
    if (number_at_ != pos_) {
        number_kind_ = scan_number(number_end_);
        number_at_ = pos_;
    }
    return number_kind_;
}

// Checks the JSON number grammar from pos_ and sets end to one past the number, without moving
// pos_. A leading zero takes no more digits, so in "012" the number ends after the "0". A number
// with no fraction or exponent is Integer when negative and Unsigned otherwise. One that does not
// fit, such as "18446744073709551616", falls through and is read as a Float.
JsonKind JsonReader::scan_number(std::size_t& end) {
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    const bool negative = text_[i] == '-';
    if (negative) ++i;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < n && is_digit(text_[i])) ++i;
        return i > start;
    };
    if (i < n && text_[i] == '0') {
        ++i;
    } else if (!digits()) {
        syntax(i, "a number needs a digit here");
        return JsonKind::Invalid;
    }
    bool fraction_or_exponent = false;
    if (i < n && text_[i] == '.') {
        ++i;
        if (!digits()) {
            syntax(i, "a number needs a digit after its decimal point");
            return JsonKind::Invalid;
        }
        fraction_or_exponent = true;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
        ++i;
        if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (!digits()) {
            syntax(i, "a number needs a digit in its exponent");
            return JsonKind::Invalid;
        }
        fraction_or_exponent = true;
    }
    end = i;
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + i;
    if (!fraction_or_exponent) {
        if (negative) {
            std::int64_t value = 0;
            auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec == std::errc{} && ptr == last) return JsonKind::Integer;
        } else {
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec == std::errc{} && ptr == last) return JsonKind::Unsigned;
        }
    }
    // Read as in the "C" locale whatever the program's locale is (GTK sets it
    // from the environment, and some use a decimal comma).
    auto [ptr, ec] = std::from_chars(first, last, number_value_);
    // from_chars leaves the value unchanged on a range error. The token is therefore copied, which
    // gives it a terminating null, and read again with strtod_l.
    if (ec == std::errc::result_out_of_range) {
        // Too small gives zero or a subnormal number, too large infinity.
        const std::string token(first, last);
        number_value_ = strtod_l(token.c_str(), nullptr, c_locale());
    }
    if (!std::isfinite(number_value_)) {
        syntax(pos_, "the number is too large");
        return JsonKind::Invalid;
    }
    return JsonKind::Float;
}

bool JsonReader::literal(std::string_view word) {
    // compare stops at the end of the text, so "tru" at the very end fails as a syntax error
    // instead of reading past it.
    if (text_.compare(pos_, word.size(), word) != 0) return syntax(pos_, "expected a value");
    pos_ += word.size();
    return true;
}

// Returns the value read. False also comes back when reading fails, so the caller tells a "false"
// from a fault with ok().
bool JsonReader::read_bool() {
    if (peek() != JsonKind::Boolean) return false;
    if (text_[pos_] == 't') return literal("true");
    literal("false");
    return false;
}

std::int64_t JsonReader::read_integer() {
    // For any other kind this returns 0 and leaves pos_ unmoved. The parse repeats the one that
    // classified the number, so it fits in the type.
    if (peek() != JsonKind::Integer) return 0;
    std::int64_t value = 0;
    std::from_chars(text_.data() + pos_, text_.data() + number_end_, value);
    pos_ = number_end_;
    return value;
}

std::uint64_t JsonReader::read_unsigned() {
    if (peek() != JsonKind::Unsigned) return 0;
    std::uint64_t value = 0;
    std::from_chars(text_.data() + pos_, text_.data() + number_end_, value);
    pos_ = number_end_;
    return value;
}

double JsonReader::read_float() {
    // The value was already computed by scan_number during peek(), so reading only moves past it.
    if (peek() != JsonKind::Float) return 0;
    pos_ = number_end_;
    return number_value_;
}

// Checks a string from its opening quote at pos_. On success it sets raw to the bytes between the
// quotes, still escaped, and moves pos_ past the closing quote. Runs of plain bytes are skipped by
// table lookup. Escapes are validated here, surrogate pairing included, and so are UTF-8
// sequences, so unescape() can rely on its input.
bool JsonReader::scan_string(std::string_view& raw, bool& escaped) {
    const std::size_t n = text_.size();
    const char* s = text_.data();
    std::size_t i = pos_ + 1;
    escaped = false;
    while (true) {
        while (i < n && kPlain.plain[static_cast<unsigned char>(s[i])]) ++i;
        if (i >= n) return syntax(pos_, "the string does not end");
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        if (c == '\\') {
            escaped = true;
            const char e = i + 1 < n ? s[i + 1] : '\0';
            // strchr also matches the terminating null, so the e != '\0' test keeps a backslash at
            // the very end of the text from passing as an escape.
            if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
                i += 2;
                continue;
            }
            std::uint32_t cp = 0;
            if (e != 'u' || !hex4(text_, i + 2, cp)) return syntax(i, "invalid escape");
            i += 6;
            if (low_surrogate(cp)) return syntax(i - 6, "a low surrogate without a high one");
            if (high_surrogate(cp)) {
                std::uint32_t low = 0;
                if (i + 1 >= n || s[i] != '\\' || s[i + 1] != 'u' || !hex4(text_, i + 2, low) || !low_surrogate(low))
                    return syntax(i - 6, "a high surrogate without a low one");
                i += 6;
            }
            continue;
        }
        if (c < 0x20) return syntax(i, "a control character in a string");
        std::size_t bad = 0;
        const std::size_t length = text::utf8_sequence(text_, i, bad);
        if (length == 0) return syntax(i, "invalid UTF-8");
        i += length;
    }
    raw = text_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    return true;
}

// Decodes raw, which scan_string has already accepted, appending to out until out holds keep
// bytes. Plain runs are cut exactly at keep, and an escape is always written whole. Each pass
// copies the run up to the next backslash and then decodes one escape.
void JsonReader::unescape(std::string_view raw, std::string& out, std::size_t keep) {
    std::size_t i = 0;
    while (i < raw.size() && out.size() < keep) {
        const std::size_t slash = std::min(raw.find('\\', i), raw.size());
        const std::size_t run = std::min(slash - i, keep - out.size());
        out.append(raw.substr(i, run));
        i += run;
        // The run stopped at keep or at the end of raw, not at a backslash, so there is no escape
        // to decode; the loop test then ends the loop.
        if (i != slash || i >= raw.size()) continue;
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                hex4(raw, i, cp);
                i += 4;
                if (high_surrogate(cp)) {
                    std::uint32_t low = 0;
                    hex4(raw, i + 2, low);
                    i += 6;
                    // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200, which is
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                text::append_utf8(out, cp);
                break;
            }
            default: out += e; break;  // '"', '\\' and '/' stand for themselves
        }
    }
}

// Charges the budget for the heap block a string of this length takes before building it. An
// unescaped string is copied as it is. An escaped one is decoded into a buffer reserved at the raw
// length, which the decoded text never exceeds, since each escape decodes to fewer bytes than it
// spans.
void JsonReader::read_string(std::string& out) {
    if (peek() != JsonKind::String) return;
    std::string_view raw;
    bool escaped = false;
    if (!scan_string(raw, escaped) || !charge(string_heap(raw.size()))) return;
    out.clear();
    if (!escaped) {
        out.assign(raw);
        return;
    }
    out.reserve(raw.size());
    unescape(raw, out, std::string::npos);
}

// Validates and moves past the whole string but keeps only its head, and it charges nothing to the
// budget.
void JsonReader::read_string_head(std::string& out, std::size_t keep) {
    if (peek() != JsonKind::String) return;
    std::string_view raw;
    bool escaped = false;
    if (!scan_string(raw, escaped)) return;
    out.clear();
    if (escaped) {
        unescape(raw, out, keep);
    } else {
        out.assign(raw.substr(0, keep));
    }
}

// Checks the depth before counting the new level. With unique_keys, the key list for this depth is
// reused and cleared, so keys from an earlier sibling object at the same depth are never compared
// with this one's.
bool JsonReader::enter(JsonKind kind) {
    if (peek() != kind) return false;
    if (depth_ >= limits_.max_depth) return fail(ReadFault::TooDeep);
    ++depth_;
    ++pos_;
    if (limits_.unique_keys && kind == JsonKind::Object) {
        if (open_keys_.size() < static_cast<std::size_t>(depth_)) open_keys_.resize(static_cast<std::size_t>(depth_));
        open_keys_[static_cast<std::size_t>(depth_ - 1)].clear();
    }
    return true;
}

// With unique_keys, this object's keys are sorted and neighbours compared, so {"a":1,"b":2,"a":3}
// fails and the fault text is "a". It always returns false to end the member loop; a fault shows
// through ok().
bool JsonReader::close_object() {
    ++pos_;
    if (limits_.unique_keys) {
        // Sorted once at the end rather than put in a hash table as they come:
        // keys chosen to share a hash only make the sort compare them whole,
        // so no choice of keys costs more than sorting them.
        auto& keys = open_keys_[static_cast<std::size_t>(depth_ - 1)];
        std::sort(keys.begin(), keys.end());
        auto twice = std::adjacent_find(keys.begin(), keys.end());
        if (twice != keys.end()) return fail(ReadFault::RepeatedKey, std::string(twice->key));
        keys.clear();
    }
    --depth_;
    return false;
}

// Returns true with key set when another member follows, leaving pos_ at its value. It returns
// false at the closing brace or on a fault. An escaped key points into key_buffer_, which the next
// escaped key overwrites; with unique_keys, a copy is kept in escaped_keys_ for the duplicate
// check.
bool JsonReader::next_member(bool first, std::string_view& key) {
    if (!ok()) return false;
    skip_space();
    // "{}" or the end after a member; a '}' right after a ',' fails below as no key.
    if (pos_ < text_.size() && text_[pos_] == '}') return close_object();
    if (!first) {
        if (pos_ >= text_.size() || text_[pos_] != ',') return syntax(pos_, "expected ',' or '}'");
        ++pos_;
        skip_space();
    }
    if (pos_ >= text_.size() || text_[pos_] != '"') return syntax(pos_, "expected a key");
    std::string_view raw;
    bool escaped = false;
    if (!scan_string(raw, escaped)) return false;
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != ':') return syntax(pos_, "expected ':'");
    ++pos_;
    if (escaped) {
        key_buffer_.clear();
        unescape(raw, key_buffer_, std::string::npos);
        key = key_buffer_;
    } else {
        key = raw;
    }
    if (limits_.unique_keys) {
        if (escaped) key = escaped_keys_.emplace_back(key_buffer_);
        open_keys_[static_cast<std::size_t>(depth_ - 1)].push_back({std::hash<std::string_view>{}(key), key});
    }
    return true;
}

// Works like next_member for arrays: the first call needs no comma, and each later element needs
// one before it.
bool JsonReader::next_element(bool first) {
    if (!ok()) return false;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        // "[]" or the end after an element; a ']' right after a ',' fails as no value.
        ++pos_;
        --depth_;
        return false;
    }
    if (first) return true;
    if (pos_ >= text_.size() || text_[pos_] != ',') return syntax(pos_, "expected ',' or ']'");
    ++pos_;
    return true;
}

// Skips one value of any kind, checking it and all its contents as a read would.
void JsonReader::skip() {
    // Containers are walked with a stack of our own, so a skipped value costs
    // no recursion however it nests (enter() keeps it within the limit).
    std::vector<bool> is_object, first;
    int open = 0;
    std::string_view raw;
    bool escaped = false;
    do {
        if (open > 0) {
            const auto top = static_cast<std::size_t>(open - 1);
            const bool more = is_object[top] ? next_member(first[top], raw) : next_element(first[top]);
            first[top] = false;
            if (!more) {
                --open;
                continue;
            }
        }
        switch (peek()) {
            case JsonKind::Invalid: return;
            case JsonKind::Null: literal("null"); break;
            case JsonKind::Boolean: read_bool(); break;
            case JsonKind::Integer:
            case JsonKind::Unsigned:
            case JsonKind::Float: pos_ = number_end_; break;
            case JsonKind::String: scan_string(raw, escaped); break;
            case JsonKind::Array:
            case JsonKind::Object: {
                const bool object = text_[pos_] == '{';
                // enter() applies the depth limit and the key tracking, just as a read does, so
                // under unique_keys a skipped object with a repeated key still fails.
                if (!enter(object ? JsonKind::Object : JsonKind::Array)) return;
                // The stack vectors only grow; a slot is reused when the walk comes back to a
                // depth it has used before.
                if (is_object.size() <= static_cast<std::size_t>(open)) {
                    is_object.push_back(false);
                    first.push_back(false);
                }
                is_object[static_cast<std::size_t>(open)] = object;
                first[static_cast<std::size_t>(open)] = true;
                ++open;
                break;
            }
        }
    } while (open > 0 && ok());
}

// Charges the budget before each allocation: each string or container object, each array slot, and
// each object node with its key. After a fault, out may hold a partly built value.
void JsonReader::read_value(json& out) {
    switch (peek()) {
        case JsonKind::Invalid: return;
        case JsonKind::Null:
            if (literal("null")) out = nullptr;
            return;
        case JsonKind::Boolean: out = read_bool(); return;
        case JsonKind::Integer: out = read_integer(); return;
        case JsonKind::Unsigned: out = read_unsigned(); return;
        case JsonKind::Float: out = read_float(); return;
        case JsonKind::String: {
            if (!charge(heap_block(sizeof(json::string_t)))) return;
            out = json::string_t();
            read_string(out.get_ref<json::string_t&>());
            return;
        }
        case JsonKind::Array: {
            if (!charge(heap_block(sizeof(json::array_t)))) return;
            out = json::array();
            auto& items = out.get_ref<json::array_t&>();
            // An element's slot with the room a doubling vector holds at worst
            // while it moves to a larger block.
            elements([&](std::size_t) {
                if (!charge(3 * sizeof(json))) return;
                items.emplace_back();
                read_value(items.back());
            });
            return;
        }
        case JsonKind::Object: {
            if (!charge(heap_block(sizeof(json::object_t)))) return;
            out = json::object();
            auto& map = out.get_ref<json::object_t&>();
            // A tree node: three links and a colour, then the key and the value.
            constexpr std::size_t kNode = 4 * sizeof(void*) + sizeof(json::object_t::value_type);
            members([&](std::string_view key) {
                if (!charge(heap_block(kNode) + string_heap(key.size()))) return;
                // A repeated key keeps its place and takes the later value.
                auto [it, fresh] = map.try_emplace(std::string(key));
                read_value(it->second);
            });
            return;
        }
    }
}

// Succeeds only when no fault occurred and only whitespace follows the value, so "1 2" fails at
// the 2.
bool JsonReader::finish() {
    if (ok()) {
        skip_space();
        if (pos_ < text_.size()) syntax(pos_, "text after the value");
    }
    return ok();
}

}  // namespace vanto_ai::json_text
