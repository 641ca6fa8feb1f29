// The generated application configuration as one run-time value: identity,
// version, content security policy, embedded files, permission manifest and
// resolved capabilities, updater settings. Built once (load_app_config), then
// read-only, so any thread may read it without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config_data.h"
#include "platform/result.h"
#include "platform/shell/acl.h"
#include "platform/shell/assets.h"
#include "platform/version/semver.h"

namespace vanto_ai {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// One permission of a manifest: the commands it allows and the ones it denies.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionManifest {
    std::string key;  // "__app-acl__"
    std::vector<Permission> permissions;

    const Permission* find(std::string_view identifier) const;
};

// A command that a static capability allows (or denies) for a window.
struct CapabilityEntry {
    std::string capability;  // "approval"
    std::string command;     // "approval_current"
    std::string window;      // window label pattern, "approval"
    bool local = false;      // granted to pages served from the embedded file table
    std::vector<std::string> remote_urls;  // remote URL patterns it is granted to
};

struct ResolvedCapabilities {
    std::vector<CapabilityEntry> allowed;
    std::vector<CapabilityEntry> denied;
};

// A static capability as configured: permissions granted to windows and pages.
struct StaticCapability {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

struct UpdaterSettings {
    std::string pubkey;  // base64 of the minisign public key's two-line text
    bool require_signed_version = true;
    std::string windows_install_mode;  // "passive"
    std::string json;                  // the whole "updater" entry as compact JSON
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string short_name;
};

// A file of the embedded table, decoded.
struct Asset {
    std::string bytes;
    std::string content_type;
    std::string policy;  // the Content-Security-Policy the page is served with
};

class AppConfig {
public:
    std::string product_name;
    SemVer version;
    std::string version_text;  // "0.1.0-build.11"
    std::string identifier;    // bundle identifier, also the data folder's name
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> capability_names;
    std::vector<CspDirective> csp;
    UpdaterSettings updater;
    PackageInfo package;
    std::vector<std::string> script_hashes;  // global hash sources, start.js then approval.js
    PermissionManifest manifest;
    ResolvedCapabilities capabilities;
    std::vector<StaticCapability> static_capabilities;  // the same grants, unresolved

    // The configured policy text: directives joined by "; ", sources by one space.
    std::string csp_text() const;
    // The policy of the embedded page at `path`: the configured policy with the
    // global hash sources and the page's own ones added to script-src.
    std::string page_policy(std::string_view path) const;
    // The page's own hash sources (empty for paths that are not pages).
    std::vector<std::string> page_hashes(std::string_view path) const;
    // The file whose key equals `path` exactly ("/index.html"), decoded; none when no row matches
    // or the stored stream does not decode. Any thread.
    std::optional<Asset> find_asset(std::string_view path) const;
    // The keys of the embedded file table, sorted.
    std::vector<std::string> asset_keys() const;

private:
    friend Result<AppConfig> load_app_config(const generated::Config& data);
    const generated::Config* data_ = nullptr;  // the file table and page hash lists
};

// Builds the value from the compiled-in data: parses the version and checks the
// capabilities' window patterns. Runs on the configuration thread at start-up.
Result<AppConfig> load_app_config(const generated::Config& data = generated::kConfig);

// The shell's forms of the manifest, the static capabilities and the asset lookup.
// The lookup refers to `config`, which must outlive it (the configuration lives
// until the process ends).
std::vector<shell::Permission> shell_manifest(const AppConfig& config);
std::vector<shell::Capability> shell_capabilities(const AppConfig& config);
shell::AssetLookup shell_asset_lookup(const AppConfig& config);

// One-shot Brotli decoding of a stream whose decoded size is known.
Result<std::string> brotli_decode(std::string_view stream, size_t decoded_size);

}  // namespace vanto_ai
