#pragma once
// Test helper: a small HTTP/1.1 server on 127.0.0.1 for the clients of outside services. It
// reads each whole request (headers and a Content-Length body), keeps it for the test, and
// answers with what the handler returns, or from a table of paths (404 for any other); one
// connection at a time, closed after the answer. An answer can redirect, or stall: send its
// headers and a little body, then hold the connection until the client goes away or the
// server stops.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testsupport/loopback_testing.h"

namespace testsupport {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool stall = false;    // send the headers and a little body, then hold the connection
  std::string location;  // a Location header, for redirects
};

class HttpTestServer {
 public:
  using Answer = ::testsupport::Answer;
  using Handler = std::function<Answer(const Request&)>;

  // Answers from the table that set fills.
  HttpTestServer() = default;
  explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {}

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Blocks until a request for a stalling answer has arrived.
  void waitForStalledRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stalled_ > 0; });
  }

 private:
  void serve(int c) {
    std::string data;
    char buf[8192];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request r;
    std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = data.substr(end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, static_cast<size_t>(n));
    }
    Answer a{404, "Not Found", "not found"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      if (!handler_)
        if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
    }
    if (handler_) a = handler_(r);
    size_t declared = a.stall ? a.body.size() + 1000000 : a.body.size();
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
        "\r\nConnection: close\r\n" +
        (a.location.empty() ? "" : "Location: " + a.location + "\r\n") + "\r\n" + a.body;
    LoopbackListener::sendAll(c, out);
    if (!a.stall) return;
    {
      std::lock_guard lock(mu_);
      ++stalled_;
    }
    cv_.notify_all();
    while (!listener_.stopping()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int stalled_ = 0;                                           // guarded by mu_
  std::vector<Request> requests_;                             // guarded by mu_
  std::map<std::string, Answer> answers_;                     // guarded by mu_
  LoopbackListener listener_{[this](int fd) { serve(fd); }};  // last: joined first
};

}  // namespace testsupport
