// The token file device-token of the data folder: the device token between runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vanto_ai::agent {

// A device token is sent as a header line of every request: only visible
// ASCII (0x21 to 0x7E) can be, so any other byte makes it no token. The empty
// token passes (the exchange accepts it). Any thread.
bool is_valid_device_token(std::string_view token);

// The stored token: the protected form, else the plain one; trimmed; none
// when missing, not a regular file (a link, a FIFO, a device), unreadable,
// not UTF-8, only white space or not a valid device token. Any thread but the
// main one when the key store is the Secret Service.
std::optional<std::string> read_device_token(const std::filesystem::path& data_dir);
// Writes the token protected (owner-only file), or deletes the file with none;
// failures print the always-printed line. Any thread but the main one.
void save_device_token(const std::filesystem::path& data_dir, const std::optional<std::string>& token);

}  // namespace vanto_ai::agent
