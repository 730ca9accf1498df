#pragma once
// Our SMTP client: one connection per mail, in the route's TLS mode ("plain", "implicit", or
// "starttls", which any other value means too), with bounded connection set-up and dialogue.
// The transport lives in smtp.cpp, so this header stays cheap to include.

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/domain/records.h"
#include "internal/logging/logging.h"
#include "orm/base/context.h"
#include "orm/base/error.h"

namespace mailer {

struct SmtpOptions {
  // Name resolution, the TCP connection and, in implicit mode, the TLS handshake.
  orm::Duration ConnectTimeout = std::chrono::seconds(20);
  // Everything after the connection is up, QUIT included, so a server that stops answering
  // cannot hold the queue.
  orm::Duration DialogueTimeout = std::chrono::seconds(60);
};

class SmtpClient {
 public:
  // The TLS settings (system trust store, TLS 1.2 or newer) are loaded once here.
  explicit SmtpClient(logging::Logger logger, SmtpOptions options = {});
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Delivers message to the one recipient over route, from the route's sender address. Once the
  // server has accepted the message after the final dot the mail counts as sent; a failing QUIT
  // after that is only logged. Ending ctx ends the attempt. Safe for concurrent use.
  orm::Status Send(const orm::Context& ctx, const domain::SmtpRoute& route,
                   std::string_view recipient, std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// host:port, an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, int64_t port);

// Whether credentials may go to host without TLS: localhost, 127.0.0.1 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace mailer
