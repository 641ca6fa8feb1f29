/*
 * Tests the loaded application configuration and the build step that produces it. The config()
 * helper loads the configuration once through load_app_config, and most AppConfig tests share that
 * one object; others copy generated::kConfig, edit it and load their own to check hash placement
 * and failures. The AppConfig tests compare identity, updater settings, the content-security
 * policy, served assets, the permission manifest and resolved capabilities against literals and
 * the real front-end folder, then feed the manifest and assets to shell::PermissionAuthority and
 * the shell asset lookup. The GenConfig fixture writes a scratch project from the repository's
 * app.json and runs gen_config::build_model and emit_source on it.
 */
#include "app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app_version.h"
#include "endpoints/endpoints.h"
#include "gen_config.h"
#include "platform/url/url.h"
#include "support/paths.h"

namespace vanto_ai {
namespace {
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Returns the whole file as bytes; binary mode keeps CR LF pairs as they are, which the asset and
// hash comparisons rely on.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are created first, so callers can name nested paths such as ui/nested/a.css;
// binary mode writes "\r\n" in start.js unchanged.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The function-local static is built on the first call only, so every test in this file that calls
// config() sees the same loaded object.
const AppConfig& config() {
    static const AppConfig c = [] {
        auto r = load_app_config();
        EXPECT_TRUE(r.ok()) << r.error();
        return r.value();
    }();
    return c;
}

// Expected csp_text with no hash sources; tests derive served-page policies from it by replacing
// its 17-character "script-src 'self'" part.
const char* const kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' vanto-ipc: https://app.vanto.ai http://localhost:* http://127.0.0.1:*";

// Identity fields are checked against literals and kAppVersion, and the updater's JSON text must
// agree with its separate fields.
TEST(AppConfig, IdentityVersionAndUpdaterSettings) {
    const AppConfig& c = config();
    EXPECT_EQ(c.product_name, "Vanto AI");
    EXPECT_EQ(c.version_text, "0.1.0-build.11");
    EXPECT_EQ(c.version_text, kAppVersion);
    EXPECT_EQ(c.version.to_string(), "0.1.0-build.11");
    EXPECT_EQ(c.version.build_number(), 11u);
    EXPECT_EQ(c.identifier, "ai.vanto.desktop");
    EXPECT_EQ(c.frontend_dist, "../ui");
    EXPECT_EQ(c.bundle_icons, (Texts{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                                     "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.capability_names, Texts{"approval"});
    EXPECT_EQ(c.package.name, "Vanto AI");
    EXPECT_EQ(c.package.version, c.version);
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.description,
              "Vanto AI for Mac and Windows: Vanto AI in its own window, able to work on this computer when you let it.");
    EXPECT_EQ(c.package.short_name, "vanto-ai");

    // The public key: base64 of minisign's two-line file (comment line, 56-character key line).
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    // A buffer as long as the encoded text is enough, since base64 decoding yields fewer bytes
    // than it reads; sodium_base642bin returns 0 on success and writes the decoded length into
    // len.
    std::string text(c.updater.pubkey.size(), '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), c.updater.pubkey.data(),
                                c.updater.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    text.resize(len);
    // rfind starting at position 0 succeeds only when the text begins with the prefix.
    EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u) << text;
    // The key line is everything after the first newline: 56 key characters plus its trailing
    // newline gives 57.
    EXPECT_EQ(text.substr(text.find('\n') + 1).size(), 57u);
    EXPECT_TRUE(c.updater.require_signed_version);
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    // Parsing and comparing as JSON values makes key order and spacing irrelevant.
    auto updater = nlohmann::json::parse(c.updater.json);
    EXPECT_EQ(updater, (nlohmann::json{{"pubkey", c.updater.pubkey},
                                       {"requireSignedVersion", true},
                                       {"windows", {{"installMode", "passive"}}}}));
}

TEST(AppConfig, PolicyTextAndPagePolicies) {
    const AppConfig& c = config();
    EXPECT_EQ(c.csp_text(), kPolicy);
    // Five directives in kPolicy's order, so index 4 is connect-src and its sources[2] comes after
    // 'self' and the IPC scheme.
    ASSERT_EQ(c.csp.size(), 5u);
    // The web app source of connect-src is the built-in web app's origin.
    std::string web_app(kDefaultWebAppUrl);
    // pop_back drops the URL's last character, the trailing slash, leaving the origin form that
    // connect-src lists.
    web_app.pop_back();
    EXPECT_EQ(c.csp[4].sources[2], web_app);

    // Served pages get the global hash sources (start.js, then approval.js, for the scripts that exist).
    fs::path ui = testing::source_dir() / "ui";
    Texts expected;
    // Expected order is start.js then approval.js; a script missing from the folder is skipped, so
    // the list may be shorter.
    for (const char* script : {"start.js", "approval.js"})
        if (fs::exists(ui / script)) expected.push_back(gen_config::hash_source(read(ui / script)));
    EXPECT_EQ(c.script_hashes, expected);
    std::string script_src = "script-src 'self'";
    for (const auto& h : expected) script_src += " " + h;
    // Served policy = kPolicy with "script-src 'self'" (17 characters) replaced by the same text
    // plus each global hash, separated by spaces.
    std::string served = std::string(kPolicy).replace(std::string(kPolicy).find("script-src 'self'"), 17, script_src);
    // Neither shipped page has inline scripts, so both get exactly the served policy and no page
    // hashes.
    for (const char* page : {"/index.html", "/approval.html"}) {
        EXPECT_EQ(c.page_policy(page), served) << page;
        EXPECT_TRUE(c.page_hashes(page).empty()) << page;
    }
}

// The configured policy never carries hash sources; a served page's script-src gets the
// global ones, then its own, and no other page's.
TEST(AppConfig, HashSourcesJoinOnlyTheServedPagesScriptSrc) {
    // The hash arrays are static so the views stored in the copied Config stay valid for the whole
    // test.
    generated::Config data = generated::kConfig;
    static constexpr std::string_view global[] = {"'sha256-start'", "'sha256-approval'"};
    static constexpr std::string_view inline_index[] = {"'sha256-inline'"};
    const generated::PageHashes pages[] = {{"/index.html", inline_index}, {"/approval.html", {}}};
    data.script_hashes = global;
    data.page_hashes = pages;
    auto c = load_app_config(data);
    ASSERT_TRUE(c.ok()) << c.error();
    // Even with hashes set, csp_text returns the plain configured policy.
    EXPECT_EQ(c->csp_text(), kPolicy);
    auto with = [](const std::string& script_src) {
        std::string p = kPolicy;
        return p.replace(p.find("script-src 'self'"), 17, script_src);
    };
    // index.html gets the two global hashes in order, then its own inline hash; approval.html has
    // none of its own and does not receive index.html's.
    EXPECT_EQ(c->page_policy("/index.html"), with("script-src 'self' 'sha256-start' 'sha256-approval' 'sha256-inline'"));
    EXPECT_EQ(c->page_policy("/approval.html"), with("script-src 'self' 'sha256-start' 'sha256-approval'"));
}

// Walks every regular file under ui and builds its key as "/" plus the relative path with forward
// slashes; each asset must match the file's bytes, the expected content type for the four listed
// extensions (others are not checked) and page_policy of the same key.
TEST(AppConfig, ServesEveryFrontEndFileByteForByte) {
    const AppConfig& c = config();
    fs::path ui = testing::source_dir() / "ui";
    const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
    Texts keys;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
        keys.push_back(key);
        auto asset = c.find_asset(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(asset->bytes, read(entry.path())) << key;
        auto type = types.find(entry.path().extension().string());
        if (type != types.end()) {
            EXPECT_EQ(asset->content_type, type->second) << key;
        }
        EXPECT_EQ(asset->policy, c.page_policy(key)) << key;
    }
    // asset_keys must equal the sorted list of files found, so it is sorted and holds no extra
    // entries.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(c.asset_keys(), keys);
    // Guards against an empty walk passing the loop checks vacuously.
    EXPECT_NE(std::find(keys.begin(), keys.end(), "/mark.svg"), keys.end());
}

// The start page's fallback home is written into start.js; it must stay the
// root of the program's built-in web app URL.
TEST(AppConfig, StartPageFallsBackToTheBuiltInWebAppRoot) {
    // origin().serialize() yields scheme and host without a path, and the script must hold that
    // text followed by "/".
    auto web_app = url::parse(kDefaultWebAppUrl);
    ASSERT_TRUE(web_app);
    auto script = config().find_asset("/start.js");
    ASSERT_TRUE(script);
    EXPECT_NE(script->bytes.find("var BUILT_IN_HOME = \"" + web_app->origin().serialize() + "/\";"),
              std::string::npos);
}

// find_asset matches exact keys only: no case folding, no removal of trailing, doubled or dot
// segments, no query stripping and no missing leading slash; "/" and "" find nothing.
TEST(AppConfig, PathsWithoutARowFindNothing) {
    for (const char* path : {"/favicon.ico", "mark.svg", "/MARK.SVG", "/mark.svg/", "//mark.svg", "/./mark.svg",
                             "/mark.svg?v=1", "/", "", "/ui/mark.svg"})
        EXPECT_FALSE(config().find_asset(path)) << '"' << path << '"';
}

// 28 permissions = 13 commands × an allow and a deny permission each (26), plus the two group
// permissions.
TEST(AppConfig, PermissionManifest) {
    const PermissionManifest& m = config().manifest;
    EXPECT_EQ(m.key, "__app-acl__");
    ASSERT_EQ(m.permissions.size(), 28u);
    const Texts commands = {"agent_prepare",     "agent_relay",      "agent_set_default", "agent_set_mode",
                            "agent_state",       "agent_stop",       "agent_sync",        "approval_current",
                            "approval_decide",   "check_for_updates", "code_dir",         "code_pick_dir",
                            "code_set_dir"};
    for (const auto& command : commands) {
        std::string dashed = command;
        // Permission names use dashes where command names use underscores, e.g. agent_set_mode
        // becomes allow-agent-set-mode and deny-agent-set-mode.
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        const Permission* allow = m.find("allow-" + dashed);
        const Permission* deny = m.find("deny-" + dashed);
        ASSERT_TRUE(allow && deny) << command;
        EXPECT_EQ(allow->allow, Texts{command});
        EXPECT_TRUE(allow->deny.empty());
        EXPECT_TRUE(deny->allow.empty());
        EXPECT_EQ(deny->deny, Texts{command});
    }
    const Permission* page = m.find("allow-page-commands");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->allow, (Texts{"agent_state", "agent_set_mode", "agent_set_default", "agent_prepare", "agent_relay",
                                  "agent_sync", "agent_stop", "code_dir", "code_set_dir", "code_pick_dir",
                                  "check_for_updates"}));
    EXPECT_TRUE(page->deny.empty());
    const Permission* approval = m.find("allow-approval-commands");
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->allow, (Texts{"approval_current", "approval_decide"}));
    EXPECT_TRUE(approval->deny.empty());
    // Only the dashed form is a key, and no permission is named "default".
    EXPECT_EQ(m.find("allow-agent_state"), nullptr);
    EXPECT_EQ(m.find("default"), nullptr);
}

// The approval capability resolves to its two commands in that order, each bound to the approval
// window, local pages and no remote URLs.
TEST(AppConfig, ApprovalCapabilityIsResolved) {
    const ResolvedCapabilities& caps = config().capabilities;
    ASSERT_EQ(caps.allowed.size(), 2u);
    const char* expected[] = {"approval_current", "approval_decide"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(caps.allowed[i].command, expected[i]);
        EXPECT_EQ(caps.allowed[i].capability, "approval");
        EXPECT_EQ(caps.allowed[i].window, "approval");
        EXPECT_TRUE(caps.allowed[i].local);
        EXPECT_TRUE(caps.allowed[i].remote_urls.empty());
    }
    EXPECT_TRUE(caps.denied.empty());
}

// static_capabilities holds just the approval capability; the page capability for the main window
// is added afterwards, as at run time.
TEST(AppConfig, ShellPermissionCheckUsesTheManifestAndCapability) {
    ASSERT_EQ(config().static_capabilities.size(), 1u);
    auto authority = shell::PermissionAuthority::create(shell_manifest(config()), shell_capabilities(config()));
    ASSERT_TRUE(authority.ok()) << authority.error();
    // The main window's grant, as setup adds it at run time.
    ASSERT_TRUE(authority->add_capability({"vanto-ai-page", {"main"}, false, {"https://app.vanto.ai/*"},
                                           {"allow-page-commands"}}).ok());
    const std::string local = "vanto-ai://localhost";
    const std::string web_app = "https://app.vanto.ai";
    struct Case {
        const char* command;
        const char* window;
        std::string origin;
        bool allowed;
    };
    // A command is allowed only when window, origin and a granted permission match one capability:
    // approval commands from local pages in the approval window, page commands from the web app
    // origin in the main window.
    const Case cases[] = {
        {"approval_current", "approval", local, true},
        {"approval_decide", "approval", local, true},
        {"agent_state", "approval", local, false},
        {"approval_decide", "approval", web_app, false},  // a remote page in the approval window
        {"approval_decide", "main", local, false},
        {"approval_decide", "main", web_app, false},
        {"agent_state", "main", web_app, true},
        {"check_for_updates", "main", web_app, true},
        {"agent_state", "main", local, false},  // the start page calls nothing
        {"agent_state", "browser", web_app, false},
        {"agent_state", "main", "https://evil.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authority->allows(c.command, {c.window, c.origin}), c.allowed)
            << c.command << " from " << c.window << " at " << c.origin;
}

// The shell lookup returns decoded bytes, the content type and page_policy of the key as csp;
// unknown paths give nothing.
TEST(AppConfig, ShellAssetLookupServesDecodedFilesWithTheirPolicy) {
    shell::AssetLookup lookup = shell_asset_lookup(config());
    auto mark = lookup("/mark.svg");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->bytes, read(testing::source_dir() / "ui" / "mark.svg"));
    EXPECT_EQ(mark->content_type, "image/svg+xml");
    EXPECT_EQ(mark->csp, config().page_policy("/mark.svg"));
    EXPECT_FALSE(lookup("/favicon.ico"));
}

// A build number with a leading zero is refused, and the message quotes the offending version
// text.
TEST(AppConfig, BuildingFailsOnBadConstants) {
    generated::Config bad = generated::kConfig;
    bad.version = "0.1.0-build.011";
    auto r = load_app_config(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("0.1.0-build.011"), std::string::npos) << r.error();

    // One allowed command whose pattern "[approval" leaves a bracket open; loading must fail
    // naming the window pattern.
    generated::CapabilityCommand unclosed{"approval", "approval_current", "[approval", true, {}};
    bad = generated::kConfig;
    // The span points at the local object, which lives through the load call.
    bad.allowed_commands = std::span<const generated::CapabilityCommand>(&unclosed, 1);
    r = load_app_config(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("window pattern"), std::string::npos) << r.error();
}

// brotli_decode takes the announced size and fails on text that is not a brotli stream and on any
// size that differs from the decoded length, in either direction.
TEST(AppConfig, CorruptStreamDecodesToNothing) {
    EXPECT_FALSE(brotli_decode("not brotli at all", 17).ok());
    const generated::File& first = generated::kConfig.files.front();
    std::string_view stream(reinterpret_cast<const char*>(first.brotli.data()), first.brotli.size());
    EXPECT_TRUE(brotli_decode(stream, first.size).ok());
    EXPECT_FALSE(brotli_decode(stream, first.size - 1).ok());  // more bytes than announced
    EXPECT_FALSE(brotli_decode(stream, first.size + 1).ok());  // fewer
}

// The build step, run on a scratch project.
class GenConfig : public ::testing::Test {
protected:
    // Each test gets a folder named after it, wiped first so earlier runs leave nothing; icons
    // named in app.json are written as placeholders so the icon check passes, and start.js uses CR
    // LF to exercise line-end handling.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        root = testing::test_output_dir() / "gen_config" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        config = nlohmann::json::parse(read(testing::source_dir() / "config" / "app.json"));
        for (const auto& icon : config["bundle"]["icon"]) write(root / icon.get<std::string>(), "icon");
        write(root / "ui/index.html", "<!doctype html><title>x</title><script src=\"start.js\"></script>");
        write(root / "ui/approval.html", "<!doctype html><title>y</title><script src=\"approval.js\"></script>");
        write(root / "ui/approval.js", "approval();\n");
        write(root / "ui/start.js", "start();\r\nnext();\r\n");
        write(root / "ui/nested/a.css", "a{}");
    }

    // Writes the current, possibly edited, JSON into the scratch project and builds it with the
    // vanto-ipc scheme, an empty IPC host and the program's version.
    Result<gen_config::Model> build() {
        write(root / "config/app.json", config.dump(2));
        return gen_config::build_model(root / "config/app.json", {"vanto-ipc", "", std::string(kAppVersion)});
    }

    // Scratch project root, unique per test.
    fs::path root;
    // Parsed app.json that tests edit before calling build().
    nlohmann::json config;
};

// hash_source turns CR LF into LF before hashing, while a lone CR is kept; the stored files still
// hold the bytes exactly as read.
TEST_F(GenConfig, HashesTheLineFeedFormAndStoresTheBytesAsRead) {
    EXPECT_EQ(gen_config::hash_source("start();\r\nnext();\r\n"), gen_config::hash_source("start();\nnext();\n"));
    EXPECT_NE(gen_config::hash_source("a\rb"), gen_config::hash_source("a\nb"));  // a lone CR stays
    // SHA-256 of "" in standard base64, wrapped: 53 characters.
    EXPECT_EQ(gen_config::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

    auto m = build();
    ASSERT_TRUE(m.ok()) << m.error();
    // start.js first although approval.js sorts before it.
    EXPECT_EQ(m->script_hashes, (Texts{gen_config::hash_source("start();\nnext();\n"),
                                       gen_config::hash_source("approval();\n")}));
    // Each file decompresses back to its exact bytes on disk, CR LF included; keys come out in
    // sorted order.
    Texts keys;
    for (const auto& f : m->files) {
        keys.push_back(f.key);
        auto bytes = brotli_decode(f.compressed, f.size);
        ASSERT_TRUE(bytes.ok()) << f.key;
        EXPECT_EQ(bytes.value(), read(root / "ui" / f.key.substr(1))) << f.key;
    }
    EXPECT_EQ(keys, (Texts{"/approval.html", "/approval.js", "/index.html", "/nested/a.css", "/start.js"}));
    // One page_hashes entry per page; index.html's only script has a src attribute, so it
    // contributes no source.
    ASSERT_EQ(m->page_hashes.size(), 2u);
    EXPECT_EQ(m->page_hashes[1].page, "/index.html");
    EXPECT_TRUE(m->page_hashes[1].sources.empty());  // an external script is not inline
    // The Linux shell has no IPC host: only its scheme stands in connect-src.
    EXPECT_EQ(m->csp[4].sources, (Texts{"'self'", "vanto-ipc:", "https://app.vanto.ai", "http://localhost:*",
                                        "http://127.0.0.1:*"}));
}

// Tags match case-insensitively, scripts with src are skipped, style contents are hashed too, and
// tags like <scripts> are ignored.
TEST_F(GenConfig, InlineScriptsAndStylesGetPageHashes) {
    EXPECT_EQ(gen_config::inline_hash_sources(
                  "<SCRIPT>one()</SCRIPT><script src=x.js></script><style>b{}</style><scripts>no</scripts>"),
              (Texts{gen_config::hash_source("one()"), gen_config::hash_source("b{}")}));
    EXPECT_TRUE(gen_config::inline_hash_sources("<p>plain</p>").empty());
}

TEST_F(GenConfig, WindowsIpcHostJoinsConnectSrc) {
    write(root / "config/app.json", config.dump());
    auto m = gen_config::build_model(root / "config/app.json", {"ipc", "ipc.localhost", std::string(kAppVersion)});
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->csp[4].sources, (Texts{"'self'", "ipc:", "http://ipc.localhost", "https://app.vanto.ai",
                                        "http://localhost:*", "http://127.0.0.1:*"}));
}

// Each case edits a fresh copy of the good JSON; the error must hold both its specific message and
// "app.json", so the user learns which file to change.
TEST_F(GenConfig, BadConfigurationsFailWithAClearMessage) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not a semantic version", [](auto& j) { j["version"] = "0.1"; }, "version \"0.1\" is not a semantic version"},
        {"other than the program's", [](auto& j) { j["version"] = "0.1.0-build.12"; }, "differs from the program's"},
        {"version missing", [](auto& j) { j.erase("version"); }, "version is missing"},
        {"version not text", [](auto& j) { j["version"] = 1; }, "version must be a string"},
        {"identifier", [](auto& j) { j["identifier"] = "vanto"; }, "not a reverse-domain name"},
        {"windows", [](auto& j) { j["app"]["windows"] = {{{"label", "main"}}}; }, "app.windows must be empty"},
        {"no script-src", [](auto& j) { j["app"]["security"]["csp"].erase(1); }, "needs a script-src"},
        {"source with a blank", [](auto& j) { j["app"]["security"]["csp"][0]["sources"][0] = "'self' x"; },
         "is not a single policy source"},
        {"pubkey", [](auto& j) { j["plugins"]["updater"]["pubkey"] = "RWSyux9Is0sQVVgE"; }, "pubkey must be"},
        {"install mode", [](auto& j) { j["plugins"]["updater"]["windows"]["installMode"] = "loud"; }, "installMode"},
        {"unknown command", [](auto& j) { j["acl"]["permissions"][1]["allow"].push_back("rm_rf"); },
         "allows unknown command rm_rf"},
        {"duplicate command", [](auto& j) { j["acl"]["commands"].push_back("agent_sync"); }, "names a command twice"},
        {"undefined capability", [](auto& j) { j["app"]["security"]["capabilities"].push_back("main"); },
         "capability \"main\" is named but not defined"},
        {"unknown permission", [](auto& j) { j["capabilities"]["approval"]["permissions"] = {"allow-everything"}; },
         "unknown permission allow-everything"},
        {"missing icon", [](auto& j) { j["bundle"]["icon"].push_back("icons/none.png"); }, "icons/none.png does not exist"},
        {"missing front-end folder", [](auto& j) { j["build"]["frontendDist"] = "../web"; }, "does not exist"},
        {"misnamed script", [](auto& j) { j["build"]["scriptHashOrder"][1] = "aproval.js"; },
         "build.scriptHashOrder names aproval.js, which is not in the front-end folder ../ui"},
        {"script outside the folder", [](auto& j) { j["build"]["scriptHashOrder"][0] = "../config/app.json"; },
         "build.scriptHashOrder names ../config/app.json"},
        {"misnamed page", [](auto& j) { j["build"]["pages"][0] = "start.html"; },
         "build.pages names start.html, which is not in the front-end folder ../ui"},
        {"pages missing", [](auto& j) { j["build"].erase("pages"); }, "build.pages is missing"},
    };
    const nlohmann::json good = config;
    for (const auto& c : cases) {
        config = good;
        c.change(config);
        auto m = build();
        ASSERT_FALSE(m.ok()) << c.what;
        EXPECT_NE(m.error().find(c.message), std::string::npos) << c.what << ": " << m.error();
        EXPECT_NE(m.error().find("app.json"), std::string::npos) << c.what << ": " << m.error();
    }

    // A truncated document must fail as invalid JSON rather than as a missing field.
    write(root / "config/app.json", "{\"productName\": ");
    auto m = gen_config::build_model(root / "config/app.json", {"vanto-ipc", "", std::string(kAppVersion)});
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().find("not valid JSON"), std::string::npos) << m.error();
}

// emit_source writes the model as C++ constant data with string_view literals.
TEST_F(GenConfig, EmittedSourceIsPlainConstantData) {
    auto m = build();
    ASSERT_TRUE(m.ok()) << m.error();
    std::string src = gen_config::emit_source(m.value());
    EXPECT_NE(src.find("const Config kConfig{"), std::string::npos);
    EXPECT_NE(src.find(".acl_key = \"__app-acl__\"sv"), std::string::npos);
    // Texts with quotes, backslashes and non-ASCII are escaped, never cut.
    m->package_description = "a \"b\" \\ c\n\xE2\x80\x94?";
    src = gen_config::emit_source(m.value());
    // Quotes and backslashes get backslash escapes; the newline, the three non-ASCII bytes and '?'
    // become three-digit octal escapes, e.g. "\n" as \012.
    EXPECT_NE(src.find(R"(.package_description = "a \"b\" \\ c\012\342\200\224\077"sv)"), std::string::npos);
}

}  // namespace
}  // namespace vanto_ai
