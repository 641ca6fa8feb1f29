// Parsing speed over the web-platform-tests URL inputs (each with its base).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "support/paths.h"

namespace {

namespace url = vanto_ai::url;

// One test case: its input, its base text when given, and that base parsed once at load, left
// empty when absent or unparsable.
struct Input {
    std::string input;
    std::optional<std::string> base_text;
    std::optional<url::Url> base;
};

std::vector<Input> load_inputs(const char* file, bool hosts) {
    std::vector<Input> out;
    std::ifstream in(vanto_ai::testing::shared_testdata_dir() / "wpt-url" / file, std::ios::binary);
    if (!in) return out;
    std::stringstream text;
    text << in.rdbuf();
    const auto data = nlohmann::json::parse(text.str(), nullptr, false);
    if (!data.is_array()) return out;
    for (const auto& c : data) {
        if (!c.is_object() || !c.contains("input") || !c["input"].is_string()) continue;
        Input item;
        item.input = hosts ? "https://" + c["input"].get<std::string>() + "/x" : c["input"].get<std::string>();
        if (c.contains("base") && c["base"].is_string()) {
            item.base_text = c["base"].get<std::string>();
            item.base = url::parse(*item.base_text);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// Loaded once on first use and shared by every benchmark that reads this file.
const std::vector<Input>& url_inputs() {
    static const std::vector<Input> inputs = load_inputs("urltestdata.json", false);
    return inputs;
}

const std::vector<Input>& host_inputs() {
    static const std::vector<Input> inputs = load_inputs("toascii.json", true);
    return inputs;
}

// Every input is counted whether it parses or not, so items processed is iterations times the
// number of inputs.
void run(benchmark::State& state, const std::vector<Input>& inputs, bool parse_base_too) {
    if (inputs.empty()) {
        state.SkipWithError("no URL test data in the shared test-data folder");
        return;
    }
    size_t parsed = 0;
    for (auto _ : state) {
        for (const Input& item : inputs) {
            std::optional<url::Url> u;
            // Only in the two-parse mode is the base text parsed again here; otherwise a base that
            // failed at load is passed as nullptr, the same as no base.
            if (parse_base_too && item.base_text) {
                u = url::parse(item.input, std::string_view(*item.base_text));
            } else {
                u = url::parse(item.input, item.base ? &*item.base : nullptr);
            }
            benchmark::DoNotOptimize(u);
            ++parsed;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(parsed));
    state.counters["inputs"] = static_cast<double>(inputs.size());
}

// Every urltestdata.json input against its already-parsed base.
void BM_ParseWptInputs(benchmark::State& state) { run(state, url_inputs(), false); }
// The same, parsing each base from its text as well (two parses per item).
void BM_ParseWptInputsAndBases(benchmark::State& state) { run(state, url_inputs(), true); }
// The toascii.json hosts as https URLs: mostly the IDNA path.
void BM_ParseWptHosts(benchmark::State& state) { run(state, host_inputs(), false); }
// Then serialising: parse and build href.
void BM_ParseAndSerialise(benchmark::State& state) {
    // Only successful parses are serialised to href, but failures still count as items.
    const auto& inputs = url_inputs();
    if (inputs.empty()) {
        state.SkipWithError("no URL test data in the shared test-data folder");
        return;
    }
    size_t parsed = 0;
    for (auto _ : state) {
        for (const Input& item : inputs) {
            auto u = url::parse(item.input, item.base ? &*item.base : nullptr);
            if (u) {
                std::string href = u->href();
                benchmark::DoNotOptimize(href);
            }
            ++parsed;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(parsed));
}

BENCHMARK(BM_ParseWptInputs);
BENCHMARK(BM_ParseWptInputsAndBases);
BENCHMARK(BM_ParseWptHosts);
BENCHMARK(BM_ParseAndSerialise);

}  // namespace

BENCHMARK_MAIN();
