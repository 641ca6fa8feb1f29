/*
 * Checks update endpoints for a newer release, downloads its package and replaces the running
 * program with it, with every package checked against a minisign signature through libsodium.
 * UpdaterBuilder collects endpoints, a version test and a before-exit action into an Updater.
 * Updater::check fills each endpoint's placeholders, fetches and parses a release manifest,
 * decides whether the release is newer and picks this platform's package into an Update.
 * Update::download fetches and verifies that package, and Update::install verifies the bytes
 * again, writes them beside the executable, swaps them in by rename and starts the new program.
 * The config and the before-exit action sit in one InstallContext that the Updater and every
 * Update it makes share.
 */
#include "platform/shell/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/json/reader.h"
#include "platform/os/profile.h"
#include "platform/os/system_text.h"
#include "platform/shell/app.h"
#include "platform/shell/application.h"

// The process environment, passed to posix_spawn so the new program starts with the same variables
// as this one.
extern char** environ;

namespace vanto_ai::shell::updater {

// Held as a shared_ptr to const by the Updater and by every Update it produces, so an Update can
// still download and install after its Updater is gone.
struct InstallContext {
    UpdaterConfig config;
    BeforeExit before_exit;
};

namespace {

using nlohmann::json;

// Nesting limit for the release manifest; deeper text fails with "the release JSON is nested too
// deeply".
constexpr int kMaxJsonDepth = 64;

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
// Returned by check() when no endpoint gave a usable answer, unless a single endpoint's transport
// error can be shown instead.
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
// The package keeps the endpoint's rule: https only, its redirects included.
constexpr std::string_view kInsecurePackage = "The update's download URL must use a secure protocol like `https`.";

// ---- Base64 and minisign ----

std::optional<std::string> base64_decode(std::string_view text) {
    // Room for text.size()/4*3 bytes plus 3 spare: for "QUJD" that is 6 bytes, of which 3 are
    // used. The whole text must be consumed, so decoding that stops early, as at whitespace or any
    // character outside base64, is a failure.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The text's lines, a CR before each LF dropped; a last line without LF counts.
std::vector<std::string_view> text_lines(std::string_view text) {
    // For "a\r\nb" this yields "a" and "b"; for "a\n" only "a", since no empty line is added after
    // a final LF. The views point into text's storage, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// Keys and signatures carry this 8-byte id right after their 2-byte algorithm tag.
constexpr size_t kKeyIdBytes = 8;

// A public key as minisign encodes it: its id and the Ed25519 key bytes.
struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// A parsed minisign signature: prehashed is set for the "ED" tag, whose signature covers a hash of
// the file rather than the file; global_signature binds trusted_comment to signature.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// minisign writes a key id as the little-endian number it holds, in upper-case hex.
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
    // Bytes are printed from the last to the first, so an id whose first byte is 0x01 and the rest
    // zero prints as 0000000000000001.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = kKeyIdBytes; i-- > 0;) {
        out += kHex[id[i] >> 4];
        out += kHex[id[i] & 0xF];
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view pubkey_base64) {
    // The key must decode to two or more lines: an "untrusted comment:" line, then base64 of 42
    // bytes holding "Ed", the 8-byte id and the 32-byte key. Any other shape gives the same kBad
    // error.
    constexpr std::string_view kBad = "The configured update public key is not a valid minisign public key.";
    auto text = base64_decode(pubkey_base64);
    if (!text) return make_error(std::string(kBad));
    auto lines = text_lines(*text);
    if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return make_error(std::string(kBad));
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return make_error(std::string(kBad));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
    return key;
}

Result<Signature> parse_signature(std::string_view signature_base64) {
    auto bad = [](std::string_view why) {
        return make_error("The update signature couldn't be decoded: " + std::string(why) + ".");
    };
    // The signature must decode to at least four lines: untrusted comment, base64 of 74 bytes
    // (tag, id, 64-byte signature), the trusted comment, and the base64 64-byte global signature.
    // Lines past the fourth are ignored.
    auto text = base64_decode(signature_base64);
    if (!text) return bad("it is not base64");
    auto lines = text_lines(*text);
    if (lines.size() < 4) return bad("it is not a minisign signature");
    if (lines[0].rfind("untrusted comment:", 0) != 0) return bad("the untrusted comment line is missing");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return bad("the signature line is malformed");
    Signature sig;
    // "Ed" signs the file itself and "ED" signs its hash; any other tag is refused.
    if (raw->compare(0, 2, "Ed") == 0) {
        sig.prehashed = false;
    } else if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else {
        return bad("its signature algorithm is not supported");
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) return bad("the trusted comment line is missing");
    // Only the text after "trusted comment: " is kept, and that text is what the global signature
    // is checked over.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return bad("the global signature line is malformed");
    std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

// The "version:" field of a trusted comment's tab-separated fields.
std::optional<std::string_view> signed_version(std::string_view comment) {
    // Fields are split at tabs and the first that starts with "version:" wins:
    // "timestamp:1\tversion:1.2.3" gives "1.2.3". No such field gives none.
    constexpr std::string_view kField = "version:";
    while (true) {
        size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.rfind(kField, 0) == 0) return field.substr(kField.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// Build metadata is compared on top of what SemVer's == compares, so a signature for 1.2.3+a does
// not match an announced 1.2.3+b.
bool same_version(const SemVer& a, const SemVer& b) { return a == b && a.build == b.build; }

// ---- JSON ----

// The manifest is read in one pass that keeps only what the checks below look
// at: the top-level fields and, in "platforms", each entry's "url" and
// "signature". Every other value is checked and passed over, and a kept value
// of the wrong type keeps only its type. Each object, kept or not, must hold
// each key once.
using json_text::JsonKind;
using json_text::JsonReader;

// One entry of "platforms" as read: its key, whether it was an object, and its "url" and
// "signature" values when present.
struct PlatformText {
    std::string key;
    bool is_object = false;
    std::optional<json> url, signature;
};

// An absent field stays an empty optional while a JSON null is stored as null, so optional_text
// can treat both alike and read_platform can report a missing field.
struct ManifestText {
    json top;  // stands for the top value when that is not an object
    bool is_object = false;
    std::optional<json> version, name, notes, pub_date, url, signature;
    std::optional<json> platforms;  // an empty object when it is one: its entries follow
    std::vector<PlatformText> entries;
};

// A value whose type is all that counts unless it is a scalar.
json keep_type(JsonReader& in) {
    // Scalars are kept whole so strings and numbers can be used later; an array or object is
    // skipped and stands only as an empty one of its kind, which is enough for type errors.
    switch (in.peek()) {
        case JsonKind::Null: in.skip(); return nullptr;
        case JsonKind::Boolean: return in.read_bool();
        case JsonKind::Integer: return in.read_integer();
        case JsonKind::Unsigned: return in.read_unsigned();
        case JsonKind::Float: return in.read_float();
        case JsonKind::String: {
            json text = json::string_t();
            in.read_string(text.get_ref<json::string_t&>());
            return text;
        }
        case JsonKind::Array: in.skip(); return json::array();
        case JsonKind::Object: in.skip(); return json::object();
        case JsonKind::Invalid: break;
    }
    return nullptr;
}

PlatformText read_platform_text(JsonReader& in, std::string_view key) {
    // A non-object entry is skipped and marked, so read_platform can name its key in the error.
    PlatformText entry{std::string(key), in.peek() == JsonKind::Object, {}, {}};
    if (!entry.is_object) {
        in.skip();
        return entry;
    }
    in.members([&](std::string_view member) {
        if (member == "url") {
            entry.url = keep_type(in);
        } else if (member == "signature") {
            entry.signature = keep_type(in);
        } else {
            in.skip();
        }
    });
    return entry;
}

void read_manifest_members(JsonReader& in, ManifestText& m) {
    // Each known field points at its slot in m; keys not in this table or "platforms" are skipped.
    std::pair<std::string_view, std::optional<json>*> fields[] = {
        {"version", &m.version}, {"name", &m.name}, {"notes", &m.notes},
        {"pub_date", &m.pub_date}, {"url", &m.url}, {"signature", &m.signature},
    };
    in.members([&](std::string_view key) {
        if (key == "platforms") {
            // A "platforms" that is not an object keeps only its type for the error; an object's
            // members go to m.entries in the order read, and m.platforms becomes an empty object
            // to mark that they did.
            if (in.peek() != JsonKind::Object) {
                m.platforms = keep_type(in);
                return;
            }
            m.platforms = json::object();
            in.members([&](std::string_view platform) { m.entries.push_back(read_platform_text(in, platform)); });
            return;
        }
        for (auto& [name, field] : fields) {
            if (key == name) {
                *field = keep_type(in);
                return;
            }
        }
        in.skip();
    });
}

Result<ManifestText> read_manifest_text(std::string_view text) {
    // The reader's limits cap nesting at kMaxJsonDepth; whatever fault the reader records, during
    // reading or at finish(), becomes the error returned here.
    JsonReader in(text, json_text::ReaderLimits{kMaxJsonDepth, json_text::ReaderLimits{}.budget, true});
    ManifestText m;
    m.is_object = in.peek() == JsonKind::Object;
    if (m.is_object) {
        read_manifest_members(in, m);
    } else {
        m.top = keep_type(in);
    }
    if (in.finish()) return m;
    switch (in.fault()) {
        case json_text::ReadFault::TooDeep: return make_error("the release JSON is nested too deeply");
        case json_text::ReadFault::RepeatedKey: return make_error("duplicate field `" + in.fault_text() + "`");
        default: return make_error(in.fault_text());
    }
}

// Names a value's type for error texts; integers and floats both read as "a number".
std::string type_name(const json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    return "an object";
}

// Gives texts such as "invalid type for `notes`: a number, expected a string".
Err<std::string> wrong_type(std::string_view field, const json& value, std::string_view expected) {
    return make_error("invalid type for `" + std::string(field) + "`: " + type_name(value) + ", expected " +
                      std::string(expected));
}

// An optional text field: absent or null gives none.
Result<std::optional<std::string>> optional_text(const std::optional<json>& value, std::string_view field) {
    // Absent and null both give none; any value other than a string is an error naming its type.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return wrong_type(field, *value, "a string");
    return std::optional<std::string>(value->get<std::string>());
}

// The value must be a string that url::parse accepts; the scheme is left to the callers, check()
// and download().
Result<url::Url> read_url(std::string_view field, const json& value) {
    if (!value.is_string()) return wrong_type(field, value, "a URL");
    auto parsed = url::parse(value.get_ref<const std::string&>());
    if (!parsed) return make_error("invalid value for `" + std::string(field) + "`: not a valid absolute URL");
    return std::move(*parsed);
}

// Checks run in order: an object, "url" present, "signature" present, the url parses, the
// signature is a string. Each failure is prefixed with the platform key.
Result<ReleasePackage> read_platform(const PlatformText& entry) {
    auto refuse = [&](const std::string& why) { return make_error("invalid platform `" + entry.key + "`: " + why); };
    if (!entry.is_object) return refuse("expected an object with `url` and `signature`");
    if (!entry.url) return refuse("missing field `url`");
    if (!entry.signature) return refuse("missing field `signature`");
    auto parsed = read_url("url", *entry.url);
    if (!parsed) return refuse(parsed.error());
    if (!entry.signature->is_string()) return refuse(wrong_type("signature", *entry.signature, "a string").error);
    return ReleasePackage{std::move(parsed.value()), entry.signature->get<std::string>()};
}

// ---- Install ----

// The file an install replaces: the configured one, else the running executable.
Result<std::filesystem::path> executable_path(const UpdaterConfig& config) {
    // A configured path is used as given. Otherwise /proc/self/exe is read; readlink adds no NUL
    // and cuts silently, so a result that fills all 4096 bytes is refused as too long.
    if (config.executable) return *config.executable;
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return make_error("the running program's file can't be found: " + os::system_error_text(errno));
    if (static_cast<size_t>(n) >= buffer.size()) return make_error("the running program's path is too long");
    buffer.resize(static_cast<size_t>(n));
    // A running program whose file was removed reads as "{path} (deleted)";
    // whatever stands at the path now is checked below like any file.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app"; a path that is only " (deleted)" is left as it is.
    if (buffer.size() > kDeleted.size() && buffer.compare(buffer.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        buffer.resize(buffer.size() - kDeleted.size());
    return std::filesystem::path(buffer);
}

Status<> write_all(int fd, std::string_view bytes) {
    // write may write less than asked, so it loops until every byte is out; EINTR retries, and a
    // zero-byte write counts as EIO so the loop can't spin.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error(os::system_error_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
}

void sync_folder(const std::filesystem::path& folder) {
    // fsync on the folder makes a rename in it durable; a failure to open or sync it is ignored.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Starts the executable with no arguments, this process's environment, default
// signal handling and no descriptors beyond the standard three.
Status<> start_program(const std::filesystem::path& exe) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // After both inits succeed, both objects are destroyed on every path, whether the spawn
    // succeeds or not.
    if (posix_spawn_file_actions_init(&actions) != 0) return make_error("out of memory");
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return make_error("out of memory");
    }
    // Descriptors 3 and up are closed in the child, so files and sockets this process holds don't
    // pass to the new program; its signal mask is emptied and every signal reset to its default
    // action.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = exe.string();
    // argv holds only the path, as the program's name.
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) return make_error(os::system_error_text(err));
    return ok_status();
}

void end_this_process(int code) {
    // stdio buffers are flushed first because _exit skips them, along with atexit handlers and
    // static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

// ---- Public helpers ----

UpdaterConfig linux_preset(std::string pubkey, bool require_signed_version, SemVer current_version) {
    UpdaterConfig config;
    config.pubkey = std::move(pubkey);
    config.require_signed_version = require_signed_version;
    config.current_version = std::move(current_version);
    // The target comes from the profile and the arch from the compiler's target macros.
    config.target = std::string(os::kProfile.platform_name);
#if defined(__x86_64__)
    config.arch = "x86_64";
#elif defined(__aarch64__)
    config.arch = "aarch64";
#else
    config.arch = "unknown";
#endif
    // pick_package tries these in this order, so an "-appimage" entry wins: for a target "linux"
    // on x86_64 the keys are "linux-x86_64-appimage", then "linux-x86_64".
    config.platform_keys = {config.target + "-" + config.arch + "-appimage", config.target + "-" + config.arch};
    return config;
}

Status<> check_rfc3339(std::string_view t) {
    // date-time = YYYY-MM-DD "T" HH:MM:SS [.fraction] ("Z" / ("+" / "-") HH:MM)
    size_t i = 0;
    // digits reads exactly count decimal digits into value and advances i only on success; expect
    // consumes one given character.
    auto digits = [&](size_t count, int& value) {
        if (i + count > t.size()) return false;
        value = 0;
        for (size_t k = 0; k < count; ++k) {
            char c = t[i + k];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        i += count;
        return true;
    };
    auto expect = [&](char c) {
        if (i >= t.size() || t[i] != c) return false;
        ++i;
        return true;
    };
    auto fail = [](std::string_view why) { return make_error(std::string(why)); };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
        return fail("expected a date such as 2024-05-01");
    if (month < 1 || month > 12) return fail("the month is out of range");
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2024 and 2000 are leap years, 1900 and 2023 are not, so "2023-02-29"
    // fails the day check and "2024-02-29" passes.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > days) return fail("the day is out of range");
    // The separator is "T" or "t"; a space is refused.
    if (i >= t.size() || (t[i] != 'T' && t[i] != 't')) return fail("expected 'T' between the date and the time");
    ++i;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
        return fail("expected a time such as 12:30:00");
    if (hour > 23) return fail("the hour is out of range");
    if (minute > 59) return fail("the minute is out of range");
    // 60 is allowed for a leap second.
    if (second > 60) return fail("the second is out of range");
    // A fraction needs at least one digit and may have any number of them.
    if (i < t.size() && t[i] == '.') {
        ++i;
        size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == start) return fail("expected digits after the decimal point");
    }
    // The offset is required, "Z", "z" or a sign with HH:MM up to 23:59, and nothing may follow
    // it: "2024-05-01T12:30:00.5+02:00" passes, "2024-05-01T12:30:00" fails.
    if (i >= t.size()) return fail("the UTC offset is missing");
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        ++i;
        int oh = 0, om = 0;
        if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("expected a UTC offset such as +02:00");
        if (oh > 23 || om > 59) return fail("the UTC offset is out of range");
    } else {
        return fail("expected a UTC offset such as Z or +02:00");
    }
    if (i != t.size()) return fail("unexpected characters after the date and time");
    return ok_status();
}

Result<RemoteRelease> parse_release_manifest(std::string_view text) {
    // Fields are checked in a fixed order after reading, so the first failing check decides the
    // error returned.
    auto read = read_manifest_text(text);
    if (!read) return make_error(read.error());
    ManifestText& doc = read.value();
    if (!doc.is_object) return make_error("invalid type: " + type_name(doc.top) + ", expected a release JSON object");

    RemoteRelease release;
    // "name" stands in for "version"; having both is refused as a duplicate "version".
    if (doc.version && doc.name) return make_error("duplicate field `version`");
    const std::optional<json>& version = doc.version ? doc.version : doc.name;
    if (!version) return make_error("missing field `version`");
    if (!version->is_string()) return wrong_type("version", *version, "a semantic version");
    auto semver = parse_semver(version->get_ref<const std::string&>());
    if (!semver) return make_error("invalid value for `version`: " + semver.error());
    release.version = std::move(semver.value());
    // version_text is the parsed version printed back, not the server's text.
    release.version_text = release.version.to_string();

    auto notes = optional_text(doc.notes, "notes");
    if (!notes) return make_error(notes.error());
    release.notes = std::move(notes.value());
    auto date = optional_text(doc.pub_date, "pub_date");
    if (!date) return make_error(date.error());
    // A present pub_date is kept only after it passes the RFC 3339 check.
    if (date.value()) {
        auto valid = check_rfc3339(*date.value());
        if (!valid) return make_error("invalid value for `pub_date`: " + valid.error());
        release.pub_date = std::move(date.value());
    }

    // With "platforms" present the top-level "url" and "signature" are not looked at, and every
    // entry must be valid, not only the one this platform needs.
    if (doc.platforms) {
        if (!doc.platforms->is_object()) return wrong_type("platforms", *doc.platforms, "an object");
        release.has_platforms = true;
        // In key order, as a parsed object holds its members (the keys are unique).
        std::vector<PlatformText*> in_order;
        in_order.reserve(doc.entries.size());
        for (PlatformText& entry : doc.entries) in_order.push_back(&entry);
        // Sorting by key sets the order of release.platforms; repeated keys were refused by the
        // reader, so no two entries tie.
        std::sort(in_order.begin(), in_order.end(),
                  [](const PlatformText* a, const PlatformText* b) { return a->key < b->key; });
        release.platforms.reserve(in_order.size());
        for (PlatformText* entry : in_order) {
            auto package = read_platform(*entry);
            if (!package) return make_error(package.error());
            release.platforms.emplace_back(std::move(entry->key), std::move(package.value()));
        }
        return release;
    }
    // Without "platforms" the manifest must carry one package in "url" and "signature".
    if (!doc.url) return make_error("the `url` field was not set on the updater response");
    if (!doc.signature) return make_error("the `signature` field was not set on the updater response");
    auto package_url = read_url("url", *doc.url);
    if (!package_url) return make_error(package_url.error());
    if (!doc.signature->is_string()) return wrong_type("signature", *doc.signature, "a string");
    release.package = ReleasePackage{std::move(package_url.value()), doc.signature->get<std::string>()};
    return release;
}

Result<std::pair<std::string, ReleasePackage>> pick_package(const RemoteRelease& release,
                                                            const std::vector<std::string>& keys) {
    // A manifest without "platforms" has its one package, returned under the empty key.
    if (!release.has_platforms) {
        if (!release.package) return make_error("the `url` field was not set on the updater response");
        return std::pair<std::string, ReleasePackage>{"", *release.package};
    }
    // Keys are tried in the caller's order, not the manifest's, so the first listed key that is
    // present wins.
    for (const auto& key : keys)
        for (const auto& [name, package] : release.platforms)
            if (name == key) return std::pair<std::string, ReleasePackage>{key, package};
    // One key gives a message naming it; several give "None of the fallback platforms `a`, `b`
    // were found …".
    if (keys.size() == 1)
        return make_error("the platform `" + keys[0] + "` was not found in the response `platforms` object");
    std::string listed;
    for (size_t i = 0; i < keys.size(); ++i) listed += (i ? "`, `" : "") + keys[i];
    return make_error("None of the fallback platforms `" + listed + "` were found in the response `platforms` object");
}

Status<> verify_signature(std::string_view data, std::string_view signature_base64, std::string_view pubkey_base64,
                          const std::optional<SemVer>& announced) {
    // sodium_init returns 1 when already set up, so only a negative result fails.
    if (sodium_init() < 0) return make_error("the signature check couldn't be set up");
    auto key = parse_public_key(pubkey_base64);
    if (!key) return make_error(key.error());
    auto sig = parse_signature(signature_base64);
    if (!sig) return make_error(sig.error());
    // Ids must match before any signature is checked, so a package signed with another key is
    // reported with both ids.
    if (sig->key_id != key->key_id)
        return make_error("The update was signed with another key (key id " + key_id_text(sig->key_id) +
                          ") than the one this program trusts (key id " + key_id_text(key->key_id) + ").");

    // The global signature covers the signature and the trusted comment, so
    // neither can be swapped.
    std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    global_message += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key->key.data()) != 0)
        return make_error(std::string("The update signature's trusted comment doesn't match its signature."));

    int verified = -1;
    // For "ED" the data is hashed with crypto_generichash at its 64-byte maximum, and that hash is
    // what the signature is checked against.
    if (sig->prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data());
    } else {
        verified = crypto_sign_verify_detached(sig->signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key->key.data());
    }
    if (verified != 0) return make_error(std::string("The update signature doesn't match the downloaded package."));

    // Only with an announced version must the trusted comment carry a matching "version:" field; a
    // field that doesn't parse fails like a different version.
    if (announced) {
        auto stated = signed_version(sig->trusted_comment);
        if (!stated)
            return make_error(std::string(
                "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
                "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
        auto stated_version = parse_semver(*stated);
        if (!stated_version || !same_version(stated_version.value(), *announced))
            return make_error("The update was signed for version " + std::string(*stated) +
                              " but the update endpoint announced version " + announced->to_string() +
                              ". The endpoint response may have been tampered with to force installing a different "
                              "release.");
    }
    return ok_status();
}

std::string fill_placeholders(std::string_view text, const UpdaterConfig& config) {
    // Replaces {{current_version}}, {{target}} and {{arch}}. Each brace may also appear
    // percent-encoded, in either case and independently of the others: "%7B{arch}%7d" is replaced
    // too.
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", config.current_version.to_string()},
        {"target", config.target},
        {"arch", config.arch},
    };
    // At each position: "{{name}}" literally, or each brace as %7B / %7D in
    // either letter case; anything else is copied.
    auto brace_at = [&](size_t i, char brace, size_t& length) {
        if (i < text.size() && text[i] == brace) {
            length = 1;
            return true;
        }
        const char hex = brace == '{' ? 'B' : 'D';
        // hex + 32 is the lower-case letter, 'b' or 'd'; i + 2 < size makes sure all three
        // characters exist.
        if (i + 2 < text.size() && text[i] == '%' && text[i + 1] == '7' && (text[i + 2] == hex || text[i + 2] == hex + 32)) {
            length = 3;
            return true;
        }
        return false;
    };
    auto pair_at = [&](size_t i, char brace, size_t& length) {
        size_t a = 0, b = 0;
        if (!brace_at(i, brace, a) || !brace_at(i + a, brace, b)) return false;
        length = a + b;
        return true;
    };
    std::string out;
    out.reserve(text.size() + 32);
    size_t i = 0;
    while (i < text.size()) {
        size_t open = 0;
        bool replaced = false;
        // When an opening pair has no name and closing pair after it, only one character is copied
        // and the scan moves on by one, so "{{{arch}}" still replaces the inner "{{arch}}".
        if (pair_at(i, '{', open)) {
            for (const auto& [name, value] : values) {
                size_t close = 0;
                if (text.compare(i + open, name.size(), name) == 0 && pair_at(i + open + name.size(), '}', close)) {
                    out += value;
                    i += open + name.size() + close;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string status_text(int status) {
    // Status text for errors: 404 gives "404 Not Found"; a code not in the table, such as 599,
    // gives just "599".
    static const std::pair<int, const char*> kReasons[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + reason;
    return std::to_string(status);
}

// ---- Builder, check, download, install ----

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<url::Url> urls) {
    // Each setter replaces the earlier value and returns the builder for chaining.
    endpoints_ = std::move(urls);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionTest test) {
    version_test_ = std::move(test);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(BeforeExit action) {
    before_exit_ = std::move(action);
    return *this;
}

Result<Updater> UpdaterBuilder::build() && {
    // build() takes an rvalue builder, since it moves the config, endpoints and actions out. At
    // least one endpoint is needed, and every one must be https.
    if (endpoints_.empty()) return make_error("Updater does not have any endpoints set.");
    for (const auto& endpoint : endpoints_)
        if (endpoint.scheme != "https") return make_error(std::string(kInsecureEndpoint));
    Updater updater;
    updater.context_ = std::make_shared<const InstallContext>(InstallContext{std::move(config_), std::move(before_exit_)});
    updater.endpoints_ = std::move(endpoints_);
    updater.version_test_ = std::move(version_test_);
    return updater;
}

Result<std::optional<Update>> Updater::check() const {
    const UpdaterConfig& config = context_->config;
    std::optional<std::string> transport_failure;
    for (const auto& endpoint : endpoints_) {
        // The filled text is parsed again and its scheme checked again, since the filled text is
        // what is actually requested.
        std::string target = fill_placeholders(endpoint.href(), config);
        auto request_url = url::parse(target);
        if (!request_url || request_url->scheme != "https") return make_error(std::string(kInsecureEndpoint));
        // A new agent per endpoint, with the check timeouts and the manifest size limit; redirects
        // may go to any origin but https only is kept.
        http::HttpAgent agent(config.check_timeouts);
        agent.set_answer_limit(config.max_manifest_bytes);
        agent.set_https_only(true);
        agent.set_redirects(http::Redirects::AnyOrigin);  // a GET without credentials
        if (config.ca_file) agent.set_ca_file(*config.ca_file);
        http::Request request;
        request.url = request_url->href();
        request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
        auto answer = agent.send(request);
        // A transport failure moves on to the next endpoint; only the latest failure's text is
        // kept.
        if (!answer) {
            transport_failure = answer.error().description;
            continue;
        }
        // 204 No Content means no update, not an error.
        if (answer->status == 204) return std::optional<Update>();
        // Any other status outside 2xx also moves on, but leaves no failure text.
        if (answer->status < 200 || answer->status > 299) continue;

        // A 2xx answer that isn't a valid manifest ends the check with its error; later endpoints
        // are not tried.
        auto release = parse_release_manifest(answer->body);
        if (!release) return make_error(release.error());
        // A configured comparator decides; by default the release must be greater than the current
        // version.
        bool offered = version_test_ ? version_test_(config.current_version, release.value())
                                     : release->version > config.current_version;
        if (!offered) return std::optional<Update>();
        // The package is picked only after the version test, so an old release lacking this
        // platform is not an error.
        auto picked = pick_package(release.value(), config.platform_keys);
        if (!picked) return make_error(picked.error());

        Update update;
        update.version = release->version_text;
        update.current_version = config.current_version.to_string();
        update.notes = release->notes;
        update.date = release->pub_date;
        update.download_url = picked->second.url.href();
        update.signature = picked->second.signature;
        update.target = picked->first;
        // The Update shares context_, which download and install need for the config and
        // before-exit action.
        update.context_ = context_;
        return std::optional<Update>(std::move(update));
    }
    // The transport error is shown only with one endpoint; with several, or when an endpoint
    // answered with an unusable status, the generic text is returned.
    if (transport_failure && endpoints_.size() == 1) return make_error(*transport_failure);
    return make_error(std::string(kNoValidRelease));
}

Result<std::string> Update::download() const {
    if (!context_) return make_error("the update record is empty");
    const UpdaterConfig& config = context_->config;
    auto package_url = url::parse(download_url);
    // download_url is parsed again and must be https, like the endpoints.
    if (!package_url || package_url->scheme != "https") return make_error(std::string(kInsecurePackage));
    http::HttpAgent agent(config.download_timeouts);
    // The body is bounded by max_package_bytes and returned whole in memory.
    agent.set_answer_limit(config.max_package_bytes);
    agent.set_https_only(true);
    // Packages are often served from another host; only https is required.
    agent.set_redirects(http::Redirects::AnyOrigin);
    if (config.ca_file) agent.set_ca_file(*config.ca_file);
    http::Request request;
    request.url = package_url->href();
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUserAgent)}};
    auto answer = agent.send(request);
    if (!answer) return make_error(answer.error().description);
    if (answer->status < 200 || answer->status > 299)
        return make_error("`Download request failed with status: " + status_text(answer->status) + "`");

    std::optional<SemVer> announced;
    // With require_signed_version, this update's version text is what the trusted comment must
    // name.
    if (config.require_signed_version) {
        auto parsed = parse_semver(version);
        if (!parsed) return make_error("invalid value for `version`: " + parsed.error());
        announced = std::move(parsed.value());
    }
    // The bytes are returned only after the signature check passes.
    auto verified = verify_signature(answer->body, signature, config.pubkey, announced);
    if (!verified) return make_error(verified.error());
    return std::move(answer->body);
}

Status<> Update::install(std::string_view bytes) const {
    // On success the process ends here: this returns only on an error or when a configured
    // end_process returns.
    if (!context_) return make_error("the update record is empty");
    const UpdaterConfig& config = context_->config;

    // Whatever handed these bytes over, only a verified package is installed.
    std::optional<SemVer> announced;
    if (config.require_signed_version) {
        auto parsed = parse_semver(version);
        if (!parsed) return make_error("invalid value for `version`: " + parsed.error());
        announced = std::move(parsed.value());
    }
    auto verified = verify_signature(bytes, signature, config.pubkey, announced);
    if (!verified) return make_error(verified.error());

    auto exe_path = executable_path(config);
    if (!exe_path) return make_error(exe_path.error());
    const std::filesystem::path exe = exe_path.value();
    struct stat current {};
    // stat follows links; the file it finds must exist and be a regular file.
    if (::stat(exe.c_str(), &current) != 0)
        return make_error("the program's file " + exe.string() + " can't be found: " + os::system_error_text(errno));
    if (!S_ISREG(current.st_mode)) return make_error("the program's file " + exe.string() + " is not a regular file");

    // The new file goes beside the old one, so the rename below stays on one
    // file system and replaces it in one step.
    const std::filesystem::path folder = exe.parent_path();
    // The hidden temporary name starts with the program's name, such as ".app.update-XXXXXX";
    // mkostemp replaces the Xs with a unique suffix while creating the file exclusively.
    std::string temp = (folder / ("." + exe.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return make_error("the update couldn't be written to " + folder.string() + ": " + os::system_error_text(errno));
    auto discard = [&](const std::string& why) {
        ::unlink(temp.c_str());
        return make_error(why);
    };
    auto written = write_all(fd, bytes);
    // The new file keeps the old one's permission bits and always gains owner read, write and
    // execute: 0755 stays 0755, 0644 becomes 0744.
    mode_t mode = (current.st_mode & 0777) | S_IRWXU;
    bool ready = written.ok() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // errno is taken before close, which could change it; it is used only when fchmod or fsync
    // failed.
    int err = written.ok() ? errno : 0;
    ::close(fd);
    if (!ready)
        return discard("the update couldn't be written to " + folder.string() + ": " +
                       (written.ok() ? os::system_error_text(err) : written.error()));

    // The before-exit action runs once the new file is complete and before the old one is
    // replaced.
    if (context_->before_exit) context_->before_exit();

    // A hard link keeps the old program, so a new one that can't be started is
    // taken back; where links are not possible the install goes on without.
    std::string previous = temp + ".previous";
    // The old program is hard-linked beside it, under the temporary name plus ".previous".
    bool kept = ::link(exe.c_str(), previous.c_str()) == 0;
    // rename replaces the program in one step; when it fails, the link and the temporary file are
    // both removed and the old program stays in place.
    if (::rename(temp.c_str(), exe.c_str()) != 0) {
        int rename_err = errno;
        if (kept) ::unlink(previous.c_str());
        return discard("the update couldn't replace " + exe.string() + ": " + os::system_error_text(rename_err));
    }
    // The folder is synced so the rename is on disk before the new program runs.
    sync_folder(folder);

    auto started = start_program(exe);
    if (!started) {
        // A failed start puts the linked old program back by rename; without the link the new file
        // stays.
        if (kept) {
            ::rename(previous.c_str(), exe.c_str());
            sync_folder(folder);
        }
        return make_error("the updated program couldn't be started: " + started.error());
    }
    // The kept copy is removed only once the new program has started.
    if (kept) ::unlink(previous.c_str());
    // A configured end_process replaces the default, which flushes stdio and calls _exit(0).
    if (config.end_process) {
        config.end_process(0);
    } else {
        end_this_process(0);
    }
    // Reached only when a configured end_process returns.
    return ok_status();
}

// ---- The plug-in ----

bool register_plugin(AppBuilder& builder, UpdaterConfig config) {
    // Keeps the config in the application's state for updater_builder and returns what put
    // reports.
    return builder.state().put(std::make_shared<UpdaterPlugin>(UpdaterPlugin{std::move(config)}));
}

Result<UpdaterBuilder> updater_builder(const AppHandle& app) {
    if (!app.valid()) return make_error("the application handle is empty");
    auto plugin = app.state().get<UpdaterPlugin>();
    if (!plugin) return make_error("the updater plug-in is not registered");
    // The builder starts from a copy of the registered config.
    UpdaterBuilder builder(plugin->config);
    // The installed program starts before this one ends: it must not find this
    // one still running the application, or it would hand over to it and end.
    builder.on_before_exit([weak = WeakAppHandle(app)] {
        // The handle is held weakly so the action doesn't keep the application alive; once the
        // application is gone nothing is released.
        if (auto running = weak.lock()) running->release_single_instance();
    });
    return builder;
}

}  // namespace vanto_ai::shell::updater
