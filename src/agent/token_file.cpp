#include "agent/token_file.h"

#include <system_error>

#include "agent/log.h"
#include "platform/os/files.h"
#include "platform/os/protect.h"
#include "platform/text/utf8.h"

namespace vanto_ai::agent {

namespace {

constexpr const char* kTokenFile = "device-token";
// Far beyond any token, sealed or plain; a larger file holds no token.
constexpr std::size_t kTokenFileMax = std::size_t{64} << 10;

}  // namespace

std::optional<std::string> read_device_token(const std::filesystem::path& data_dir) {
    // Never through a link: the token is sent to the service, so it is read only
    // from the program's own file (which the save replaces whole).
    auto bytes = os::read_stored_file(data_dir / kTokenFile, os::Links::Refuse, kTokenFileMax);
    if (!bytes) return std::nullopt;
    auto opened = os::unprotect(*bytes);
    // Anything that doesn't open is read as the plain form.
    std::string text = opened.ok() ? std::move(opened.value()) : std::move(*bytes);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    const std::string_view token = text::trim_white_space(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

void save_device_token(const std::filesystem::path& data_dir, const std::optional<std::string>& token) {
    const auto path = data_dir / kTokenFile;
    if (!token) {
        std::error_code ec;
        std::filesystem::remove(path, ec);  // a missing file is not a failure
        if (ec) log_always("this computer's sign-in couldn't be saved: " + ec.message());
        return;
    }
    auto sealed = os::protect(*token);
    if (!sealed) {
        log_always("this computer's sign-in couldn't be saved: " + sealed.error());
        return;
    }
    auto written = os::replace_file(path, sealed.value(), os::Replace::OwnerOnly);
    if (!written) log_always("this computer's sign-in couldn't be saved: " + written.error());
}

}  // namespace vanto_ai::agent
