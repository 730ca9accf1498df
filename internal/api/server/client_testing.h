#pragma once
// Test helpers: a plain-socket HTTP/1.1 client that sends exactly the bytes a test gives and
// parses the answer, and a server that runs a handler on a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/server/http.h"
#include "internal/api/server/server.h"

namespace server::testsupport {

struct ClientResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return true;
    return false;
  }
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("test client: connect failed");
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early (413); the answer is read afterwards
      raw.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; nothing when the connection ends first or nothing comes within the wait.
  // A HEAD answer has no body whatever its Content-Length says.
  std::optional<ClientResponse> read(bool head = false, int waitMs = 10'000) {
    ClientResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(waitMs)) return std::nullopt;
    std::string_view h(buf_.data(), end);
    auto lineEnd = h.find("\r\n");
    std::string_view status = h.substr(0, lineEnd);
    r.status = std::stoi(std::string(status.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? "" : h.substr(lineEnd + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buf_.erase(0, end + 4);
    size_t len = 0;
    if (!head && r.status != 204 && r.status != 304 && r.has("Content-Length"))
      len = std::stoul(r.header("Content-Length"));
    while (buf_.size() < len)
      if (!fill(waitMs)) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Whether the server closes the connection within the wait (nothing more arrives).
  bool closedByServer(int waitMs = 10'000) {
    while (fill(waitMs)) {
    }
    return eof_;
  }

 private:
  bool fill(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A request as raw bytes: method, target, extra header lines ("Name: value") and a body.
inline std::string RawRequest(std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers = {},
                              std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// One request on a new connection.
inline ClientResponse Do(uint16_t port, std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  Conn c(port);
  c.send(RawRequest(method, target, headers, body));
  auto r = c.read(method == "HEAD");
  if (!r) throw std::runtime_error("test client: no answer");
  return *r;
}

// A server on a free loopback port, serving until destroyed.
class RunningServer {
 public:
  explicit RunningServer(Handle h, Options o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    if (o.ioThreads == 0) o.ioThreads = 2;
    if (o.workers == 0) o.workers = 4;
    srv_ = std::make_unique<Server>(o, std::move(h));
    if (auto st = srv_->Listen(); !st) throw std::runtime_error(st.error().text());
    thread_ = std::thread([this] { result_ = srv_->Serve(); });
  }
  ~RunningServer() { join(); }
  uint16_t port() const { return srv_->port(); }
  Server& server() { return *srv_; }
  // Shuts down and waits for Serve to return; its result.
  orm::Status stop() {
    join();
    return result_;
  }

 private:
  void join() {
    if (thread_.joinable()) {
      srv_->Shutdown();
      thread_.join();
    }
  }

  std::unique_ptr<Server> srv_;
  std::thread thread_;
  orm::Status result_;
};

}  // namespace server::testsupport
