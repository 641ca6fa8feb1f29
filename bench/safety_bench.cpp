// Review speed: a typical command, a 10 KB command, scripts of ordinary lines,
// and the worst inputs found for the rule table up to 1 MB. Each case runs with
// JIT code and in the interpreter alone; the "unjudged" counter is 1 when the
// review gave up ("too long or complex"), which no ordinary script may cause.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "agent/safety.h"
#include "platform/regex/regex.h"

namespace {

using vanto_ai::agent::review_tool_call;
using vanto_ai::agent::SafetyConcern;

std::string repeat_to(std::string_view unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size) s += unit;
    s.resize(size);
    return s;
}

// About 100 characters, the kind of command an agent runs.
const char* kTypical =
    "cd ~/projects/site && git status --short && npm run build -- --mode production | tee build.log";

bool unjudged(const std::vector<SafetyConcern>& concerns) {
    for (const SafetyConcern& c : concerns) {
        if (c.reason == vanto_ai::agent::kNotFullyCheckedReason) return true;
    }
    return false;
}

void run(benchmark::State& state, const std::string& command, bool jit = true) {
    std::optional<vanto_ai::regex::InterpreterOnly> interpreter;
    if (!jit) interpreter.emplace();
    const nlohmann::json args = {{"command", command}};
    // Builds the tables outside the timing.
    state.counters["unjudged"] = unjudged(review_tool_call("run_command", args)) ? 1 : 0;
    for (auto _ : state) {
        auto concerns = review_tool_call("run_command", args);
        benchmark::DoNotOptimize(concerns);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_Typical(benchmark::State& state) { run(state, kTypical, state.range(0) != 0); }
BENCHMARK(BM_Typical)->ArgName("jit")->Arg(1)->Arg(0);

void BM_TenKilobytes(benchmark::State& state) {
    // A long script of ordinary commands.
    run(state, repeat_to(std::string(kTypical) + "; ", 10 * 1024), state.range(0) != 0);
}
BENCHMARK(BM_TenKilobytes)->ArgName("jit")->Arg(1)->Arg(0);

// A script of `lines` lines, each the pattern with every '#' replaced by the line's number.
std::string script(std::string_view pattern, int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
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

struct ScriptCase {
    const char* pattern;
    int lines;
};

void BM_Script(benchmark::State& state, ScriptCase c) {
    run(state, script(c.pattern, c.lines), state.range(0) != 0);
}

#define SCRIPT(name, pattern, lines)                                                               \
    BENCHMARK_CAPTURE(BM_Script, name, ScriptCase{pattern, lines})                                 \
        ->ArgName("jit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)

SCRIPT(powershell_300, "powershell -NoProfile -File build.ps1 -Target t#", 300);
SCRIPT(curl_400, "curl -s -o out/item#.json https://example.com/api/items/#", 400);
SCRIPT(git_push_1000, "git push origin feature/branch-#", 1000);
SCRIPT(npm_install_1000, "npm install package-#", 1000);
SCRIPT(del_500, "del /q build\\obj\\file#.obj", 500);

// Every kind of ordinary line, mixed, up to the longest text the table reviews.
void BM_MixedScript(benchmark::State& state) {
    std::string lines;
    for (const char* pattern :
         {"powershell -NoProfile -File build.ps1 -Target t#", "curl -s -o out/item#.json https://example.com/i/#",
          "git push origin feature/branch-#", "npm install package-#", "del /q build\\obj\\file#.obj",
          "dd if=in#.img of=out#.img bs=1M", "rsync -a src/ dst#/", "security find-generic-password -s svc#",
          "base64 -d in#.txt > out#.bin", "git clean -n x#", "chmod -R u+w dir#"}) {
        lines += script(pattern, 1);
    }
    run(state, repeat_to(lines, 256 * 1024), state.range(0) != 0);
}
BENCHMARK(BM_MixedScript)->ArgName("jit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Adversarial shapes at the longest length the table still reviews (256 KiB)
// and at 1 MB, which is refused as too long without running the table.
void BM_Adversarial(benchmark::State& state, std::string_view unit) {
    run(state, repeat_to(unit, static_cast<size_t>(state.range(0))), state.range(1) != 0);
}

// One text with the literals of every rule, so the screen skips nothing.
const char* kEveryRule =
    "mkfs format c: diskutil erase dd of=/dev/ > /dev/sd :(){ :|: curl wget | sh bash <(curl base64 -d | sh "
    "powershell -e csrutil disable spctl --master-disable set-mppreference -disable netsh advfirewall set state "
    "vssadmin delete shadows tmutil delete bcdedit shutdown security find-generic-password -g chmod -r x / sudo "
    "rm del /s remove-item .ssh/ id_rsa .env launchctl reg add curl -d scp rsync a:b git push -f npm i -g pip "
    "install chown icacls kill osascript defaults write history fc -l printenv set get-childitem env: ";

#define ADVERSARIAL(name, unit)                                                                    \
    BENCHMARK_CAPTURE(BM_Adversarial, name, unit)                                                  \
        ->ArgNames({"bytes", "jit"})                                                               \
        ->ArgsProduct({{256 * 1024, 1 << 20}, {1, 0}})                                             \
        ->Unit(benchmark::kMillisecond)

ADVERSARIAL(spaces, " ");
ADVERSARIAL(letters, "a");
ADVERSARIAL(pipes, "|");
ADVERSARIAL(newlines, "\n");
ADVERSARIAL(curl, "curl ");
ADVERSARIAL(curl_pipe, "curl | h ");
ADVERSARIAL(curl_lines, "curl x\n");
ADVERSARIAL(rm_dash, "rm -");
ADVERSARIAL(rm_options, "rm -a ");
ADVERSARIAL(rm_pipes, "rm |");
ADVERSARIAL(rm_recursive, "rm -rf x ");
ADVERSARIAL(powershell, "powershell -e ");
ADVERSARIAL(powershell_lines, "powershell -e x\n");
ADVERSARIAL(fork_bomb, ":(){ :");
ADVERSARIAL(dd, "dd of=/dev ");
ADVERSARIAL(chmod, "chmod -r x ");
ADVERSARIAL(chmod_options, "chmod -rrrrrrrr");
ADVERSARIAL(del, "del /x ");
ADVERSARIAL(curl_data, "curl -x ");
ADVERSARIAL(rsync, "rsync x ");
ADVERSARIAL(rsync_words, "rsync xxxxxxxx;");
ADVERSARIAL(git_push, "git push -x ");
ADVERSARIAL(npm, "npm i -x ");
ADVERSARIAL(base64, "base64 -d | h");
ADVERSARIAL(security, "security find-generic-password -x ");
ADVERSARIAL(env_spaces, "env      ");
ADVERSARIAL(nbsp, "\u00A0");
ADVERSARIAL(kelvin, "\u212Aill");
ADVERSARIAL(every_rule, kEveryRule);

}  // namespace

BENCHMARK_MAIN();
