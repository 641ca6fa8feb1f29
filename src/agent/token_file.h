// The token file device-token of the data folder: the device token between runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vanto_ai::agent {

// The stored token: the protected form, else the plain one; trimmed; none
// when missing, not a regular file (a link, a FIFO, a device), unreadable,
// not UTF-8 or only white space. Any thread but the
// main one when the key store is the Secret Service.
std::optional<std::string> read_device_token(const std::filesystem::path& data_dir);
// Writes the token protected (owner-only file), or deletes the file with none;
// failures print the always-printed line. Any thread but the main one.
void save_device_token(const std::filesystem::path& data_dir, const std::optional<std::string>& token);

}  // namespace vanto_ai::agent
