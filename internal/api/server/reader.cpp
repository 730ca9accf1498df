#include "internal/api/server/reader.h"

// reader.h brings <utility>, which Asio in Boost 1.74 needs first with g++ 12.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Room in the input buffer beyond the header limit: a header section just under its limit and
// the first bytes of what follows it.
constexpr std::size_t kBufferSlack = 16 * 1024;
// Beyond this, a header section that has been read gives back the room its reading grew into, so
// that a request whose body is slow to come (or never comes) holds about what it sent.
constexpr std::size_t kKeptRoom = 8 * 1024;
// Empty lines before a request line are dropped up to this many bytes (RFC 9112 section 2.2);
// more of them are refused like any other malformed request line.
constexpr std::size_t kEmptyLineBytes = 8;

// Collects one request into plain values. Trailer fields are counted against the header limits
// and dropped: nothing reads them, and a field there must not count as a header.
class Parser final : public http::basic_parser<true> {
 public:
  Parser(const RequestReader::Limits& limits) : limits_(limits) {
    body_limit(limits.body);
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header, UINT32_MAX)));
  }

  std::string method, target;
  int version = 11;
  FieldList headers;
  std::string body;
  bool transferEncoding = false;
  bool expectContinue = false;
  int hosts = 0;
  // Why a field stopped the parse with header_limit, when its count did.
  const char* limitReason = "header section too large";

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (++trailerFields_ > limits_.fields) {
        limitReason = "too many trailer fields";
        ec = http::error::header_limit;
      } else if (trailerBytes_ > limits_.header) {
        limitReason = "trailer section too large";
        ec = http::error::header_limit;
      }
      return;
    }
    // Counted before the field is kept: a flood of tiny fields ends here.
    if (headers.size() >= limits_.fields) {
      limitReason = "too many header fields";
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::transfer_encoding) transferEncoding = true;
    if (f == http::field::host) ++hosts;
    if (f == http::field::expect && beast::iequals(value, "100-continue")) expectContinue = true;
    headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Only a bound for the growth below; nothing is reserved for bytes that have not come.
    declared_ = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits_.body))
                       : limits_.body;
  }
  std::size_t on_body_impl(beast::string_view s, beast::error_code&) override {
    append(s);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code&) override {
    append(s);
    return s.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // Doubles as bytes arrive, never past what the request announced (or the body limit).
  void append(beast::string_view s) {
    std::size_t need = body.size() + s.size();
    if (need > body.capacity())
      body.reserve(std::max(need, std::min(2 * body.capacity(), declared_)));
    body.append(s.data(), s.size());
  }

  const RequestReader::Limits limits_;
  std::size_t declared_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t trailerFields_ = 0;
};

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return EqualFold(a, b); }

}  // namespace

