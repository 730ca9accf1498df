#pragma once
// Reads HTTP/1.1 requests from the bytes of one connection, without any socket: the transport
// feeds what arrives and the fuzz targets feed what they make up. Everything it keeps is bounded:
// the input buffer, the header and trailer sections (in bytes and in fields) and the body, and
// what it keeps grows with the bytes that arrive, never with what Content-Length announces nor by
// a multiple of what came. Whatever parsing throws becomes a refusal of that request. Beast stays
// inside reader.cpp.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "internal/api/server/http.h"

namespace server {

class RequestReader {
 public:
  struct Limits {
    std::size_t body = 1 << 20;
    // The header section; the trailer section of a chunked body has the same bounds.
    std::size_t header = 64 * 1024;
    // Fields in it: a browser sends about 20, and each field costs more than its bytes.
    std::size_t fields = 100;
  };

  enum class Event {
    NeedMore,  // feed more bytes (read into space())
    Continue,  // the header asks for 100 Continue before its body; then call parse again
    Ready,     // a whole request (or a refusal) waits in take()
  };

  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where the next bytes go, and how many arrived there. space() is never empty: a full buffer
  // is a refusal that parse reports first.
  std::span<char> space();
  void commit(std::size_t n);
  // Input that has arrived and is not yet parsed.
  std::size_t buffered() const;
  // Whether a request has begun (some of its bytes were parsed or wait in the buffer).
  bool started() const;

  // Parses what has arrived.
  Event parse();

  struct Result {
    Request request;  // refusal set when the reader refused it
    unsigned version = 11;
    bool head = false;
    // Whether the connection may carry another request after this one's answer; never after
    // a refusal, whose rest was not read.
    bool keepAlive = false;
    // What a refusal came from when it was an exception (empty otherwise), for the log.
    std::string fault;
    // Why the reader refused the request (empty when it did not), for the log: a text of a fixed
    // few.
    std::string reason;
  };
  // The request that parse made Ready; the reader then starts on the next one.
  Result take();

  // Drops the input buffer's memory when nothing is buffered (an idle connection).
  void shrink();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path-and-query form of a request target: an absolute-form target ("http://host/p?q")
// gives its path and query ("/p?q", "/" for none); an origin-form target stays as it is; the
// asterisk form stays "*". Anything else gives the empty text (a malformed target).
std::string OriginForm(std::string_view target);

}  // namespace server
