/*
 * Turns a stream that arrives in arbitrary chunks into lines, or gzip bytes into plain ones. Both
 * readers carry state from one feed to the next: LineReader the unfinished line, Gunzip the zlib
 * stream and its member flags. Chunks must come in order, and finish comes last: it hands out a
 * last unended line, or reports gzip input that stopped too early.
 */
#include "internal/reputation/stream.h"

#include <stdexcept>

namespace reputation {

LineReader::LineReader(size_t maxLine, std::function<void(std::string_view)> onLine)
    : maxLine_(maxLine), onLine_(std::move(onLine)) {}

void LineReader::emit(std::string_view line) {
  // Stripping here rather than in feed also catches a '\r' that arrived in an earlier chunk than
  // its '\n'.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
}

orm::Status LineReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    // Checked before anything is appended, so partial_ never outgrows maxLine_. A '\r' still
    // counts: with a limit of 4, "abcd\r\n" fails at 5 bytes.
    if (partial_.size() + piece.size() > maxLine_)
      return orm::failf("zeile zu lang (mehr als {} bytes)", maxLine_);
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    if (partial_.empty()) {
      emit(piece);
    } else {
      partial_.append(piece);
      emit(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

void LineReader::finish() {
  if (!partial_.empty()) emit(partial_);
  partial_.clear();
}

Gunzip::Gunzip() {
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib: inflateInit2");
  inflateGetHeader(&z_, &header_);
}

Gunzip::~Gunzip() { inflateEnd(&z_); }

orm::Status Gunzip::restart() {
  if (inflateReset(&z_) != Z_OK) return orm::fail(orm::Error("gzip: reset fehlgeschlagen"));
  // inflateReset forgets the registered header, so it is registered again for the next member.
  // Unread input in z_ stays in place.
  header_ = {};
  inflateGetHeader(&z_, &header_);
  inMember_ = false;
  return {};
}

orm::Status Gunzip::feed(std::string_view chunk, const ChunkSink& out) {
  if (broken_) return orm::fail(orm::Error("gzip: invalid header"));
  unsigned char buf[64 * 1024];
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  z_.avail_in = static_cast<uInt>(chunk.size());
  bool moreOutput = false;  // the last call filled the buffer, so zlib may hold more
  while (z_.avail_in > 0 || moreOutput) {
    if (z_.avail_in > 0) inMember_ = sawMember_ = true;
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      broken_ = true;
      // done turns 1 once zlib has read a whole gzip header; a failure before that counts as bad
      // framing.
      if (header_.done != 1) return orm::fail(orm::Error("gzip: invalid header"));
      return orm::failf("gzip: {}", z_.msg ? z_.msg : "corrupt input");
    }
    if (size_t produced = sizeof buf - z_.avail_out; produced > 0)
      if (auto st = out(std::string_view(reinterpret_cast<char*>(buf), produced)); !st) return st;
    if (rc == Z_STREAM_END) {
      if (auto st = restart(); !st) return st;
      moreOutput = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
    moreOutput = z_.avail_out == 0;
  }
  return {};
}

orm::Status Gunzip::finish() {
  if (broken_) return orm::fail(orm::Error("gzip: invalid header"));
  if (inMember_ || !sawMember_) return orm::fail(orm::Error("unexpected EOF"));
  return {};
}

}  // namespace reputation
