// Review speed: a typical command, a 10 KB command, and the worst inputs found
// for the rule table up to 1 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/safety.h"

namespace {

using vanto_ai::agent::review_tool_call;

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

void run(benchmark::State& state, const std::string& command) {
    const nlohmann::json args = {{"command", command}};
    review_tool_call("run_command", args);  // builds the tables outside the timing
    for (auto _ : state) {
        auto concerns = review_tool_call("run_command", args);
        benchmark::DoNotOptimize(concerns);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_Typical(benchmark::State& state) { run(state, kTypical); }
BENCHMARK(BM_Typical);

void BM_TenKilobytes(benchmark::State& state) {
    // A long script of ordinary commands.
    run(state, repeat_to(std::string(kTypical) + "; ", 10 * 1024));
}
BENCHMARK(BM_TenKilobytes);

// Adversarial shapes at the longest length the table still reviews (256 KiB)
// and at 1 MB, which is refused as too long without running the table.
void BM_Adversarial(benchmark::State& state, std::string_view unit) {
    run(state, repeat_to(unit, static_cast<size_t>(state.range(0))));
}

// One text with the literals of every rule, so the screen skips nothing.
const char* kEveryRule =
    "mkfs format c: diskutil erase dd of=/dev/ > /dev/sd :(){ :|: curl wget | sh bash <(curl base64 -d | sh "
    "powershell -e csrutil disable spctl --master-disable set-mppreference -disable netsh advfirewall set state "
    "vssadmin delete shadows tmutil delete bcdedit shutdown security find-generic-password -g chmod -r x / sudo "
    "rm del /s remove-item .ssh/ id_rsa .env launchctl reg add curl -d scp rsync a:b git push -f npm i -g pip "
    "install chown icacls kill osascript defaults write history fc -l printenv set get-childitem env: ";

#define ADVERSARIAL(name, unit)                                                                \
    BENCHMARK_CAPTURE(BM_Adversarial, name, unit)->Arg(256 * 1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond)

ADVERSARIAL(spaces, " ");
ADVERSARIAL(letters, "a");
ADVERSARIAL(pipes, "|");
ADVERSARIAL(curl, "curl ");
ADVERSARIAL(curl_pipe, "curl | h ");
ADVERSARIAL(rm_dash, "rm -");
ADVERSARIAL(rm_options, "rm -a ");
ADVERSARIAL(rm_pipes, "rm |");
ADVERSARIAL(rm_recursive, "rm -rf x ");
ADVERSARIAL(powershell, "powershell -e ");
ADVERSARIAL(fork_bomb, ":(){ :");
ADVERSARIAL(dd, "dd of=/dev ");
ADVERSARIAL(chmod, "chmod -r x ");
ADVERSARIAL(del, "del /x ");
ADVERSARIAL(curl_data, "curl -x ");
ADVERSARIAL(rsync, "rsync x ");
ADVERSARIAL(git_push, "git push -x ");
ADVERSARIAL(npm, "npm i -x ");
ADVERSARIAL(base64, "base64 -d | h");
ADVERSARIAL(security, "security find-generic-password -x ");
ADVERSARIAL(nbsp, "\u00A0");
ADVERSARIAL(kelvin, "\u212Aill");
ADVERSARIAL(every_rule, kEveryRule);

}  // namespace

BENCHMARK_MAIN();
