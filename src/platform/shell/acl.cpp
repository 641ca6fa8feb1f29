/*
 * Decides whether a page call may run. The Origin header is parsed into a scheme, host and port
 * tuple, which either counts as local (the asset scheme on localhost) or must equal one of a
 * capability's remote patterns. Each capability that covers both the window and the page then has
 * its permissions searched for the command. validate_capability checks patterns and permission
 * names when a capability is added. PermissionAuthority keeps the manifest and capabilities under
 * one mutex, and create feeds the static capabilities through add_capability, so they get the same
 * checks and duplicate test as ones added later.
 */
#include "platform/shell/acl.h"

#include <algorithm>

#include "platform/os/profile.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"

namespace vanto_ai::shell {
namespace {

// The (scheme, host, port) tuple the check compares; the parser leaves a
// default port out, so "https://a:443" and "https://a" give the same tuple.
struct OriginTuple {
    std::string scheme;
    url::Host host;
    std::optional<uint16_t> port;
    bool operator==(const OriginTuple&) const = default;
};

std::optional<OriginTuple> tuple_of(const url::Url& u) {
    // A URL with no host, or an empty one, gives no tuple, so it is neither local nor matched by
    // any pattern.
    if (!u.host || u.host->kind == url::HostKind::Empty) return std::nullopt;
    return OriginTuple{u.scheme, *u.host, u.port};
}

bool path_is_root(const url::Url& u) {
    // Root means no path segments or a single empty one; an opaque path never counts as root.
    return !u.opaque_path && (u.path.empty() || (u.path.size() == 1 && u.path[0].empty()));
}

// An Origin header value: scheme://host[:port], nothing else.
std::optional<OriginTuple> parse_origin_header(std::string_view text) {
    // An empty header and the literal "null" match nothing.
    if (text.empty() || text == "null") return std::nullopt;
    auto u = url::parse(text);
    if (!u || u->has_credentials() || u->query || u->fragment || !path_is_root(*u)) return std::nullopt;
    return tuple_of(*u);
}

// A remote pattern: an origin followed by "/*".
std::optional<OriginTuple> parse_pattern(std::string_view pattern) {
    if (pattern.size() < 3 || pattern.substr(pattern.size() - 2) != "/*") return std::nullopt;
    auto u = url::parse(pattern.substr(0, pattern.size() - 2));
    if (!u || u->has_credentials() || u->query || u->fragment || !path_is_root(*u)) return std::nullopt;
    return tuple_of(*u);
}

// Local means the asset scheme, host localhost and no explicit port; the host may have been parsed
// as either an opaque host or a domain.
bool is_local(const OriginTuple& o) {
    return o.scheme == os::kProfile.asset_scheme && !o.port &&
           (o.host.kind == url::HostKind::Opaque || o.host.kind == url::HostKind::Domain) &&
           o.host.domain == "localhost";
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
    std::string text = "Command ";
    text::append_escaped(text, command);
    return text + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
    std::string text = "Command ";
    text::append_escaped(text, command);
    return text + " not found";
}

Status<> validate_capability(const std::vector<Permission>& manifest, const Capability& capability) {
    if (capability.identifier.empty()) return make_error("a capability needs an identifier");
    for (const auto& id : capability.permissions) {
        bool known = std::any_of(manifest.begin(), manifest.end(),
                                 [&](const Permission& p) { return p.identifier == id; });
        if (!known)
            return make_error("capability " + capability.identifier + " names the unknown permission " + id);
    }
    for (const auto& pattern : capability.remote_urls) {
        auto origin = parse_pattern(pattern);
        if (!origin)
            return make_error("capability " + capability.identifier + " has the remote URL pattern " + pattern +
                              ", which is not an origin followed by /*");
        // Origins are compared exactly, so a wildcard host would never match a page.
        if (origin->host.serialize().find('*') != std::string::npos)
            return make_error("capability " + capability.identifier + " has the remote URL pattern " + pattern +
                              ", whose host holds a wildcard; name the host exactly");
    }
    return ok_status();
}

bool command_allowed(const std::vector<Permission>& manifest, const std::vector<Capability>& capabilities,
                     std::string_view command, const CallSource& source) {
    // Without an Origin the calling page can't be placed, so the call is refused before any
    // capability is looked at.
    if (!source.origin) return false;
    auto origin = parse_origin_header(*source.origin);
    if (!origin) return false;
    const bool local = is_local(*origin);

    bool allowed = false;
    for (const auto& cap : capabilities) {
        // Window labels compare exactly.
        if (!contains(cap.windows, source.window_label)) continue;
        bool covers = false;
        if (local) {
            // A local page is judged only by the local flag; remote_urls are not consulted for it.
            covers = cap.local;
        } else {
            // Patterns are parsed again on each call; one that fails to parse matches nothing.
            covers = std::any_of(cap.remote_urls.begin(), cap.remote_urls.end(), [&](const std::string& pattern) {
                auto p = parse_pattern(pattern);
                return p && *p == *origin;
            });
        }
        if (!covers) continue;
        for (const auto& id : cap.permissions) {
            auto perm = std::find_if(manifest.begin(), manifest.end(),
                                     [&](const Permission& p) { return p.identifier == id; });
            // Unknown identifiers are skipped; add_capability refuses them, so they can only
            // arrive through vectors passed straight to this function.
            if (perm == manifest.end()) continue;
            // For example, permission A allowing "save" and B denying it, both in covering
            // capabilities, gives false even when A is seen first.
            if (contains(perm->deny, command)) return false;  // a deny wins over every allow
            if (contains(perm->allow, command)) allowed = true;
        }
    }
    return allowed;
}

Result<PermissionAuthority> PermissionAuthority::create(std::vector<Permission> manifest,
                                                        std::vector<Capability> capabilities) {
    PermissionAuthority authority;
    authority.manifest_ = std::move(manifest);
    for (auto& cap : capabilities) {
        auto added = authority.add_capability(std::move(cap));
        // The first failing capability ends the build with its error, and those after it are not
        // checked.
        if (!added) return make_error(added.error());
    }
    return authority;
}

PermissionAuthority::PermissionAuthority(PermissionAuthority&& other) noexcept {
    // Only the source's mutex is locked: this object is still being built and no other thread can
    // see it. Each object keeps its own mutex.
    std::lock_guard lock(other.mutex_);
    manifest_ = std::move(other.manifest_);
    capabilities_ = std::move(other.capabilities_);
}

PermissionAuthority& PermissionAuthority::operator=(PermissionAuthority&& other) noexcept {
    if (this != &other) {
        // scoped_lock takes both mutexes without deadlock even when two threads move in opposite
        // directions.
        std::scoped_lock lock(mutex_, other.mutex_);
        manifest_ = std::move(other.manifest_);
        capabilities_ = std::move(other.capabilities_);
    }
    return *this;
}

Status<> PermissionAuthority::add_capability(Capability capability) {
    std::lock_guard lock(mutex_);
    // Validation and the duplicate check run under the lock, so two threads adding the same
    // identifier can't both succeed.
    if (auto valid = validate_capability(manifest_, capability); !valid) return valid;
    for (const auto& cap : capabilities_) {
        if (cap.identifier == capability.identifier)
            return make_error("a capability named " + capability.identifier + " already exists");
    }
    capabilities_.push_back(std::move(capability));
    return ok_status();
}

bool PermissionAuthority::allows(std::string_view command, const CallSource& source) const {
    std::lock_guard lock(mutex_);
    return command_allowed(manifest_, capabilities_, command, source);
}

bool PermissionAuthority::names_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return std::any_of(capabilities_.begin(), capabilities_.end(),
                       [&](const Capability& cap) { return contains(cap.windows, label); });
}

}  // namespace vanto_ai::shell
