#pragma once
// The application layer over the transport: an ordered table of layers (steps for every path
// under a prefix, and method routes with :name parameters and a trailing *), the per-request
// Ctx that steps and handlers work on, status errors and the client-address rules.
//
// A step is a Handler that either answers (returns an error, or sets the answer and returns
// without calling Next) or passes on with `return c.Next();`. Layers run in registration order;
// paths match without regard to letter case and with or without one trailing slash, and a GET
// route also answers HEAD.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/server/http.h"
#include "internal/common/ipaddr.h"
#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/model/json.h"

namespace server {

class App;
class Ctx;

using Handler = std::function<orm::Status(Ctx&)>;

// The status and message of an answer that a step refuses with.
struct HTTPStatus {
  int code;
};
// A status error: the error handler answers it with its status and its text.
orm::Error NewError(int code, std::string message);
// The status error inside err (itself or a wrapped cause), or nullptr.
const orm::Error* FindStatusError(const orm::Error& err);
int StatusCodeOf(const orm::Error& statusErr);

// Which peers may name the client in a proxy header.
struct ProxyTrust {
  bool enabled = false;
  std::string header = "X-Forwarded-For";
  bool loopback = false;
  bool privateRanges = false;
  bool linkLocal = false;
  std::vector<common::Prefix> proxies;  // single addresses as full-length prefixes

  bool Trusted(const common::IP& ip) const;
};

// The client address of a request: the peer, or for a trusted proxy the address its header
// names.
std::string ClientIP(const ProxyTrust& trust, const Request& req);

struct Config {
  // Writes the answer of a failed request. Without one, a status error keeps its status and
  // text and anything else is a plain 500.
  std::function<void(Ctx&, const orm::Error&)> errorHandler;
  ProxyTrust proxy;
  // Runs on requests that the transport refused (413) before the error handler answers them.
  std::function<void(Ctx&)> beforeRefusal;
  orm::Context context = orm::Context::Background();
};

class App {
 public:
  explicit App(Config cfg = {});

  // Steps for every path (prefix "/") or every path at or below prefix.
  void Use(Handler h);
  void Use(std::string_view prefix, std::vector<Handler> hs);
  // A route: method ("GET", ...) or "*" for every method; pattern segments ":name" take one
  // segment, a last segment "*" takes the rest (also nothing).
  void Add(std::string_view method, std::string_view pattern, std::vector<Handler> hs);
  void Get(std::string_view p, std::vector<Handler> hs) { Add("GET", p, std::move(hs)); }
  void Post(std::string_view p, std::vector<Handler> hs) { Add("POST", p, std::move(hs)); }
  void Put(std::string_view p, std::vector<Handler> hs) { Add("PUT", p, std::move(hs)); }
  void Delete(std::string_view p, std::vector<Handler> hs) { Add("DELETE", p, std::move(hs)); }
  void Options(std::string_view p, std::vector<Handler> hs) { Add("OPTIONS", p, std::move(hs)); }

  // Runs one request through the layers; the transport's Handle. `prepare`, when given, runs
  // first on the request's Ctx (to hand it request-local values).
  void Serve(Request& req, Response& res, const std::function<void(Ctx&)>& prepare = nullptr) const;

  const Config& config() const { return cfg_; }

 private:
  friend class Ctx;
  struct Layer {
    bool route = false;
    std::string method;                 // routes; "*" for every method
    std::vector<std::string> segments;  // lower-case pattern or prefix segments
    bool wildcard = false;              // routes: last pattern segment was "*"
    std::vector<Handler> handlers;
  };
  // Whether a layer takes the path (segments of the normalised path); fills params for routes.
  static bool matchPath(const Layer& l, const std::vector<std::string_view>& segs,
                        std::vector<std::pair<std::string_view, size_t>>* params);

  Config cfg_;
  std::vector<Layer> layers_;
};

class Ctx {
 public:
  Ctx(const App& app, Request& req, Response& res);

  Request& req() { return req_; }
  Response& res() { return res_; }
  const Request& req() const { return req_; }

  std::string_view Method() const { return req_.method; }
  // The path as sent, without the query.
  std::string_view Path() const { return req_.path(); }
  std::string_view Get(std::string_view header) const { return req_.header(header); }
  // The first value of a query parameter, URL-decoded; empty when missing.
  std::string Query(std::string_view key) const;
  // A path parameter of the matched route, as sent; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  std::string_view Body() const { return req_.body; }
  // The client address: the peer, or for a trusted proxy the address its header names.
  const std::string& IP();
  // A TLS connection, or a trusted proxy reporting the https scheme.
  bool Secure() const;
  // The application's context; for a request of a lane, one that the server's shutdown
  // cancels.
  const orm::Context& Context() const { return ctx_ ? *ctx_ : app_.cfg_.context; }

  // Answer helpers.
  Ctx& Status(int code) {
    res_.status = code;
    return *this;
  }
  int StatusCode() const { return res_.status; }
  void Set(std::string_view name, std::string_view value) { res_.set(name, value); }
  std::string_view GetRespHeader(std::string_view name) const { return res_.get(name); }
  orm::Status Send(std::string body, std::string_view contentType);
  orm::Status JSON(const orm::ojson& j);
  // Status without a body.
  orm::Status SendStatus(int code);

  // Runs the next matching step or handler and returns its result; at the end of the table, a
  // 405 when another method's route takes the path, else a 404.
  orm::Status Next();

  // Request-local values.
  void SetLocal(std::string key, std::any v);
  const std::any* Local(std::string_view key) const;

 private:
  const App& app_;
  Request& req_;
  Response& res_;
  std::string lowerPath_;                   // normalised: lower case, one trailing slash dropped
  std::vector<std::string_view> segs_;      // of lowerPath_
  std::vector<std::string_view> origSegs_;  // the same segments as sent
  std::vector<std::pair<std::string_view, size_t>> params_;  // name, segment index
  size_t layer_ = static_cast<size_t>(-1);
  size_t handler_ = 0;
  std::optional<std::string> ip_;
  std::optional<orm::Context> ctx_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::vector<std::pair<std::string, std::any>> locals_;
};

// Percent-decoding of a query component ("+" is a blank); invalid escapes stay as they are.
std::string QueryUnescape(std::string_view s);
// Percent-decoding of a path; "+" stays as it is.
std::string PathUnescape(std::string_view s);

}  // namespace server
