#pragma once
// Test support for mail delivery: the real SMTP server that scripts/with-smtp.sh starts (its
// listeners and what it received), and a small scripted loopback server for the failures a real
// one does not produce on demand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/records.h"
#include "orm/base/base64.h"
#include "orm/base/id.h"
#include "orm/model/json.h"

namespace mailer::testsupport {

struct Listener {
  std::string host;
  int64_t port = 0;
};

// "127.0.0.1:25" or "[::1]:25".
inline Listener parseListener(std::string_view text) {
  const size_t colon = text.rfind(':');
  std::string host(text.substr(0, colon));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::stoll(std::string(text.substr(colon + 1)))};
}

inline std::optional<Listener> peerListener(const char* name) {
  const char* v = std::getenv((std::string("PELORIN_TEST_SMTP_") + name).c_str());
  if (!v || !*v) return std::nullopt;
  return parseListener(v);
}

inline bool smtpPeerRequired() {
  const char* v = std::getenv("CI");
  return v && std::string_view(v) == "true";
}

// Skips the test without the real server, except under CI=true, where that fails it.
#define REQUIRE_SMTP_PEER()                                                   \
  do {                                                                        \
    if (!::mailer::testsupport::peerListener("PLAIN")) {                      \
      if (::mailer::testsupport::smtpPeerRequired())                          \
        FAIL() << "CI=true but the SMTP test server is not running";          \
      GTEST_SKIP() << "no SMTP test server (run under scripts/with-smtp.sh)"; \
    }                                                                         \
  } while (0)

inline std::string peerPassword() {
  const char* v = std::getenv("PELORIN_TEST_SMTP_PASSWORD");
  return v ? v : "";
}

// A recipient no other test uses, so its records are found among all the server received.
inline std::string uniqueRecipient(std::string_view prefix = "rcpt") {
  return std::string(prefix) + "-" + orm::NewID().String() + "@example.org";
}

// A route to one of the real server's listeners.
inline domain::SmtpRoute peerRoute(const char* listener, std::string tlsMode) {
  auto l = peerListener(listener);
  domain::SmtpRoute r;
  r.ID = orm::NewID();
  r.Name = std::string("route-") + listener;
  r.Host = l ? l->host : "";
  r.Port = l ? l->port : 0;
  r.TLSMode = std::move(tlsMode);
  r.FromAddress = "noreply@pelorin.example";
  return r;
}

struct Received {
  std::string listener;
  bool tls = false;
  std::string mailFrom;
  std::vector<std::string> mailOptions;
  std::vector<std::string> rcptTos;
  std::optional<std::string> login;
  std::string data;  // as sent, dot-stuffing undone, without the final dot line
};

inline std::vector<orm::json> peerRecords(const char* kind) {
  std::vector<orm::json> out;
  const char* dir = std::getenv("PELORIN_TEST_SMTP_DIR");
  if (!dir) return out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir) / kind)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto j = orm::jsonParse(ss.str())) out.push_back(std::move(*j));
  }
  return out;
}

// What the real server accepted for recipient.
inline std::vector<Received> receivedFor(std::string_view recipient) {
  std::vector<Received> out;
  for (const auto& j : peerRecords("received")) {
    auto rcpts = j.at("rcpt_tos").get<std::vector<std::string>>();
    if (std::find(rcpts.begin(), rcpts.end(), recipient) == rcpts.end()) continue;
    Received r;
    r.listener = j.at("listener").get<std::string>();
    r.tls = j.at("tls").get<bool>();
    r.mailFrom = j.at("mail_from").get<std::string>();
    r.mailOptions = j.at("mail_options").get<std::vector<std::string>>();
    r.rcptTos = std::move(rcpts);
    if (!j.at("login").is_null()) r.login = j.at("login").get<std::string>();
    auto data = orm::base64Decode(j.at("data").get<std::string>());
    r.data = data ? *data : "";
    out.push_back(std::move(r));
  }
  return out;
}

// Whether any AUTH attempt named login.
inline bool authAttempted(std::string_view login) {
  for (const auto& j : peerRecords("auth"))
    if (j.at("login").is_string() && j.at("login").get<std::string>() == login) return true;
  return false;
}

// A scripted SMTP server on loopback that serves one connection at a time. answer gets each
// command line (and "." for the end of the data) and gives the reply with its line ends; an
// empty reply stalls (nothing is answered until the client gives up), kClose closes the
// connection.
class FakeSmtp {
 public:
  static constexpr const char* kClose = "close";
  using Answer = std::function<std::string(const std::string& line)>;

  explicit FakeSmtp(Answer answer, bool ipv6 = false, std::string greeting = "220 fake ESMTP\r\n")
      : answer_(std::move(answer)), greeting_(std::move(greeting)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      socklen_t len = sizeof a;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc == 0) rc = ::listen(fd_, 8);
      if (rc == 0) rc = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc == 0) rc = ::listen(fd_, 8);
      if (rc == 0) rc = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    if (fd_ < 0 || rc != 0) throw std::runtime_error("fake smtp: listen failed");
    thread_ = std::thread([this] { run(); });
  }
  ~FakeSmtp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int64_t port() const { return port_; }
  // Every line received, data lines included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool received(std::string_view prefix) const {
    for (const auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Clients that have connected so far: those served plus those waiting to be accepted (for a
  // listening socket the kernel reports its accept queue's length as tcpi_unacked).
  int connections() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    int waiting = ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
                      ? static_cast<int>(info.tcpi_unacked)
                      : 0;
    return accepted_.load() + waiting;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      serve(c);
      ::close(c);
    }
  }

  bool sendAll(int c, const std::string& s) {
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  void serve(int c) {
    if (!sendAll(c, greeting_)) return;
    std::string buf;
    bool data = false, stalled = false;
    char chunk[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t eol;
      while (!stalled && (eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        if (data && line != ".") continue;
        std::string reply = answer_(data ? "." : line);
        data = false;
        if (reply.empty()) {
          stalled = true;
          break;
        }
        if (reply == kClose) return;
        if (!sendAll(c, reply)) return;
        if (reply.starts_with("354")) data = true;
      }
    }
  }

  Answer answer_;
  std::string greeting_;
  int fd_ = -1;
  int64_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The usual answers of a willing server; override picks the lines a test changes.
inline FakeSmtp::Answer willing(
    std::function<std::optional<std::string>(const std::string&)> override = {}) {
  return [override](const std::string& line) -> std::string {
    if (override)
      if (auto r = override(line)) return *r;
    if (line.starts_with("EHLO")) return "250-fake\r\n250-8BITMIME\r\n250 STARTTLS\r\n";
    if (line.starts_with("DATA")) return "354 go ahead\r\n";
    if (line.starts_with("QUIT")) return "221 bye\r\n";
    return "250 ok\r\n";
  };
}

}  // namespace mailer::testsupport
