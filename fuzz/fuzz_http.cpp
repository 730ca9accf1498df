// Whole requests through the server's own path, in-process: the bytes of one connection go
// through the transport's request reader (in pieces whose size the first byte picks, so a
// request may arrive a byte at a time), each request it makes through the application with its
// middlewares, routes and the real gateway over SQLite, as the transport hands them on, until a
// refusal or the end of keep-alive ends the connection. No input may crash, leak or throw out of
// this path; every answer is one that the transport can write without splitting it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "internal/api/router/router.h"
#include "internal/api/server/reader.h"
#include "internal/services/gateway_service.h"
#include "internal/storage/database.h"
#include "internal/storage/repositories/repositories.h"
#include "orm/sql/driver.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct World {
  std::string dir;
  std::unique_ptr<orm::DB> db;
  std::unique_ptr<services::GatewayService> gateway;
  std::ostream nowhere{nullptr};
  std::unique_ptr<router::Application> app;

  World() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir = base + "/pelorin-fuzz-http-XXXXXX";
    check(mkdtemp(dir.data()) != nullptr);
    auto opened =
        storage::Open(orm::Context::Background(), orm::SQLite(dir + "/f.db"), std::string(32, 'k'));
    check(opened.has_value());
    db = std::move(*opened);
    domain::Tenant t{.Name = "fuzz",
                     .OrmTenantID = orm::NewID(),
                     .SiteKey = "fuzz-site",
                     .SigningSecret = "fuzz-secret",
                     .Recipient = "inbox@fuzz.example",
                     .Origins = {"https://shop.example"},
                     .PowDifficulty = 1,
                     .Active = true};
    check(repositories::TenantRepository(*db).Create(orm::Context::Background(), t).has_value());
    (void)db->tenants().Create(orm::Context::Background(),
                               orm::TenantRecord{.ID = t.OrmTenantID, .Name = "fuzz"});
    gateway = std::make_unique<services::GatewayService>(
        *db, repositories::TenantRepository(*db), repositories::NonceRepository(*db),
        repositories::OutboundRepository(*db), repositories::BlocklistRepository(*db),
        reputation::New(reputation::Sources{}), std::make_shared<pipeline::RateLimiter>(),
        logging::Logger());
    router::Deps d;
    d.Gateway = gateway.get();
    d.FrontendFS = router::EmbeddedAdminInterface();
    d.Logger = logging::Logger(nowhere, logging::Level::Debug);
    d.AccessLog = true;
    d.APIKeyRateLimitPerMinute = 1000;
    d.LoginMaxAttempts = 1000;
    d.TrustedProxies = {"loopback", "10.0.0.0/8"};
    app = router::New(std::move(d));
  }
  ~World() {
    app.reset();
    gateway.reset();
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] { delete &world(); });
    return made;
  }();
  return *w;
}

void checkAnswer(const server::Request& req, const server::Response& res) {
  check(res.status >= 100 && res.status <= 599);
  if (req.refusal) check(res.status == req.refusal);
  for (const auto& [k, v] : res.headers) {
    check(!k.empty());
    for (char c : k) check(tokenChar(c));
    for (char c : v) check(c != '\r' && c != '\n' && c != '\0');
    // What the transport can carry in one field.
    check(v.size() < 65534);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  server::RequestReader reader(server::RequestReader::Limits{.body = router::kBodyLimit});
  for (int requests = 0; requests < 16;) {
    auto ev = reader.parse();
    if (ev == server::RequestReader::Event::Continue) continue;
    if (ev == server::RequestReader::Event::NeedMore) {
      if (input.empty()) break;  // the peer stopped sending
      auto space = reader.space();
      check(!space.empty());
      size_t n = std::min({space.size(), piece, input.size()});
      std::memcpy(space.data(), input.data(), n);
      reader.commit(n);
      input.remove_prefix(n);
      continue;
    }
    auto got = reader.take();
    ++requests;
    check(got.request.body.size() <= router::kBodyLimit);
    check(got.request.refusal != 0 || got.request.target.starts_with('/') ||
          got.request.target == "*");
    got.request.remoteIP = "127.0.0.1";
    server::Response res;
    w.app->Handle(got.request, res);
    checkAnswer(got.request, res);
    if (got.request.refusal || !got.keepAlive) break;
  }
  return 0;
}
