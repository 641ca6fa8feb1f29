// The application's state registry: one value per type, put once, looked up
// from any thread. Values are held by shared_ptr so a lookup stays valid
// however long the caller keeps it.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vanto_ai::shell {

class StateRegistry {
public:
    // Any thread. False (and the value is dropped) when a value of T is already there.
    template <class T>
    bool put(std::shared_ptr<T> value) {
        if (!value) return false;
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    template <class T, class... Args>
    bool emplace(Args&&... args) {
        return put(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // Any thread. Null when no value of T was put.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vanto_ai::shell
