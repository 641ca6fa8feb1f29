// vanto-release: signs a release package with minisign and writes the release
// manifest that the update service serves.
//
//   vanto-release --package build/release/vanto-ai --version 0.1.0-build.12
//       --secret-key ~/keys/vanto-update.key --url https://downloads.example/vanto-ai-0.1.0-build.12
//       [--notes TEXT] [--platform linux-x86_64]... [--pub-date 2024-05-01T12:00:00Z]
//       [--public-key FILE] [--output manifest.json]
//
// The secret key is read only from the path given, never from the project's
// folder. The trusted comment states the version ("version:{semver}"), which
// the program requires. The signature is checked against the public key that
// the program trusts (config/app.json, or --public-key) before the manifest is
// written, so a package signed with the wrong key is never published.
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "platform/shell/updater.h"
#include "platform/version/semver.h"

// The environment the spawned minisign inherits, so it finds the same PATH, HOME and terminal
// settings as this program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vanto_ai::shell::updater::check_rfc3339;
using vanto_ai::shell::updater::verify_signature;

// Prints the message on stderr with the program's prefix and returns 1, so callers can write
// "return fail(...)" as the exit code of main.
int fail(const std::string& text) {
    std::cerr << "vanto-release: " << text << "\n";
    return 1;
}

// Reads the whole file as raw bytes; nullopt only when the file can't be opened, so an empty file
// gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard base64 with padding, through libsodium.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so
    // dropping the last character leaves just the encoded text.
    out.pop_back();
    return out;
}

// minisign with the terminal kept, so it can ask for the key's password.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the program up on PATH; a spawn failure returns -1, which callers treat
    // like a failed exit code.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // Waits again when a signal interrupts waitpid; any other wait error gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child killed by a signal also reports -1 instead of an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the path lies in the folder or is the folder itself, after resolving "..", "." and
// symlinks in the parts that exist. Paths are compared element by element, so "/src/app" contains
// "/src/app/keys/k" but not "/src/application/k".
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    fs::path f = fs::weakly_canonical(folder, ec);
    auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return end == f.end();
}

// Current time in UTC as an RFC 3339 timestamp with seconds and a "Z" suffix: 20 characters, which
// fit the buffer.
std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> package, version, secret_key, url, notes, pub_date, public_key, output;
    std::vector<std::string> platforms;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as this option's value and moves i past it; nullopt when the
        // option is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string>* slot = nullptr;
        if (arg == "--package") slot = &package;
        else if (arg == "--version") slot = &version;
        else if (arg == "--secret-key") slot = &secret_key;
        else if (arg == "--url") slot = &url;
        else if (arg == "--notes") slot = &notes;
        else if (arg == "--pub-date") slot = &pub_date;
        else if (arg == "--public-key") slot = &public_key;
        else if (arg == "--output") slot = &output;
        // A repeated single-value option keeps its last value, while --platform adds one entry
        // each time.
        if (slot != nullptr) {
            *slot = value();
            if (!*slot) return fail(arg + " needs a value");
        } else if (arg == "--platform") {
            auto v = value();
            if (!v) return fail("--platform needs a value");
            platforms.push_back(*v);
        } else {
            return fail("unknown argument " + arg + " (see the comment at the top of tools/release/release.cpp)");
        }
    }
    if (!package || !version || !secret_key || !url)
        return fail("--package, --version, --secret-key and --url are required");
    // With no --platform given, the manifest lists only linux-x86_64.
    if (platforms.empty()) platforms.push_back("linux-x86_64");

    auto semver = vanto_ai::parse_semver(*version);
    if (!semver) return fail("--version: " + semver.error());
    auto package_url = vanto_ai::url::parse(*url);
    if (!package_url || package_url->scheme != "https") return fail("--url must be an absolute https URL");
    // A defaulted date still goes through the RFC 3339 check below.
    if (!pub_date) pub_date = utc_now();
    if (auto valid = check_rfc3339(*pub_date); !valid) return fail("--pub-date: " + valid.error());
    if (!fs::is_regular_file(*secret_key)) return fail("no secret key file at " + *secret_key);
    if (inside(*secret_key, VANTO_SOURCE_DIR))
        return fail("the secret key must not live in the project's folder: keep it outside the repository");
    auto bytes = read_file(*package);
    if (!bytes) return fail("the package " + *package + " can't be read");

    std::string trusted_pubkey;
    if (public_key) {
        auto text = read_file(*public_key);
        if (!text) return fail("the public key " + *public_key + " can't be read");
        // With --public-key, the whole file is base64-encoded and passed to verify_signature as
        // the trusted key.
        trusted_pubkey = base64(*text);
    } else {
        auto config = vanto_ai::load_app_config();
        if (!config) return fail("the program's configuration can't be read: " + config.error());
        trusted_pubkey = config->updater.pubkey;
    }

    // mkstemp creates the file under a unique name; the descriptor is closed at once because
    // minisign opens the file by path through -x.
    char sig_template[] = "/tmp/vanto-release-XXXXXX";
    int fd = ::mkstemp(sig_template);
    if (fd < 0) return fail("no temporary file for the signature");
    ::close(fd);
    const std::string sig_file = sig_template;
    // Tab-separated fields of the trusted comment; the version is the parsed semver written out
    // again, so the form matches what verify_signature checks.
    const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" +
                                fs::path(*package).filename().string() + "\tversion:" + semver->to_string();
    int code = run({"minisign", "-S", "-s", *secret_key, "-m", *package, "-x", sig_file, "-t", comment});
    // The signature is read before the temporary file is removed, and the file is removed whether
    // signing worked or not.
    auto sig_text = read_file(sig_file);
    ::unlink(sig_file.c_str());
    if (code != 0 || !sig_text || sig_text->empty()) return fail("minisign couldn't sign the package");
    // The whole minisign signature file, base64-encoded, becomes the manifest's signature string.
    const std::string signature = base64(*sig_text);

    // Checked against the package bytes read earlier and the parsed version, before anything is
    // written.
    if (auto ok = verify_signature(*bytes, signature, trusted_pubkey, semver.value()); !ok)
        return fail("the signature doesn't hold for the key the program trusts: " + ok.error());

    // ordered_json keeps insertion order, so the keys come out as version, notes, pub_date,
    // platforms.
    nlohmann::ordered_json manifest;
    manifest["version"] = semver->to_string();
    if (notes) manifest["notes"] = *notes;
    manifest["pub_date"] = *pub_date;
    manifest["platforms"] = nlohmann::ordered_json::object();
    // Each platform gets the same URL and signature; a platform named twice ends up as a single
    // key.
    for (const auto& key : platforms)
        manifest["platforms"][key] = {{"url", package_url->href()}, {"signature", signature}};
    std::string text = manifest.dump(2) + "\n";
    if (output) {
        std::ofstream out(*output, std::ios::binary | std::ios::trunc);
        out << text;
        // The stream's state reflects both a failed open and a failed write.
        if (!out) return fail("the manifest couldn't be written to " + *output);
    } else {
        std::cout << text;
    }
    return 0;
}
