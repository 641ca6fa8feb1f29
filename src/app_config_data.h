// The shape of the constant data that the build step (tools/gen_config) emits from
// config/app.json and ui/. Only app_config.cpp reads it; everything else uses AppConfig.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vanto_ai::generated {

using Texts = std::span<const std::string_view>;

struct Directive {
    std::string_view name;  // "script-src"
    Texts sources;
};

struct File {
    std::string_view key;           // "/" + path inside the front-end folder
    std::string_view content_type;  // from the file's extension
    std::span<const unsigned char> brotli;  // the file's bytes as one Brotli stream
    std::size_t size;               // decoded size
};

struct PageHashes {
    std::string_view page;  // "/index.html"
    Texts sources;          // hash sources of the page's inline scripts and styles
};

struct Permission {
    std::string_view identifier;
    Texts allow;
    Texts deny;
};

struct CapabilityCommand {
    std::string_view capability;  // the capability it came from
    std::string_view command;
    std::string_view window;  // a window label pattern
    bool local;               // local (embedded) pages
    Texts remote_urls;        // remote URL patterns
};

// A capability as the configuration defines it, before resolution.
struct CapabilityDef {
    std::string_view identifier;
    Texts windows;  // window labels
    bool local;
    Texts remote_urls;
    Texts permissions;
};

struct Config {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view frontend_dist;
    Texts bundle_icons;
    Texts capability_names;
    std::span<const Directive> csp;
    // The "updater" plug-in entry.
    std::string_view updater_pubkey;
    bool updater_require_signed_version;
    std::string_view updater_windows_install_mode;
    std::string_view updater_json;  // the entry as compact JSON
    // Package information.
    std::string_view package_name;
    std::string_view package_version;
    std::string_view package_authors;
    std::string_view package_description;
    std::string_view package_short_name;
    // Embedded files, sorted by key.
    std::span<const File> files;
    Texts script_hashes;
    std::span<const PageHashes> page_hashes;
    // The program's permission manifest.
    std::string_view acl_key;
    std::span<const Permission> permissions;
    // Resolved static capabilities.
    std::span<const CapabilityCommand> allowed_commands;
    std::span<const CapabilityCommand> denied_commands;
    // The named capabilities as defined, for the shell's permission authority.
    std::span<const CapabilityDef> capability_defs;
};

extern const Config kConfig;

}  // namespace vanto_ai::generated
