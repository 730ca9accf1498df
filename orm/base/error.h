#pragma once
// Errors are values. An Error has a text, an identity (shared by copies) and optional causes;
// `is` walks the causes so a wrapped sentinel stays recognisable.

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orm {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text) : d_(std::make_shared<Data>(Data{std::move(text), {}})) {}
  // A new error whose text is given in full and which wraps `cause` (Go's %w).
  Error(std::string text, Error cause)
      : d_(std::make_shared<Data>(Data{std::move(text), {std::move(cause)}})) {}
  Error(std::string text, std::vector<Error> causes)
      : d_(std::make_shared<Data>(Data{std::move(text), std::move(causes)})) {}

  // A new error that carries a value for callers who need more than the text (a database
  // error's SQLSTATE, for example); read it back with detail<T>().
  template <class T>
  static Error withDetail(std::string text, T detail) {
    return Error(std::make_shared<Data>(
        Data{std::move(text), {}, std::make_shared<const T>(std::move(detail)), &typeid(T)}));
  }

  const std::string& text() const { return d_->text; }
  const std::vector<Error>& causes() const { return d_->causes; }
  bool sameAs(const Error& other) const { return d_ == other.d_; }
  // The value attached by withDetail when it is a T, else nullptr (causes are not searched).
  template <class T>
  const T* detail() const {
    if (!d_->detailType || *d_->detailType != typeid(T)) return nullptr;
    return static_cast<const T*>(d_->detail.get());
  }

 private:
  struct Data {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

template <class T = void>
class Result;

// A value or the Error that kept it from being made. A class rather than an alias of
// std::expected so that a dropped result is a compiler warning. What std::expected's operations
// answer converts back.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return fail(Error(fmt::format(f, std::forward<A>(a)...)));
}

// True when err or any error it wraps is target (by identity).
bool is(const Error& err, const Error& target);

// "prefix: cause", keeping cause testable.
inline Error wrap(const Error& cause, std::string_view prefix) {
  return Error(fmt::format("{}: {}", prefix, cause.text()), cause);
}

// A new error with the given full text that wraps cause (for "%w" in the middle of a text).
template <class... A>
Error wrapf(const Error& cause, fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...), cause);
}

}  // namespace orm

template <>
struct fmt::formatter<orm::Error> : fmt::formatter<std::string_view> {
  auto format(const orm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
