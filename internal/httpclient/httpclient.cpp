/*
 * Performs one blocking HTTP exchange with libcurl per call. HTTPDo builds the header list, the
 * time-out and the options, then hands control to curl_easy_perform, which calls back into
 * onHeader, onBody and onProgress. These share one Exchange on HTTPDo's stack, through which they
 * fill the response and record a cancellation. Afterwards HTTPDo turns the outcome into a response
 * or into an error that starts with the method and URL.
 */
#include "internal/httpclient/httpclient.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "orm/base/text.h"

namespace httpclient {

namespace {

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  const orm::Context* ctx;
  size_t maxBody;
  HTTPResponse* resp;
  std::optional<orm::Error> canceled;
};

// The full length is reported even when bytes are dropped, because libcurl takes a smaller count
// as a write error and aborts. With a bound of 10, 8 bytes held and 5 arriving, 2 are appended and
// 5 returned.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string& body = x->resp->Body;
  if (body.size() < x->maxBody) body.append(data, std::min(len, x->maxBody - body.size()));
  return len;
}

// Keeps the text after the protocol of the last status line (an interim 100 Continue comes
// first).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // Without a reason phrase a line can end in a blank: "HTTP/2 200 \r\n" is cut to "HTTP/2 200",
    // which leaves the status "200".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    size_t sp = line.find(' ');
    x->resp->Status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return len;
}

// A non-zero return makes libcurl abort the transfer. The context's error is kept so that HTTPDo
// can report it as the cause.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (auto err = x->ctx->err()) {
    x->canceled = *err;
    return 1;
  }
  return 0;
}

std::string methodWord(std::string_view method) {
  // As the error texts of the service's HTTP clients have always read: "Post", "Get".
  std::string w(method);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(w[i]))
                                    : std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

}  // namespace

CurlEasy NewCurlEasy() {
  static std::once_flag once;
  // Global initialisation must not run twice at the same time, so concurrent first callers wait
  // here for one of them to finish it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

orm::Result<HTTPResponse> HTTPDo(const orm::Context& ctx, const HTTPRequest& req) {
  const std::string prefix = fmt::format("{} {}", methodWord(req.Method), orm::quote(req.URL));
  if (auto err = ctx.err()) return orm::fail(orm::wrapf(*err, "{}: {}", prefix, err->text()));
  CurlEasy curl = NewCurlEasy();
  if (!curl) return orm::failf("{}: curl: handle nicht verfügbar", prefix);
  // libcurl does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, ListFree> headers;
  auto addHeader = [&headers](const char* h) {
    // On failure the append gives null and leaves the old list alone, which headers still owns. On
    // success ownership is released before the reset, which would otherwise free the list just
    // extended.
    curl_slist* l = curl_slist_append(headers.get(), h);
    if (!l) return false;
    (void)headers.release();  // l now heads the same list
    headers.reset(l);
    return true;
  };
  bool added = true;
  for (const auto& h : req.Headers) added = added && addHeader(h.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!added || !addHeader("Expect:")) return orm::failf("{}: curl: kein speicher", prefix);

  HTTPResponse resp;
  Exchange x{&ctx, req.MaxBody, &resp, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  long timeout = static_cast<long>(req.Timeout.count());
  if (auto dl = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*dl - orm::Context::Clock::now());
    // The earlier of time-out and deadline wins: 10000 ms with 2500 ms left gives 2500. The floor
    // of 1 matters because libcurl reads 0 as no time-out at all.
    timeout = std::max<long>(1, std::min<long>(timeout, static_cast<long>(left.count())));
  }
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  // A POST with an empty body still sets the post fields, so that libcurl sends a length of 0. The
  // body is not copied; req must stay unchanged during the call.
  if (req.Method == "POST" || !req.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  // libcurl calls the progress function only while this option is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  if (req.InsecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, since a cancelled transfer also ends in a libcurl error, whose general text
  // would hide the context's.
  if (x.canceled) return orm::fail(orm::wrapf(*x.canceled, "{}: {}", prefix, x.canceled->text()));
  if (rc != CURLE_OK)
    return orm::failf("{}: {}", prefix, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.StatusCode);
  // A status line with a bare code, as in HTTP/2, leaves no reason phrase to show, so the number
  // alone is used.
  if (resp.Status.empty() || resp.Status.find_first_not_of("0123456789") == std::string::npos)
    resp.Status = std::to_string(resp.StatusCode);
  return resp;
}

}  // namespace httpclient
