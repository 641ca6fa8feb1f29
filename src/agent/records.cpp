#include "agent/records.h"

#include "platform/text/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace vanto_ai::agent {

using nlohmann::json;

using text::append_utf8;

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t n = text::utf8_sequence(text, i, bad);
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each ill-formed subpart
                i += bad;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

// ---- Mode ------------------------------------------------------------------

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::Chat: return "chat";
        case Mode::Auto: return "auto";
        case Mode::Manual: return "manual";
    }
    return "auto";
}

std::optional<Mode> parse_mode_name(std::string_view name) {
    if (name == "chat") return Mode::Chat;
    if (name == "auto") return Mode::Auto;
    if (name == "manual") return Mode::Manual;
    return std::nullopt;
}

int mode_rank(Mode mode) {
    switch (mode) {
        case Mode::Chat: return 2;
        case Mode::Manual: return 1;
        case Mode::Auto: return 0;
    }
    return 0;
}

Mode stricter_mode(Mode a, Mode b) { return mode_rank(b) > mode_rank(a) ? b : a; }

// ---- Decoders of control-service records ------------------------------------

namespace {

constexpr std::string_view kI64Name = "i64";
constexpr std::size_t kFoundStringLimit = 64;

std::string format_double(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The reader's description of a value found, as in "string \"abc\"".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (s.size() <= kFoundStringLimit) return "string " + json_string(s);
            // A long text is cut on a character boundary so error lines stay short.
            std::size_t cut = kFoundStringLimit;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            std::string out = "string ";
            std::string quoted = json_string(s.substr(0, cut));
            quoted.insert(quoted.size() - 1, "\xE2\x80\xA6");
            return out + quoted;
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: return "nothing";
    }
    return "a value";
}

std::string invalid_type(const json& v, std::string_view expectation) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expectation);
}

// An error text, or nothing on success.
using FieldError = std::optional<std::string>;

FieldError read_string(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

FieldError read_i64(const json& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(kI64Name);
        }
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    return invalid_type(v, kI64Name);
}

FieldError read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

template <class R>
struct FieldSpec {
    const char* key;
    bool has_default;
    FieldError (*decode)(R&, const json&);
};

// The shared steps of every control-service record: object form by key,
// array form by position, defaults only for absent fields, first failure ends.
template <class R, std::size_t N>
Result<R> decode_record(const json& value, std::string_view struct_name, const FieldSpec<R> (&fields)[N]) {
    R record{};
    if (value.is_object()) {
        bool present[N] = {};
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (it.key() == fields[i].key) {
                    if (auto err = fields[i].decode(record, it.value())) return make_error(std::move(*err));
                    present[i] = true;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!present[i] && !fields[i].has_default) {
                return make_error("missing field `" + std::string(fields[i].key) + "`");
            }
        }
        return record;
    }
    if (value.is_array()) {
        const std::size_t size = value.size();
        for (std::size_t i = 0; i < N; ++i) {
            if (i < size) {
                if (auto err = fields[i].decode(record, value[i])) return make_error(std::move(*err));
            } else if (!fields[i].has_default) {
                return make_error("invalid length " + std::to_string(i) + ", expected struct " +
                                  std::string(struct_name) + " with " + std::to_string(N) + " elements");
            }
        }
        if (size > N) {
            return make_error("invalid length " + std::to_string(size) + ", expected fewer elements in array");
        }
        return record;
    }
    return make_error(invalid_type(value, "struct " + std::string(struct_name)));
}

const FieldSpec<VantoRef> kVantoRefFields[] = {
    {"id", false, [](VantoRef& r, const json& v) { return read_i64(v, r.id); }},
    {"title", true, [](VantoRef& r, const json& v) { return read_string(v, r.title); }},
};

const FieldSpec<HelloUser> kHelloUserFields[] = {
    {"id", false, [](HelloUser& r, const json& v) { return read_i64(v, r.id); }},
    {"email", true, [](HelloUser& r, const json& v) { return read_string(v, r.email); }},
};

const FieldSpec<Call> kCallFields[] = {
    {"id", false, [](Call& r, const json& v) { return read_string(v, r.id); }},
    {"vanto", false,
     [](Call& r, const json& v) -> FieldError {
         auto ref = deserialize_vanto_ref(v);
         if (!ref) return std::move(ref.error());
         r.vanto = std::move(ref.value());
         return std::nullopt;
     }},
    {"name", false, [](Call& r, const json& v) { return read_string(v, r.name); }},
    {"arguments", true,
     [](Call& r, const json& v) -> FieldError {
         r.arguments = v;
         return std::nullopt;
     }},
    {"mode", false, [](Call& r, const json& v) { return read_string(v, r.mode); }},
    {"status", false, [](Call& r, const json& v) { return read_string(v, r.status); }},
};

