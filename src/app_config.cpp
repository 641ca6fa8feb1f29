/*
 * Turns the compiled-in generated data into an AppConfig and serves its embedded files.
 * load_app_config copies the identity, policy, updater, package, manifest and capability fields
 * into owned strings, validating versions and window patterns as it goes, and keeps a pointer to
 * the data for the file table and page hash lists. find_asset finds a file by exact key,
 * Brotli-decodes it and attaches the page's policy. The shell_* functions re-shape the manifest,
 * capabilities and asset lookup for the shell.
 */
#include "app_config.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vanto_ai {
namespace {

// Copies each view into an owned string, so the result does not refer to the generated data.
std::vector<std::string> to_strings(generated::Texts texts) {
    return {texts.begin(), texts.end()};
}

// Binary search, so it depends on data.files being sorted by key under the same byte-wise `<`
// comparison; a nearest key that is not an exact match gives null.
const generated::File* find_file(const generated::Config& data, std::string_view key) {
    auto it = std::lower_bound(data.files.begin(), data.files.end(), key,
                               [](const generated::File& f, std::string_view k) { return f.key < k; });
    if (it == data.files.end() || it->key != key) return nullptr;
    return &*it;
}

// A window label pattern: non-empty, with every '[' closed by a later ']'.
bool valid_window_pattern(std::string_view pattern) {
    if (pattern.empty()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        // The search starts two past '[', so a ']' directly after it does not close it: "a[]"
        // fails, "a[]]" passes, and "w[x]" closes at index 3. Jumping i to the close skips any '['
        // inside the brackets.
        size_t close = pattern.find(']', i + 2);  // "[]" never closes at once
        if (close == std::string_view::npos) return false;
        i = close;
    }
    return true;
}

// A bad pattern becomes an error naming both the capability and the pattern; load_app_config stops
// at the first one.
Result<CapabilityEntry> entry_from(const generated::CapabilityCommand& c) {
    if (!valid_window_pattern(c.window))
        return make_error("capability \"" + std::string(c.capability) + "\": \"" + std::string(c.window) +
                          "\" is not a valid window pattern");
    return CapabilityEntry{std::string(c.capability), std::string(c.command), std::string(c.window), c.local,
                           to_strings(c.remote_urls)};
}

}  // namespace

// Linear scan; with duplicate identifiers the first one listed is returned.
const Permission* PermissionManifest::find(std::string_view id) const {
    for (const auto& p : permissions)
        if (p.identifier == id) return &p;
    return nullptr;
}

namespace {

// Directives joined by "; ", sources by one space; `extra` joins script-src's own sources.
std::string policy_text(const std::vector<CspDirective>& csp, const std::vector<std::string>& extra) {
    std::string out;
    // For example, default-src 'self' and script-src 'self' with one extra source H gives
    // "default-src 'self'; script-src 'self' H". If no directive is named script-src, the extra
    // sources are dropped.
    for (const auto& d : csp) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& source : d.sources) out += ' ' + source;
        if (d.name == "script-src")
            for (const auto& source : extra) out += ' ' + source;
    }
    return out;
}

}  // namespace

std::string AppConfig::csp_text() const { return policy_text(csp, {}); }

// A default-constructed AppConfig has no data, so it returns nothing; paths that do not match a
// page row also give an empty list.
std::vector<std::string> AppConfig::page_hashes(std::string_view path) const {
    if (data_ == nullptr) return {};
    for (const auto& p : data_->page_hashes)
        if (p.page == path) return to_strings(p.sources);
    return {};
}

std::string AppConfig::page_policy(std::string_view path) const {
    // Order in script-src: configured sources, then the global hashes, then this page's own.
    std::vector<std::string> extra = script_hashes;
    for (auto& source : page_hashes(path)) extra.push_back(std::move(source));
    return policy_text(csp, extra);
}

std::optional<Asset> AppConfig::find_asset(std::string_view path) const {
    if (data_ == nullptr) return std::nullopt;
    const generated::File* file = find_file(*data_, path);
    if (file == nullptr) return std::nullopt;
    // The table's decoded size is passed so that a stream decoding to any other length is
    // rejected.
    auto bytes = brotli_decode({reinterpret_cast<const char*>(file->brotli.data()), file->brotli.size()}, file->size);
    if (!bytes) return std::nullopt;
    return Asset{std::move(bytes.value()), std::string(file->content_type), page_policy(path)};
}

