/*
 * Holds either a success value or an error in one std::variant: index 0 is the value (Unit for
 * Result<void, E>), index 1 the error. A fallible function returns a plain T to succeed or
 * make_err(e) to fail, and the caller tests ok() or the explicit bool conversion before reading
 * either side. The accessors assert the matching side; with asserts compiled out, std::get throws
 * std::bad_variant_access instead.
 */
#pragma once
// A value-or-error result, the return type of every fallible operation.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zyq {

template <class E>
struct Err {
    E error;
};
// Decays its argument, so make_err("text") yields Err<const char*> and an lvalue std::string is
// copied into Err<std::string>; the Result constructor converts the payload to E later.
template <class E>
Err<std::decay_t<E>> make_err(E&& e) { return Err<std::decay_t<E>>{std::forward<E>(e)}; }

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Implicit, so `return value;` in a function returning Result<T, E> builds a success.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Takes any Err<G> whose payload can construct E, so one make_err call serves many error
    // types; the E is built explicitly from the moved payload.
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Default construction is success: the variant default-constructs its first alternative, Unit.
    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<Unit, E> v_;
};

}  // namespace zyq
