// The shell's updater facility: the manifest, dates, placeholders, minisign
// signatures (made by the minisign tool with keys made for the test run), the
// check and the download against a local https service trusted only through
// the test's CA file, and the install into a temporary folder.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures/updateservice/updateservice.h"
#include "platform/shell/updater.h"
#include "support/fake_shell.h"

namespace vanto_ai::shell::updater {
namespace {

using namespace std::chrono_literals;
using updateservice::Answer;
using updateservice::shared_fixtures;
using updateservice::trusted_comment_for;

// Reads the whole file as raw bytes. A file that can't be opened yields an empty string, which
// lets the install test poll for the marker file until it has content.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so each call replaces the file's whole content rather than appending; binary
// mode keeps the bytes exactly as given.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Parses a version and takes its value, so it is only meant for literals that are valid semantic
// versions.
SemVer v(std::string_view text) { return parse_semver(text).value(); }

// Uses the Linux preset with the fixture key and 0.1.0-build.11 as the running version, which the
// check test expects in the request path. The CA file is what lets the local https service be
// trusted; one test clears it to show the system store alone refuses the service.
UpdaterConfig test_config() {
    UpdaterConfig c = linux_preset(shared_fixtures().key.pubkey_base64, true, v("0.1.0-build.11"));
    c.ca_file = shared_fixtures().certs.ca_file;
    return c;
}

// ---- The manifest ----

TEST(ReleaseManifest, Cases) {
    // Shared signature field for the cases. Its value is never verified here, because only parsing
    // and package picking run.
    const std::string sig = "\"signature\":\"c2ln\"";
    // The expected error is matched as a substring of the real message. The picked key is compared
    // only when both parsing and picking succeed.
    struct Case {
        std::string json;
        std::string error;    // empty: parses and picks
        std::string picked;   // the platform key picked
    } cases[] = {
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a",)" + sig + "}}}", "", "linux-x86_64"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a",)" + sig +
             R"(},"linux-x86_64-appimage":{"url":"https://x/b",)" + sig + "}}}",
         "", "linux-x86_64-appimage"},
        {R"({"name":"0.2.0","url":"https://x/a",)" + sig + "}", "", ""},
        {R"({"version":"0.2.0","notes":null,"pub_date":"2024-05-01T12:00:00Z","url":"https://x/a",)" + sig +
             R"(,"extra":[1,{"a":2}]})",
         "", ""},
        {R"({"version":"0.2.0","version":"0.3.0","url":"https://x/a",)" + sig + "}", "duplicate field `version`", ""},
        {R"({"version":"0.2.0","name":"0.3.0","url":"https://x/a",)" + sig + "}", "duplicate field `version`", ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a",)" + sig +
             R"(},"linux-x86_64":{"url":"https://evil/b",)" + sig + "}}}",
         "duplicate field `linux-x86_64`", ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a","url":"https://evil/",)" + sig +
             "}}}",
         "duplicate field `url`", ""},
        {R"({"notes":"x","url":"https://x/a",)" + sig + "}", "missing field `version`", ""},
        {R"({"version":"v0.2","url":"https://x/a",)" + sig + "}", "invalid value for `version`", ""},
        {R"({"version":2,"url":"https://x/a",)" + sig + "}", "invalid type for `version`", ""},
        {R"({"version":"0.2.0","pub_date":"2024-02-30T00:00:00Z","url":"https://x/a",)" + sig + "}",
         "invalid value for `pub_date`: the day is out of range", ""},
        {R"({"version":"0.2.0",)" + sig + "}", "the `url` field was not set on the updater response", ""},
        {R"({"version":"0.2.0","url":"https://x/a"})", "the `signature` field was not set on the updater response", ""},
        {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/a",)" + sig + "}}}",
         "None of the fallback platforms `linux-x86_64-appimage`, `linux-x86_64` were found in the response "
         "`platforms` object",
         ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"not a url",)" + sig + "}}}",
         "invalid platform `linux-x86_64`: invalid value for `url`", ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a"}}})",
         "invalid platform `linux-x86_64`: missing field `signature`", ""},
        {"[1,2]", "expected a release JSON object", ""},
        {"{\"version\":", "syntax error", ""},
        {std::string(100, '[') + std::string(100, ']'), "nested too deeply", ""},
        // Every object holds each key once, also those no field reads, and
        // nesting is limited there too (64 levels with the manifest's own).
        {R"({"version":"0.2.0","url":"https://x/a",)" + sig + R"(,"extra":[{"a":1,"b":[],"a":2}]})",
         "duplicate field `a`", ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/a",)" + sig +
             R"(,"more":{"k":1,"k":1}}}})",
         "duplicate field `k`", ""},
        {R"([{"a":1,"a":2}])", "duplicate field `a`", ""},
        {R"({"version":"0.2.0","\u0076ersion":"0.3.0","url":"https://x/a",)" + sig + "}", "duplicate field `version`",
         ""},
        {R"({"version":"0.2.0","url":"https://x/a",)" + sig + R"(,"extra":)" + std::string(63, '[') +
             std::string(63, ']') + "}",
         "", ""},
        {R"({"version":"0.2.0","url":"https://x/a",)" + sig + R"(,"extra":)" + std::string(64, '[') +
             std::string(64, ']') + "}",
         "nested too deeply", ""},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":{"href":"https://x/a"},)" + sig + "}}}",
         "invalid platform `linux-x86_64`: invalid type for `url`: an object, expected a URL", ""},
        {R"({"version":"0.2.0","platforms":[{"linux-x86_64":{}}]})",
         "invalid type for `platforms`: an array, expected an object", ""},
        {R"({"version":["0.2.0"],"url":"https://x/a",)" + sig + "}",
         "invalid type for `version`: an array, expected a semantic version", ""},
    };
    // The preset's fallback keys are tried in order, appimage first. That is why the manifest with
    // both Linux entries picks `linux-x86_64-appimage`. An empty key and no version are passed
    // because only the key list is read.
    const std::vector<std::string> keys = linux_preset("", true, {}).platform_keys;
    for (const auto& c : cases) {
        auto release = parse_release_manifest(c.json);
        // Starts as an error so that `if (picked)` below is false for manifests that failed to
        // parse.
        Result<std::pair<std::string, ReleasePackage>> picked = make_error("not parsed");
        // `got` holds the message of whichever step failed first: parsing, or else picking.
        std::string got = release ? "" : release.error();
        if (release) {
            picked = pick_package(release.value(), keys);
            if (!picked) got = picked.error();
        }
        if (c.error.empty()) {
            EXPECT_EQ(got, "") << c.json;
            // A manifest with a top-level url and no `platforms` object still picks successfully.
            // Its key is then empty, as the cases with an empty `picked` expect.
            if (picked) {
                EXPECT_EQ(picked->first, c.picked) << c.json;
            }
        } else {
            // A substring match lets errors carry context around the expected text, such as the
            // `invalid platform ...` prefix.
            EXPECT_NE(got.find(c.error), std::string::npos) << c.json << "\n gave: " << got;
        }
    }
    // A caller-given key list of one entry gets the singular message, unlike the preset's two-key
    // fallback message above.
    EXPECT_EQ(pick_package(parse_release_manifest(R"({"version":"1.0.0","platforms":{}})").value(), {"only"}).error(),
              "the platform `only` was not found in the response `platforms` object");
}

TEST(ReleaseManifest, Rfc3339Dates) {
    // Accepted: a leap day in a leap year, a fraction with a positive offset, lowercase `t` and
    // `z`, second 60, and a negative half-hour offset.
    for (std::string ok : {"2024-05-01T12:30:00Z", "2024-02-29T00:00:00.123+02:00", "2024-05-01t23:59:60z",
                           "1999-12-31T00:00:00-11:30"})
        EXPECT_TRUE(check_rfc3339(ok).ok()) << ok;
    // Refused: Feb 29 in a non-leap year, month 13, a space separator, no offset, hour 24, an
    // empty fraction, a one-digit offset hour, trailing text, unpadded fields, and the empty
    // string.
    for (std::string bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01 12:30:00Z",
                            "2024-05-01T12:30:00", "2024-05-01T24:00:00Z", "2024-05-01T12:30:00.Z",
                            "2024-05-01T12:30:00+2:00", "2024-05-01T12:30:00Zjunk", "2024-5-1T12:30:00Z", ""})
        EXPECT_FALSE(check_rfc3339(bad).ok()) << bad;
}

TEST(UpdaterFacility, PlaceholdersFilledInBothForms) {
    // Only the config's target, arch and current version feed the placeholders; the key and the
    // remaining preset flag don't affect them.
    UpdaterConfig c = linux_preset("", true, v("0.1.0-build.11"));
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://u/{{target}}/{{arch}}/{{current_version}}?build=11", "https://u/linux/x86_64/0.1.0-build.11?build=11"},
        {"https://u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B{current_version}%7D", "https://u/linux/x86_64/0.1.0-build.11"},
        {"https://u/{{bundle_type}}/{target}/{{nope}}", "https://u/{{bundle_type}}/{target}/{{nope}}"},
        {"https://u/{{target", "https://u/{{target"},
    };
    // The cases show three things. Double-brace names are replaced whether written literally,
    // percent-encoded in either letter case, or half-encoded as in `%7B{current_version}%7D`.
    // Unknown names and single braces are left alone. An unclosed placeholder is copied unchanged.
    for (const auto& k : cases) EXPECT_EQ(fill_placeholders(k.in, c), k.out) << k.in;
    // This order is what makes the manifest test prefer the appimage entry when both are present.
    EXPECT_EQ(c.platform_keys, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
}

// ---- Signatures ----

TEST(UpdateSignature, MinisignRulesAndVersion) {
    const auto& fx = shared_fixtures();
    // The package includes non-printable bytes, so verification is exercised on raw binary data
    // rather than text.
    const std::string package = "the package bytes \x01\x02\x03";
    // Signatures made with the minisign tool using the test keys. One each: the default prehashed
    // form; the legacy form (third argument true); a trusted comment with no version; an older
    // version; a version with build metadata; and the second key.
    auto prehashed = fx.key.sign(package, trusted_comment_for("0.2.0"));
    auto legacy = fx.key.sign(package, trusted_comment_for("0.2.0"), true);
    auto unversioned = fx.key.sign(package, "timestamp:1700000000\tfile:vanto-ai");
    auto older = fx.key.sign(package, trusted_comment_for("0.0.9"));
    auto metadata = fx.key.sign(package, trusted_comment_for("0.2.0+other"));
    auto other_key = fx.other_key.sign(package, trusted_comment_for("0.2.0"));
    ASSERT_TRUE(prehashed && legacy && unversioned && older && metadata && other_key);

    // The signature file's text with its trusted comment changed (the global signature no longer covers it).
    auto forged = [&] {
        // Decodes the base64 signature file text, swaps the version in its trusted comment, and
        // re-encodes it. The signature lines stay intact, but the global signature no longer
        // covers the comment.
        std::string text;
        // Decoded bytes are never more than the base64 input, so sizing to the input is enough;
        // the buffer is then shrunk to the decoded length.
        text.resize(prehashed->size());
        size_t len = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), prehashed->data(),
                          prehashed->size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        text.resize(len);
        size_t at = text.find("version:0.2.0");
        // Both strings are 13 characters, so nothing after the version shifts.
        text.replace(at, 13, "version:0.3.0");
        // `sodium_base64_encoded_len` counts a terminating NUL, which `pop_back` then drops so the
        // string holds only the base64 text.
        std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();
        return out;
    }();

