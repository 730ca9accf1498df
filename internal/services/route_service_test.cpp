/*
 * Tests RouteService against the storage that the repository test fixture provides. Each test
 * starts from the input made by valid(), changes what it is about, and sends it through a service
 * built for that call. Results are then read back through the repository, so the assertions cover
 * what was stored and not just what the service returned.
 */
#include "internal/services/route_service.h"

#include <gtest/gtest.h>

#include "internal/storage/repositories/repository_testing.h"
#include "orm/crud/repo.h"

namespace services {
namespace {

// Passes every rule of validate, so a test that changes one field knows which rule refused it.
// Shared stays false, and only the name is a parameter because route names are unique.
RouteInput valid(std::string name = "relay") {
  return RouteInput{.Name = name,
                    .Host = "smtp.example.org",
                    .Port = 587,
                    .TLSMode = "starttls",
                    .Username = "mailer",
                    .Password = "secret",
                    .FromAddress = "noreply@example.org"};
}

class RouteServiceTest : public repositories::testsupport::RepositoryTest {
 protected:
  RouteService svc() {
    return RouteService(repositories::SmtpRouteRepository(db()),
                        repositories::TenantRepository(db()));
  }
  // On failure this records the error and returns an empty route, so the calling test goes on and
  // may report further failures.
  domain::SmtpRoute create(RouteInput in) {
    auto r = svc().Create(bg(), in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : domain::SmtpRoute{};
  }
  domain::SmtpRoute stored(const orm::ID& id) {
    auto r = repositories::SmtpRouteRepository(db()).FindByID(bg(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : domain::SmtpRoute{};
  }
};

// Sends one defect at a time through Create and expects the same ErrRouteInvalid for each, then
// checks the accepted modes.
TEST_P(RouteServiceTest, RefusesFieldDefects) {
  struct Case {
    const char* what;
    void (*change)(RouteInput&);
  };
  // The ports 0 and 65536 lie just outside the range 1 to 65535. The host cases cover blanks at
  // both ends, because the host is refused and not trimmed.
  const Case cases[] = {
      {"blank name", [](RouteInput& in) { in.Name = "  "; }},
      {"blank host", [](RouteInput& in) { in.Host = "\t"; }},
      {"port 0", [](RouteInput& in) { in.Port = 0; }},
      {"port 65536", [](RouteInput& in) { in.Port = 65536; }},
      {"negative port", [](RouteInput& in) { in.Port = -25; }},
      {"sender no address", [](RouteInput& in) { in.FromAddress = "noreply"; }},
      {"sender empty", [](RouteInput& in) { in.FromAddress = ""; }},
      {"blank after host", [](RouteInput& in) { in.Host = "smtp.x "; }},
      {"blank before host", [](RouteInput& in) { in.Host = " smtp.x"; }},
      {"slash in host", [](RouteInput& in) { in.Host = "smtp.x/relay"; }},
      {"at in host", [](RouteInput& in) { in.Host = "user@smtp.x"; }},
      {"newline in host", [](RouteInput& in) { in.Host = "smtp.x\nRCPT"; }},
      {"DEL in host", [](RouteInput& in) { in.Host = "smtp\x7f.x"; }},
      {"mode in capitals", [](RouteInput& in) { in.TLSMode = "STARTTLS"; }},
      {"empty mode", [](RouteInput& in) { in.TLSMode = ""; }},
      {"unknown mode", [](RouteInput& in) { in.TLSMode = "tls"; }},
  };
  for (const auto& c : cases) {
    RouteInput in = valid();
    c.change(in);
    auto r = svc().Create(bg(), in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(orm::is(r.error(), ErrRouteInvalid)) << c.what << ": " << r.error().text();
  }
  // None of the refused inputs may have left a row behind.
  EXPECT_TRUE(svc().List(bg())->empty());

  // The mode doubles as the name to keep the three names distinct. Port 65535 is the highest one
  // accepted.
  for (const char* mode : {"starttls", "implicit", "plain"}) {
    RouteInput in = valid(mode);
    in.TLSMode = mode;
    in.Port = 65535;
    create(in);
  }
}

TEST_P(RouteServiceTest, CreateNormalises) {
  RouteInput in = valid("  relay  ");
  in.Host = "smtp.example.org";
  // Blanks around the text and a display name must both be gone in the stored row.
  in.FromAddress = " Pelorin <noreply@example.org> ";
  domain::SmtpRoute r = create(in);
  domain::SmtpRoute s = stored(r.ID);
  EXPECT_EQ(s.Name, "relay");
  EXPECT_EQ(s.Host, "smtp.example.org");
  EXPECT_EQ(s.FromAddress, "noreply@example.org");
  EXPECT_EQ(s.Password, "secret");
  EXPECT_EQ(s.Username, "mailer");
  // Text that does not parse is only trimmed. This is called directly because validate keeps such
  // text from reaching it through Create.
  EXPECT_EQ(detail::normalizeAddress("  not an address "), "not an address");

  auto taken = svc().Create(bg(), valid("relay"));
  EXPECT_FALSE(taken) << "route names are unique";
}

TEST_P(RouteServiceTest, OneSharedRoute) {
  RouteInput shared = valid("shared");
  shared.Shared = true;
  domain::SmtpRoute first = create(shared);
  domain::SmtpRoute other = create(valid("other"));

  RouteInput second = valid("second");
  second.Shared = true;
  auto refused = svc().Create(bg(), second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), ErrSharedRouteExists));

  // Setting the flag on an existing route has to meet the same rule as creating a second shared
  // one.
  RouteInput promote = valid("other");
  promote.Shared = true;
  auto promoted = svc().Update(bg(), other.ID, promote);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(orm::is(promoted.error(), ErrSharedRouteExists));

  // The shared route finds itself in the lookup and must still be editable with its flag set.
  shared.Host = "smtp2.example.org";
  auto kept = svc().Update(bg(), first.ID, shared);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(stored(first.ID).Shared);
  EXPECT_EQ(stored(first.ID).Host, "smtp2.example.org");
}

TEST_P(RouteServiceTest, UpdateKeepsPasswordAndOutcome) {
  domain::SmtpRoute r = create(valid());
  // Gives the route a recorded failure first, so the test can see that Update leaves LastError
  // alone.
  ASSERT_TRUE(repositories::SmtpRouteRepository(db()).MarkResult(
      bg(), r.ID, orm::fail(orm::Error("550 refused"))));

  RouteInput change = valid("renamed");
  // Empty means keep, so "secret" must survive while name, port and mode change.
  change.Password = "";
  change.Port = 465;
  change.TLSMode = "implicit";
  auto updated = svc().Update(bg(), r.ID, change);
  ASSERT_TRUE(updated) << updated.error().text();
  domain::SmtpRoute s = stored(r.ID);
  EXPECT_EQ(s.Name, "renamed");
  EXPECT_EQ(s.Port, 465);
  EXPECT_EQ(s.TLSMode, "implicit");
  EXPECT_EQ(s.Password, "secret");
  EXPECT_EQ(s.LastError, "550 refused");

  change.Password = "new secret";
  ASSERT_TRUE(svc().Update(bg(), r.ID, change));
  EXPECT_EQ(stored(r.ID).Password, "new secret");

  // The input is valid, so the error comes from the lookup by ID and not from validate.
  auto unknown = svc().Update(bg(), orm::NewID(), valid("x"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(orm::is(unknown.error(), repositories::ErrNotFound));
}

TEST_P(RouteServiceTest, DeleteRefusedWhileInUse) {
  domain::SmtpRoute used = create(valid("used"));
  domain::SmtpRoute idle = create(valid("idle"));
  // The tenant names the first route as its own, which is what makes Delete refuse it.
  tenant("shop", used.ID);

  auto refused = svc().Delete(bg(), used.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(orm::is(refused.error(), ErrRouteInUse));
  EXPECT_EQ(stored(used.ID).Name, "used");

  ASSERT_TRUE(svc().Delete(bg(), idle.ID));
  // A second deletion reports ErrNotFound and does not pass as a success.
  auto gone = svc().Delete(bg(), idle.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::is(gone.error(), repositories::ErrNotFound));
}

ORM_STORAGE_TESTS(RouteServiceTest);

}  // namespace
}  // namespace services
