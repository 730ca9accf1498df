#pragma once
// Streaming readers for downloads: lines with a length limit, and gzip decompression. Both take
// the body chunk by chunk, so a large download is never held whole in memory.

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

#include "orm/base/error.h"

namespace reputation {

using ChunkSink = std::function<orm::Status(std::string_view)>;

// Splits a stream into lines at "\n"; a "\r" before it is dropped, as is the line end itself.
// A line longer than maxLine bytes ends the read with an error.
class LineReader {
 public:
  LineReader(size_t maxLine, std::function<void(std::string_view)> onLine);
  orm::Status feed(std::string_view chunk);
  // Hands out a last line that has no line end.
  void finish();

 private:
  void emit(std::string_view line);
  size_t maxLine_;
  std::function<void(std::string_view)> onLine_;
  std::string partial_;
};

// gzip decompression of one or more concatenated members.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decompresses a chunk and passes what comes out to out.
  orm::Status feed(std::string_view chunk, const ChunkSink& out);
  // Fails when the input ended inside a member (or held none at all).
  orm::Status finish();

 private:
  orm::Status restart();
  z_stream z_{};
  gz_header header_{};
  bool inMember_ = false;  // bytes of the current member have been seen
  bool sawMember_ = false;
  bool broken_ = false;
};

}  // namespace reputation