    // The version the endpoint announced. Each case passes its own, or none to skip the
    // signed-version rule.
    const std::optional<SemVer> announced = v("0.2.0");
    // The expected error is matched as a substring; an empty one means the signature must verify.
    struct Case {
        std::string what, data, signature;
        std::optional<SemVer> announced;
        std::string error;  // empty: verifies
    } cases[] = {
        {"prehashed", package, *prehashed, announced, ""},
        {"legacy", package, *legacy, announced, ""},
        {"no version rule", package, *unversioned, std::nullopt, ""},
        {"tampered package", package + "!", *prehashed, announced, "doesn't match the downloaded package"},
        {"tampered legacy package", "X" + package.substr(1), *legacy, announced, "doesn't match the downloaded package"},
        {"another key", package, *other_key, announced, "signed with another key"},
        {"trusted comment changed", package, forged, v("0.3.0"), "trusted comment doesn't match"},
        {"no version in the signature", package, *unversioned, announced,
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"older release offered as newer", package, *older, announced,
         "The update was signed for version 0.0.9 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"build metadata differs", package, *metadata, announced, "signed for version 0.2.0+other"},
        {"not base64", package, "%%%", announced, "couldn't be decoded"},
        {"not a signature", package, "aGVsbG8K", announced, "couldn't be decoded"},
    };
    // Every case verifies against the first fixture key, so `another key` fails on the key, not on
    // the bytes.
    for (const auto& c : cases) {
        // For `trusted comment changed`, the announced version is 0.3.0 to match the forged
        // comment. The refusal must therefore come from the broken global signature, not from the
        // version rule.
        auto r = verify_signature(c.data, c.signature, fx.key.pubkey_base64, c.announced);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
        }
    }
    // A string that decodes as base64 but isn't a minisign key is refused before any signature
    // check.
    EXPECT_NE(verify_signature(package, *prehashed, "bm90IGEga2V5", announced).error().find("not a valid minisign public key"),
              std::string::npos);
}

