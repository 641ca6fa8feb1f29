#include "platform/url/url.h"
// Placeholder until the parser lands: every parse fails.
namespace vanto_ai::url {
std::optional<Url> parse(std::string_view, const Url*) { return std::nullopt; }
}  // namespace vanto_ai::url
