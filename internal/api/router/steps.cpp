/*
 * Wraps requests in steps that recover from exceptions, compress answers and set cache headers,
 * and serves embedded files and scripts. File bodies are compressed and tagged before any request
 * arrives, and the compression step then picks up those ready forms through pointers on the
 * response instead of deflating again. It works on the answer after the rest of the chain has run,
 * so it must be registered ahead of the handlers it should cover. The last functions serve the
 * worker lanes: one counts a login attempt at admission and returns the closure that later serves
 * the request, the other logs refusals.
 */
#include "internal/api/router/steps.h"

#include <zlib.h>

#include <charconv>
#include <exception>
#include <map>
#include <span>
#include <unordered_map>

#include "internal/common/costly.h"
#include "internal/common/textutil.h"
#include "internal/locale/locale.h"
#include "orm/base/digest.h"
#include "orm/base/hex.h"

namespace router::detail {

namespace {

// Below this size compression saves too little to be worth its time.
constexpr std::size_t kMinCompress = 256;

// Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html". The
// comparison is case-sensitive.
bool compressible(std::string_view mediaType) {
  mediaType = mediaType.substr(0, mediaType.find(';'));
  return mediaType.starts_with("text/") || mediaType == "application/json" ||
         mediaType == "application/javascript" || mediaType == "image/svg+xml" ||
         mediaType == "application/manifest+json";
}

// windowBits 31 writes gzip, 15 the zlib format that HTTP calls deflate.
std::string deflateWith(std::string_view data, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound needs the initialised stream, because the bound depends on its settings. With
  // that much room a single Z_FINISH call can complete the stream, so no output loop is needed.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked only after deflateEnd, so the stream's memory is released on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The coding to use: "gzip", "deflate" or empty, from an Accept-Encoding list with q-values.
std::string_view negotiate(std::string_view accept) {
  // -1 means "not named", which differs from 0, "refused". For "gzip;q=0, *;q=0.5" gzip stays at
  // 0, deflate takes 0.5 from the star, and the result is deflate.
  double gzipQ = -1, deflateQ = -1, anyQ = -1;
  for (std::string_view item : common::SplitList(accept, ',', "")) {
    auto semi = item.find(';');
    std::string_view name = common::TrimChars(item.substr(0, semi), " ");
    double q = 1;
    // Parameter names are case-insensitive ("Q=0" refuses too); the weight is read without the
    // locale, which may spell decimals with a comma.
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    for (std::string_view p : common::SplitList(params, ';', " ")) {
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      double w = 0;
      auto [end, ec] = std::from_chars(p.data() + 2, p.data() + p.size(), w);
      // A weight that can't be parsed counts as 0, so the coding is refused rather than assumed
      // welcome.
      q = ec == std::errc() ? w : 0;
    }
    if (server::EqualFold(name, "gzip") || server::EqualFold(name, "x-gzip"))
      gzipQ = q;
    else if (server::EqualFold(name, "deflate"))
      deflateQ = q;
    else if (name == "*")
      anyQ = q;
  }
  // The star fills in only codings the list did not name, so this must wait until the whole list
  // is read. Without a star they stay at -1 and are not chosen.
  if (gzipQ < 0) gzipQ = anyQ;
  if (deflateQ < 0) deflateQ = anyQ;
  // gzip wins a tie: "deflate, gzip" gives gzip, while "gzip;q=0.5, deflate;q=0.8" gives deflate.
  if (gzipQ > 0 && gzipQ >= deflateQ) return "gzip";
  if (deflateQ > 0) return "deflate";
  return {};
}

void addVary(server::Response& res, std::string_view v) {
  std::string_view cur = res.get("Vary");
  if (cur.empty()) {
    res.set("Vary", v);
  } else if (cur.find(v) == std::string_view::npos) {
    // The joined string is complete before set runs, so cur is no longer read once the header
    // changes.
    res.set("Vary", std::string(cur) + ", " + std::string(v));
  }
}

}  // namespace

// Covers only what runs inside its Next call, so it belongs before the steps it guards. The error
// carries no HTTP status; without a configured error handler, App::Serve answers 500 and keeps the
// exception's text out of the body.
server::Handler Recover() {
  return [](server::Ctx& c) -> orm::Status {
    try {
      return c.Next();
    } catch (const std::exception& e) {
      return orm::fail(orm::Error(e.what()));
    } catch (...) {
      return orm::fail(orm::Error("panic"));
    }
  };
}

server::Handler Compress() {
  return [](server::Ctx& c) -> orm::Status {
    auto st = c.Next();
    if (!st) return st;  // the error handler writes the answer afterwards, uncompressed
    server::Response& res = c.res();
    // These answers carry no body, so a Content-Encoding would describe nothing.
    if (res.status == 204 || res.status == 304 || res.status < 200) return st;
    if (res.has("Content-Encoding") || !compressible(res.get("Content-Type"))) return st;
    std::string_view body = res.bodyView();
    if (body.size() < kMinCompress) return st;
    // Set before the coding is chosen, so that an answer sent plain also tells caches that it
    // depends on the request header. Otherwise a cache could hand one client's form to another
    // that can't read it.
    addVary(res, "Accept-Encoding");
    std::string_view coding = negotiate(c.Get("Accept-Encoding"));
    if (coding.empty()) return st;
    if (coding == "gzip" && res.gzipped) {
      auto gz = res.gzipped;
      res.setStaticBody(*gz, gz);  // the answer keeps the bytes alive
    } else if (coding == "deflate" && res.deflated) {
      auto df = res.deflated;
      res.setStaticBody(*df, {}, df);
    } else {
      // body views the response's current bytes; the compressed copy is finished before setBody
      // replaces them.
      res.setBody(deflateWith(body, coding == "gzip" ? 31 : 15));
    }
    res.set("Content-Encoding", coding);
    return st;
  };
}

server::Handler NoStore() {
  return [](server::Ctx& c) {
    c.Set("Cache-Control", "no-store");
    return c.Next();
  };
}

std::string Gzip(std::string_view data) { return deflateWith(data, 31); }

// The tag is weak because Compress leaves it unchanged, so the plain, gzip and deflate forms of
// one file share it.
std::string WeakETag(std::string_view data) {
  const orm::Digest d = orm::sha256({data});
  return "W/\"" + orm::hexEncode(std::span(d).first(8)) + '"';
}

// The result holds only a view of data, so the caller must keep those bytes alive as long as the
// file is served. Size and type are tested as in Compress, so a ready form exists wherever that
// step would look for one.
ServedFile PrepareFile(std::string_view data, std::string mediaType) {
  ServedFile f{data, std::move(mediaType), WeakETag(data), nullptr, nullptr};
  if (data.size() >= kMinCompress && compressible(f.mediaType)) {
    f.gzipped = std::make_shared<const std::string>(Gzip(data));
    f.deflated = std::make_shared<const std::string>(deflateWith(data, 15));
  }
  return f;
}

server::Handler ScriptHandler(std::shared_ptr<const ServedFile> f) {
  return [f](server::Ctx& c) -> orm::Status {
    c.Set("Content-Type", "application/javascript; charset=utf-8");
    c.Set("Cache-Control", "public, max-age=300, must-revalidate");
    c.Set("ETag", f->etag);
    c.Set("Access-Control-Allow-Origin", "*");
    // The headers are set before this test so that a 304 carries them too. Only a header equal to
    // the one tag matches; a list of tags gets the full script.
    if (c.Get("If-None-Match") == f->etag) return c.SendStatus(304);
    c.res().setStaticBody(f->data, f->gzipped, f->deflated);
    return {};
  };
}

// Paths below /assets/ may be kept for 365 days without asking again; other answers may be stored
// but must be revalidated before each use.
server::Handler AssetCacheStep() {
  return [](server::Ctx& c) {
    c.Set("Cache-Control",
          c.Path().starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    return c.Next();
  };
}

server::Handler FrontendHandler(const server::FileTree& tree) {
  // Every file is prepared once; requests only look up.
  auto files =
      std::make_shared<std::unordered_map<std::string, std::shared_ptr<const ServedFile>>>();
  // The map is filled before the handler exists and only read afterwards, so requests share it
  // without a lock. If a path occurs twice, emplace keeps the first file.
  tree.ForEach([&](const server::EmbeddedFile& e) {
    files->emplace(std::string(e.path), std::make_shared<const ServedFile>(
                                            PrepareFile(e.data, std::string(e.mediaType))));
  });
  // A copy, so the handler does not depend on the caller's tree object.
  auto dirs = std::make_shared<const server::FileTree>(tree);
  return [files, dirs](server::Ctx& c) -> orm::Status {
    std::string rel = server::PathUnescape(c.Path());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    // A directory stands for its start page: "docs" and "docs/" both become "docs/index.html", and
    // an empty path becomes "index.html".
    if (rel.empty() || rel.back() == '/' || dirs->IsDir(rel)) {
      if (!rel.empty() && rel.back() != '/') rel += '/';
      rel += "index.html";
    }
    auto it = files->find(rel);
    // An unknown path gets the start page with status 200, so addresses that only the frontend's
    // own routing knows still load. The 404 below is left for a tree without a start page.
    if (it == files->end()) it = files->find("index.html");
    if (it == files->end())
      return orm::fail(server::NewError(404, "Cannot GET " + std::string(c.Path())));
    const ServedFile& f = *it->second;
    c.Status(200);
    c.Set("Content-Type", f.mediaType);
    c.res().setStaticBody(f.data, f.gzipped, f.deflated);
    return {};
  };
}

std::string_view cutForLog(std::string_view s) {
  if (s.size() <= kLogTextMax) return s;
  // s[n] is the first byte dropped. While it is a UTF-8 continuation byte, the cut moves left: a
  // three-byte character at 510 to 512 would be split, so n goes from 512 to 510 and the character
  // is left out whole.
  std::size_t n = kLogTextMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

server::Admission AdmitToLane(const server::App& app, const orm::Clock& clock,
                              std::shared_ptr<middlewares::LoginWindows> logins,
                              server::Request& r) {
  using Attempt = middlewares::LoginWindows::Attempt;
  // Taken here and not in the handler, so that the time spent queueing is included.
  const orm::Clock::SteadyPoint received = clock.steady();
  std::shared_ptr<Attempt> attempt;
  if (logins) attempt = logins->Admit(server::ClientIP(app.config().proxy, r), r.body);
  server::Admission a;
  if (attempt && attempt->refusedWait) a.place = server::Admission::Place::Workers;
  // The closure shares ownership of logins and attempt but holds app as a bare pointer. A null
  // logins leaves attempt null, so logins is used below only when it is set.
  a.handle = [app = &app, received, logins = std::move(logins), attempt](server::Request& req,
                                                                         server::Response& res) {
    // Only runs that hashed or talked to a mail server predict the lane's next ones.
    const uint64_t costly = common::CostlyWorkCount();
    app->Serve(req, res, [&](server::Ctx& c) {
      c.SetLocal(std::string(middlewares::receivedKey), received);
      if (attempt) c.SetLocal(std::string(middlewares::loginAttemptKey), attempt);
    });
    req.laneWork = common::CostlyWorkCount() != costly;
    // Must follow Serve: only then is it settled whether the chain got as far as the login step or
    // ended earlier.
    if (attempt && !attempt->reached) logins->Withdraw(*attempt);
  };
  return a;
}

std::function<void(const server::Request&, server::LaneRefusal, const server::LaneLoad&)>
LaneRefusalLog(std::shared_ptr<logging::Throttle> log, server::ProxyTrust trust,
               std::string_view lane) {
  return [log = std::move(log), trust = std::move(trust), lane](
             const server::Request& r, server::LaneRefusal why, const server::LaneLoad& load) {
    std::string_view reason, msg;
    switch (why) {
      case server::LaneRefusal::Full:
        reason = "queue-full";
        msg = locale::T("anfrage abgewiesen: warteschlange voll", "request refused: queue full");
        break;
      case server::LaneRefusal::TooLong:
        reason = "wait-too-long";
        msg = locale::T("anfrage abgewiesen: erwartete wartezeit zu lang",
                        "request refused: expected wait too long");
        break;
      case server::LaneRefusal::Overdue:
        reason = "overdue";
        msg = locale::T("anfrage abgewiesen: frist in der warteschlange abgelaufen",
                        "request refused: its deadline passed in the queue");
        break;
    }
    // A full lane named "mail" gives "mail:queue-full", so one reason or lane does not use up the
    // throttling of another.
    const std::string key = std::string(lane) + ":" + std::string(reason);
    const std::string ip = server::ClientIP(trust, r);
    log->Log(logging::Level::Warn, key, msg,
             {{"lane", lane},
              {"method", cutForLog(r.method)},
              {"path", cutForLog(r.path())},
              {"ip", ip},
              {"queued", load.queued},
              {"busy", load.busy},
              {"expected_wait_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(load.expectedWait).count()}});
  };
}

}  // namespace router::detail