TEST(UpdateSignature, TheShippedKeyIsAMinisignKey) {
    // The configured key (its id is 55104BB3481FBBB2) reads; a test signature is refused by id.
    const std::string shipped =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTUxMDRCQjM0ODFGQkJCMgpSV1N5dXg5SXMwc1FWVmdFRHo0Rkhmcm51d0xv"
        "OWNxZENZK1A2aG1COGIrVlgwNWlPVjlMbHRVawo=";
    // Signed with the fixture key, whose id differs from the shipped key's, so the error must name
    // the configured key's id.
    auto sig = shared_fixtures().key.sign("x", trusted_comment_for("1.0.0"));
    ASSERT_TRUE(sig);
    auto r = verify_signature("x", *sig, shipped, v("1.0.0"));
    ASSERT_FALSE(r.ok());
    // The id in the message comes from the configured key text, which shows that the shipped key
    // parses as a minisign key.
    EXPECT_NE(r.error().find("than the one this program trusts (key id 55104BB3481FBBB2)"), std::string::npos) << r.error();
}

// ---- Check and download against the service ----

class UpdaterService : public ::testing::Test {
protected:
    // Each test gets a fresh service, so the manifest, the packages and the request log never
    // carry over; a failed start stops the test at once.
    void SetUp() override {
        service_ = std::make_unique<updateservice::UpdateService>(shared_fixtures().certs);
        ASSERT_TRUE(service_->start().ok());
    }

