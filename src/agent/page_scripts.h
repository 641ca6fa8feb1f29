// The scripts the agent browser runs inside its page: the reader, which turns
// the shown page into numbered text, and the click, type and inspection
// scripts, which act on an element by its number. Each is a function body
// ending in a `return` of a plain object, for eval_in_page (browser.h) to wrap
// and run in the agent's own script world of the page.
//
// The scripts themselves are the .js files in src/agent/page_scripts/,
// embedded at build time; every script is built fresh for each run as the
// shared helpers, a line break, then its own statements with its arguments
// declared first. Pure text building: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vanto_ai::agent {

// The reader: answers `title`, `url` and `text`.
std::string reader_script();

// Clicks element `ref`: answers `ok` true and `label`, or `error`.
std::string click_script(std::int64_t ref);

// Types `text` into element `ref`, then presses Enter when `submit`: answers
// `ok` true and `label`, or `error`. The text goes in as a JSON string literal,
// so nothing in it can change what the script does.
std::string build_type_script(std::int64_t ref, std::string_view text, bool submit);

// Describes element `ref`: answers `found` false, or `found` true with `line`
// and `password`.
std::string inspect_script(std::int64_t ref);

// Scrolls by 85 % of the window's inner height, up or down.
std::string scroll_script(bool up);

inline constexpr std::string_view kBackScript = "history.back(); return true;";
inline constexpr std::string_view kReadyStateProbe = "return document.readyState;";

}  // namespace vanto_ai::agent