const FieldSpec<Hello> kHelloFields[] = {
    {"session", false, [](Hello& r, const json& v) { return read_i64(v, r.session); }},
    {"user", false,
     [](Hello& r, const json& v) -> FieldError {
         auto user = deserialize_hello_user(v);
         if (!user) return std::move(user.error());
         r.user = std::move(user.value());
         return std::nullopt;
     }},
    {"enabled", true, [](Hello& r, const json& v) { return read_bool(v, r.enabled); }},
};

const FieldSpec<Verdict> kVerdictFields[] = {
    {"decision", false, [](Verdict& r, const json& v) { return read_string(v, r.decision); }},
    {"reason", true, [](Verdict& r, const json& v) { return read_string(v, r.reason); }},
};

}  // namespace

Result<VantoRef> deserialize_vanto_ref(const json& value) { return decode_record(value, "VantoRef", kVantoRefFields); }

Result<HelloUser> deserialize_hello_user(const json& value) {
    return decode_record(value, "HelloUser", kHelloUserFields);
}

Result<Call> deserialize_call(const json& value) { return decode_record(value, "Call", kCallFields); }

Result<Hello> deserialize_hello(const json& value) { return decode_record(value, "Hello", kHelloFields); }

Result<Verdict> deserialize_verdict(const json& value) { return decode_record(value, "Verdict", kVerdictFields); }

namespace {

constexpr int kMaxServiceDepth = 128;

// Whether no array or object in the text lies more than `limit` levels deep,
// in one pass that passes over strings and the escapes in them. Up to the
// first fault of a text that is not JSON it counts as the parser does, so a
// parse after it never goes deeper. (A callback on each value of the parser
// would cost time with the square of the length of a long array.)
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p++) {
            case '"':
                // To the closing quote, stepping over each backslash and the character after it.
                while (p < end) {
                    const char* stop = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                    if (!stop) return true;  // unterminated: the parser refuses it
                    const char* q = stop;
                    while (q > p && q[-1] == '\\') --q;
                    p = stop + 1;
                    if ((stop - q) % 2 == 0) break;  // an even run of backslashes escapes nothing
                }
                break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

Result<json> parse_service_json(std::string_view text) {
    if (!nesting_within(text, kMaxServiceDepth)) return make_error("recursion limit exceeded");
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return make_error(std::string(e.what()));
    }
}

std::size_t call_list_reserve_limit() { return (std::size_t{1} << 20) / sizeof(Call); }

Result<std::vector<Call>> deserialize_call_list(const json& value) {
    if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
    std::vector<Call> calls;
    // The first allocation stays bounded however long the answer claims to be.
    calls.reserve(std::min(value.size(), call_list_reserve_limit()));
    for (const auto& element : value) {
        auto call = deserialize_call(element);
        if (!call) return make_error(std::move(call.error()));
        calls.push_back(std::move(call.value()));
    }
    return calls;
}

// ---- settings.json ----------------------------------------------------------

namespace {

constexpr int kMaxSettingsDepth = 128;

// A strict reader over the bytes of settings.json. Every method leaves an
// error text in error_ and returns false on failure.
class SettingsReader {
public:
    explicit SettingsReader(std::string_view text) : s_(text) {}

    const std::string& error() const { return error_; }

    bool read_settings(Settings& out);
    bool read_mode_document(Mode& out);

private:
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text) + " at byte " + std::to_string(pos_);
        return false;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    void skip_ws() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
    }
    bool expect(char c) {
        if (peek() != c) return fail(std::string("expected '") + c + "'");
        ++pos_;
        return true;
    }
    bool expect_end() {
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return true;
    }

    bool read_string(std::string& out);
    bool read_hex4(std::uint32_t& out);
    bool skip_value(int depth);
    bool skip_number();
    bool skip_literal(std::string_view word);
    bool read_mode(Mode& out);
    bool read_folders(std::map<std::int64_t, std::string>& out);
    bool read_folder_key(std::int64_t& out);
    std::string describe_next();

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

std::string SettingsReader::describe_next() {
    switch (peek()) {
        case '{': return "map";
        case '[': return "sequence";
        case '"': return "string";
        case 'n': return "null";
        case 't':
        case 'f': return "boolean";
        case '\0': return "end of file";
        default: return "number";
    }
}