    // Builds an updater whose only endpoint is the service's update path, with the placeholders
    // still in it so `check` must fill them. A version test is installed only when one is given;
    // otherwise the builder keeps its own.
    Result<Updater> build(std::string base, UpdaterConfig config = test_config(), VersionTest test = nullptr) {
        // The endpoint is dereferenced directly, so the base URL must form a parsable URL.
        auto endpoint = url::parse(base + "/api/updates/vanto-ai/{{target}}/{{arch}}/{{current_version}}?build=11");
        UpdaterBuilder builder(std::move(config));
        builder.endpoints({*endpoint});
        if (test) builder.version_comparator(std::move(test));
        return std::move(builder).build();
    }

    // A manifest with notes, a date and one `linux-x86_64` entry pointing at the named package on
    // this service. The signature is inserted unescaped, which base64 text permits.
    std::string manifest(const std::string& version, const std::string& package, const std::string& signature) {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" +
               service_->package_url(package) + R"(","signature":")" + signature + R"("}}})";
    }

    // The running local service: it serves both https and plain http, logs every request, and
    // answers with whatever manifest and packages the test set last.
    std::unique_ptr<updateservice::UpdateService> service_;
};

TEST_F(UpdaterService, CheckAnswers) {
    auto updater = build(service_->base_url());
    ASSERT_TRUE(updater.ok()) << updater.error();

    // 204: no update.
    auto none = updater->check();
    // With no manifest set, the service answers 204. That gives a successful check with no
    // release, not an error.
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none.value().has_value());
    // Exactly one request shows the check made no retries or extra calls.
    auto seen = service_->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The placeholders were filled from the config (linux, x86_64, 0.1.0-build.11), and the query
    // string was kept.
    EXPECT_EQ(seen[0].target, "/api/updates/vanto-ai/linux/x86_64/0.1.0-build.11?build=11");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), std::string(kUserAgent));

    // Any other non-success.
    for (int status : {404, 500, 302}) {
        // Each status is served with a JSON body, yet all are refused with the same message, so
        // the status alone decides.
        service_->set_manifest(Answer{status, "{}"});
        auto failed = updater->check();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote") << status;
    }

    // A release: the record, unless the version test declines it.
    service_->set_manifest(Answer{200, manifest("0.2.0", "p", "c2ln")});
    // 0.2.0 is newer than 0.1.0-build.11, so the default version test accepts it.
    auto found = updater->check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(found.value()->version, "0.2.0");
    EXPECT_EQ(found.value()->current_version, "0.1.0-build.11");
    EXPECT_EQ(found.value()->notes, "n");
    EXPECT_EQ(found.value()->date, "2024-05-01T12:00:00Z");
    // The download URL is the picked platform entry's url, and the target below is that entry's
    // key.
    EXPECT_EQ(found.value()->download_url, service_->package_url("p"));
    EXPECT_EQ(found.value()->target, "linux-x86_64");

    // A version test that always declines hides even a newer release. The check still succeeds,
    // just with no update.
    auto declined = build(service_->base_url(), test_config(), [](const SemVer&, const RemoteRelease&) { return false; });
    auto no = declined->check();
    ASSERT_TRUE(no.ok());
    EXPECT_FALSE(no.value().has_value());

    // A 200 answer whose body is not JSON fails the check, unlike the 204 case.
    service_->set_manifest(Answer{200, "not json"});
    EXPECT_FALSE(updater->check().ok());
}

