/*
 * Runs a request through an ordered list of layers, prefix steps and routes alike, and turns a
 * failed status into an error answer. Registration only appends, so the order of Use and Add calls
 * is the order in which matching handlers run. For each request a Ctx splits the path once and
 * remembers the layer and handler reached; control moves on only when a handler calls Next. When
 * no layer is left, Next goes through the list again to tell 404 from 405. The remaining code
 * settles which client address and scheme to believe behind proxies, and decodes escapes.
 */
#include "internal/api/server/app.h"

#include <algorithm>
#include <array>

#include "internal/common/textutil.h"
#include "orm/base/hex.h"

namespace server {

namespace {

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass unchanged and the length
// stays the same.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// "/a/b/" -> "/a/b"; the root stays "/".
std::string_view dropTrailingSlash(std::string_view p) {
  // Only one slash goes: "/a//" becomes "/a/", which still has an empty second segment.
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Segments after the leading "/": "/" gives none, "/a/b" gives a, b.
std::vector<std::string_view> splitSegments(std::string_view p) {
  // The pieces are views, so the string behind p must outlive them. Empty segments are kept:
  // "/a//b" gives "a", "" and "b".
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  for (;;) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return out;
}

// Header lists here are trimmed of blanks and tabs only.
std::string_view trimBlanks(std::string_view s) { return common::TrimChars(s, " \t"); }

// The order in which an Allow header lists methods.
constexpr std::array<std::string_view, 9> kMethodOrder = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Parsed once, on first use. The results are dereferenced unchecked, so each literal here must be
// a valid prefix; the same holds for the two tables below.
const std::array<common::Prefix, 2>& loopbackRanges() {
  static const std::array<common::Prefix, 2> r = {*common::ParsePrefix("127.0.0.0/8"),
                                                  *common::ParsePrefix("::1/128")};
  return r;
}
const std::array<common::Prefix, 4>& privateRanges() {
  static const std::array<common::Prefix, 4> r = {
      *common::ParsePrefix("10.0.0.0/8"), *common::ParsePrefix("172.16.0.0/12"),
      *common::ParsePrefix("192.168.0.0/16"), *common::ParsePrefix("fc00::/7")};
  return r;
}
const std::array<common::Prefix, 2>& linkLocalRanges() {
  static const std::array<common::Prefix, 2> r = {*common::ParsePrefix("169.254.0.0/16"),
                                                  *common::ParsePrefix("fe80::/10")};
  return r;
}

template <class R>
bool inAny(const R& ranges, const common::IP& ip) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& p) { return p.Contains(ip); });
}

// An address as a proxy header or the transport writes it: plain, or an IPv6 address in
// brackets.
std::optional<common::IP> parseClientIP(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  auto ip = common::ParseIP(s);
  // An IPv4 address written in its IPv6-mapped form is turned back into IPv4, so that it can match
  // the IPv4 ranges.
  if (ip) return ip->unmap();
  return std::nullopt;
}

}  // namespace

// The code travels as a detail of the error, where FindStatusError finds it even after other
// errors have been wrapped around it.
orm::Error NewError(int code, std::string message) {
  return orm::Error::withDetail(std::move(message), HTTPStatus{code});
}

// Searches depth first and tests an error before its causes, so the outermost status on a branch
// wins. The pointer leads into err and is valid only as long as err is.
const orm::Error* FindStatusError(const orm::Error& err) {
  if (err.detail<HTTPStatus>()) return &err;
  for (const auto& c : err.causes())
    if (auto* f = FindStatusError(c)) return f;
  return nullptr;
}

int StatusCodeOf(const orm::Error& statusErr) {
  auto* s = statusErr.detail<HTTPStatus>();
  return s ? s->code : 500;
}

