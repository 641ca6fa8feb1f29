// The dialog facility's value types (the calls are on AppHandle).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vanto_ai::shell {

enum class MessageKind { Info, Warning, Error };

// One OK button (cancel_label none), or two labelled buttons.
struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
    std::string ok_label = "OK";
    std::optional<std::string> cancel_label;
};

// Receives true for the confirming button, false for the other one or when the
// dialog was closed. Runs on a thread that is not the main thread.
using MessageAnswer = std::function<void(bool confirmed)>;

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start_dir;
};

}  // namespace vanto_ai::shell
