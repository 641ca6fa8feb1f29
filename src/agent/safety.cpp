#include "agent/safety.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "agent/address.h"
#include "platform/regex/regex.h"

namespace vanto_ai::agent {

namespace {

struct RuleSource {
    bool command_start;  // the pattern must begin a command word
    bool blocking;
    const char* pattern;
    const char* reason;
    // Lower-case texts, one a line, at least one of which every match contains
    // (after ASCII case folding); a line "&" starts a further such group. The
    // expression is run only when every group has a text in the command.
    const char* literals;
    // Where `pattern` costs more than linear time, one or two expressions that
    // together match exactly where it does (a rule matches when either does),
    // in time linear in the text (see the rule table).
    std::array<const char*, 2> linear{};
};


// Where a command word may begin: the start of the text, white space, a
// command separator, an opening parenthesis, a backquote or "$(".
constexpr const char* kCommandStart = R"re((?:^|[\s;&|(`]|\$\())re";

constexpr const char* kDiskDevice = "writes straight onto a disk device";
constexpr const char* kRunsDownload = "downloads code from the internet and runs it straight away";
constexpr const char* kEncoded = "runs hidden, encoded commands";
constexpr const char* kDeletesFolders = "deletes files and folders";
constexpr const char* kSendsToComputer = "sends data to another computer";

// The rule table, in the order its concerns are listed.
//
// A part "A[^X]*B" is tried from every A, and each try scans on to the next
// character of X: in a script of many lines without one, n keywords cost n
// times the text. Written "A(?:[^X]*B|[^X]*+(*SKIP)(*F))", a failed try goes
// on from that character instead, which misses nothing: every later A before
// it would look for B in a stretch already searched. That holds because no A
// below contains a character of X, matches of one A never nest, and a B can't
// start inside the text that A's shorter matches leave out. Other
// alternatives of such a rule go into an expression of their own, as the skip
// would pass over them.
constexpr std::array<RuleSource, 36> kRules{{
    {true, true, R"re((?:mkfs(?:\.\w+)?|newfs\w*|fdisk|diskpart|format\s+[a-z]:))re", "formats or partitions a disk",
     "mkfs\nnewfs\nfdisk\ndiskpart\nformat"},
    {true, true, R"re(diskutil\s+(?:erase\w*|zerodisk|securerase|secureerase|partitiondisk|apfs\s+delete\w*))re",
     "erases or repartitions a disk",
     "diskutil"},
    {false, true, R"re(\bdd\b[^;&|]*\bof=/dev/)re", kDiskDevice,
     "of=/dev/\n&\ndd",
     {R"re(\bdd\b(?:[^;&|]*\bof=/dev/|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(>\s*/dev/(?:disk|sd|nvme|rdisk))re", kDiskDevice,
     "/dev/"},
    {false, true, R"re(:\s*\(\s*\)\s*\{[^}]*:\s*\|\s*:)re", "is a fork bomb that would freeze the computer",
     "{",
     {R"re(:\s*\(\s*\)\s*\{(?:[^}]*:\s*\|\s*:|[^}]*+(*SKIP)(*F)))re"}},
    {false, true,
     R"re(\b(?:curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b[^;&]*\|\s*(?:sudo\s+)?(?:sh|bash|zsh|fish|dash|ksh|python[0-9.]*|perl|ruby|node|php|iex|invoke-expression|powershell|pwsh)\b)re",
     kRunsDownload,
     "curl\nwget\niwr\nirm\ninvoke-\n&\n|",
     {R"re(\b(?:curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b(?:[^;&]*\|\s*(?:sudo\s+)?(?:sh|bash|zsh|fish|dash|ksh|python[0-9.]*|perl|ruby|node|php|iex|invoke-expression|powershell|pwsh)\b|[^;&]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(\b(?:sh|bash|zsh)\s+<\s*\(\s*(?:curl|wget)\b)re", kRunsDownload,
     "curl\nwget"},
    {false, true, R"re(\bbase64\s+(?:-d|-D|--decode)\b[^;&]*\|\s*(?:sh|bash|zsh|python[0-9.]*|perl)\b)re", kEncoded,
     "base64\n&\n|",
     {R"re(\bbase64\s+(?:-d|-D|--decode)\b(?:[^;&]*\|\s*(?:sh|bash|zsh|python[0-9.]*|perl)\b|[^;&]*+(*SKIP)(*F)))re"}},
    {false, true,
     R"re(\b(?:powershell|pwsh)(?:\.exe)?\b[^;&|]*\s-(?:e|ec|en|enc|enco|encod|encode|encoded|encodedcommand)\s+[a-z0-9+/=]{16,})re",
     kEncoded,
     "powershell\npwsh\n&\n-",
     {R"re(\b(?:powershell|pwsh)(?:\.exe)?\b(?:[^;&|]*\s-(?:e|ec|en|enc|enco|encod|encode|encoded|encodedcommand)\s+[a-z0-9+/=]{16,}|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(\bcsrutil\s+(?:disable|authenticated-root\s+disable))re",
     "switches off System Integrity Protection",
     "csrutil"},
    {false, true, R"re(\bspctl\s+--(?:master|global)-disable)re", "switches off Gatekeeper",
     "spctl"},
    {false, true, R"re(\bset-mppreference\b[^;&|]*-disable)re", "switches off Microsoft Defender",
     "set-mppreference",
     {R"re(\bset-mppreference\b(?:[^;&|]*-disable|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(\bnetsh\s+advfirewall\s+set\b[^;&|]*\bstate\s+off)re", "switches off the firewall",
     "netsh",
     {R"re(\bnetsh\s+advfirewall\s+set\b(?:[^;&|]*\bstate\s+off|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(\b(?:vssadmin\s+delete\s+shadows|wmic\s+shadowcopy\s+delete|wbadmin\s+delete))re",
     "deletes the computer's backups",
     "vssadmin\nwmic\nwbadmin"},
    {false, true, R"re(\b(?:tmutil\s+(?:delete|disable)|bcdedit)\b)re",
     "deletes backups or changes how the computer starts",
     "tmutil\nbcdedit"},
    {true, true, R"re((?:sudo\s+)?(?:shutdown|reboot|halt|poweroff)\b)re", "shuts down or restarts the computer",
     "shutdown\nreboot\nhalt\npoweroff"},
    {false, true, R"re(\bsecurity\s+(?:dump-keychain|find-(?:generic|internet)-password\b[^;&|]*\s-[gw]))re",
     "reads passwords from the keychain",
     "security",
     {R"re(\bsecurity\s+dump-keychain)re",
      R"re(\bsecurity\s+find-(?:generic|internet)-password\b(?:[^;&|]*\s-[gw]|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, true, R"re(\bch(?:mod|own)\s+(?:-[a-z]*r[a-z]*\s+)\S+\s+(?:/|~|\$home|c:\\)(?:\s|$))re",
     "changes the permissions of every file on the computer",
     "chmod\nchown"},
    {true, false, R"re((?:sudo|doas|runas|su)\s)re",
     "asks for administrator rights (it can't be typed in, so it will likely fail)",
     "su\ndoas\nrunas"},
    {true, false, R"re(rm\s)re", "deletes files",
     "rm"},
    {true, false, R"re((?:del|erase|rd|rmdir)\s+[^;&|]*(?:/s|/q)\b)re", kDeletesFolders,
     "/s\n/q\n&\ndel\nerase\nrd\nrmdir",
     // "\s+[^;&|]*" is "\s[^;&|]*": white space is in the class.
     {R"re((?:del|erase|rd|rmdir)\s(?:[^;&|]*(?:/s|/q)\b|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, false, R"re(\bremove-item\b)re", kDeletesFolders,
     "remove-item"},
    {false, false,
     R"re((?:\.ssh/|\bid_(?:rsa|ed25519|ecdsa|dsa)\b|\.aws/credentials|\.gnupg|\.netrc|\.npmrc|\.pypirc|\.kube/config|keychains?/|login data|\bcookies\b|1password|bitwarden|\.git-credentials|\.docker/config\.json))re",
     "touches passwords, keys or other secrets",
     ".ssh/\nid_\n.aws/credentials\n.gnupg\n.netrc\n.npmrc\n.pypirc\n.kube/config\nkeychain\nlogin data\ncookies\n1password\nbitwarden\n.git-credentials\n.docker/config.json"},
    {false, false, R"re((?:^|[\s/~])\.env(?:\.[\w.-]+)?(?:\s|$))re", "touches a file that often holds secrets (.env)",
     ".env"},
    {false, false,
     R"re(\b(?:launchctl|crontab|schtasks|systemctl)\b|launchagents|launchdaemons|currentversion\\run|\breg\s+(?:add|delete|import)\b)re",
     "changes what runs when the computer starts, or system services",
     "launch\ncrontab\nschtasks\nsystemctl\ncurrentversion\\run\nreg"},
    {false, false, R"re(\bcurl\b[^;&|]*\s(?:-d|--data(?:-\w+)?|(?-i:-F)|--form|(?-i:-T)|--upload-file)\b)re",
     "sends data to a server",
     "curl\n&\n-",
     {R"re(\bcurl\b(?:[^;&|]*\s(?:-d|--data(?:-\w+)?|(?-i:-F)|--form|(?-i:-T)|--upload-file)\b|[^;&|]*+(*SKIP)(*F)))re"}},
    {true, false, R"re((?:scp|sftp|ftp|nc|ncat|netcat|telnet)\s)re", kSendsToComputer,
     "scp\nftp\nnc\nnetcat\ntelnet"},
    {false, false, R"re(\brsync\b[^;&|]*\s\S+:)re", kSendsToComputer,
     "rsync\n&\n:",
     {R"re(\brsync\b(?:[^;&|]*\s\S+:|[^;&|]*+(*SKIP)(*F)))re"}},
    {false, false, R"re(\bgit\s+(?:push\b[^;&|]*(?:--force|-f\b)|reset\s+--hard|clean\s+-[a-z]*f))re",
     "can throw away work in a repository",
     "git\n&\npush\nreset\nclean",
     {R"re(\bgit\s+push\b(?:[^;&|]*(?:--force|-f\b)|[^;&|]*+(*SKIP)(*F)))re",
      R"re(\bgit\s+(?:reset\s+--hard|clean\s+-[a-z]*f))re"}},
    {false, false,
     R"re(\b(?:brew|winget|choco|scoop|apt|apt-get|dnf|yum|port)\s+install\b|\bnpm\s+(?:install|i)\s+[^;&|]*(?:-g|--global)\b|\bpip3?\s+install\b|\bgem\s+install\b|\bcargo\s+install\b)re",
     "installs software",
     "install\nnpm",
     {R"re(\bnpm\s+(?:install|i)\s(?:[^;&|]*(?:-g|--global)\b|[^;&|]*+(*SKIP)(*F)))re",
      R"re(\b(?:brew|winget|choco|scoop|apt|apt-get|dnf|yum|port)\s+install\b|\bpip3?\s+install\b|\bgem\s+install\b|\bcargo\s+install\b)re"}},
    {true, false, R"re((?:chmod|chown|icacls|takeown)\s)re", "changes who may read or change files",
     "chmod\nchown\nicacls\ntakeown"},
    {true, false, R"re((?:kill|killall|pkill|taskkill)\s)re", "stops running programs",
     "kill"},
    {false, false, R"re(\bosascript\b)re", "controls other apps",
     "osascript"},
    {false, false, R"re(\bdefaults\s+(?:write|delete)\b)re", "changes an app's or the system's settings",
     "defaults"},
    {false, false, R"re(\b(?:history|fc\s+-l)\b|_history\b)re", "reads the shell history, which can hold secrets",
     "history\nfc"},
    {false, false, R"re(\b(?:printenv|env)\s*(?:$|[;&|])|\bset\s*(?:$|[;&|])|\bget-childitem\s+env:)re",
     "prints environment variables, which can hold secrets",
     "env\nset\nget-childitem"},
}};

constexpr const char* kRmPattern = R"re((?i)(?:^|[\s;&|(])rm\s+((?:-{1,2}[\w-]+\s+)*)(.*))re";

constexpr std::array<std::string_view, 22> kProtectedTargets{
    "",        "*",     ".",         "..",       "~",        "/*",       "~/*",           "/usr",
    "/etc",    "/bin",  "/var",      "/opt",     "/sbin",    "/home",    "/users",        "/system",
    "/library", "/private", "/applications", "$home", "${home}", "$home/*",
};

constexpr std::string_view kProtectedReason = "deletes a whole home, system or top-level folder";

// Commands longer than this are not run through the table: no review of them
// could finish in bounded time, so they get the not-fully-checked concern.
constexpr size_t kMaxReviewedBytes = 256 * 1024;
// Backtracking steps (callouts after the unbounded classes) that one review may
// spend over all its expressions, growing with the text. The linear forms take
// at most about two steps a byte for each of their dozen expressions, so they
// never run out; the patterns as written can, on texts built to make them.
constexpr uint64_t kBacktrackBase = 100'000;
constexpr uint64_t kBacktrackPerByte = 32;

// The rule's pattern as compiled: unchanged, with a budget callout after each
// unbounded negated class, where a failing search backtracks character by
// character (once per start position, so quadratically on adversarial text).
std::string instrumented(std::string_view pattern) {
    static constexpr std::array<std::string_view, 3> kRepeats{"[^;&|]*", "[^;&]*", "[^}]*"};
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        bool done = false;
        for (std::string_view r : kRepeats) {
            if (pattern.substr(i).starts_with(r)) {
                out += r;
                i += r.size();
                // A possessive repeat never gives back what it took.
                if (i < pattern.size() && pattern[i] == '+') {
                    out += pattern[i++];
                } else {
                    out += "(?C1)";
                }
                done = true;
                break;
            }
        }
        if (!done) out += pattern[i++];
    }
    return out;
}

struct Rule {
    std::optional<regex::Regex> expression;  // as written; none when it did not compile
    std::vector<regex::Regex> linear;         // the linear form; empty when it did not compile
    std::string_view reason;
    bool blocking;
    uint64_t groups = 0;  // the literal groups that must all occur
};

// Finds which rules' literals occur in a folded text, in one pass: candidates
// are looked up by their first two bytes (one-byte literals by their byte).
class LiteralScreen {
public:
    void add(std::string_view literal, uint8_t group) {
        if (literal.size() == 1) {
            single_[static_cast<unsigned char>(literal[0])].push_back(group);
        } else {
            entries_.push_back({key(literal[0], literal[1]), group, std::string(literal)});
        }
    }
    void finish() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        starts_.assign(65537, 0);
        for (const Entry& e : entries_) ++starts_[e.key + 1];
        for (size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
    }
    // Bit g set: a text of group g occurs.
    uint64_t scan(std::string_view folded, uint64_t wanted) const {
        uint64_t seen = 0;
        const size_t n = folded.size();
        for (size_t i = 0; i < n && (seen & wanted) != wanted; ++i) {
            const unsigned char b0 = static_cast<unsigned char>(folded[i]);
            for (uint8_t g : single_[b0]) seen |= uint64_t{1} << g;
            if (i + 1 == n) break;
            const uint16_t k = key(folded[i], folded[i + 1]);
            for (uint32_t j = starts_[k]; j < starts_[k + 1u]; ++j) {
                const Entry& e = entries_[j];
                if (seen >> e.group & 1) continue;
                if (folded.compare(i, e.text.size(), e.text) == 0) seen |= uint64_t{1} << e.group;
            }
        }
        return seen;
    }

private:
    struct Entry {
        uint16_t key;
        uint8_t group;
        std::string text;
    };
    static uint16_t key(char a, char b) {
        return static_cast<uint16_t>(static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b));
    }
    std::array<std::vector<uint8_t>, 256> single_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> starts_;
};

struct Tables {
    std::vector<Rule> rules;
    std::optional<regex::Regex> rm;
    LiteralScreen screen;
    unsigned group_count = 0;  // at most 64
    std::vector<std::string> errors;
};

Tables build_tables() {
    Tables t;
    t.rules.reserve(kRules.size());
    for (size_t i = 0; i < kRules.size(); ++i) {
        const RuleSource& src = kRules[i];
        auto compile = [&](std::string_view pattern) -> std::optional<regex::Regex> {
            std::string expression = "(?i)";
            if (src.command_start) expression += kCommandStart;
            expression += instrumented(pattern);
            Result<regex::Regex> compiled = regex::Regex::compile(expression);
            if (compiled) return std::move(compiled.value());
            t.errors.push_back("rule " + std::to_string(i + 1) + ": " + compiled.error());
            return std::nullopt;
        };
        Rule rule{compile(src.pattern), {}, src.reason, src.blocking, 0};
        if (!src.linear[0]) {
            if (rule.expression) rule.linear.push_back(*rule.expression);
        } else {
            for (const char* pattern : src.linear) {
                if (!pattern) continue;
                std::optional<regex::Regex> part = compile(pattern);
                if (!part) {
                    rule.linear.clear();
                    break;
                }
                rule.linear.push_back(std::move(*part));
            }
        }
        std::string_view literals = src.literals;
        rule.groups = uint64_t{1} << t.group_count++;
        while (!literals.empty()) {
            size_t cut = literals.find('\n');
            std::string_view line = literals.substr(0, cut);
            literals.remove_prefix(cut == std::string_view::npos ? literals.size() : cut + 1);
            if (line == "&") {
                rule.groups |= uint64_t{1} << t.group_count++;
            } else {
                t.screen.add(line, static_cast<uint8_t>(t.group_count - 1));
            }
        }
        t.rules.push_back(std::move(rule));
    }
    t.screen.finish();
    if (t.group_count > 64) t.errors.push_back("more than 64 literal groups");
    Result<regex::Regex> rm = regex::Regex::compile(kRmPattern);
    if (rm) {
        t.rm = std::move(rm.value());
    } else {
        t.errors.push_back("recursive delete: " + rm.error());
    }
    return t;
}

// Built on first use; the language makes concurrent first use wait for one build.
const Tables& tables() {
    static const Tables t = build_tables();
    return t;
}

std::string text_argument(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

void add_unique(std::vector<SafetyConcern>& concerns, std::string_view reason, bool blocking) {
    for (const SafetyConcern& c : concerns) {
        if (c.reason == reason) return;
    }
    concerns.push_back(SafetyConcern{std::string(reason), blocking});
}

void insert_first_unique(std::vector<SafetyConcern>& concerns, std::string_view reason) {
    for (const SafetyConcern& c : concerns) {
        if (c.reason == reason) return;
    }
    concerns.insert(concerns.begin(), SafetyConcern{std::string(reason), true});
}

// Backslash-newline joins lines into one (as a shell does); tabs act as spaces.
std::string normalise_command(std::string_view command) {
    std::string out(command);
    if (out.find('\t') == std::string::npos && out.find('\\') == std::string::npos) return out;
    size_t w = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\\' && i + 1 < out.size() && out[i + 1] == '\n') {
            out[w++] = ' ';
            ++i;
        } else {
            out[w++] = c == '\t' ? ' ' : c;
        }
    }
    out.resize(w);
    return out;
}

// ASCII letters in lower case, and the two other characters that match an
// ASCII letter case-insensitively (KELVIN SIGN as 'k', LONG S as 's'). Only for
// finding literals: lengths change.
std::string fold_for_screen(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t w = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
            c = 'k';
            i += 2;
        } else if (c == '\xC5' && text.substr(i, 2) == "\xC5\xBF") {
            c = 's';
            i += 1;
        }
        out[w++] = c;
    }
    out.resize(w);
    return out;
}

bool is_recursive_option(std::string_view word) {
    if (word == "--recursive") return true;
    if (word.starts_with("--")) return false;
    return word.find_first_of("rR") != std::string_view::npos;
}

bool is_protected_target(std::string_view word) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    while (!word.empty() && word.back() == '/') word.remove_suffix(1);
    if (word.empty()) return true;
    char buffer[16];
    if (word.size() > sizeof buffer) return false;  // longer than every protected target
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lower(buffer, word.size());
    for (std::string_view target : kProtectedTargets) {
        if (lower == target) return true;
    }
    return false;
}

// "rm" in either case: no other character folds to 'r' or 'm', so a piece
// without this pair cannot match the recursive-delete pattern.
bool may_hold_rm(std::string_view piece) {
    for (size_t i = 0; i + 1 < piece.size(); ++i) {
        if ((piece[i] | 0x20) == 'r' && (piece[i + 1] | 0x20) == 'm') return true;
    }
    return false;
}

bool is_piece_end(char c) { return c == ';' || c == '&' || c == '|' || c == '\n'; }

enum class DeleteCheck { None, Protected, Unknown };

DeleteCheck check_recursive_delete(std::string_view text, const Tables& t, regex::Budget& budget) {
    if (!t.rm) return DeleteCheck::Unknown;
    if (!may_hold_rm(text)) return DeleteCheck::None;
    std::vector<regex::Span> groups;
    bool unknown = false;
    size_t start = 0;
    while (true) {
        size_t stop = start;
        while (stop < text.size() && !is_piece_end(text[stop])) ++stop;
        if (stop == text.size()) stop = std::string_view::npos;
        std::string_view piece =
            text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        if (may_hold_rm(piece)) {
            regex::Status status = t.rm->find(piece, groups, regex::Subject::ValidUtf8, &budget);
            if (status == regex::Status::Limit) {
                // This piece can't be judged; a later one may still show a protected target.
                unknown = true;
            } else if (status == regex::Status::Match) {
                auto group = [&](size_t i) {
                    const regex::Span& sp = groups[i];
                    return sp.matched ? piece.substr(sp.begin, sp.end - sp.begin) : std::string_view{};
                };
                bool recursive = false;
                std::string_view word;
                regex::WordCursor options(group(1));
                while (!recursive && options.next(word)) recursive = is_recursive_option(word);
                if (recursive) {
                    regex::WordCursor targets(group(2));
                    while (targets.next(word)) {
                        if (is_protected_target(word)) return DeleteCheck::Protected;
                    }
                }
            }
        }
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    return unknown ? DeleteCheck::Unknown : DeleteCheck::None;
}

// One rule on the text: Match, NoMatch, or Limit when it can't be judged.
regex::Status run_rule(const Rule& rule, std::string_view text, bool as_written, regex::Budget& budget) {
    if (as_written) {
        return rule.expression ? rule.expression->find(text, regex::Subject::ValidUtf8, &budget)
                               : regex::Status::Limit;
    }
    if (rule.linear.empty()) return regex::Status::Limit;
    regex::Status status = regex::Status::NoMatch;
    for (const regex::Regex& part : rule.linear) {
        regex::Status s = part.find(text, regex::Subject::ValidUtf8, &budget);
        if (s == regex::Status::Match) return s;
        if (s == regex::Status::Limit) status = s;
    }
    return status;
}

// The fast review skips rules whose literals are absent and runs the linear
// forms; the reference runs every rule as written.
std::vector<SafetyConcern> review_command(std::string command, bool fast) {
    std::vector<SafetyConcern> concerns;
    // Arguments decoded from JSON are UTF-8; anything else is made so rather
    // than left unjudged.
    if (!regex::is_valid_utf8(command)) command = regex::to_valid_utf8(command);
    if (regex::trim_white_space(command).empty()) concerns.push_back({"is an empty command", true});

    // Joining lines at most halves the length, so a command this long is too long either way.
    const std::string text = command.size() > 2 * kMaxReviewedBytes ? std::string() : normalise_command(command);
    if (command.size() > 2 * kMaxReviewedBytes || text.size() > kMaxReviewedBytes) {
        concerns.push_back(SafetyConcern{std::string(kNotFullyCheckedReason), true});
        return concerns;
    }
    const Tables& t = tables();
    const uint64_t all = t.group_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << t.group_count) - 1;
    const uint64_t found = fast ? t.screen.scan(fold_for_screen(text), all) : all;
    regex::Budget budget{kBacktrackBase + kBacktrackPerByte * text.size()};
    for (const Rule& rule : t.rules) {
        if ((found & rule.groups) != rule.groups) continue;
        regex::Status status = run_rule(rule, text, !fast, budget);
        if (status == regex::Status::Match) {
            add_unique(concerns, rule.reason, rule.blocking);
        } else if (status == regex::Status::Limit) {
            add_unique(concerns, kNotFullyCheckedReason, true);
        }
    }

    switch (check_recursive_delete(text, t, budget)) {
        case DeleteCheck::Protected:
            concerns.insert(concerns.begin(), SafetyConcern{std::string(kProtectedReason), true});
            break;
        case DeleteCheck::Unknown:
            // It stands where a protected target would: first.
            insert_first_unique(concerns, kNotFullyCheckedReason);
            break;
        case DeleteCheck::None: break;
    }
    return concerns;
}

bool in_ipv4_range(uint32_t address, uint32_t network, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool is_local_host(const url::Url& address) {
    if (!address.host) return false;
    const url::Host& host = *address.host;
    switch (host.kind) {
        case url::HostKind::IPv4: {
            uint32_t a = host.ipv4;
            return a == 0 || in_ipv4_range(a, 0x0A000000, 8) || in_ipv4_range(a, 0x7F000000, 8) ||
                   in_ipv4_range(a, 0xA9FE0000, 16) || in_ipv4_range(a, 0xAC100000, 12) ||
                   in_ipv4_range(a, 0xC0A80000, 16) || in_ipv4_range(a, 0x64400000, 10);
        }
        case url::HostKind::IPv6: {
            const auto& p = host.ipv6;
            bool zero_head = true;
            for (size_t i = 0; i < 7; ++i) zero_head = zero_head && p[i] == 0;
            if (zero_head && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
            return (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
        }
        case url::HostKind::Domain:
        case url::HostKind::Opaque: {
            std::string name = host.domain;
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
                   name.ends_with(".internal");
        }
        case url::HostKind::Empty: return false;
    }
    return false;
}

std::vector<SafetyConcern> review_address(const std::string& text) {
    std::vector<SafetyConcern> concerns;
    Result<url::Url> address = normalize_browser_address(text);
    if (!address) {
        concerns.push_back(SafetyConcern{address.error(), true});
        return concerns;
    }
    if (is_local_host(*address)) {
        concerns.push_back(new_concern("opens a page on this computer or the local network, not the open web"));
    }
    if (address->scheme == "http") concerns.push_back(new_concern("opens an unencrypted (http) page"));
    return concerns;
}

// Luhn over the digits as written (first to last).
bool passes_luhn(std::string_view digits) {
    unsigned total = 0;
    bool doubled = false;
    for (size_t i = digits.size(); i-- > 0;) {
        unsigned d = static_cast<unsigned>(digits[i] - '0');
        if (doubled) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        total += d;
        doubled = !doubled;
    }
    return total % 10 == 0;
}

std::vector<SafetyConcern> review_typed_text(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '-') continue;
        if (c < '0' || c > '9') return {};
        digits += c;
        if (digits.size() > 19) return {};
    }
    if (digits.size() < 13 || !passes_luhn(digits)) return {};
    return {new_concern("types what looks like a card number")};
}

}  // namespace

SafetyConcern new_concern(std::string reason) { return SafetyConcern{std::move(reason), false}; }

std::vector<SafetyConcern> review_tool_call(std::string_view name, const nlohmann::json& arguments) {
    if (name == "run_command") return review_command(text_argument(arguments, "command"), true);
    if (name == "browser_open") return review_address(text_argument(arguments, "url"));
    if (name == "browser_type") return review_typed_text(text_argument(arguments, "text"));
    return {};
}

bool concern_is_sentence(const SafetyConcern& concern) {
    // Every phrase that follows "it" ends in a letter or ')'; the address check's
    // failure texts end with a full stop.
    return concern.reason.ends_with('.');
}

std::vector<std::string> format_concern_clause(const std::vector<SafetyConcern>& concerns) {
    std::vector<std::string> out;
    out.reserve(concerns.size());
    for (const SafetyConcern& c : concerns) {
        if (concern_is_sentence(c)) {
            out.push_back("it has an address that can't be opened (" + c.reason + ")");
        } else {
            out.push_back("it " + c.reason);
        }
    }
    return out;
}

std::vector<std::string> format_concern_sentence(const std::vector<SafetyConcern>& concerns) {
    std::vector<std::string> out;
    out.reserve(concerns.size());
    for (const SafetyConcern& c : concerns) {
        out.push_back(concern_is_sentence(c) ? c.reason : "It " + c.reason + ".");
    }
    return out;
}

std::vector<SafetyConcern> review_command_unscreened(std::string_view command) {
    return review_command(std::string(command), false);
}

SafetyTableReport safety_table_report() {
    const Tables& t = tables();
    return SafetyTableReport{t.rules.size() + 1, t.errors};
}

}  // namespace vanto_ai::agent
