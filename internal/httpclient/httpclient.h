#pragma once
// Outbound HTTP requests of the peers' clients (verifier, reporting): one libcurl handle per
// call, a whole-request time-out, cancellation by the caller's context, and an answer body read
// only up to a bound.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"

namespace httpclient {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// A fresh libcurl easy handle (libcurl is initialised once per process first); null when
// libcurl cannot make one.
CurlEasy NewCurlEasy();

struct HTTPRequest {
  std::string Method = "POST";
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;
  std::chrono::milliseconds Timeout{10000};
  size_t MaxBody = 64 * 1024;  // bytes of the answer kept; the rest is read and dropped
  bool InsecureSkipVerify = false;
};

struct HTTPResponse {
  long StatusCode = 0;
  std::string
      Status;  // code and reason phrase as the server sent them, e.g. "503 Service Unavailable"
  std::string Body;  // at most MaxBody bytes
};

// Sends the request and reads the answer, whatever its status. A transport failure or time-out
// gives "<Method> \"<url>\": <cause>"; a cancelled or expired context gives the same form
// wrapping the context's error.
orm::Result<HTTPResponse> HTTPDo(const orm::Context& ctx, const HTTPRequest& req);

}  // namespace httpclient
