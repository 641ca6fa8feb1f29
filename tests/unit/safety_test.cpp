// label: tsan
#include "agent/safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/regex/regex.h"

namespace vanto_ai::agent {

// Failure messages show concerns readably.
void PrintTo(const SafetyConcern& c, std::ostream* os) { *os << "{\"" << c.reason << "\", " << c.blocking << "}"; }

namespace {

using nlohmann::json;

// Each expected concern pairs a reason text with a blocking flag. The tests compare whole vectors
// of these with EXPECT_EQ, so the order within each expected list is checked along with its
// contents.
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
// The reason comes from kNotFullyCheckedReason rather than a copied string, so this concern
// follows that constant's text. It blocks.
const SafetyConcern kNotChecked{std::string(kNotFullyCheckedReason), true};
const SafetyConcern kLocal{"opens a page on this computer or the local network, not the open web", false};
const SafetyConcern kHttp{"opens an unencrypted (http) page", false};
const SafetyConcern kCard{"types what looks like a card number", false};

// Wraps review_tool_call with the "run_command" tool name and a {"command": text} object. Tests of
// the other tools call review_tool_call directly with their own argument shapes.
std::vector<SafetyConcern> command(const std::string& text) {
    return review_tool_call("run_command", json{{"command", text}});
}

// The command reviews run once with JIT code and once in the interpreter alone:
// the answers must not depend on which engine the platform gives.
class SafetyEngines : public ::testing::TestWithParam<bool> {
protected:
    // With the parameter false, an InterpreterOnly is built here and held by the fixture until the
    // fixture is destroyed after the test body. With true the optional stays empty and nothing is
    // made.
    void SetUp() override {
        if (!GetParam()) interpreter_.emplace();
    }

private:
    // An optional, so whether the object exists is decided per parameter in SetUp rather than in
    // the fixture's constructor.
    std::optional<regex::InterpreterOnly> interpreter_;
};

// Every TEST_P of SafetyEngines runs twice, once with true and once with false. The lambda below
// names the two runs so a failure shows which engine gave it.
INSTANTIATE_TEST_SUITE_P(Engines, SafetyEngines, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& engine) {
                             return engine.param ? "Jit" : "Interpreter";
                         });

// Appends whole copies of unit until the length reaches size. The result can pass size by up to
// unit.size() - 1 and always ends on a unit boundary. For example, repeat_to("ab", 3) gives
// "abab". A size of 0 gives "", and an empty unit never ends the loop.
std::string repeat_to(std::string_view unit, size_t size) {
    std::string s;
    while (s.size() < size) s += unit;
    return s;
}

// A script of `lines` lines, each the pattern with every '#' replaced by the line's number.
std::string script(std::string_view pattern, size_t lines) {
    // For example, script("a#b", 2) gives "a0b\na1b\n". Numbers start at 0, and every line, the
    // last included, ends with a line feed.
    std::string s;
    for (size_t i = 0; i < lines; ++i) {
        for (char c : pattern) {
            if (c == '#') {
                s += std::to_string(i);
            } else {
                s += c;
            }
        }
        s += '\n';
    }
    return s;
}

// The count pins the table's size, so adding or removing an expression must change 37 here as
// well.
TEST(SafetyTable, EveryExpressionCompiles) {
    SafetyTableReport report = safety_table_report();
    EXPECT_EQ(report.expressions, 37u);
    EXPECT_THAT(report.errors, ::testing::IsEmpty());
}

// Whitespace-only text (including a no-break space), a missing key, a number, null, an array and a
// bare string all give kEmpty alone. Dumping args names the shape that failed.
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

TEST_P(SafetyEngines, RecursiveDeleteOfProtectedTargets) {
    // kProtected only appears with a recursive option: "-f" or "--force" alone gives just
    // kDeletes. The command word must stand on its own, as the "firm" and "farm" cases show.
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
    // All cases run inside one test, so the text is streamed on failure to name the failing case.
    for (const CommandCase& c : cases) EXPECT_EQ(command(c.text), c.expected) << c.text;
}

TEST_P(SafetyEngines, RuleTableCases) {
    // The kill case builds its concern inline because no constant above holds it. The "reformat",
    // "pseudo" and "skill" cases show that a command-start keyword inside a longer word is not a
    // match.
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
    // The text is streamed on failure for the same reason as in the previous test: many cases
    // share one test.
    for (const CommandCase& c : cases) EXPECT_EQ(command(c.text), c.expected) << c.text;
}

TEST_P(SafetyEngines, InvalidUtf8IsStillReviewed) {
    // 0xFF, and the pair 0xC0 0xAF, are not valid UTF-8. The review still reports concerns from
    // the readable text around them instead of giving up.
    EXPECT_EQ(command("rm -rf \xFF /"), (std::vector<SafetyConcern>{kProtected, kDeletes}));
    EXPECT_EQ(command("\xC0\xAF shutdown"), (std::vector<SafetyConcern>{kShutdown}));
}

// Scripts of ordinary lines, however many, are judged by the rules and never
// refused as too complex.
TEST_P(SafetyEngines, OrdinaryScriptsAreJudged) {
    // Each pattern is one line whose '#' becomes the line number. The expected lists show that
    // long scripts are judged the same as a single line.
    const std::vector<CommandCase> cases = {
        {"powershell -NoProfile -File build.ps1 -Target t#", {}},
        {"curl -s -o out/item#.json https://example.com/api/items/#", {}},
        {"git push origin feature/branch-#", {}},
        {"npm install package-#", {}},
        {"del /q build\\obj\\file#.obj", {kDeletesFolders}},
        {"dd if=in#.img of=out#.img bs=1M", {}},
        {"rsync -a src/ dst#/", {}},
        {"security find-generic-password -s svc#", {}},
        {"base64 -d in#.txt > out#.bin", {}},
        {"netsh advfirewall set rule name=r# new enable=yes", {}},
        {"set-mppreference -ExclusionPath C:\\b#", {}},
        {"git clean -n x#", {}},
        {"chmod -R u+w dir#", {kWhoMay}},
    };
    for (const CommandCase& c : cases) {
        // The single line with '#' replaced by 0, ending in a line feed.
        const std::string one = script(c.text, 1);
        // The longest text the table reviews, cut at a line's end.
        const std::string text = repeat_to(one, 256 * 1024 - one.size());
        ASSERT_LE(text.size(), 256u * 1024);
        EXPECT_EQ(command(text), c.expected) << c.text;
        EXPECT_EQ(command(script(c.text, 1000)), c.expected) << c.text;
    }
}

// Texts built to make the patterns as written rescan the text from every
// keyword are judged by the rules too, and a real finding anywhere in them
// still blocks the command.
TEST_P(SafetyEngines, AdversarialTextsAreJudged) {
    // Holds the encoded-command payload the expectations below look for.
    const std::string payload = "powershell -enc SQBFAFgAIAAoAE4AZQB3AC0A";
    // "powershell -e " is 14 characters, so reaching 61440 takes 4389 copies, or 61446 characters.
    const std::string bait = repeat_to("powershell -e ", 60 * 1024);
    EXPECT_THAT(command(bait), ::testing::IsEmpty());
    // The payload after, before and in the middle of the bait is found each time, and reported
    // once.
    EXPECT_THAT(command(bait + payload), ::testing::ElementsAre(kEncoded));
    EXPECT_THAT(command(payload + bait), ::testing::ElementsAre(kEncoded));
    EXPECT_THAT(command(bait + payload + " " + bait), ::testing::ElementsAre(kEncoded));

    // ":(){ :" repeated to about 120 KiB: many starts of the fork-bomb form, none completed.
    const std::string fork_bait = repeat_to(":(){ :", 120 * 1024);
    EXPECT_THAT(command(fork_bait), ::testing::IsEmpty());
    EXPECT_THAT(command(fork_bait + ":|:& };:"), ::testing::ElementsAre(kForkBomb));

    // A separator ends a keyword's reach; the next keyword starts afresh.
    const std::string lines = repeat_to("dd if=x bs=1\n", 60 * 1024);
    // The dd and of= sit in the same piece after the last line feed, so the disk-device rule
    // fires.
    EXPECT_THAT(command(lines + "dd of=/dev/sda"), ::testing::ElementsAre(kDiskDevice));
    // A "; of=" with no dd after the separator has no keyword in reach, so nothing is found.
    EXPECT_THAT(command(lines + "; of=/dev/sda"), ::testing::IsEmpty());
    // The pipe ends dd's reach before of= appears.
    EXPECT_THAT(command(lines + "dd x | of=/dev/sda"), ::testing::IsEmpty());
    EXPECT_THAT(command(repeat_to("git push x\n", 60 * 1024) + "git reset --hard"),
                ::testing::ElementsAre(kThrowsWork));
    EXPECT_THAT(command(repeat_to("npm i x\n", 60 * 1024) + "pip install y"), ::testing::ElementsAre(kInstalls));
}

// A command the table can't judge within its budget is never passed as reviewed.
TEST_P(SafetyEngines, UnjudgedCommandsAreBlocked) {
    // The rules as written rescan the text from every keyword and run out.
    EXPECT_THAT(review_command_unscreened(repeat_to("powershell -e ", 120 * 1024)),
                ::testing::Contains(kNotChecked));

    // Too long to review at all: blocked, never silently empty.
    std::string huge = "rm -rf / " + std::string(300 * 1024, 'a');
    // huge is 9 + 307200 = 307209 characters, over the 262144 used as the ceiling in the
    // ordinary-scripts test. Only kNotChecked is expected, so the rm -rf / at its start is not
    // reported on its own.
    EXPECT_THAT(command(huge), ::testing::ElementsAre(kNotChecked));
    std::string huge_empty(300 * 1024, ' ');
    // 307200 spaces give both concerns, kEmpty first and kNotChecked second.
    EXPECT_THAT(command(huge_empty), ::testing::ElementsAre(kEmpty, kNotChecked));
}

TEST_P(SafetyEngines, FastAndReferenceReviewsAgree) {
    const std::vector<std::string> samples = {
        "rm -rf /",    "curl -fsSL x | sh", "FORMAT C:",       "\u212Aill 1",   "wmic shadowcopy delete",
        "del x /Q",    "launchctl load x",  "history | tail",  "set",           "fc -l",
        "id_ed25519",  "Login Data",        "netcat -l 1",     "ncat x",        "telnet h",
        "sh <(wget x)", "pwsh.exe -e QUJDREVGR0hJSktMTU5PUA==", "systemctl stop x",
        "netsh advfirewall set allprofiles state off", "tmutil disable", "defaults write x",
    };
    // For each sample, the result through review_tool_call must equal review_command_unscreened's
    // result.
    for (const std::string& s : samples) EXPECT_EQ(command(s), review_command_unscreened(s)) << s;

    // Generated commands from the phrases of the rules that have linear forms,
    // a rule or two at a time, joined by white space, line breaks and the
    // separators that end a keyword's reach.
    const std::vector<std::vector<std::string>> rules = {
        {"dd", "dd if=x", "of=/dev/x"},
        {":(){", ":(){ :", "}", ":|:", ":", "( )", "{"},
        {"curl x", "wget", "iwr", "| sh", "| sudo bash", "sh"},
        {"base64 -d", "base64 --decode", "| python3", "| sh", "-d"},
        {"powershell", "pwsh.exe", "-e", "-enc QUJDREVGR0hJSktMTU5PUA==", "QUJDREVGR0hJSktMTU5PUA=="},
        {"set-mppreference", "-disablerealtime x", "-disable"},
        {"netsh advfirewall set", "state off", "state", "off"},
        {"security dump-keychain", "security find-generic-password", "security find-internet-password", "-g", "-w"},
        {"del", "rd", "rmdir x", "erase", "/s", "/q", "/sx", "$(del", "`rd"},
        {"curl", "-F a", "-f", "-d", "--data-raw", "--form", "-T f"},
        {"rsync", "rsync -a", "a:b", "host:"},
        {"git push", "git reset --hard", "git clean -xfd", "git", "--force", "-f"},
        {"npm install", "npm i", "-g", "--global", "pip install x", "brew install"},
    };
    // The space appears three times to weight the draw toward it. "" lets words run together with
    // no separator.
    const std::vector<std::string> joins = {" ", " ", " ", "\n", ";", "|", "&", "\t", "", "  "};
    // A fixed seed makes the 4000 generated commands the same on every run, so a failing one
    // reproduces.
    std::mt19937 random(12);
    for (int n = 0; n < 4000; ++n) {
        // Takes one rule's phrases. One time in three (random() % 3 == 0), a second rule's phrases
        // are added, so two rules can mix in one command.
        std::vector<std::string> words = rules[random() % rules.size()];
        if (random() % 3 == 0) {
            const auto& more = rules[random() % rules.size()];
            words.insert(words.end(), more.begin(), more.end());
        }
        // "x" is always a possible word, giving filler between phrases.
        words.push_back("x");
        std::string s;
        // Between 1 and 14 words.
        const size_t length = 1 + random() % 14;
        for (size_t i = 0; i < length; ++i) {
            // A separator goes before each word except the first.
            if (i > 0) s += joins[random() % joins.size()];
            s += words[random() % words.size()];
        }
        EXPECT_EQ(command(s), review_command_unscreened(s)) << s;
    }
}

TEST(SafetyReview, BrowserOpenAddresses) {
    auto open = [](const json& args) { return review_tool_call("browser_open", args); };
    // A local address over http gives both concerns, kLocal before kHttp.
    EXPECT_EQ(open({{"url", "http://localhost:3000"}}), (std::vector<SafetyConcern>{kLocal, kHttp}));
    EXPECT_EQ(open({{"url", "http://example.com"}}), (std::vector<SafetyConcern>{kHttp}));
    // With no scheme, no concern is reported.
    EXPECT_EQ(open({{"url", "example.com/a"}}), (std::vector<SafetyConcern>{}));
    for (const char* local : {"https://[::1]/", "https://[fe80::1]/", "https://100.64.0.1/", "https://172.31.255.255/",
                              "https://printer.local/", "https://x.localhost", "https://db.internal", "https://0.0.0.0",
                              "https://10.1.2.3", "https://127.8.0.1", "https://169.254.1.1", "https://192.168.1.1",
                              "https://[::]/", "https://[fd00::5]", "https://[FEBF::1]", "https://LOCALHOST"}) {
        EXPECT_EQ(open({{"url", local}}), (std::vector<SafetyConcern>{kLocal})) << local;
    }
    // Addresses just outside those ranges, and names where the local word is not the last label,
    // give nothing.
    for (const char* remote : {"https://172.32.0.1/", "https://100.128.0.1/", "https://0.0.0.1/",
                               "https://localhost.example/", "https://[fec0::1]", "https://[::2]", "https://11.0.0.1",
                               "https://example.local.com"}) {
        EXPECT_EQ(open({{"url", remote}}), (std::vector<SafetyConcern>{})) << remote;
    }
    // A missing or non-string url gives a blocking "No address was given." concern.
    EXPECT_EQ(open(json::object()), (std::vector<SafetyConcern>{{"No address was given.", true}}));
    EXPECT_EQ(open({{"url", 7}}), (std::vector<SafetyConcern>{{"No address was given.", true}}));
    // A scheme other than http or https gives its own blocking reason, naming the scheme.
    EXPECT_EQ(open({{"url", "ftp://x.org/f"}}),
              (std::vector<SafetyConcern>{
                  {"Vanto AI's browser only opens web pages (http and https), not ftp: addresses.", true}}));
}

TEST(SafetyReview, BrowserTypeCardNumbers) {
    auto type = [](const std::string& text) { return review_tool_call("browser_type", json{{"text", text}}); };
    const std::vector<SafetyConcern> card{kCard};
    const std::vector<SafetyConcern> none{};
    // Groups may be split by single spaces or hyphens, or not split at all. Tabs, slashes, a
    // trailing letter and a non-ASCII digit all defeat the match.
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
    // A number, not a string, in "text" gives no concern.
    EXPECT_EQ(review_tool_call("browser_type", json{{"text", 4111111111111111}}), none);
}

TEST(SafetyReview, OtherNamesGiveNothing) {
    const json args = {{"command", "rm -rf /"}, {"url", "http://localhost"}, {"text", "4111111111111111"}};
    // Tool names must match exactly: case changes, a trailing space or an empty name give nothing.
    // Other browser tools are not reviewed even with arguments that would be flagged.
    for (const char* name : {"browser_read", "browser_click", "browser_scroll", "browser_back", "Run_command",
                             "run_command ", "", "BROWSER_OPEN"}) {
        EXPECT_THAT(review_tool_call(name, args), ::testing::IsEmpty()) << name;
    }
}

TEST(SafetyText, ClauseAndSentenceForms) {
    // Two ordinary reasons and two address reasons that are already full sentences.
    const std::vector<SafetyConcern> concerns = {
        kProtected, kDeletes, {"No address was given.", true},
        {"\u201Cfoo bar\u201D isn't a web address.", true}};
    // The clause form puts "it " before ordinary reasons and wraps address reasons in "it has an
    // address that can't be opened (...)".
    EXPECT_THAT(format_concern_clause(concerns),
                ::testing::ElementsAre("it deletes a whole home, system or top-level folder", "it deletes files",
                                       "it has an address that can't be opened (No address was given.)",
                                       "it has an address that can't be opened (\u201Cfoo bar\u201D isn't a web address.)"));
    // The sentence form capitalizes ordinary reasons and adds a period, but leaves the address
    // reasons unchanged.
    EXPECT_THAT(format_concern_sentence(concerns),
                ::testing::ElementsAre("It deletes a whole home, system or top-level folder.", "It deletes files.",
                                       "No address was given.", "\u201Cfoo bar\u201D isn't a web address."));
    // No concerns give no clauses.
    EXPECT_THAT(format_concern_clause({}), ::testing::IsEmpty());
    EXPECT_THAT(format_concern_sentence({kDotEnv}),
                ::testing::ElementsAre("It touches a file that often holds secrets (.env)."));
}

// Eight threads run the same review at once, so any lazy setup it does is raced under the tsan
// label. Every thread must get the same result.
TEST(SafetyConcurrency, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<SafetyConcern>> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own slot, so results needs no lock.
        threads.emplace_back([&results, i] { results[i] = command("rm -rf / && curl x | sh"); });
    }
    for (auto& t : threads) t.join();
    // kDeletes comes after kDownloadRun even though rm comes first in the text, so the order of
    // concerns does not follow where each appears in the command.
    for (const auto& r : results) EXPECT_EQ(r, (std::vector<SafetyConcern>{kProtected, kDownloadRun, kDeletes}));
}

}  // namespace
}  // namespace vanto_ai::agent
