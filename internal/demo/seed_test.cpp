/*
 * Runs Seed against stored records and live sinks. The first test seeds twice with sinks on
 * different ports and checks that the routes follow the port while tenant IDs, site keys and a
 * password set in between stay. The second puts a foreign shared route in the way and expects a
 * labelled error and no console output. The fixture builds new service objects on each call, all
 * on db(), so the state the tests compare lives in the storage and not in the services.
 */
#include "internal/demo/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/storage/repositories/repository_testing.h"

namespace demo {
namespace {

using ::testing::HasSubstr;

class DemoSeedTest : public repositories::testsupport::RepositoryTest {
 protected:
  std::unique_ptr<Sink> startSink() {
    auto s = StartSink(bg(), ::testing::TempDir() + "/demo-seed-mails", 0, logging::Logger());
    EXPECT_TRUE(s) << s.error().text();
    // Null after a failed start, so a test has to assert the pointer before it uses it.
    return s ? std::move(*s) : nullptr;
  }
  services::TenantService tenants() {
    return services::TenantService(repositories::TenantRepository(db()));
  }
  services::RouteService routes() {
    return services::RouteService(repositories::SmtpRouteRepository(db()),
                                  repositories::TenantRepository(db()));
  }
};

TEST_P(DemoSeedTest, CreatesOnceAndFollowsTheSinksPort) {
  auto first = startSink();
  ASSERT_TRUE(first);
  std::ostringstream out;
  ASSERT_TRUE(Seed(bg(), tenants(), routes(), *first, "http://localhost:8080", out));
  EXPECT_THAT(out.str(), HasSubstr(fmt::format("127.0.0.1:{}", first->Port())));
  EXPECT_THAT(out.str(), HasSubstr("PUBLIC_GATEWAY_URL=http://localhost:8080\n"));

  auto before = tenants().List(bg());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  // A password set on the own route meanwhile must survive the port update.
  auto all = routes().List(bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Relies on List returning the own route second; the name check below catches a different order.
  domain::SmtpRoute own = (*all)[1];
  ASSERT_EQ(own.Name, kOwnRouteName);
  // The other fields are copied from the stored route, so this update changes nothing but the
  // credentials.
  services::RouteInput withPassword{.Name = own.Name,
                                    .Host = own.Host,
                                    .Port = own.Port,
                                    .TLSMode = own.TLSMode,
                                    .Username = "u",
                                    .Password = "geheim",
                                    .FromAddress = own.FromAddress,
                                    .Shared = own.Shared};
  ASSERT_TRUE(routes().Update(bg(), own.ID, withPassword));

  auto second = startSink();
  ASSERT_TRUE(second);
  // The first sink is still listening here, so the system cannot hand its port to the second one.
  ASSERT_NE(second->Port(), first->Port());
  std::ostringstream again;
  ASSERT_TRUE(Seed(bg(), tenants(), routes(), *second, "http://localhost:8080", again));

  auto after = routes().List(bg());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  for (const auto& r : *after) EXPECT_EQ(r.Port, second->Port()) << r.Name;
  auto stored = repositories::SmtpRouteRepository(db()).FindByID(bg(), own.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, "geheim");

  auto unchanged = tenants().List(bg());
  ASSERT_TRUE(unchanged);
  ASSERT_EQ(unchanged->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Matching by index works only while List returns the tenants in the same order both times.
    EXPECT_EQ((*unchanged)[i].ID, (*before)[i].ID);
    EXPECT_EQ((*unchanged)[i].SiteKey, (*before)[i].SiteKey);
  }
  EXPECT_EQ((*unchanged)[1].RouteID, std::optional<orm::ID>(own.ID));
}

TEST_P(DemoSeedTest, AnotherSharedRouteRefusesTheDemoRoute) {
  services::RouteInput other{.Name = "Firma",
                             .Host = "smtp.example.org",
                             .Port = 587,
                             .TLSMode = "starttls",
                             .FromAddress = "a@example.org",
                             .Shared = true};
  ASSERT_TRUE(routes().Create(bg(), other));
  auto sink = startSink();
  ASSERT_TRUE(sink);
  std::ostringstream out;
  auto st = Seed(bg(), tenants(), routes(), *sink, "http://localhost:8080", out);
  ASSERT_FALSE(st);
  // The wrapping in Seed must keep the cause recognisable as well as add the label checked next.
  EXPECT_TRUE(orm::is(st.error(), services::ErrSharedRouteExists));
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("demo-route (geteilt): "));
  EXPECT_EQ(out.str(), "");
}

ORM_STORAGE_TESTS(DemoSeedTest);

}  // namespace
}  // namespace demo