TEST_F(UpdaterService, OnlyHttpsAndOnlyTheTrustedCertificates) {
    // An http endpoint is refused before any request.
    auto plain = build(service_->http_base_url());
    // The http endpoint is refused when the updater is built, so no request can happen.
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_TRUE(service_->requests().empty());

    // The test's certificate is not in the system store: without the CA file the check fails.
    UpdaterConfig system_store = test_config();
    // Without the CA file, only the system store is consulted, and it doesn't hold the test's CA.
    system_store.ca_file.reset();
    // The build succeeds because the endpoint is https; the certificate failure only shows up on
    // `check`.
    auto untrusted = build(service_->base_url(), system_store)->check();
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

    // A redirect from the https endpoint to http is not followed.
    service_->set_manifest(Answer{302, "", "text/plain", {{"Location", service_->http_base_url() + "/api/updates/x"}}});
    // The manifest answer is a 302 to the http side. The check fails instead of following it.
    auto redirected = build(service_->base_url())->check();
    ASSERT_FALSE(redirected.ok());
    // Every logged request used TLS, which shows the http location was never fetched.
    for (const auto& r : service_->requests()) EXPECT_TRUE(r.tls) << r.target;
}

TEST_F(UpdaterService, DownloadVerifiesBeforeAnythingIsReturned) {
    const auto& fx = shared_fixtures();
    const std::string package = "#!/bin/sh\necho new\n";
    // Both signatures cover the same bytes; only the version in the trusted comment differs.
    auto good = fx.key.sign(package, trusted_comment_for("0.2.0"));
    auto older = fx.key.sign(package, trusted_comment_for("0.0.9"));
    ASSERT_TRUE(good && older);
    auto updater = build(service_->base_url());

    // Serves a 0.2.0 manifest naming the package and signature, then returns the found update by
    // value. Each download is then made from a fresh check.
    auto update_for = [&](const std::string& name, const std::string& signature) {
        service_->set_manifest(Answer{200, manifest("0.2.0", name, signature)});
        auto found = updater->check();
        EXPECT_TRUE(found.ok() && found.value());
        return *found.value();
    };

    // The package must be registered before `download`, which fetches it from the url in the
    // manifest.
    service_->set_package("good", Answer{200, package, "application/octet-stream"});
    auto bytes = update_for("good", *good).download();
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes.value(), package);
    // The download request asks for octet-stream, unlike the check's JSON accept header.
    EXPECT_EQ(service_->requests().back().header("accept"), "application/octet-stream");

    // No package was registered under `missing`, so the service answers 404.
    auto missing = update_for("missing", *good).download();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");

    service_->set_package("tampered", Answer{200, package + "rm -rf ~\n", "application/octet-stream"});
    // Extra bytes were appended after signing, so verification fails and no bytes are returned.
    EXPECT_FALSE(update_for("tampered", *good).download().ok());

    // A valid signature of an older package, announced as newer, is refused.
    service_->set_package("downgrade", Answer{200, package, "application/octet-stream"});
    // The signature is valid for these exact bytes. The refusal comes only from its version,
    // 0.0.9, against the announced 0.2.0.
    auto downgrade = update_for("downgrade", *older).download();
    ASSERT_FALSE(downgrade.ok());
    EXPECT_NE(downgrade.error().find("signed for version 0.0.9"), std::string::npos);

    UpdaterConfig small = test_config();
    // The package is 19 bytes, over this 8-byte cap.
    small.max_package_bytes = 8;
    auto capped = build(service_->base_url(), small);
    // Reuses the `good` package registered earlier on the same service, with a valid signature, so
    // only the size cap can refuse it.
    service_->set_manifest(Answer{200, manifest("0.2.0", "good", *good)});
    auto capped_update = capped->check();
    ASSERT_TRUE(capped_update.ok() && capped_update.value());
    auto over = capped_update.value()->download();
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().find("larger than 8 bytes"), std::string::npos) << over.error();
}

