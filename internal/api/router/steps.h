#pragma once
// The router's own steps and handlers (not part of its public header).

#include <memory>
#include <string>

#include "internal/api/server/app.h"
#include "internal/api/server/files.h"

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

}  // namespace router::detail