bool SettingsReader::read_hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("truncated escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = s_[pos_++];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail("invalid escape");
    }
    return true;
}

// At the opening quote. The bytes were checked as UTF-8 before reading.
bool SettingsReader::read_string(std::string& out) {
    if (!expect('"')) return false;
    out.clear();
    while (true) {
        if (at_end()) return fail("unterminated string");
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (at_end()) return fail("unterminated string");
        const char e = s_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                        return fail("lone leading surrogate");
                    }
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
        }
    }
}

bool SettingsReader::skip_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
}

bool SettingsReader::skip_number() {
    auto digit = [this] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
        ++pos_;
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return fail("invalid number");
    }
    if (peek() == '.') {
        ++pos_;
        if (!digit()) return fail("invalid number");
        while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!digit()) return fail("invalid number");
        while (digit()) ++pos_;
    }
    return true;
}

bool SettingsReader::skip_value(int depth) {
    if (depth > kMaxSettingsDepth) return fail("recursion limit exceeded");
    switch (peek()) {
        case '"': {
            std::string ignored;
            return read_string(ignored);
        }
        case 't': return skip_literal("true");
        case 'f': return skip_literal("false");
        case 'n': return skip_literal("null");
        case '[': {
            ++pos_;
            skip_ws();
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            while (true) {
                skip_ws();
                if (!skip_value(depth + 1)) return false;
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                return expect(']');
            }
        }
        case '{': {
            ++pos_;
            skip_ws();
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            while (true) {
                skip_ws();
                std::string ignored;
                if (!read_string(ignored)) return false;
                skip_ws();
                if (!expect(':')) return false;
                skip_ws();
                if (!skip_value(depth + 1)) return false;
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                return expect('}');
            }
        }
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return skip_number();
            return fail("expected value");
    }
}

bool SettingsReader::read_mode(Mode& out) {
    if (peek() == '"') {
        std::string name;
        if (!read_string(name)) return false;
        auto mode = parse_mode_name(name);
        if (!mode) return fail("unknown variant " + json_string(name) + ", expected one of `chat`, `auto`, `manual`");
        out = *mode;
        return true;
    }
    if (peek() == '{') {
        ++pos_;
        skip_ws();
        std::string name;
        if (peek() != '"') return fail("expected a mode name");
        if (!read_string(name)) return false;
        auto mode = parse_mode_name(name);
        if (!mode) return fail("unknown variant " + json_string(name) + ", expected one of `chat`, `auto`, `manual`");
        skip_ws();
        if (!expect(':')) return false;
        skip_ws();
        if (s_.substr(pos_, 4) != "null") return fail("invalid type: " + describe_next() + ", expected unit");
        pos_ += 4;
        skip_ws();
        if (!expect('}')) return false;
        out = *mode;
        return true;
    }
    return fail("invalid type: " + describe_next() + ", expected enum Mode");
}

// At the opening quote of a folder key: an optional '-', then digits with no
// leading zero before further digits, the closing quote right behind them.
bool SettingsReader::read_folder_key(std::int64_t& out) {
    if (!expect('"')) return false;
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0) return fail("expected a vanto id");
    if (count > 1 && s_[digits] == '0') return fail("invalid number");
    if (peek() != '"') return fail("expected a vanto id");
    std::int64_t value = 0;
    const auto res = std::from_chars(s_.data() + start, s_.data() + pos_, value);
    if (res.ec != std::errc{} || res.ptr != s_.data() + pos_) return fail("vanto id out of range");
    ++pos_;  // closing quote
    out = value;
    return true;
}

bool SettingsReader::read_folders(std::map<std::int64_t, std::string>& out) {
    if (peek() != '{') return fail("invalid type: " + describe_next() + ", expected a map");
    ++pos_;
    out.clear();
    skip_ws();
    if (peek() == '}') {
        ++pos_;
        return true;
    }
    while (true) {
        skip_ws();
        std::int64_t id = 0;
        if (!read_folder_key(id)) return false;
        skip_ws();
        if (!expect(':')) return false;
        skip_ws();
        if (peek() != '"') return fail("invalid type: " + describe_next() + ", expected a string");
        std::string path;
        if (!read_string(path)) return false;
        out[id] = std::move(path);  // a repeated id keeps the later path
        skip_ws();
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        return expect('}');
    }
}