bool ProxyTrust::Trusted(const common::IP& ip) const {
  if (loopback && inAny(loopbackRanges(), ip)) return true;
  // The qualifier is needed: inside this method the plain name means the bool member, not the
  // function.
  if (privateRanges && inAny(server::privateRanges(), ip)) return true;
  if (linkLocal && inAny(linkLocalRanges(), ip)) return true;
  return inAny(proxies, ip);
}

namespace {
// One pass, so decoded text is not decoded again: "%2541" gives "%41". A percent sign without two
// hex digits after it, as in "%zz" or a final "%4", is copied as it stands.
std::string unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && orm::hexValue(s[i + 1]) >= 0 &&
               orm::hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(orm::hexValue(s[i + 1]) * 16 + orm::hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string PathUnescape(std::string_view s) { return unescape(s, false); }

App::App(Config cfg) : cfg_(std::move(cfg)) {}

// "/" has no segments, so such a layer matches any path.
void App::Use(Handler h) { Use("/", {std::move(h)}); }

void App::Use(std::string_view prefix, std::vector<Handler> hs) {
  Layer l;
  l.segments.clear();
  // Lower case, because matchPath compares with the lower-cased request path and does no folding
  // itself.
  for (auto s : splitSegments(dropTrailingSlash(prefix))) l.segments.push_back(lowerCopy(s));
  l.handlers = std::move(hs);
  layers_.push_back(std::move(l));
}

void App::Add(std::string_view method, std::string_view pattern, std::vector<Handler> hs) {
  Layer l;
  l.route = true;
  l.method = std::string(method);
  auto segs = splitSegments(dropTrailingSlash(pattern));
  // A star is special only as the last segment; elsewhere it is compared literally.
  if (!segs.empty() && segs.back() == "*") {
    l.wildcard = true;
    segs.pop_back();
  }
  // Parameter names keep their case because Param looks them up exactly; fixed segments are
  // lowered for matching.
  for (auto s : segs) l.segments.push_back(s.starts_with(':') ? std::string(s) : lowerCopy(s));
  l.handlers = std::move(hs);
  layers_.push_back(std::move(l));
}

bool App::matchPath(const Layer& l, const std::vector<std::string_view>& segs,
                    std::vector<std::pair<std::string_view, size_t>>* params) {
  if (!l.route) {  // a prefix: the path equals it or continues below it
    // Whole segments are compared, so the prefix "/api" covers "/api/users" but not "/apix".
    if (segs.size() < l.segments.size()) return false;
    for (size_t i = 0; i < l.segments.size(); ++i)
      if (segs[i] != l.segments[i]) return false;
    return true;
  }
  if (l.wildcard ? segs.size() < l.segments.size() : segs.size() != l.segments.size()) return false;
  for (size_t i = 0; i < l.segments.size(); ++i) {
    const auto& p = l.segments[i];
    if (!p.empty() && p.front() == ':') {
      if (segs[i].empty()) return false;
    } else if (segs[i] != p) {
      return false;
    }
  }
  // Positions are stored instead of values, because segs is lower-cased and Param must return the
  // text as sent. The names are views into the layer and need it to stay in place.
  if (params) {
    params->clear();
    for (size_t i = 0; i < l.segments.size(); ++i)
      if (!l.segments[i].empty() && l.segments[i].front() == ':')
        params->emplace_back(std::string_view(l.segments[i]).substr(1), i);
    if (l.wildcard) params->emplace_back("*", l.segments.size());
  }
  return true;
}

void App::Serve(Request& req, Response& res, const std::function<void(Ctx&)>& prepare) const {
  Ctx c(*this, req, res);
  // Runs before any handler and before the refusal hook, so both can read the locals it sets.
  if (prepare) prepare(c);
  orm::Status st;
  // A request already refused with a status runs none of the layers; beforeRefusal is the place
  // for work such an answer still needs.
  if (req.refusal) {
    if (cfg_.beforeRefusal) cfg_.beforeRefusal(c);
    std::string text = req.refusal == 413   ? "Request Entity Too Large"
                       : req.refusal == 431 ? "Request Header Fields Too Large"
                       : req.refusal == 503 ? "Service Unavailable"
                                            : "Bad Request";
    st = orm::fail(NewError(req.refusal, std::move(text)));
  } else {
    st = c.Next();
  }
  if (st) return;
  // A configured handler takes over the whole error answer; nothing below runs.
  if (cfg_.errorHandler) {
    cfg_.errorHandler(c, st.error());
    return;
  }
  // Only the text of an error that carries a status reaches the client; any other becomes a plain
  // 500. Headers set earlier, such as Allow from Next, stay on the response.
  const orm::Error* se = FindStatusError(st.error());
  res.status = se ? StatusCodeOf(*se) : 500;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.setBody(se ? se->text() : "Internal Server Error");
}

Ctx::Ctx(const App& app, Request& req, Response& res) : app_(app), req_(req), res_(res) {
  std::string_view p = req.path();
  if (p.empty()) p = "/";
  std::string_view orig = dropTrailingSlash(p);
  // segs_ views lowerPath_, so this must be assigned first and not changed later. Lowering keeps
  // the length, so segs_ and origSegs_ have the same count and an index means the same segment in
  // both.
  lowerPath_ = lowerCopy(orig);
  segs_ = splitSegments(lowerPath_);
  origSegs_ = splitSegments(orig);
  // Only a request that can be stopped gets a child context of its own, which is cancelled when
  // the request's stop is signalled.
  if (req.stop.stop_possible()) {
    auto [ctx, cancel] = app.cfg_.context.withCancel();
    ctx_ = std::move(ctx);
    onStop_.emplace(req.stop, std::function<void()>([cancel = cancel] { cancel->request_stop(); }));
  }
}

// The first match wins, and a missing key looks like an empty value: in "a=1&a=2&b", a gives "1",
// while b and c give "". Pairs are split before decoding, so an escaped "&" or "=" stays part of
// its key or value.
std::string Ctx::Query(std::string_view key) const {
  std::string_view q = req_.rawQuery();
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (QueryUnescape(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

// Gives the text as sent: letter case is kept and escapes are not decoded. The view leads into the
// request's path.
std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [n, i] : params_) {
    if (n != name) continue;
    if (n == "*") {
      // The rest of the path as sent, from the wildcard's segment on.
      if (i >= origSegs_.size()) return {};
      const char* begin = origSegs_[i].data();
      const char* end = origSegs_.back().data() + origSegs_.back().size();
      return std::string_view(begin, static_cast<size_t>(end - begin));
    }
    return i < origSegs_.size() ? origSegs_[i] : std::string_view();
  }
  return {};
}

std::string ClientIP(const ProxyTrust& t, const Request& req) {
  if (!t.enabled) return req.remoteIP;
  auto peer = parseClientIP(req.remoteIP);
  // The header counts only if the direct peer is a trusted proxy; otherwise a client could name
  // any address for itself.
  if (!peer || !t.Trusted(*peer)) return req.remoteIP;
  // Proxies append the address they saw, so only the entries from the right up to the first
  // untrusted one are vouched for; anything left of it is what the client wrote.
  std::string chain = req.headerJoined(t.header);
  const std::vector<std::string_view> entries = common::SplitList(chain, ',', " \t");
  std::optional<std::string> leftmost;
  // For "A, B, C" with C trusted and B not, the result is B and A is never looked at. Entries that
  // are no address are skipped.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto ip = parseClientIP(*it);
    if (!ip) continue;
    if (!t.Trusted(*ip)) return ip->String();
    leftmost = ip->String();
  }
  // With only trusted entries, the one farthest from this server is taken; with no usable entry,
  // the peer's address.
  return leftmost ? *leftmost : req.remoteIP;
}

const std::string& Ctx::IP() {
  // Worked out once per request; later calls return the stored string, which lives as long as this
  // Ctx.
  if (!ip_) ip_ = ClientIP(app_.cfg_.proxy, req_);
  return *ip_;
}

bool Ctx::Secure() const {
  if (req_.tls) return true;
  const ProxyTrust& t = app_.cfg_.proxy;
  if (!t.enabled) return false;
  auto peer = parseClientIP(req_.remoteIP);
  if (!peer || !t.Trusted(*peer)) return false;
  auto firstToken = [](std::string_view v) { return trimBlanks(v.substr(0, v.find(','))); };
  // The first of these headers that is not empty decides alone, even when it says "http"; the ones
  // after it are not consulted. Of a list such as "https, http" the first entry counts.
  for (std::string_view h : {"X-Forwarded-Proto", "X-Forwarded-Protocol", "X-Url-Scheme"}) {
    auto v = req_.header(h);
    if (!v.empty()) return EqualFold(firstToken(v), "https");
  }
  return EqualFold(trimBlanks(req_.header("X-Forwarded-Ssl")), "on");
}

orm::Status Ctx::Send(std::string body, std::string_view contentType) {
  res_.set("Content-Type", contentType);
  res_.setBody(std::move(body));
  return {};
}

orm::Status Ctx::JSON(const orm::ojson& j) { return Send(orm::jsonDump(j), "application/json"); }

// Clears any body set before, so only the status and headers remain.
orm::Status Ctx::SendStatus(int code) {
  res_.status = code;
  res_.setBody({});
  return {};
}

orm::Status Ctx::Next() {
  const auto& layers = app_.layers_;
  // The current layer's remaining handlers come first; only then does the search move to later
  // layers.
  if (layer_ < layers.size() && handler_ + 1 < layers[layer_].handlers.size()) {
    ++handler_;
    return layers[layer_].handlers[handler_](*this);
  }
  const bool head = req_.method == "HEAD";
  for (size_t i = layer_ + 1; i < layers.size(); ++i) {
    const auto& l = layers[i];
    if (l.route && l.method != "*" && l.method != req_.method && !(head && l.method == "GET"))
      continue;
    std::vector<std::pair<std::string_view, size_t>> params;
    if (!App::matchPath(l, segs_, l.route ? &params : nullptr)) continue;
    // A route replaces the parameters of the route before it, while a prefix layer leaves them
    // alone.
    if (l.route) params_ = std::move(params);
    // The position must be stored before the handler is called, because a Next inside it continues
    // from here.
    layer_ = i;
    handler_ = 0;
    if (l.handlers.empty()) return Next();
    return l.handlers[0](*this);
  }
  // Marks the end, so a repeated Next runs no handler and comes to the same 404 or 405.
  layer_ = layers.size();
  // No route of this method: a route of another method makes it 405.
  std::vector<std::string_view> allowed;
  for (const auto& l : layers) {
    if (!l.route || !App::matchPath(l, segs_, nullptr)) continue;
    // A matching route for any method was there but passed the request on, so the method is not
    // what was wrong: 404, not 405.
    if (l.method == "*")
      return orm::fail(NewError(404, "Cannot " + req_.method + " " + std::string(Path())));
    allowed.push_back(l.method);
    if (l.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty())
    return orm::fail(NewError(404, "Cannot " + req_.method + " " + std::string(Path())));
  std::string allow;
  // Going through the fixed order also removes duplicates: two GET routes and a POST route give
  // "GET, HEAD, POST". A method missing from that order is not listed.
  for (auto m : kMethodOrder) {
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) continue;
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res_.set("Allow", allow);
  return orm::fail(NewError(405, "Method Not Allowed"));
}

void Ctx::SetLocal(std::string key, std::any v) {
  // A known key is overwritten in place, so each key occurs once.
  for (auto& [k, val] : locals_) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(v));
}

// Null means the key was not set. Don't keep the pointer across a SetLocal, which may replace the
// value or move the storage.
const std::any* Ctx::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace server
