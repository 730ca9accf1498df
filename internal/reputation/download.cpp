/*
 * Runs one blocking libcurl GET and hands the body to the sink chunk by chunk. The callbacks can
 * only tell libcurl to stop, so they leave the reason in a Transfer on Download's stack; Download
 * reads it after the transfer and prefers it to libcurl's own error. The context is looked at once
 * before the start and then on each progress call.
 */
#include "internal/reputation/download.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "internal/httpclient/httpclient.h"
#include "orm/base/text.h"

namespace reputation {

namespace {

struct Transfer {
  const orm::Context* ctx;
  const std::string* url;
  const ChunkSink* sink;
  CURL* curl;
  std::optional<orm::Error> failure;  // why a callback stopped the transfer
};

long responseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

orm::Error statusError(long code, const std::string& url) {
  return orm::Error(fmt::format("status {} von {}", code, url));
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl does not pass on the body of a redirect it follows, so this is the final answer's
  // status; an error page never gets to the sink.
  if (long code = responseCode(t->curl); code != 200) {
    t->failure = statusError(code, *t->url);
    // Taking fewer bytes than offered makes libcurl abort the transfer.
    return 0;
  }
  if (auto st = (*t->sink)(std::string_view(data, size * n)); !st) {
    t->failure = st.error();
    return 0;
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (auto err = t->ctx->err()) {
    t->failure = orm::wrapf(*err, "Get {}: {}", orm::quote(*t->url), err->text());
    return 1;
  }
  return 0;
}

}  // namespace

orm::Status Download(const orm::Context& ctx, const std::string& url, const ChunkSink& sink,
                     std::chrono::milliseconds timeout) {
  if (auto err = ctx.err())
    return orm::fail(orm::wrapf(*err, "Get {}: {}", orm::quote(url), err->text()));
  httpclient::CurlEasy curl = httpclient::NewCurlEasy();
  if (!curl) return orm::fail(orm::Error("curl: handle nicht verfügbar"));
  Transfer t{&ctx, &url, &sink, curl.get(), std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Pelorin");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would not call onProgress, and cancelling ctx would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // Must come before rc, which after a stop by a callback only says that a callback stopped it.
  if (t.failure) return orm::fail(*t.failure);
  if (rc != CURLE_OK)
    return orm::failf("Get {}: {}", orm::quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // An answer without a body never calls onBody, so its status is checked here.
  if (long code = responseCode(c); code != 200) return orm::fail(statusError(code, url));
  return {};
}

}  // namespace reputation