// The package keeps the endpoint's rule: https only, redirects included. An
// http package URL is refused before any request; a redirect to http is not
// followed; a redirect to another https address is.
TEST_F(UpdaterService, ThePackageComesOverHttpsOnly) {
    const std::string package = "#!/bin/sh\necho new\n";
    auto sig = shared_fixtures().key.sign(package, trusted_comment_for("0.2.0"));
    ASSERT_TRUE(sig.ok());
    // The same package path on the service's plain http side. Reaching it would log a request
    // without TLS.
    const std::string http_package = service_->http_base_url() + "/packages/plain";
    // `moved` is the https target of the redirect that is followed; `plain` backs the http URL.
    service_->set_package("plain", Answer{200, package, "application/octet-stream"});
    service_->set_package("moved", Answer{200, package, "application/octet-stream"});
    const std::string refused_redirect = "the answer redirected to an address that is not https, which is refused";
    struct Case {
        std::string what;
        std::string manifest_url;                  // the package URL the manifest names
        std::optional<Answer> at_that_url;         // what the https package answers
        std::optional<std::string> error;          // none: the verified package
    };
    // Only the last case expects the package. The first is refused by scheme before any request;
    // the 307 and 308 cases are refused at the redirect.
    const std::vector<Case> cases = {
        {"an http URL in the manifest", http_package, std::nullopt,
         "The update's download URL must use a secure protocol like `https`."},
        {"a 307 to http", service_->package_url("p"),
         Answer{307, "", "text/plain", {{"Location", http_package}}}, refused_redirect},
        {"a 308 to http", service_->package_url("p"),
         Answer{308, "", "text/plain", {{"Location", http_package}}}, refused_redirect},
        {"a 302 to another https address", service_->package_url("p"),
         Answer{302, "", "text/plain", {{"Location", service_->package_url("moved")}}}, std::nullopt},
    };
    auto updater = build(service_->base_url());
    ASSERT_TRUE(updater.ok());
    for (const auto& c : cases) {
        // Clearing the log limits the TLS check at the end of the loop to this case's requests.
        service_->clear_requests();
        // The first case has no https package answer, so `p` keeps whatever it was last set to.
        if (c.at_that_url) service_->set_package("p", *c.at_that_url);
        // A flat manifest with a top-level url, so the case's URL is used without any platform
        // entry.
        service_->set_manifest(Answer{200, R"({"version":"0.2.0","url":")" + c.manifest_url + R"(","signature":")" +
                                               *sig + R"("})"});
        auto found = updater->check();
        ASSERT_TRUE(found.ok() && found.value()) << c.what;
        auto bytes = found.value()->download();
        if (c.error) {
            ASSERT_FALSE(bytes.ok()) << c.what;
            EXPECT_EQ(bytes.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error();
            EXPECT_EQ(bytes.value(), package);
        }
        // Every request, including those after a followed redirect, went over TLS.
        for (const auto& r : service_->requests()) EXPECT_TRUE(r.tls) << c.what << ": " << r.target;
    }
}