std::vector<std::string> AppConfig::asset_keys() const {
    std::vector<std::string> keys;
    if (data_ == nullptr) return keys;
    for (const auto& f : data_->files) keys.emplace_back(f.key);
    return keys;
}

std::vector<shell::Permission> shell_manifest(const AppConfig& config) {
    std::vector<shell::Permission> out;
    for (const auto& p : config.manifest.permissions) out.push_back({p.identifier, p.allow, p.deny});
    return out;
}

std::vector<shell::Capability> shell_capabilities(const AppConfig& config) {
    std::vector<shell::Capability> out;
    for (const auto& c : config.static_capabilities)
        out.push_back({c.identifier, c.windows, c.local, c.remote_urls, c.permissions});
    return out;
}

shell::AssetLookup shell_asset_lookup(const AppConfig& config) {
    // Captures config by reference; the lambda is only valid while config lives.
    return [&config](std::string_view path) -> std::optional<shell::Asset> {
        auto asset = config.find_asset(path);
        if (!asset) return std::nullopt;
        return shell::Asset{std::move(asset->bytes), std::move(asset->content_type), std::move(asset->policy)};
    };
}

Result<std::string> brotli_decode(std::string_view stream, size_t decoded_size) {
    // The buffer is sized exactly; out_size goes in as the capacity and comes back as the number
    // of bytes written.
    std::string out(decoded_size, '\0');
    size_t out_size = decoded_size;
    // The decoder reports an error when the stream holds more than decoded_size bytes.
    BrotliDecoderResult r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                                                    &out_size, reinterpret_cast<uint8_t*>(out.data()));
    // A shorter result is rejected too, not only a failed decode or one that overflows.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != decoded_size)
        return make_error("an embedded file does not decode");
    return out;
}

Result<AppConfig> load_app_config(const generated::Config& data) {
    AppConfig c;
    // The version is parsed before anything else is copied; a bad version returns without building
    // the rest.
    auto version = parse_semver(data.version);
    if (!version) return make_error(version.error());
    c.product_name = data.product_name;
    c.version = version.value();
    c.version_text = data.version;
    c.identifier = data.identifier;
    c.frontend_dist = data.frontend_dist;
    c.bundle_icons = to_strings(data.bundle_icons);
    c.capability_names = to_strings(data.capability_names);
    for (const auto& d : data.csp) c.csp.push_back({std::string(d.name), to_strings(d.sources)});
    c.updater = {std::string(data.updater_pubkey), data.updater_require_signed_version,
                 std::string(data.updater_windows_install_mode), std::string(data.updater_json)};
    // The package version has its own parse; a failure there ends the load with that error.
    auto package_version = parse_semver(data.package_version);
    if (!package_version) return make_error(package_version.error());
    c.package = {std::string(data.package_name), package_version.value(), std::string(data.package_authors),
                 std::string(data.package_description), std::string(data.package_short_name)};
    c.script_hashes = to_strings(data.script_hashes);
    c.manifest.key = data.acl_key;
    for (const auto& p : data.permissions)
        c.manifest.permissions.push_back({std::string(p.identifier), to_strings(p.allow), to_strings(p.deny)});
    for (const auto& a : data.allowed_commands) {
        auto e = entry_from(a);
        if (!e) return make_error(e.error());
        c.capabilities.allowed.push_back(std::move(e.value()));
    }
    for (const auto& d : data.denied_commands) {
        auto e = entry_from(d);
        if (!e) return make_error(e.error());
        c.capabilities.denied.push_back(std::move(e.value()));
    }
    // Each defined capability's window labels go through the same pattern check as the resolved
    // entries.
    for (const auto& d : data.capability_defs) {
        for (auto w : d.windows)
            if (!valid_window_pattern(w))
                return make_error("capability \"" + std::string(d.identifier) + "\": \"" + std::string(w) +
                                  "\" is not a valid window pattern");
        c.static_capabilities.push_back({std::string(d.identifier), to_strings(d.windows), d.local,
                                         to_strings(d.remote_urls), to_strings(d.permissions)});
    }
    // data_ is set only on success, as the last step, so every returned AppConfig can look up
    // files and page hashes.
    c.data_ = &data;
    return c;
}

}  // namespace vanto_ai
