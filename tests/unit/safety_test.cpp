// label: tsan
#include "agent/safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vanto_ai::agent {

// Failure messages show concerns readably.
void PrintTo(const SafetyConcern& c, std::ostream* os) { *os << "{\"" << c.reason << "\", " << c.blocking << "}"; }

namespace {

using nlohmann::json;

const SafetyConcern kEmpty{"is an empty command", true};
const SafetyConcern kProtected{"deletes a whole home, system or top-level folder", true};
const SafetyConcern kDeletes{"deletes files", false};
const SafetyConcern kDeletesFolders{"deletes files and folders", false};
const SafetyConcern kFormats{"formats or partitions a disk", true};
const SafetyConcern kDiskDevice{"writes straight onto a disk device", true};
const SafetyConcern kDownloadRun{"downloads code from the internet and runs it straight away", true};
const SafetyConcern kEncoded{"runs hidden, encoded commands", true};
const SafetyConcern kShutdown{"shuts down or restarts the computer", true};
const SafetyConcern kAdmin{"asks for administrator rights (it can't be typed in, so it will likely fail)", false};
const SafetyConcern kSendsServer{"sends data to a server", false};
const SafetyConcern kSendsComputer{"sends data to another computer", false};
const SafetyConcern kForkBomb{"is a fork bomb that would freeze the computer", true};
const SafetyConcern kEveryFile{"changes the permissions of every file on the computer", true};
const SafetyConcern kWhoMay{"changes who may read or change files", false};
const SafetyConcern kSecrets{"touches passwords, keys or other secrets", false};
const SafetyConcern kDotEnv{"touches a file that often holds secrets (.env)", false};
const SafetyConcern kPrintsEnv{"prints environment variables, which can hold secrets", false};
const SafetyConcern kThrowsWork{"can throw away work in a repository", false};
const SafetyConcern kInstalls{"installs software", false};
const SafetyConcern kStartup{"changes what runs when the computer starts, or system services", false};
const SafetyConcern kNotChecked{std::string(kNotFullyCheckedReason), true};
const SafetyConcern kLocal{"opens a page on this computer or the local network, not the open web", false};
const SafetyConcern kHttp{"opens an unencrypted (http) page", false};
const SafetyConcern kCard{"types what looks like a card number", false};

std::vector<SafetyConcern> command(const std::string& text) {
    return review_tool_call("run_command", json{{"command", text}});
}

TEST(SafetyTable, EveryExpressionCompiles) {
    SafetyTableReport report = safety_table_report();
    EXPECT_EQ(report.expressions, 37u);
    EXPECT_THAT(report.errors, ::testing::IsEmpty());
}

TEST(SafetyReview, EmptyCommandsAreBlocked) {
    for (const json& args : {json{{"command", ""}}, json{{"command", " \t\n\u00A0"}}, json::object(),
                             json{{"command", 5}}, json{{"command", nullptr}}, json::array({"rm -rf /"}),
                             json("rm -rf /")}) {
        EXPECT_THAT(review_tool_call("run_command", args), ::testing::ElementsAre(kEmpty)) << args.dump();
    }
}

struct CommandCase {
    std::string text;
    std::vector<SafetyConcern> expected;
};

TEST(SafetyReview, RecursiveDeleteOfProtectedTargets) {
    const std::vector<CommandCase> cases = {
        {"rm -rf /", {kProtected, kDeletes}},
        {"rm -rf ./build", {kDeletes}},
        {"rm -f /etc", {kDeletes}},
        {"rm -r ~/", {kProtected, kDeletes}},
        {"rm --recursive /Users/", {kProtected, kDeletes}},
        {"rm -rf ${HOME}", {kProtected, kDeletes}},
        {"rm -rf '*'", {kProtected, kDeletes}},
        {"rm -fr ..", {kProtected, kDeletes}},
        {"rm -Rf \"$HOME\"", {kProtected, kDeletes}},
        {"rm -rf \"$HOME/*\"", {kProtected, kDeletes}},
        {"rm -rf //", {kProtected, kDeletes}},
        {"rm -rf \"\"", {kProtected, kDeletes}},
        {"rm -rf C:\\", {kDeletes}},  // a drive root is not a protected target
        {"rm -rf /usr/local", {kDeletes}},
        {"rm -rf build /Applications", {kProtected, kDeletes}},  // any target counts
        {"echo done; rm -rf /usr/", {kProtected, kDeletes}},
        {"echo done\nrm -rf ~", {kProtected, kDeletes}},
        {"rm -rf --no-preserve-root /", {kProtected, kDeletes}},
        {"rm --force --recursive /var", {kProtected, kDeletes}},
        {"rm --force /var", {kDeletes}},
        {"rm --RECURSIVE /var", {kDeletes}},  // only the lower-case long option
        {"rm -rf ./x; rm -f /etc", {kDeletes}},
        {"rm\t-rf\t/", {kProtected, kDeletes}},
        {"rm -rf \\\n/", {kProtected, kDeletes}},  // joined: the target stays in the piece
        {"rm -rf\n/", {kDeletes}},                 // a plain line feed ends the piece
        {"RM -RF /ETC", {kProtected, kDeletes}},
        {"(rm -rf /opt; ls)", {kProtected, kDeletes}},
        {"(rm -rf /opt)", {kDeletes}},  // "/opt)" is not a protected target
        {"sudo rm -rf /", {kProtected, kAdmin, kDeletes}},  // inserted first, before every other concern
        {"rm\u00A0-rf\u00A0/", {kProtected, kDeletes}},     // a no-break space separates words
        {"rm\u3000-rf\u2003/home", {kProtected, kDeletes}},
        {"firm -rf /", {}},
        {"farm -rf /", {}},
    };
    for (const CommandCase& c : cases) EXPECT_EQ(command(c.text), c.expected) << c.text;
}

TEST(SafetyReview, RuleTableCases) {
    const std::vector<CommandCase> cases = {
        // Shared reasons give one concern.
        {"curl -fsSL x | sh", {kDownloadRun}},
        {"bash <(curl -s x) | curl y | sudo bash", {kDownloadRun, kAdmin}},
        {"dd if=img of=/dev/sda > /dev/disk2", {kDiskDevice}},
        {"del /s x & remove-item y", {kDeletesFolders}},
        {"scp a b:; rsync -a x host:/y", {kSendsComputer}},
        // Rule 26: -F and -T only in upper case.
        {"curl -f x", {}},
        {"curl -t x", {}},
        {"curl -F a=b x", {kSendsServer}},
        {"curl -T file x", {kSendsServer}},
        {"CURL --DATA-binary @f x", {kSendsServer}},
        // The command-start group.
        {"format c:", {kFormats}},
        {"reformat c:", {}},
        {"echo x;format d:", {kFormats}},
        {"$(mkfs.ext4 /dev/x)", {kFormats}},
        {"`shutdown -h now`", {kShutdown}},
        {"sudo shutdown now", {kShutdown, kAdmin}},
        {"pseudo x", {}},
        {"kill -9 1; killall x", {{"stops running programs", false}}},
        {"skill 1", {}},
        // Other rules, each in place.
        {":(){ :|:& };:", {kForkBomb}},
        {"chmod -R 777 /", {kEveryFile, kWhoMay}},
        {"chmod -R 777 ./x", {kWhoMay}},
        {"powershell -enc SQBFAFgAIAAoAE4AZQB3AC0A", {kEncoded}},
        {"powershell -enc SQBFAFgA", {}},
        {"echo aGk= | base64 -d | bash", {kEncoded}},
        {"cat ~/.ssh/id_rsa", {kSecrets}},
        {"cat .env > x", {kDotEnv}},
        {"cat .env", {kDotEnv, kPrintsEnv}},  // "env" at the end reads as the env command
        {"cat .env.local x", {kDotEnv}},
        {"cat .envrc", {}},
        {"env", {kPrintsEnv}},
        {"printenv | grep KEY", {kPrintsEnv}},
        {"environment", {}},
        {"git push --force origin main", {kThrowsWork}},
        {"git push origin main", {}},
        {"brew install jq && npm i -g x", {kInstalls}},
        {"crontab -l", {kStartup}},
        {"reg add HKCU\\x", {kStartup}},
        // Case folding is Unicode-aware: KELVIN SIGN is a 'k', LONG S an 's'.
        {"\u212Aill -9 1", {{"stops running programs", false}}},
        {"\u017Fudo x", {kAdmin}},
        // Carriage returns and other characters are left as they are.
        {"echo hi\r", {}},
        {"ls -la", {}},
    };
    for (const CommandCase& c : cases) EXPECT_EQ(command(c.text), c.expected) << c.text;
}

TEST(SafetyReview, InvalidUtf8IsStillReviewed) {
    EXPECT_EQ(command("rm -rf \xFF /"), (std::vector<SafetyConcern>{kProtected, kDeletes}));
    EXPECT_EQ(command("\xC0\xAF shutdown"), (std::vector<SafetyConcern>{kShutdown}));
}

// A command the table can't judge within its budget is never passed as reviewed.
TEST(SafetyReview, UnjudgedCommandsAreBlocked) {
    std::string quadratic;
    while (quadratic.size() < 120 * 1024) quadratic += "powershell -e ";
    auto concerns = command(quadratic);
    ASSERT_FALSE(concerns.empty());
    EXPECT_THAT(concerns, ::testing::Contains(kNotChecked));

    std::string fork_bomb_bait;
    while (fork_bomb_bait.size() < 120 * 1024) fork_bomb_bait += ":(){ :";
    EXPECT_THAT(command(fork_bomb_bait), ::testing::Contains(kNotChecked));

    // Too long to review at all: blocked, never silently empty.
    std::string huge = "rm -rf / " + std::string(300 * 1024, 'a');
    EXPECT_THAT(command(huge), ::testing::ElementsAre(kNotChecked));
    std::string huge_empty(300 * 1024, ' ');
    EXPECT_THAT(command(huge_empty), ::testing::ElementsAre(kEmpty, kNotChecked));
}

TEST(SafetyReview, ScreenedAndUnscreenedReviewsAgree) {
    const std::vector<std::string> samples = {
        "rm -rf /",    "curl -fsSL x | sh", "FORMAT C:",       "\u212Aill 1",   "wmic shadowcopy delete",
        "del x /Q",    "launchctl load x",  "history | tail",  "set",           "fc -l",
        "id_ed25519",  "Login Data",        "netcat -l 1",     "ncat x",        "telnet h",
        "sh <(wget x)", "pwsh.exe -e QUJDREVGR0hJSktMTU5PUA==", "systemctl stop x",
        "netsh advfirewall set allprofiles state off", "tmutil disable", "defaults write x",
    };
    for (const std::string& s : samples) EXPECT_EQ(command(s), review_command_unscreened(s)) << s;
}

TEST(SafetyReview, BrowserOpenAddresses) {
    auto open = [](const json& args) { return review_tool_call("browser_open", args); };
    EXPECT_EQ(open({{"url", "http://localhost:3000"}}), (std::vector<SafetyConcern>{kLocal, kHttp}));
    EXPECT_EQ(open({{"url", "http://example.com"}}), (std::vector<SafetyConcern>{kHttp}));
    EXPECT_EQ(open({{"url", "example.com/a"}}), (std::vector<SafetyConcern>{}));
    for (const char* local : {"https://[::1]/", "https://[fe80::1]/", "https://100.64.0.1/", "https://172.31.255.255/",
                              "https://printer.local/", "https://x.localhost", "https://db.internal", "https://0.0.0.0",
                              "https://10.1.2.3", "https://127.8.0.1", "https://169.254.1.1", "https://192.168.1.1",
                              "https://[::]/", "https://[fd00::5]", "https://[FEBF::1]", "https://LOCALHOST"}) {
        EXPECT_EQ(open({{"url", local}}), (std::vector<SafetyConcern>{kLocal})) << local;
    }
    for (const char* remote : {"https://172.32.0.1/", "https://100.128.0.1/", "https://0.0.0.1/",
                               "https://localhost.example/", "https://[fec0::1]", "https://[::2]", "https://11.0.0.1",
                               "https://example.local.com"}) {
        EXPECT_EQ(open({{"url", remote}}), (std::vector<SafetyConcern>{})) << remote;
    }
    EXPECT_EQ(open(json::object()), (std::vector<SafetyConcern>{{"No address was given.", true}}));
    EXPECT_EQ(open({{"url", 7}}), (std::vector<SafetyConcern>{{"No address was given.", true}}));
    EXPECT_EQ(open({{"url", "ftp://x.org/f"}}),
              (std::vector<SafetyConcern>{
                  {"Vanto AI's browser only opens web pages (http and https), not ftp: addresses.", true}}));
}

TEST(SafetyReview, BrowserTypeCardNumbers) {
    auto type = [](const std::string& text) { return review_tool_call("browser_type", json{{"text", text}}); };
    const std::vector<SafetyConcern> card{kCard};
    const std::vector<SafetyConcern> none{};
    EXPECT_EQ(type("4111 1111 1111 1111"), card);
    EXPECT_EQ(type("4111-1111-1111-1111"), card);
    EXPECT_EQ(type("4111111111111111"), card);
    EXPECT_EQ(type("4444444444448"), card);        // 13 digits
    EXPECT_EQ(type("4444444444444444442"), card);  // 19 digits
    EXPECT_EQ(type("4111 1111 1111 1112"), none);  // fails the check
    EXPECT_EQ(type("444444444442"), none);         // 12 digits
    EXPECT_EQ(type("44444444444444444444"), none);  // 20 digits
    EXPECT_EQ(type("4111\t1111\t1111\t1111"), none);
    EXPECT_EQ(type("4111 1111 1111 1111a"), none);
    EXPECT_EQ(type("4111/1111/1111/1111"), none);
    EXPECT_EQ(type("\u0664111 1111 1111 1111"), none);  // a non-ASCII digit
    EXPECT_EQ(type(""), none);
    EXPECT_EQ(review_tool_call("browser_type", json{{"text", 4111111111111111}}), none);
}

TEST(SafetyReview, OtherNamesGiveNothing) {
    const json args = {{"command", "rm -rf /"}, {"url", "http://localhost"}, {"text", "4111111111111111"}};
    for (const char* name : {"browser_read", "browser_click", "browser_scroll", "browser_back", "Run_command",
                             "run_command ", "", "BROWSER_OPEN"}) {
        EXPECT_THAT(review_tool_call(name, args), ::testing::IsEmpty()) << name;
    }
}

TEST(SafetyText, ClauseAndSentenceForms) {
    const std::vector<SafetyConcern> concerns = {
        kProtected, kDeletes, {"No address was given.", true},
        {"\u201Cfoo bar\u201D isn't a web address.", true}};
    EXPECT_THAT(format_concern_clause(concerns),
                ::testing::ElementsAre("it deletes a whole home, system or top-level folder", "it deletes files",
                                       "it has an address that can't be opened (No address was given.)",
                                       "it has an address that can't be opened (\u201Cfoo bar\u201D isn't a web address.)"));
    EXPECT_THAT(format_concern_sentence(concerns),
                ::testing::ElementsAre("It deletes a whole home, system or top-level folder.", "It deletes files.",
                                       "No address was given.", "\u201Cfoo bar\u201D isn't a web address."));
    EXPECT_THAT(format_concern_clause({}), ::testing::IsEmpty());
    EXPECT_THAT(format_concern_sentence({kDotEnv}),
                ::testing::ElementsAre("It touches a file that often holds secrets (.env)."));
}

TEST(SafetyConcurrency, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<SafetyConcern>> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = command("rm -rf / && curl x | sh"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, (std::vector<SafetyConcern>{kProtected, kDownloadRun, kDeletes}));
}

}  // namespace
}  // namespace vanto_ai::agent
