#pragma once
// HTTP GET of a data set, streamed to a sink. One libcurl handle per call; the caller's context
// cancels the transfer.

#include <chrono>
#include <string>

#include "internal/reputation/stream.h"
#include "orm/base/context.h"

namespace reputation {

inline constexpr std::chrono::seconds kDownloadTimeout{120};

// Passes the body of a 200 answer to sink as it arrives. A status other than 200 gives
// "status %d von %s"; a transport failure its own text; a sink error ends the transfer and is
// returned; cancellation of ctx gives its error, wrapped.
orm::Status Download(const orm::Context& ctx, const std::string& url, const ChunkSink& sink,
                     std::chrono::milliseconds timeout = kDownloadTimeout);

}  // namespace reputation
