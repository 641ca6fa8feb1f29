// The shell's updater facility: asks an update service for a release, downloads
// its package, checks the package's minisign signature (and the version the
// signature states) against the configured public key, and installs it.
//
// The program registers a preset (UpdaterConfig) once at start-up; each check
// makes a builder from it, sets the one endpoint, the version test and the
// before-exit action, and builds an Updater. Updater::check gives an Update
// record; Update::download gives the verified package bytes; Update::install
// replaces the running executable with them, starts it and ends this process.
//
// Everything here blocks the calling thread (network, files) and may run on
// any thread that is not the main thread. No GTK.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/result.h"
#include "platform/url/url.h"
#include "platform/version/semver.h"

namespace vanto_ai::shell {
class AppBuilder;
class AppHandle;
}  // namespace vanto_ai::shell

namespace vanto_ai::shell::updater {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The package is held in memory whole; the program's executable is far smaller.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

// The facility's own request limits (the program sets none).
inline constexpr http::Timeouts kCheckTimeouts{std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr http::Timeouts kDownloadTimeouts{std::chrono::seconds(30), std::chrono::minutes(30)};

// The User-Agent of the facility's requests.
inline constexpr std::string_view kUserAgent = "vanto-shell-updater/1.0";

// What the facility is preset with. Plain data, copied into every check.
struct UpdaterConfig {
    // Base64 of the minisign public key's two-line text form.
    std::string pubkey;
    // The signature must state "version:{semver}" equal to the announced version.
    bool require_signed_version = true;
    SemVer current_version;
    // Fill {{target}} and {{arch}}.
    std::string target;
    std::string arch;
    // Looked up in the manifest's "platforms", in this order.
    std::vector<std::string> platform_keys;
    http::Timeouts check_timeouts = kCheckTimeouts;
    http::Timeouts download_timeouts = kDownloadTimeouts;
    std::size_t max_manifest_bytes = kMaxManifestBytes;
    std::size_t max_package_bytes = kMaxPackageBytes;
    // Tests only: the certificates trusted in place of the system store.
    std::optional<std::filesystem::path> ca_file;
    // The file an install replaces; none: the running executable (/proc/self/exe).
    std::optional<std::filesystem::path> executable;
    // Ends the process once the new executable has started; none: flush
    // standard output and error, then _exit(code). Tests record it instead.
    std::function<void(int code)> end_process;
};

// The preset for this build: the profile's OS name, x86_64 and the Linux
// platform keys ("linux-x86_64-appimage", then "linux-x86_64").
UpdaterConfig linux_preset(std::string pubkey, bool require_signed_version, SemVer current_version);

// One package of the manifest.
struct ReleasePackage {
    url::Url url;
    std::string signature;  // base64 of a minisign signature file's text
};

// The release manifest as the update service sends it.
struct RemoteRelease {
    SemVer version;
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written, a valid RFC 3339 date and time
    // The flat form ("url" and "signature" at the top), when there is no "platforms".
    std::optional<ReleasePackage> package;
    std::vector<std::pair<std::string, ReleasePackage>> platforms;  // in the manifest's key order
    bool has_platforms = false;
};

// Reads a release manifest (JSON). Refuses a key given twice in any object,
// and nesting deeper than 64. One pass over the text, keeping only the fields
// read, plus one sort of each object's keys. Any thread.
Result<RemoteRelease> parse_release_manifest(std::string_view json);

// Checks an RFC 3339 date and time; the error is the reason.
Status<> check_rfc3339(std::string_view text);

// The package for the first of `keys` that the release names. Errors with the
// facility's texts for the flat form or a missing platform entry.
Result<std::pair<std::string, ReleasePackage>> pick_package(const RemoteRelease& release,
                                                            const std::vector<std::string>& keys);

// Verifies `data` against a minisign signature: the base64 of the signature
// file's text, checked with the public key (base64 of its two-line text):
// key id, Ed25519 over the data (legacy) or over its BLAKE2b-512 hash
// (prehashed), and the global signature over the signature and the trusted
// comment. With `announced`, the trusted comment must also hold a tab-separated
// field "version:{semver}" equal to it, build metadata counted. Any thread.
Status<> verify_signature(std::string_view data, std::string_view signature_base64, std::string_view pubkey_base64,
                          const std::optional<SemVer>& announced);

// Decides whether a release is offered: (running version, release).
using VersionTest = std::function<bool(const SemVer& current, const RemoteRelease& release)>;
// Runs right before the new executable is put in place and started.
using BeforeExit = std::function<void()>;

struct InstallContext;

// One release on offer; copyable, any thread.
class Update {
public:
    std::string version;          // the release's version text
    std::string current_version;  // the running version's text
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    std::string target;  // the platform key the package came from ("" for the flat form)

    // GET of the package with Accept "application/octet-stream", over https
    // only (an http URL, or a redirect to one, is refused before any byte of
    // it is read); the whole body in memory (up to the configured cap), then
    // verify_signature with the configured key and rule. Only verified bytes
    // are returned.
    Result<std::string> download() const;

    // Verifies `bytes` again, writes them beside the executable as a new
    // executable file, runs the before-exit action, renames the file over the
    // executable in one step, starts it and ends this process with exit code 0
    // (with the default end_process this never returns success). A failure
    // leaves the executable as it was (except when only starting the new one failed).
    Status<> install(std::string_view bytes) const;

private:
    friend class Updater;
    std::shared_ptr<const InstallContext> context_;
};

class Updater {
public:
    // GET of the endpoint (placeholders filled) with Accept "application/json".
    // None: 204, or the version test declined. An error text otherwise.
    Result<std::optional<Update>> check() const;

private:
    friend class UpdaterBuilder;
    std::shared_ptr<const InstallContext> context_;
    std::vector<url::Url> endpoints_;
    VersionTest version_test_;
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

    UpdaterBuilder& endpoints(std::vector<url::Url> urls);
    UpdaterBuilder& version_comparator(VersionTest test);
    UpdaterBuilder& on_before_exit(BeforeExit action);

    // Refuses a missing endpoint and any endpoint that is not https, before any request.
    Result<Updater> build() &&;

private:
    UpdaterConfig config_;
    std::vector<url::Url> endpoints_;
    VersionTest version_test_;
    BeforeExit before_exit_;
};

// The endpoint URL with the placeholders filled, in their literal and
// percent-encoded forms ({{current_version}}, {{target}}, {{arch}}).
std::string fill_placeholders(std::string_view url, const UpdaterConfig& config);

// "404 Not Found"; the code alone when it has no standard reason phrase.
std::string status_text(int status);

// The plug-in: the preset put into the application's registry at start-up.
struct UpdaterPlugin {
    UpdaterConfig config;
};

// Start-up, before the application is built. False when one is already there.
bool register_plugin(AppBuilder& builder, UpdaterConfig config);

// A builder preset from the registered plug-in. Any thread.
Result<UpdaterBuilder> updater_builder(const AppHandle& app);

}  // namespace vanto_ai::shell::updater
