#include "gen_config.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/version/semver.h"

namespace vanto_ai::gen_config {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A path of keys inside the configuration, for messages: "plugins.updater.pubkey".
struct Reader {
    std::string file;  // the configuration file's name, for messages
    std::string problem;

    bool fail(const std::string& what) {
        if (problem.empty()) problem = file + ": " + what;
        return false;
    }

    const json* at(const json& obj, const std::string& where, const char* key) {
        if (!obj.is_object()) {
            fail(where + " must be an object");
            return nullptr;
        }
        auto it = obj.find(key);
        if (it == obj.end()) {
            fail((where.empty() ? "" : where + ".") + key + " is missing");
            return nullptr;
        }
        return &*it;
    }

    bool text(const json& obj, const std::string& where, const char* key, std::string& out) {
        const json* v = at(obj, where, key);
        if (v == nullptr) return false;
        if (!v->is_string()) return fail((where.empty() ? "" : where + ".") + key + " must be a string");
        out = v->get<std::string>();
        return true;
    }

    bool texts(const json& obj, const std::string& where, const char* key, std::vector<std::string>& out) {
        const json* v = at(obj, where, key);
        if (v == nullptr) return false;
        std::string name = (where.empty() ? "" : where + ".") + key;
        if (!v->is_array()) return fail(name + " must be an array of strings");
        out.clear();
        for (const auto& e : *v) {
            if (!e.is_string()) return fail(name + " must be an array of strings");
            out.push_back(e.get<std::string>());
        }
        return true;
    }

