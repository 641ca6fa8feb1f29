// Runs the web-platform-tests URL data (urltestdata.json, toascii.json) from
// the shared test-data folder through the parser: every part of every case.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/url/url.h"
#include "support/paths.h"

namespace {

using nlohmann::json;
namespace url = vanto_ai::url;

// Cases that cannot pass here, each with the reason, keyed by data file and input.
// libidn2 2.3.3 carries a UTS #46 mapping table older than Unicode 15.1, which
// changed the status of the code points below.
const std::map<std::string, std::string>& excused() {
    static const std::map<std::string, std::string> cases = {
        {"toascii: look\u180Eout.net", "U+180E is disallowed in libidn2 2.3.3's table, ignored since Unicode 15.1"},
        {"toascii: look\u206Bout.net", "U+206B is disallowed in libidn2 2.3.3's table, ignored since Unicode 15.1"},
        {"toascii: \u04C0.com", "U+04C0 is disallowed in libidn2 2.3.3's table, mapped to U+04CF since Unicode 15.1"},
        {"toascii: \U0002F868.com", "U+2F868 is disallowed in libidn2 2.3.3's table, mapped to U+36FC since Unicode 15.1"},
        {"toascii: \u2183.com", "U+2183 is disallowed in libidn2 2.3.3's table, mapped to U+2184 since Unicode 15.1"},
        {"toascii: \u1E9E.com", "U+1E9E maps to \"ss\" in libidn2 2.3.3's table, to U+00DF since Unicode 15.1"},
        {"toascii: \u1E9E.foo.com", "U+1E9E maps to \"ss\" in libidn2 2.3.3's table, to U+00DF since Unicode 15.1"},
    };
    return cases;
}

// JSON text may hold lone UTF-16 surrogate escapes; a browser turns them into
// U+FFFD before parsing (USVString), so do the same before nlohmann reads it.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](size_t at, unsigned& value) {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
        value = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
            const char c = text[i];
            unsigned d = 0;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value * 16 + d;
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        unsigned v = 0;
        if (text[i + 1] == 'u' && hex4(i, v)) {
            unsigned low = 0;
            if (v >= 0xD800 && v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
            } else if (v >= 0xD800 && v <= 0xDFFF) {
                out += "\\uFFFD";
                i += 6;
            } else {
                out.append(text, i, 6);
                i += 6;
            }
            continue;
        }
        out.append(text, i, 2);
        i += 2;
    }
    return out;
}

std::optional<json> load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    json data = json::parse(replace_lone_surrogates(text.str()), nullptr, false);
    if (data.is_discarded()) return std::nullopt;
    return data;
}

struct Tally {
    int passed = 0;
    int failed = 0;
    int excused_count = 0;
    std::vector<std::string> problems;

    // excuse_key names the case in excused(); what says which check ran.
    void record(const std::string& excuse_key, const std::string& what, const std::string& problem) {
        if (problem.empty()) {
            ++passed;
            return;
        }
        ++failed;
        if (excused().count(excuse_key)) {
            ++excused_count;
        } else {
            problems.push_back(what + ": " + problem);
        }
    }
};

std::string check_parts(const url::Url& u, const json& expected) {
    std::string problem;
    auto expect = [&](const char* name, const std::string& actual) {
        if (!expected.contains(name)) return;
        const std::string want = expected[name].get<std::string>();
        if (actual != want) problem += std::string(" ") + name + "=\"" + actual + "\" (want \"" + want + "\")";
    };
    expect("href", u.href());
    expect("protocol", u.protocol());
    expect("username", u.username);
    expect("password", u.password);
    expect("host", u.host_port());
    expect("hostname", u.hostname());
    expect("port", u.port_text());
    expect("pathname", u.pathname());
    expect("search", u.search());
    expect("hash", u.hash());
    expect("origin", u.origin().serialize());
    if (expected.contains("searchParams")) {
        expect("searchParams", url::serialize_form_urlencoded(url::parse_form_urlencoded(u.query.value_or(""))));
    }
    return problem;
}

TEST(UrlConformance, WebPlatformTestsData) {
    const auto dir = vanto_ai::testing::shared_testdata_dir() / "wpt-url";
    if (!std::filesystem::exists(dir / "urltestdata.json")) GTEST_SKIP() << "no URL test data at " << dir;
    const auto cases = load(dir / "urltestdata.json");
    const auto hosts = load(dir / "toascii.json");
    ASSERT_TRUE(cases && cases->is_array()) << "urltestdata.json did not parse";
    ASSERT_TRUE(hosts && hosts->is_array()) << "toascii.json did not parse";

    Tally tally;
    for (const auto& c : *cases) {
        if (!c.is_object()) continue;  // comments
        const std::string input = c["input"].get<std::string>();
        const std::string key = "urltestdata: " + input + (c["base"].is_null() ? "" : " @ " + c["base"].get<std::string>());
        const auto parsed = c["base"].is_null() ? url::parse(input) : url::parse(input, c["base"].get<std::string>());
        if (c.value("failure", false)) {
            tally.record(key, key, parsed ? "parsed as " + parsed->href() + ", want failure" : "");
        } else if (!parsed) {
            tally.record(key, key, "failed, want " + c["href"].get<std::string>());
        } else {
            tally.record(key, key, check_parts(*parsed, c));
        }
    }

    for (const auto& c : *hosts) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        const bool fails = c["output"].is_null();
        const std::string want = fails ? "" : c["output"].get<std::string>();

        // As a URL's host.
        const auto parsed = url::parse("https://" + input + "/x");
        std::string problem;
        if (fails) {
            if (parsed) problem = "parsed as " + parsed->href() + ", want failure";
        } else if (!parsed) {
            problem = "failed, want " + want;
        } else {
            problem = check_parts(*parsed, json{{"host", want}, {"hostname", want}, {"pathname", "/x"},
                                                {"href", "https://" + want + "/x"}});
        }
        tally.record("toascii: " + input, "toascii (URL): " + input, problem);

        // Straight through the host parser.
        const auto host = url::parse_host(input);
        problem.clear();
        if (fails) {
            if (host) problem = "parsed as " + host->serialize() + ", want failure";
        } else if (!host) {
            problem = "failed, want " + want;
        } else if (host->serialize() != want) {
            problem = "gave " + host->serialize() + ", want " + want;
        }
        tally.record("toascii: " + input, "toascii (host): " + input, problem);
    }

    std::cout << "url conformance: " << tally.passed << " passed, " << tally.failed << " failed" << std::endl;
    for (const auto& p : tally.problems) ADD_FAILURE() << p;
}

}  // namespace
