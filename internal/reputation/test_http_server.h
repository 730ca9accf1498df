#pragma once
// Test helper: a tiny HTTP/1.1 server on 127.0.0.1 that answers GET requests from a table of
// paths, one connection at a time, and can hold a request open until it is stopped.

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "internal/common/loopback_listener.h"

namespace reputation::testutil {

class HttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;    // send the headers and a little body, then hold the connection
    std::string location;  // a Location header, for redirects
  };

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }

  // Blocks until a request for a stalling answer has arrived.
  void waitForStalledRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stalled_ > 0; });
  }

 private:
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, "not found"};
    {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    size_t declared = a.stall ? a.body.size() + 1000000 : a.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                       " X\r\nContent-Length: " + std::to_string(declared) +
                       "\r\nConnection: close\r\n" +
                       (a.location.empty() ? "" : "Location: " + a.location + "\r\n") + "\r\n";
    common::testutil::LoopbackListener::sendAll(c, head + a.body);
    if (!a.stall) return;
    {
      std::lock_guard lock(mu_);
      ++stalled_;
    }
    cv_.notify_all();
    // Hold the connection until the client goes away or the server stops.
    while (!listener_.stopping()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int stalled_ = 0;
  std::map<std::string, Answer> answers_;
  common::testutil::LoopbackListener listener_{[this](int c) { serve(c); }};  // last: joined first
};

}  // namespace reputation::testutil