    bool boolean(const json& obj, const std::string& where, const char* key, bool& out) {
        const json* v = at(obj, where, key);
        if (v == nullptr) return false;
        if (!v->is_boolean()) return fail(where + "." + key + " must be true or false");
        out = v->get<bool>();
        return true;
    }
};

Result<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return make_error(p.string() + ": cannot be read");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return make_error(p.string() + ": cannot be read");
    return s.str();
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

Result<std::string> brotli_compress(std::string_view bytes) {
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return make_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string content_type(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},           {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},        {".ico", "image/x-icon"},
        {".json", "application/json"}, {".txt", "text/plain"},         {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".wasm", "application/wasm"},
    };
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The identifier of a command's own permission: '_' written as '-'.
std::string dashed(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

bool lower_ascii_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The minisign public key's two-line text form, base64-encoded: a comment line and the key
// line (56 base64 characters of "Ed", the key id and the Ed25519 key), each ended by a line feed.
bool valid_pubkey(std::string_view b64) {
    auto text = unbase64(b64);
    if (!text || text->rfind("untrusted comment: ", 0) != 0 || text->back() != '\n') return false;
    size_t first_end = text->find('\n');
    if (first_end + 1 >= text->size()) return false;
    std::string_view key_line = std::string_view(*text).substr(first_end + 1);
    key_line.remove_suffix(1);
    if (key_line.size() != 56) return false;
    auto key = unbase64(key_line);
    return key && key->size() == 42 && key->substr(0, 2) == "Ed";
}

}  // namespace

std::string hash_source(std::string_view script) {
    std::string lf;
    lf.reserve(script.size());
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
        lf += script[i];
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(lf.data()), lf.size());
    return "'sha256-" + base64({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

std::vector<std::string> inline_hash_sources(std::string_view html) {
    std::vector<std::string> out;
    std::string lower(html);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t pos = 0;
    for (;;) {
        size_t script = lower.find("<script", pos), style = lower.find("<style", pos);
        size_t open = std::min(script, style);
        if (open == std::string::npos) break;
        bool is_script = open == script;
        size_t name_end = open + (is_script ? 7 : 6);
        // Only the element itself, not <scripts> or <styled>.
        if (name_end < lower.size() && !std::isspace(static_cast<unsigned char>(lower[name_end])) &&
            lower[name_end] != '>' && lower[name_end] != '/') {
            pos = name_end;
            continue;
        }
        size_t tag_end = lower.find('>', name_end);
        if (tag_end == std::string::npos) break;
        std::string_view attrs = std::string_view(lower).substr(name_end, tag_end - name_end);
        size_t close = lower.find(is_script ? "</script" : "</style", tag_end + 1);
        if (close == std::string::npos) break;
        bool external = is_script && (attrs.find(" src=") != std::string_view::npos ||
                                      attrs.find("\tsrc=") != std::string_view::npos ||
                                      attrs.find("\nsrc=") != std::string_view::npos);
        if (!external) out.push_back(hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
        pos = close;
    }
    return out;
}

Result<Model> build_model(const fs::path& config_file, const Environment& env) {
    Reader r{config_file.string(), {}};
    auto text = read_file(config_file);
    if (!text) return make_error(text.error());
    json root;
    try {
        root = json::parse(text.value());
    } catch (const json::exception& e) {
        return make_error(r.file + ": not valid JSON: " + e.what());
    }
    Model m;
    if (!r.text(root, "", "productName", m.product_name) || !r.text(root, "", "version", m.version) ||
        !r.text(root, "", "identifier", m.identifier))
        return make_error(r.problem);
    if (m.product_name.empty()) return make_error(r.file + ": productName is empty");

    auto version = parse_semver(m.version);
    if (!version) return make_error(r.file + ": version " + version.error());
    if (m.version != env.app_version)
        return make_error(r.file + ": version \"" + m.version + "\" differs from the program's version \"" +
                          env.app_version + "\" (src/app_version.h)");
    // Reverse-domain: at least two dot-separated labels of letters, digits and '-'.
    {
        bool ok = m.identifier.find('.') != std::string::npos && m.identifier.front() != '.' &&
                  m.identifier.back() != '.' && m.identifier.find("..") == std::string::npos;
        for (char c : m.identifier)
            ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
        if (!ok) return make_error(r.file + ": identifier \"" + m.identifier + "\" is not a reverse-domain name");
    }

    // Front-end folder and window list.
    const json* build = r.at(root, "", "build");
    if (build == nullptr || !r.text(*build, "build", "frontendDist", m.frontend_dist)) return make_error(r.problem);
    std::vector<std::string> script_order, pages;
    if (!r.texts(*build, "build", "scriptHashOrder", script_order) || !r.texts(*build, "build", "pages", pages))
        return make_error(r.problem);
    const json* app = r.at(root, "", "app");
    if (app == nullptr) return make_error(r.problem);
    const json* windows = r.at(*app, "app", "windows");
    if (windows == nullptr) return make_error(r.problem);
    if (!windows->is_array() || !windows->empty())
        return make_error(r.file + ": app.windows must be empty: every window is created at run time");

    // Content security policy, in the written order.
    const json* security = r.at(*app, "app", "security");
    if (security == nullptr) return make_error(r.problem);
    const json* csp = r.at(*security, "app.security", "csp");
    if (csp == nullptr) return make_error(r.problem);
    if (!csp->is_array() || csp->empty())
        return make_error(r.file + ": app.security.csp must be a non-empty array of directives");
    std::set<std::string> directive_names;
    for (const auto& d : *csp) {
        Directive dir;
        if (!r.text(d, "app.security.csp[]", "directive", dir.name) ||
            !r.texts(d, "app.security.csp[]", "sources", dir.sources))
            return make_error(r.problem);
        if (!directive_names.insert(dir.name).second)
            return make_error(r.file + ": app.security.csp names " + dir.name + " twice");
        std::vector<std::string> sources;
        for (auto& s : dir.sources) {
            if (s == "{ipc}") {
                // The shell's invoke bridge: its IPC scheme, then its IPC host over plain HTTP.
                sources.push_back(env.ipc_scheme + ":");
                if (!env.ipc_http_host.empty()) sources.push_back("http://" + env.ipc_http_host);
                continue;
            }
            if (s.empty() || s.find_first_of(" \t\r\n;,") != std::string::npos)
                return make_error(r.file + ": app.security.csp: \"" + s + "\" is not a single policy source");
            sources.push_back(s);
        }
        if (sources.empty()) return make_error(r.file + ": app.security.csp: " + dir.name + " has no sources");
        dir.sources = std::move(sources);
        m.csp.push_back(std::move(dir));
    }
    if (!directive_names.count("script-src"))
        return make_error(r.file + ": app.security.csp needs a script-src directive for the script hashes");
    if (!r.texts(*security, "app.security", "capabilities", m.capability_names)) return make_error(r.problem);

    // Bundle icons (inputs of the packaging step; they must exist).
    const json* bundle = r.at(root, "", "bundle");
    if (bundle == nullptr || !r.texts(*bundle, "bundle", "icon", m.bundle_icons)) return make_error(r.problem);
    for (const auto& icon : m.bundle_icons) {
        std::error_code ec;
        if (!fs::is_regular_file(config_file.parent_path() / ".." / icon, ec))
            return make_error(r.file + ": bundle icon " + icon + " does not exist");
    }

    // Updater plug-in settings.
    const json* plugins = r.at(root, "", "plugins");
    const json* updater = plugins ? r.at(*plugins, "plugins", "updater") : nullptr;
    if (updater == nullptr) return make_error(r.problem);
    const json* updater_windows = r.at(*updater, "plugins.updater", "windows");
    if (!r.text(*updater, "plugins.updater", "pubkey", m.updater_pubkey) ||
        !r.boolean(*updater, "plugins.updater", "requireSignedVersion", m.updater_require_signed_version) ||
        updater_windows == nullptr ||
        !r.text(*updater_windows, "plugins.updater.windows", "installMode", m.updater_windows_install_mode))
        return make_error(r.problem);
    if (!valid_pubkey(m.updater_pubkey))
        return make_error(r.file +
                          ": plugins.updater.pubkey must be the base64 form of a minisign public key file "
                          "(its comment line and key line)");
    if (m.updater_windows_install_mode != "passive" && m.updater_windows_install_mode != "basicUi" &&
        m.updater_windows_install_mode != "quiet")
        return make_error(r.file + ": plugins.updater.windows.installMode must be passive, basicUi or quiet");
    m.updater_json = updater->dump();

    // Package information.
    const json* package = r.at(root, "", "package");
    if (package == nullptr || !r.text(*package, "package", "authors", m.package_authors) ||
        !r.text(*package, "package", "description", m.package_description) ||
        !r.text(*package, "package", "shortName", m.package_short_name))
        return make_error(r.problem);
    m.package_name = m.product_name;
    m.package_version = m.version;

    // The embedded file table.
    fs::path ui = config_file.parent_path() / m.frontend_dist;
    std::error_code ec;
    if (!fs::is_directory(ui, ec))
        return make_error(r.file + ": the front-end folder " + ui.string() + " does not exist");
    std::map<std::string, std::string> contents;  // key -> bytes
    for (auto it = fs::recursive_directory_iterator(ui, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string key = "/" + fs::relative(it->path(), ui, ec).generic_string();
        auto bytes = read_file(it->path());
        if (!bytes) return make_error(bytes.error());
        contents[key] = bytes.value();
    }
    if (ec) return make_error(ui.string() + ": cannot be listed: " + ec.message());
    for (const auto& [key, bytes] : contents) {
        auto compressed = brotli_compress(bytes);
        if (!compressed) return make_error(key + ": " + compressed.error());
        m.files.push_back({key, content_type(key), compressed.value(), bytes.size()});
    }

    // Every file the configuration names must be there: a misnamed script would
    // ship a policy without its hash, a misnamed page a window with nothing in it.
    for (const auto& [key, names] : {std::pair{"build.scriptHashOrder", &script_order}, std::pair{"build.pages", &pages}})
        for (const auto& name : *names)
            if (!contents.count("/" + name))
                return make_error(r.file + ": " + key + " names " + name + ", which is not in the front-end folder " +
                                  m.frontend_dist);

    // Script hash sources: the configured order first, then any other script by path.
    std::vector<std::string> scripts;
    for (const auto& name : script_order) scripts.push_back("/" + name);
    for (const auto& [key, bytes] : contents)
        if (key.size() > 3 && key.ends_with(".js") && std::find(scripts.begin(), scripts.end(), key) == scripts.end())
            scripts.push_back(key);
    for (const auto& key : scripts) m.script_hashes.push_back(hash_source(contents[key]));
    for (const auto& [key, bytes] : contents) {
        std::string ext = fs::path(key).extension().string();
        if (lower_ascii_equal(ext, ".html") || lower_ascii_equal(ext, ".htm"))
            m.page_hashes.push_back({key, inline_hash_sources(bytes)});
    }

    // The program's permission manifest: allow-/deny- per command, then the multi-command permissions.
    const json* acl = r.at(root, "", "acl");
    std::vector<std::string> commands;
    if (acl == nullptr || !r.text(*acl, "acl", "key", m.acl_key) || !r.texts(*acl, "acl", "commands", commands))
        return make_error(r.problem);
    std::set<std::string> known(commands.begin(), commands.end());
    if (known.size() != commands.size()) return make_error(r.file + ": acl.commands names a command twice");
    for (const auto& c : commands) {
        if (c.empty() || c.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            return make_error(r.file + ": acl.commands: \"" + c + "\" is not a command name ([a-z0-9_])");
        m.permissions.push_back({"allow-" + dashed(c), {c}, {}});
        m.permissions.push_back({"deny-" + dashed(c), {}, {c}});
    }
    const json* sets = r.at(*acl, "acl", "permissions");
    if (sets == nullptr) return make_error(r.problem);
    if (!sets->is_array()) return make_error(r.file + ": acl.permissions must be an array");
    for (const auto& p : *sets) {
        Permission perm;
        if (!r.text(p, "acl.permissions[]", "identifier", perm.identifier) ||
            !r.texts(p, "acl.permissions[]", "allow", perm.allow))
            return make_error(r.problem);
        for (const auto& c : perm.allow)
            if (!known.count(c))
                return make_error(r.file + ": permission " + perm.identifier + " allows unknown command " + c);
        m.permissions.push_back(std::move(perm));
    }
    std::set<std::string> ids;
    for (const auto& p : m.permissions)
        if (!ids.insert(p.identifier).second)
            return make_error(r.file + ": permission " + p.identifier + " is defined twice");

    // Resolve the named capabilities into commands per window.
    const json* capabilities = r.at(root, "", "capabilities");
    if (capabilities == nullptr) return make_error(r.problem);
    for (const auto& name : m.capability_names) {
        const json* cap = r.at(*capabilities, "capabilities", name.c_str());
        if (cap == nullptr) return make_error(r.file + ": capability \"" + name + "\" is named but not defined");
        std::string where = "capabilities." + name;
        std::vector<std::string> cap_windows, remote, perms;
        bool local = false;
        if (!r.texts(*cap, where, "windows", cap_windows) || !r.boolean(*cap, where, "local", local) ||
            !r.texts(*cap, where, "remote", remote) || !r.texts(*cap, where, "permissions", perms))
            return make_error(r.problem);
        if (cap_windows.empty()) return make_error(r.file + ": " + where + ".windows is empty");
        if (!local && remote.empty())
            return make_error(r.file + ": " + where + " grants to no page (local false, no remote URLs)");
        m.capability_defs.push_back({name, cap_windows, local, remote, perms});
        for (const auto& pid : perms) {
            auto p = std::find_if(m.permissions.begin(), m.permissions.end(),
                                  [&](const Permission& x) { return x.identifier == pid; });
            if (p == m.permissions.end())
                return make_error(r.file + ": " + where + " names unknown permission " + pid);
            for (const auto& w : cap_windows) {
                for (const auto& c : p->allow) m.allowed_commands.push_back({name, c, w, local, remote});
                for (const auto& c : p->deny) m.denied_commands.push_back({name, c, w, local, remote});
            }
        }
    }
    return m;
}

namespace {

// A C++ string literal; octal escapes always take three digits so no escape runs into the next character.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

struct Emitter {
    std::string defs;  // array definitions, emitted before kConfig
    int next = 0;

    // An array of texts; returns the expression for a Texts span.
    std::string texts(const std::vector<std::string>& v) {
        if (v.empty()) return "Texts{}";
        std::string name = "texts_" + std::to_string(next++);
        defs += "constexpr std::string_view " + name + "[] = {";
        for (size_t i = 0; i < v.size(); ++i) defs += (i ? ", " : "") + literal(v[i]) + "sv";
        defs += "};\n";
        return "Texts{" + name + "}";
    }

    std::string bytes(std::string_view b) {
        std::string name = "bytes_" + std::to_string(next++);
        defs += "constexpr unsigned char " + name + "[] = {";
        for (size_t i = 0; i < b.size(); ++i) {
            if (i % 20 == 0) defs += "\n    ";
            defs += std::to_string(static_cast<unsigned char>(b[i])) + ",";
        }
        defs += "\n};\n";
        return name;
    }

    template <class T, class F>
    std::string array(const char* type, const std::vector<T>& items, F&& each) {
        if (items.empty()) return std::string("std::span<const ") + type + ">{}";
        std::vector<std::string> rows;
        for (const auto& item : items) rows.push_back(each(item));  // may add definitions first
        std::string name = "rows_" + std::to_string(next++);
        defs += "constexpr " + std::string(type) + " " + name + "[] = {\n";
        for (const auto& row : rows) defs += "    " + row + ",\n";
        defs += "};\n";
        return std::string("std::span<const ") + type + ">{" + name + "}";
    }
};

}  // namespace

std::string emit_source(const Model& m) {
    Emitter e;
    auto cap = [&](const CapabilityCommand& c) {
        return "{" + literal(c.capability) + "sv, " + literal(c.command) + "sv, " + literal(c.window) + "sv, " +
               (c.local ? "true" : "false") + ", " + e.texts(c.remote_urls) + "}";
    };
    std::vector<std::pair<std::string, std::string>> fields = {
        {"product_name", literal(m.product_name) + "sv"},
        {"version", literal(m.version) + "sv"},
        {"identifier", literal(m.identifier) + "sv"},
        {"frontend_dist", literal(m.frontend_dist) + "sv"},
        {"bundle_icons", e.texts(m.bundle_icons)},
        {"capability_names", e.texts(m.capability_names)},
        {"csp", e.array("Directive", m.csp,
                        [&](const Directive& d) { return "{" + literal(d.name) + "sv, " + e.texts(d.sources) + "}"; })},
        {"updater_pubkey", literal(m.updater_pubkey) + "sv"},
        {"updater_require_signed_version", m.updater_require_signed_version ? "true" : "false"},
        {"updater_windows_install_mode", literal(m.updater_windows_install_mode) + "sv"},
        {"updater_json", literal(m.updater_json) + "sv"},
        {"package_name", literal(m.package_name) + "sv"},
        {"package_version", literal(m.package_version) + "sv"},
        {"package_authors", literal(m.package_authors) + "sv"},
        {"package_description", literal(m.package_description) + "sv"},
        {"package_short_name", literal(m.package_short_name) + "sv"},
        {"files", e.array("File", m.files,
                          [&](const EmbeddedFile& f) {
                              return "{" + literal(f.key) + "sv, " + literal(f.content_type) + "sv, " +
                                     e.bytes(f.compressed) + ", " + std::to_string(f.size) + "}";
                          })},
        {"script_hashes", e.texts(m.script_hashes)},
        {"page_hashes", e.array("PageHashes", m.page_hashes,
                                [&](const PageHashes& p) { return "{" + literal(p.page) + "sv, " + e.texts(p.sources) + "}"; })},
        {"acl_key", literal(m.acl_key) + "sv"},
        {"permissions", e.array("Permission", m.permissions,
                                [&](const Permission& p) {
                                    return "{" + literal(p.identifier) + "sv, " + e.texts(p.allow) + ", " +
                                           e.texts(p.deny) + "}";
                                })},
        {"allowed_commands", e.array("CapabilityCommand", m.allowed_commands, cap)},
        {"denied_commands", e.array("CapabilityCommand", m.denied_commands, cap)},
        {"capability_defs", e.array("CapabilityDef", m.capability_defs,
                                    [&](const CapabilityDef& d) {
                                        return "{" + literal(d.identifier) + "sv, " + e.texts(d.windows) + ", " +
                                               (d.local ? "true" : "false") + ", " + e.texts(d.remote_urls) + ", " +
                                               e.texts(d.permissions) + "}";
                                    })},
    };
    std::string out =
        "// Generated by tools/gen_config from the configuration file and the front-end folder. Do not edit.\n"
        "#include \"app_config_data.h\"\n\n"
        "namespace vanto_ai::generated {\n"
        "namespace {\n"
        "using namespace std::string_view_literals;\n";
    out += e.defs;
    out += "}  // namespace\n\nconst Config kConfig{\n";
    for (const auto& [name, value] : fields) out += "    ." + name + " = " + value + ",\n";
    out += "};\n\n}  // namespace vanto_ai::generated\n";
    return out;
}

}  // namespace vanto_ai::gen_config
