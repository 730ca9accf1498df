#pragma once
// The demo mode's SMTP sink: a minimal SMTP server on 127.0.0.1 that accepts every message and
// stores it as a file, sending nothing on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/common.h"
#include "internal/logging/logging.h"

namespace demo {

// Bounds of one connection, far above anything the mailer sends.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxRecipients = 1000;

class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }

  // Closes the listener and every open connection and joins the sink's thread.
  void Stop();

 private:
  friend orm::Result<std::unique_ptr<Sink>> StartSink(const orm::Context& ctx,
                                                      const std::string& dir, int port,
                                                      logging::Logger logger);
  struct Impl;
  Sink(std::string dir, logging::Logger logger);

  // Writes one message as a new file; false when it could not be stored.
  bool store(const std::string& from, const std::vector<std::string>& rcpts,
             const std::string& body);

  std::string dir_;
  logging::Logger logger_;
  int port_ = 0;
  std::atomic<uint64_t> counter_{0};
  std::unique_ptr<Impl> impl_;
};

// Creates dir (mode 0750) and listens on 127.0.0.1:port (0 lets the system choose) until ctx ends
// or the sink is stopped. Errors: "demo-mail-verzeichnis: %w", "demo-smtp-sink: %w".
orm::Result<std::unique_ptr<Sink>> StartSink(const orm::Context& ctx, const std::string& dir,
                                             int port, logging::Logger logger);

}  // namespace demo