bool SettingsReader::read_settings(Settings& out) {
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8");
    Settings result;
    skip_ws();
    if (peek() == '{') {
        ++pos_;
        bool seen_mode = false, seen_folders = false;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
        } else {
            while (true) {
                skip_ws();
                std::string key;
                if (peek() != '"') return fail("expected a key");
                if (!read_string(key)) return false;
                skip_ws();
                if (!expect(':')) return false;
                skip_ws();
                if (key == "default_mode") {
                    if (seen_mode) {
                        error_ = "duplicate field `default_mode`";
                        return false;
                    }
                    seen_mode = true;
                    if (!read_mode(result.default_mode)) return false;
                } else if (key == "folders") {
                    if (seen_folders) {
                        error_ = "duplicate field `folders`";
                        return false;
                    }
                    seen_folders = true;
                    if (!read_folders(result.folders)) return false;
                } else if (!skip_value(1)) {
                    return false;
                }
                skip_ws();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (!expect('}')) return false;
                break;
            }
        }
    } else if (peek() == '[') {
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
        } else {
            if (!read_mode(result.default_mode)) return false;
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!read_folders(result.folders)) return false;
                skip_ws();
                if (peek() == ',') return fail("invalid length 3, expected fewer elements in array");
            }
            if (!expect(']')) return false;
        }
    } else {
        return fail("invalid type: " + describe_next() + ", expected struct Settings");
    }
    if (!expect_end()) return false;
    out = std::move(result);
    return true;
}

bool SettingsReader::read_mode_document(Mode& out) {
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8");
    skip_ws();
    Mode mode = Mode::Auto;
    if (!read_mode(mode)) return false;
    if (!expect_end()) return false;
    out = mode;
    return true;
}

}  // namespace

Result<Settings> deserialize_settings(std::string_view bytes) {
    SettingsReader reader(bytes);
    Settings settings;
    if (!reader.read_settings(settings)) return make_error(reader.error());
    return settings;
}

Result<Mode> deserialize_mode(std::string_view bytes) {
    SettingsReader reader(bytes);
    Mode mode = Mode::Auto;
    if (!reader.read_mode_document(mode)) return make_error(reader.error());
    return mode;
}

std::string serialize_settings(const Settings& settings) {
    std::string out = "{\n  \"default_mode\": ";
    append_json_string(out, mode_name(settings.default_mode));
    out += ",\n  \"folders\": ";
    if (settings.folders.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [id, path] : settings.folders) {  // std::map: ascending numeric id
            if (!first) out += ",\n";
            first = false;
            out += "    \"";
            out += std::to_string(id);
            out += "\": ";
            append_json_string(out, path);
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

// ---- Encoders ---------------------------------------------------------------

std::string serialize_approval_request(const ApprovalRequest& r) {
    std::string out = "{\"id\":";
    append_json_string(out, r.id);
    out += ",\"vanto\":";
    out += std::to_string(r.vanto);
    out += ",\"vanto_title\":";
    append_json_string(out, r.vanto_title);
    out += ",\"kind\":";
    append_json_string(out, r.kind);
    out += ",\"heading\":";
    append_json_string(out, r.heading);
    out += ",\"detail\":";
    append_json_string(out, r.detail);
    out += ",\"facts\":[";
    for (std::size_t i = 0; i < r.facts.size(); ++i) {
        if (i) out += ',';
        out += '[';
        append_json_string(out, r.facts[i].first);
        out += ',';
        append_json_string(out, r.facts[i].second);
        out += ']';
    }
    out += "],\"warnings\":[";
    for (std::size_t i = 0; i < r.warnings.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, r.warnings[i]);
    }
    out += "]}";
    return out;
}

std::string serialize_current_approval(const std::optional<ApprovalRequest>& request) {
    return request ? serialize_approval_request(*request) : std::string("null");
}

std::string serialize_agent_status(const AgentStatus& s) {
    std::string out = "{\"mode\":";
    append_json_string(out, s.mode);
    out += ",\"default_mode\":";
    append_json_string(out, s.default_mode);
    out += s.linked ? ",\"linked\":true" : ",\"linked\":false";
    out += ",\"platform\":";
    append_json_string(out, s.platform);
    out += s.busy ? ",\"busy\":true}" : ",\"busy\":false}";
    return out;
}

std::string serialize_prepared(const Prepared& p) {
    std::string out = "{\"mode\":";
    append_json_string(out, p.mode);
    out += ",\"session\":";
    out += p.session ? std::to_string(*p.session) : std::string("null");
    out += ",\"platform\":";
    append_json_string(out, p.platform);
    out += '}';
    return out;
}

}  // namespace vanto_ai::agent
