// The desktop web-view shell's application handle. Cheap to copy, shareable
// across threads; the GTK shell and the test fake each provide a backend.
#pragma once

#include <memory>

namespace vanto_ai::shell {

class AppBackend;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

    bool valid() const { return backend_ != nullptr; }
    AppBackend* backend() const { return backend_.get(); }

private:
    std::shared_ptr<AppBackend> backend_;
};

}  // namespace vanto_ai::shell
