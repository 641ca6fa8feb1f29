// The build step behind the generated configuration: reads config/app.json and
// the front-end folder, checks them, and produces the C++ source of the constant
// data that app_config.cpp reads (see src/app_config_data.h). Failures are values
// with a message that names the file and the problem.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vanto_ai::gen_config {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

struct EmbeddedFile {
    std::string key;  // "/" + path inside the front-end folder
    std::string content_type;
    std::string compressed;  // one Brotli stream, 22-bit window
    size_t size = 0;         // bytes before compression
};

struct PageHashes {
    std::string page;
    std::vector<std::string> sources;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct CapabilityCommand {
    std::string capability;
    std::string command;
    std::string window;
    bool local = false;
    std::vector<std::string> remote_urls;
};

struct CapabilityDef {
    std::string identifier;
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

// Everything the emitted source holds.
struct Model {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> capability_names;
    std::vector<Directive> csp;
    std::string updater_pubkey;
    bool updater_require_signed_version = false;
    std::string updater_windows_install_mode;
    std::string updater_json;
    std::string package_name;
    std::string package_version;
    std::string package_authors;
    std::string package_description;
    std::string package_short_name;
    std::vector<EmbeddedFile> files;  // sorted by key
    std::vector<std::string> script_hashes;
    std::vector<PageHashes> page_hashes;
    std::string acl_key;
    std::vector<Permission> permissions;
    std::vector<CapabilityCommand> allowed_commands;
    std::vector<CapabilityCommand> denied_commands;
    std::vector<CapabilityDef> capability_defs;
};

// What the configuration depends on outside the file: the shell's IPC origins
// (which replace the "{ipc}" source of connect-src) and the version the program states.
struct Environment {
    std::string ipc_scheme;   // "vanto-ipc"
    std::string ipc_http_host;  // "" when the shell serves IPC on no http host
    std::string app_version;  // must equal the file's version
};

// The policy source for a script: CR LF pairs become LF, then 'sha256-' + base64(SHA-256).
std::string hash_source(std::string_view script);

// Hash sources of the inline scripts and styles of an HTML page, in document order.
std::vector<std::string> inline_hash_sources(std::string_view html);

// Reads and checks the configuration file and its front-end folder.
Result<Model> build_model(const std::filesystem::path& config_file, const Environment& env);

// The C++ source defining vanto_ai::generated::kConfig.
std::string emit_source(const Model& model);

}  // namespace vanto_ai::gen_config
