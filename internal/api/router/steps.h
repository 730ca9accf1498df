#pragma once
// The router's own steps and handlers (not part of its public header).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/middlewares/middlewares.h"
#include "internal/api/server/app.h"
#include "internal/api/server/files.h"
#include "internal/api/server/server.h"
#include "internal/logging/logging.h"
#include "orm/base/clock.h"

namespace router::detail {

// A panic (exception) in any later step becomes an error, so a 500 answer.
server::Handler Recover();
// Compresses answers with gzip or deflate as the request's Accept-Encoding allows.
server::Handler Compress();
// Cache-Control "no-store", then pass on.
server::Handler NoStore();

// gzip of bytes at the default level.
std::string Gzip(std::string_view data);

// An embedded file served with a tag and its gzip and deflate forms made once.
struct ServedFile {
  std::string_view data;
  std::string mediaType;
  std::string etag;                             // W/"<16 hex digits of SHA-256>"
  std::shared_ptr<const std::string> gzipped;   // null when not worth compressing
  std::shared_ptr<const std::string> deflated;  // likewise
};
ServedFile PrepareFile(std::string_view data, std::string mediaType);
// W/"..." of the first 8 bytes of the SHA-256 digest.
std::string WeakETag(std::string_view data);

// One client-script path.
server::Handler ScriptHandler(std::shared_ptr<const ServedFile> f);
// The admin interface: the cache step and the file handler with the start-page fallback.
server::Handler AssetCacheStep();
server::Handler FrontendHandler(const server::FileTree& tree);

// Outside input in a log line is cut to this many bytes (at a character boundary).
inline constexpr std::size_t kLogTextMax = 512;
std::string_view cutForLog(std::string_view s);

// Admits a request to a lane (on the I/O thread): notes when it arrived, so that the access log
// counts its wait. With logins (a login attempt), counts the login windows at once: an attempt
// they refuse needs no hash and goes to the common workers for its 429. The handler it gives
// serves the request through app and gives back the counts of an attempt that never reached the
// login step. app and logins must outlive the handler.
server::Admission AdmitToLane(const server::App& app, const orm::Clock& clock,
                              std::shared_ptr<middlewares::LoginWindows> logins,
                              server::Request& r);

// The server's lanes: logins of names that have logged in successfully since the start, every
// other password hash, test mails. app, clock and logins must outlive them.
std::vector<server::Options::Lane> Lanes(const server::App& app, const orm::Clock& clock,
                                         std::shared_ptr<middlewares::LoginWindows> logins,
                                         std::shared_ptr<logging::Throttle> refusals);

// Logs a lane's refusals through log, keyed by lane and reason, so that an overload shows in the
// log without a line for every refused request. lane names it (a literal).
std::function<void(const server::Request&, server::LaneRefusal, const server::LaneLoad&)>
LaneRefusalLog(std::shared_ptr<logging::Throttle> log, server::ProxyTrust trust,
               std::string_view lane);

}  // namespace router::detail
