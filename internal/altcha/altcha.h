#pragma once
// The client of an external ALTCHA verification service: whether the ALTCHA payload of a
// submission is valid, asked by POST "/verify".

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace altcha {

inline constexpr std::chrono::seconds kDefaultTimeout{5};

// What the gateway holds: verified, or the error that kept the check from being made.
class Pruefer {
 public:
  virtual ~Pruefer() = default;
  virtual orm::Result<bool> Pruefen(const orm::Context& ctx, std::string_view payload) const = 0;
};

class Client final : public Pruefer {
 public:
  Client(std::string url, std::string token, std::chrono::milliseconds timeout);

  // A blank payload is not verified, without a request. Errors: "altcha-dienst nicht
  // erreichbar: %w" (time-out included), "antwort unlesbar: %w" and, for a status other than
  // 200, "altcha-dienst antwortet mit <status line>".
  orm::Result<bool> Pruefen(const orm::Context& ctx, std::string_view payload) const override;

  const std::string& url() const { return url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string url_;  // without trailing "/"
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// None when the URL is empty or only white space; a timeout of 0 or less becomes 5 seconds.
std::unique_ptr<Client> NewClient(std::string_view url, std::string token,
                                  std::chrono::milliseconds timeout);

}  // namespace altcha
