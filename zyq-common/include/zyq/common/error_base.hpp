#pragma once
// The one shape of a component's typed error: one of a fixed set of alternatives, each with
// its payload, and the texts the error gives for them.
#include "zyq/common/error_chain.hpp"

#include <string>
#include <utility>
#include <variant>

namespace zyq {

// `Cases` holds the alternatives as nested structs and names them all in
// `using Variant = std::variant<...>`; the error derives from ErrorBase<Error, Cases>, so the
// alternatives are reached as Error::Name. The error itself declares only its texts:
//
//   struct FetchErrorCases {
//       struct Timeout { std::uint32_t secs; };
//       struct Refused {};
//       using Variant = std::variant<Timeout, Refused>;
//   };
//   class FetchError : public ErrorBase<FetchError, FetchErrorCases> {
//   public:
//       using ErrorBase::ErrorBase;
//       std::string message() const;   // required: the one-line fixed text
//       std::string debug() const;     // where a debug form is shown
//       ErrorChain chain() const;      // only where an alternative has a cause
//   };
template <class Derived, class Cases>
class ErrorBase : public Cases {
public:
    using Variant = typename Cases::Variant;

    ErrorBase(Variant v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(v_); }
    template <class V>
    const V* get() const { return std::get_if<V>(&v_); }

    // The one-line text as a message-only chain; an error whose alternatives have causes
    // declares its own.
    ErrorChain chain() const { return ErrorChain::message(static_cast<const Derived&>(*this).message()); }

private:
    Variant v_;
};

}  // namespace zyq