// ---- Install ----

class UpdaterInstall : public UpdaterService {
protected:
    // An update for `package` signed for 0.2.0, installing over `exe`.
    Update update_for(const std::string& package, UpdaterConfig config) {
        // Signs the given bytes for 0.2.0 and serves a manifest pointing at package `p`. The
        // package itself is never registered, because install receives the bytes directly.
        auto sig = shared_fixtures().key.sign(package, trusted_comment_for("0.2.0"));
        EXPECT_TRUE(sig.ok());
        service_->set_manifest(Answer{200, manifest("0.2.0", "p", *sig)});
        UpdaterBuilder builder(std::move(config));
        // An endpoint with no placeholders; what it looks like doesn't matter here.
        builder.endpoints({*url::parse(service_->base_url() + "/api/updates/x")});
        // Records how many times the before-exit action ran, and the executable's content at that
        // moment, to check the order of steps.
        builder.on_before_exit([this] {
            before_exit_calls++;
            exe_at_before_exit = read_file(exe);
        });
        auto found = std::move(builder).build()->check();
        EXPECT_TRUE(found.ok() && found.value());
        return *found.value();
    }

    UpdaterConfig config() {
        // Points the install at the temp-folder executable. It replaces `end_process` with a
        // recorder, so the test process keeps running and the exit codes can be checked.
        UpdaterConfig c = test_config();
        c.executable = exe;
        c.end_process = [this](int code) { ended_with.push_back(code); };
        return c;
    }

    // The folder holding the executable, any marker, and anything else install might leave.
    updateservice::TempDir dir;
    // Declared after `dir`, so `dir` is built first and its path is ready here.
    std::filesystem::path exe = dir.path() / "vanto-ai";
    int before_exit_calls = 0;
    std::string exe_at_before_exit;
    // Exit codes passed to `end_process`. It stays empty when install fails before ending the
    // process.
    std::vector<int> ended_with;
};

