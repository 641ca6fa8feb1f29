// One table of "timeout_seconds" and "cwd" values with the limit and the folder
// the runner applies and what the approval window must say, shared by the
// runner's unit test and the approval window's end-to-end test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vanto_ai::testing {

struct LimitAndFolderCase {
    const char* name;
    // Beside "command"; a "cwd" text may hold {home} and {project}.
    nlohmann::json arguments;
    bool with_project;
    std::uint32_t timeout;    // the limit the runner applies, in seconds
    const char* folder;       // where the command starts, with {home} and {project}
    const char* shown_folder; // the "Folder" fact, with {home} and {project}
};

// Every folder named is {home}, {project}, {home}/sub or {project}/sub: a test
// makes those four before it runs a case.
inline const std::vector<LimitAndFolderCase>& limit_and_folder_cases() {
    using nlohmann::json;
    static const std::vector<LimitAndFolderCase> cases = {
        {"fraction-above-the-longest", {{"timeout_seconds", 130.5}}, false, 130, "{home}", "Your home folder"},
        {"negative", {{"timeout_seconds", -5}}, false, 1, "{home}", "Your home folder"},
        {"fraction-cut", {{"timeout_seconds", 3.5}}, false, 3, "{home}", "Your home folder"},
        {"fraction-below-one", {{"timeout_seconds", 0.5}}, false, 1, "{home}", "Your home folder"},
        {"negative-fraction", {{"timeout_seconds", -2.7}}, false, 1, "{home}", "Your home folder"},
        {"zero", {{"timeout_seconds", 0}}, false, 1, "{home}", "Your home folder"},
        {"beyond-the-longest", {{"timeout_seconds", 601}}, false, 600, "{home}", "Your home folder"},
        {"huge", {{"timeout_seconds", 1e300}}, false, 600, "{home}", "Your home folder"},
        {"text", {{"timeout_seconds", "30"}}, false, 120, "{home}", "Your home folder"},
        {"whole", {{"timeout_seconds", 45}}, false, 45, "{home}", "Your home folder"},
        {"spaces-for-folder", {{"cwd", "   "}}, false, 120, "{home}", "Your home folder"},
        {"spaces-with-project", {{"cwd", " \t "}}, true, 120, "{project}", "{project} (project folder)"},
        {"tilde", {{"cwd", "~"}}, false, 120, "{home}", "{home}"},
        {"tilde-folder-padded", {{"cwd", "  ~/sub  "}}, false, 120, "{home}/sub", "{home}/sub"},
        {"relative-in-project", {{"cwd", "sub "}}, true, 120, "{project}/sub", "{project}/sub"},
        {"full-padded", {{"cwd", "\n{project}/sub\t"}, {"timeout_seconds", 7.99}}, true, 7, "{project}/sub",
         "{project}/sub"},
    };
    return cases;
}

// The text with {home} and {project} replaced.
inline std::string with_folders(std::string text, const std::string& home, const std::string& project) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{home}", home}, {"{project}", project}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
}

// The case's arguments with a command and the folders filled in.
inline nlohmann::json case_arguments(const LimitAndFolderCase& c, const std::string& command, const std::string& home,
                                     const std::string& project) {
    nlohmann::json arguments = c.arguments;
    arguments["command"] = command;
    if (arguments.contains("cwd")) arguments["cwd"] = with_folders(arguments["cwd"].get<std::string>(), home, project);
    return arguments;
}

}  // namespace vanto_ai::testing
