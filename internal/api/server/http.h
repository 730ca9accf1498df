#pragma once
// One HTTP request and its answer as the transport hands them to the application: plain values,
// no transport types, so handlers and tests need no Beast headers.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Header names compare without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the raw request target: path and query, undecoded
  HeaderList headers;  // in the order received
  std::string body;
  std::string remoteIP;  // the connection's peer address
  bool tls = false;
  // Set by the transport when it refuses the request itself (413 for a body above the limit,
  // 431 for headers or trailers above theirs, 400 for a malformed request, 503 for one that
  // waited in a lane when the server shut down); the application then answers with that status
  // before any route runs. Fields that came after the fault may be missing.
  int refusal = 0;
  // Requested when the server shuts down; set for requests of a lane only.
  std::stop_token stop;

  // The target up to "?" and the text after it (empty without "?").
  std::string_view path() const;
  std::string_view rawQuery() const;
  // The first header of that name, empty when absent.
  std::string_view header(std::string_view name) const;
  // Every header of that name joined with ", ", as a proxy chain is read.
  std::string headerJoined(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  // The body: owned text, or a view of bytes that live as long as the program (embedded files).
  std::string body;
  std::string_view staticBody;
  bool useStatic = false;
  // The gzip and deflate forms of the same bytes made once (embedded files); the compression
  // step sends them instead of compressing per request.
  std::shared_ptr<const std::string> gzipped;
  std::shared_ptr<const std::string> deflated;

  std::string_view bodyView() const { return useStatic ? staticBody : std::string_view(body); }
  void setBody(std::string b) {
    body = std::move(b);
    useStatic = false;
    gzipped.reset();
    deflated.reset();
  }
  void setStaticBody(std::string_view b, std::shared_ptr<const std::string> gz = {},
                     std::shared_ptr<const std::string> df = {}) {
    body.clear();
    staticBody = b;
    useStatic = true;
    gzipped = std::move(gz);
    deflated = std::move(df);
  }

  // Replaces every header of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first header of that name, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
};

}  // namespace server
