/*
 * Prepares the program's start: picks the data directory, lays environment values over the config
 * and builds a probe of the service's own HTTP endpoint. applyEnvOverrides reads variables through
 * the lookup it is given, while resolveDataDir calls processEnv directly. httpSelfCheck fixes its
 * URL when called, so overrides must already be in the config by then. During a probe libcurl
 * calls discardBody and progress, which share one Transfer.
 */
#include "cmd/app/entry.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "internal/common/fsutil.h"

namespace app {

orm::Result<std::string> resolveDataDir(const std::string& flagValue) {
  std::string dir = flagValue;
  if (dir.empty()) dir = processEnv("PELORIN_DATA").value_or("");
  if (!dir.empty()) {
    if (auto st = common::MkdirAll(dir, 0750); !st)
      return orm::fail(orm::wrap(st.error(), "datenverzeichnis anlegen"));
    return dir;
  }
  return common::ExecutableDir();
}

std::optional<std::string> processEnv(const std::string& name) {
  // getenv returns a pointer into the environment, which a later setenv may invalidate, so the
  // text is copied out.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

orm::Status applyEnvOverrides(config::Config& cfg, const EnvLookup& lookup) {
  // An empty value counts as no override, so a variable can replace a setting but not blank it.
  auto get = [&](const char* name) -> std::string { return lookup(name).value_or(""); };
  if (auto v = get("PELORIN_HOST"); !v.empty()) cfg.Host = v;
  if (auto v = get("PELORIN_PORT"); !v.empty()) {
    auto port = common::ParseInt(v);
    // On this error PELORIN_HOST is already in cfg, so a caller must not go on with a refused
    // config.
    if (!port || *port < 1 || *port > 65535)
      return orm::failf("ungültiger PELORIN_PORT: {}", orm::quote(v));
    cfg.Port = *port;
  }
  if (auto v = get("PELORIN_CROWDSEC_URL"); !v.empty()) {
    cfg.CrowdSec.LAPIURL = v;
    cfg.CrowdSec.Enabled = true;
  }
  if (auto v = get("PELORIN_CROWDSEC_MACHINE_ID"); !v.empty()) cfg.CrowdSec.MachineID = v;
  if (auto v = get("PELORIN_CROWDSEC_PASSWORD"); !v.empty()) cfg.CrowdSec.Password = v;
  // Runs last because the ID and password may arrive just above; it also covers a config that
  // enabled reporting without any variable.
  if (cfg.CrowdSec.Enabled) return cfg.ValidateCrowdSec();
  return {};
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  const orm::Context* ctx;
  std::size_t kept = 0;
};

std::size_t discardBody(char*, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR. Of two
  // 600-byte chunks the first is counted, the second would make 1200 and is refused.
  std::size_t bytes = size * n;
  // Only the first KiB is read; a longer body ends the transfer, which still has its status.
  if (t->kept + bytes > 1024) return 0;
  t->kept += bytes;
  return bytes;
}

// A non-zero return aborts the transfer, which is how a cancelled context ends a probe.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

std::function<orm::Status(const orm::Context&)> httpSelfCheck(const config::Config& cfg) {
  std::string host = cfg.Host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = fmt::format("http://{}:{}/api/v1/health", host, cfg.Port);
  // The URL is captured by value, so the check does not depend on cfg staying alive.
  return [url](const orm::Context& ctx) -> orm::Status {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return orm::fail(orm::Error("curl: init failed"));
    Transfer t{&ctx};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (auto deadline = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                        orm::Context::Clock::now());
      // libcurl takes 0 as no timeout, so a deadline that has passed, or has under a millisecond
      // left, becomes 1 ms.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    CURLcode rc = curl_easy_perform(c);
    // A write error is let through because discardBody causes it on long bodies, when the status
    // line has already arrived.
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
      if (auto err = ctx.err())
        return orm::fail(orm::wrapf(*err, "Get \"{}\": {}", url, err->text()));
      return orm::failf("Get \"{}\": {}", url, curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return orm::failf("health-endpunkt antwortete {}", status);
    return {};
  };
}

}  // namespace app
