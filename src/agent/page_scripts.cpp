/*
 * Assembles the page scripts as plain text. build concatenates the embedded helpers, a line break,
 * the argument declarations and the script's statements, and each public function supplies its own
 * declarations. Reserving the total size first fills the string with one allocation.
 */
#include "agent/page_scripts.h"

#include <nlohmann/json.hpp>

#include "agent/page_script_files.h"

namespace vanto_ai::agent {
namespace {

namespace files = page_script_files;

std::string build(std::string_view arguments, std::string_view statements) {
    std::string script;
    script.reserve(files::helpers_js.size() + 1 + arguments.size() + statements.size());
    script.append(files::helpers_js);
    script.push_back('\n');
    script.append(arguments);
    script.append(statements);
    return script;
}

std::string ref_argument(std::int64_t ref) { return "var ref = " + std::to_string(ref) + ";\n"; }

}  // namespace

std::string reader_script() { return build({}, files::reader_js); }

std::string click_script(std::int64_t ref) { return build(ref_argument(ref), files::click_js); }

std::string build_type_script(std::int64_t ref, std::string_view text, bool submit) {
    // A JSON string is a JavaScript string literal; text that is not UTF-8 is
    // carried with U+FFFD in place of the bad bytes.
    std::string literal =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string arguments = ref_argument(ref);
    arguments += "var text = " + literal + ";\n";
    arguments += std::string("var submit = ") + (submit ? "true" : "false") + ";\n";
    return build(arguments, files::type_js);
}

std::string inspect_script(std::int64_t ref) { return build(ref_argument(ref), files::element_info_js); }

// The sign multiplies the rounded height, so up scrolls by -1 times 85 % of the inner height.
std::string scroll_script(bool up) {
    return std::string("window.scrollBy(0, ") + (up ? "-1" : "1") +
           " * Math.round(window.innerHeight * 0.85)); return true;";
}

}  // namespace vanto_ai::agent