TEST_F(UpdaterInstall, ReplacesStartsAndEnds) {
    write_file(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    // The started script writes its own path here, proving the new file was executed.
    auto marker = dir.path() / "started";
    // A shell script that writes `$0` (the path it was started by) into the marker.
    const std::string package = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
    auto update = update_for(package, config());

    auto installed = update.install(package);
    ASSERT_TRUE(installed.ok()) << installed.error();
    // The executable now holds exactly the package bytes.
    EXPECT_EQ(read_file(exe), package);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The 0755 mode set on the old file is carried over to the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(before_exit_calls, 1);
    EXPECT_EQ(exe_at_before_exit, "old program") << "the before-exit action runs before the file is replaced";
    // The process was ended exactly once, with code 0.
    EXPECT_EQ(ended_with, std::vector<int>{0});
    // The script runs in another process, so this waits up to 200 × 25 ms = 5 s for the marker to
    // be written.
    for (int i = 0; i < 200 && read_file(marker).empty(); ++i) std::this_thread::sleep_for(25ms);
    // The path ends with a newline from `echo`, and it matches the executable path, so the program
    // was started from where it was installed.
    EXPECT_EQ(read_file(marker), exe.string() + "\n") << "the new executable was started";
    // Nothing is left beside it.
    size_t files = 0;
    // Counts every entry except the marker. Only the executable may remain, with no backup or
    // temporary file beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path() != marker;
    EXPECT_EQ(files, 1u);
}

TEST_F(UpdaterInstall, FailuresLeaveTheExecutableAsItWas) {
    write_file(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    const std::string package = "#!/bin/sh\nexit 0\n";

    // Bytes that are not the signed package.
    auto update = update_for(package, config());
    // The appended comment makes the bytes differ from the signed ones, so install refuses before
    // touching the file.
    auto tampered = update.install(package + "# more");
    ASSERT_FALSE(tampered.ok());
    EXPECT_NE(tampered.error().find("doesn't match"), std::string::npos);

    // A package that can't be started: the old program is put back.
    const std::string not_runnable = "plain bytes, no program";
    // These bytes are correctly signed, so verification passes. They are written in, fail to start
    // as a program, and the old content is restored.
    auto bad = update_for(not_runnable, config()).install(not_runnable);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("couldn't be started"), std::string::npos) << bad.error();

    // After both failures the file holds its original content.
    EXPECT_EQ(read_file(exe), "old program");
    // Neither failure ended the process.
    EXPECT_TRUE(ended_with.empty());

    // No executable there at all.
    UpdaterConfig gone = config();
    // The folder doesn't exist, so there is no executable to replace.
    gone.executable = dir.path() / "no-such-folder" / "vanto-ai";
    auto missing = update_for(package, gone).install(package);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("can't be found"), std::string::npos) << missing.error();

    size_t files = 0;
    // Only the executable remains: this test creates no marker, and failed installs must leave no
    // temporary file behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

// The installed program starts before this one ends; the running one gives up
// its claim to the desktop session first, or the new one would hand over to it.
TEST_F(UpdaterInstall, TheRunningProgramLetsTheInstalledOneRunOnItsOwn) {
    write_file(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    const std::string package = "#!/bin/sh\nexit 0\n";
    auto sig = shared_fixtures().key.sign(package, trusted_comment_for("0.2.0"));
    ASSERT_TRUE(sig.ok());
    service_->set_manifest(Answer{200, manifest("0.2.0", "p", *sig)});
    // The updater is registered as a plugin on a fake shell, so install can reach the shell's
    // instance handling.
    AppBuilder app_builder;
    ASSERT_TRUE(register_plugin(app_builder, config()));
    auto fake = testing::FakeShell::create(std::move(app_builder));
    ASSERT_TRUE(fake.ok());
    // This builder takes its config from the plugin registration. The recorded exit code below
    // shows install used that config's `end_process`.
    auto builder = updater_builder((*fake)->handle());
    ASSERT_TRUE(builder.ok());
    builder->endpoints({*url::parse(service_->base_url() + "/api/updates/x")});
    auto found = std::move(builder.value()).build()->check();
    ASSERT_TRUE(found.ok() && found.value());
    // Nothing has been released before install.
    EXPECT_EQ((*fake)->instance_releases(), 0);
    ASSERT_TRUE(found.value()->install(package).ok());
    // Install released the instance claim exactly once before the process ended.
    EXPECT_EQ((*fake)->instance_releases(), 1);
    EXPECT_EQ(ended_with, std::vector<int>{0});
}

}  // namespace
}  // namespace vanto_ai::shell::updater
