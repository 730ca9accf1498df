#pragma once
// One HTTP request and its answer as the transport hands them to the application: plain values,
// no transport types, so handlers and tests need no Beast headers.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Header names compare without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request's header fields in the order received: their bytes back to back in one text and where
// each field lies in it, so that many small fields cost hardly more than the bytes they came in.
class FieldList {
 public:
  using Field = std::pair<std::string_view, std::string_view>;  // name, value

  FieldList() = default;
  FieldList(std::initializer_list<Field> fields);

  void add(std::string_view name, std::string_view value);
  std::size_t size() const { return spans_.size(); }
  Field operator[](std::size_t i) const;
  // Gives back what growing left unused; for a list that is kept a while.
  void shrink();
  // The memory it holds.
  std::size_t capacity() const;

  class iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const FieldList* l, std::size_t i) : list_(l), i_(i) {}
    Field operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const FieldList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, spans_.size()}; }

 private:
  // The name starts at `at`, the value right after it.
  struct Span {
    uint32_t at, name, value;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the raw request target: path and query, undecoded
  FieldList headers;   // in the order received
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
  // Whether the handler's run did its lane's costly work (a password hash, a peer's dialogue),
  // as the handler tells; only such runs shape the lane's estimate of a run. Unset: it did.
  std::optional<bool> laneWork;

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
