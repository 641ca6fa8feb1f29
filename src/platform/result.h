// Failures are values: a Result holds either a value or an error (by default a
// person-facing text). No exception crosses a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vanto_ai {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> make_error(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

inline Err<std::string> make_error(const char* text) { return Err<std::string>{std::string(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(const T& v) : state_(std::in_place_index<0>, v) {}
    Result(T&& v) : state_(std::in_place_index<0>, std::move(v)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : state_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { assert(!ok()); return std::get<1>(state_); }
    E& error() { assert(!ok()); return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// A Result with no value: success, or an error.
struct Unit {};
template <class E = std::string>
using Status = Result<Unit, E>;
inline Status<> ok_status() { return Unit{}; }

}  // namespace vanto_ai