std::string OriginForm(std::string_view t) {
  if (t.empty()) return {};
  if (t.front() == '/') return std::string(t);
  if (t == "*") return "*";
  auto sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string_view scheme = t.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return {};
  if (!equalFoldASCII(scheme, "http") && !equalFoldASCII(scheme, "https")) return {};
  std::string_view rest = t.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  if (end == 0 || rest.empty()) return {};  // no authority
  if (end == std::string_view::npos) return "/";
  rest.remove_prefix(end);
  if (rest.front() == '#') return {};
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

struct RequestReader::Impl {
  Limits limits;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  bool headerChecked = false;
  bool continued = false;
  std::size_t emptyLines = 0;  // bytes of them dropped before this request
  std::optional<Result> ready;

  explicit Impl(Limits l) : limits(l), buf(l.header + kBufferSlack) {}

  Parser& current() {
    if (!parser) parser.emplace(limits);
    return *parser;
  }

  void refuse(int status, std::string reason, std::string fault = {}) {
    Result r;
    if (parser) {
      r.request.method = std::move(parser->method);
      r.request.target = std::move(parser->target);
      r.request.headers = std::move(parser->headers);
      r.version = static_cast<unsigned>(parser->version);
    }
    r.request.refusal = status;
    r.reason = std::move(reason);
    r.fault = std::move(fault);
    r.keepAlive = false;
    ready = std::move(r);
  }

  void finish() {
    Parser& p = *parser;
    Result r;
    r.request.method = std::move(p.method);
    r.request.target = OriginForm(p.target);
    r.request.headers = std::move(p.headers);
    r.request.body = std::move(p.body);
    r.version = static_cast<unsigned>(p.version);
    r.head = r.request.method == "HEAD";
    r.keepAlive = p.keep_alive();
    ready = std::move(r);
  }

  // Drops the empty lines that may come before a request line; true when the buffer ends in a
  // CR that may begin one, so that more is needed to tell.
  bool dropEmptyLines() {
    if (parser && parser->got_some()) return false;
    while (buf.size() > 0) {
      const char* d = static_cast<const char*>(buf.data().data());
      std::size_t n = 0;
      if (d[0] == '\n') {
        n = 1;
      } else if (d[0] == '\r') {
        if (buf.size() == 1) return emptyLines + 2 <= kEmptyLineBytes;
        if (d[1] == '\n') n = 2;
      }
      if (n == 0 || emptyLines + n > kEmptyLineBytes) return false;
      emptyLines += n;
      buf.consume(n);
    }
    return false;
  }

  // Empty when the header may go on to its body, else why it is refused (with 400).
  std::string_view checkHeader(Parser& p) {
    // RFC 9112 section 6.1: an HTTP/1.0 recipient cannot know the coding, so the body's end is
    // unknown; a second request could hide in it.
    if (p.transferEncoding && p.version < 11) return "Transfer-Encoding in HTTP/1.0";
    // A request whose last transfer coding is not chunked has a body of unknown length: the
    // parser would read none and take the body for the next request (request smuggling).
    if (p.transferEncoding && !p.chunked()) return "Transfer-Encoding without chunked last";
    if (p.version >= 11 && p.hosts == 0) return "no Host";
    if (p.hosts > 1) return "several Host fields";
    std::string target = OriginForm(p.target);
    if (target.empty() || (target == "*" && p.method != "OPTIONS")) return "bad target";
    return {};
  }

  // What reading a large header section grew into goes back before the body is awaited.
  void keepOnlyWhatCame(Parser& p) {
    if (buf.capacity() > kKeptRoom) buf.shrink_to_fit();
    if (p.headers.capacity() > kKeptRoom) p.headers.shrink();
  }

  Event parse() {
    if (dropEmptyLines()) return Event::NeedMore;
    Parser& p = current();
    for (;;) {
      if (p.is_header_done() && !headerChecked) {
        headerChecked = true;
        if (auto why = checkHeader(p); !why.empty()) {
          refuse(400, std::string(why));
          return Event::Ready;
        }
        keepOnlyWhatCame(p);
        p.eager(true);
        // A client that waits for leave to send its body gets it at once, as the body is read
        // right away anyway.
        if (p.version >= 11 && p.expectContinue && !p.is_done() && !continued) {
          continued = true;
          return Event::Continue;
        }
      }
      if (p.is_done()) {
        finish();
        return Event::Ready;
      }
      if (buf.size() == 0) return Event::NeedMore;
      beast::error_code ec;
      std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        // A header, trailer or chunk line that does not fit the buffer.
        if (buf.size() >= buf.max_size()) {
          refuse(431, "line too long");
          return Event::Ready;
        }
        if (p.is_header_done() && !headerChecked) continue;
        return Event::NeedMore;
      }
      if (ec == http::error::body_limit) {
        // A too-long Content-Length is refused as soon as it is read, so the header fields
        // after it may be missing.
        refuse(413, "body too large");
        return Event::Ready;
      }
      if (ec == http::error::header_limit) {
        refuse(431, p.limitReason);
        return Event::Ready;
      }
      if (ec) {
        refuse(400, ec.message());
        return Event::Ready;
      }
    }
  }
};

RequestReader::RequestReader(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::space() {
  std::size_t n = beast::read_size(impl_->buf, 65536);
  auto mb = impl_->buf.prepare(std::max<std::size_t>(n, 1));
  return {static_cast<char*>(mb.data()), mb.size()};
}

void RequestReader::commit(std::size_t n) { impl_->buf.commit(n); }

std::size_t RequestReader::buffered() const { return impl_->buf.size(); }

bool RequestReader::started() const {
  return impl_->buf.size() > 0 || (impl_->parser && impl_->parser->got_some());
}

RequestReader::Event RequestReader::parse() {
  if (impl_->ready) return Event::Ready;
  try {
    return impl_->parse();
  } catch (const std::length_error& e) {
    impl_->refuse(431, "exception", e.what());
  } catch (const std::bad_alloc& e) {
    impl_->refuse(503, "exception", e.what());
  } catch (const std::exception& e) {
    impl_->refuse(400, "exception", e.what());
  } catch (...) {
    impl_->refuse(400, "exception", "unknown exception");
  }
  return Event::Ready;
}

RequestReader::Result RequestReader::take() {
  Result r = std::move(*impl_->ready);
  impl_->ready.reset();
  impl_->parser.reset();
  impl_->headerChecked = false;
  impl_->continued = false;
  impl_->emptyLines = 0;
  // Empty lines after a request (a CRLF after a POST body) are not the start of another.
  (void)impl_->dropEmptyLines();
  return r;
}

void RequestReader::shrink() {
  if (impl_->buf.size() == 0) impl_->buf.shrink_to_fit();
}

}  // namespace server
