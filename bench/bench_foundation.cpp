// IDs and the value codec on a record the size of the service's tenant record.
#include <benchmark/benchmark.h>

#include "orm/values.h"

namespace {

struct TenantLike {
  orm::ID ID;
  orm::Time CreatedAt;
  orm::Time UpdatedAt;
  std::string Name;
  orm::ID OrmTenantID;
  std::string SiteKey;
  std::string Secret;
  std::string Recipient;
  std::vector<std::string> AllowedOrigins;
  int64_t DailyQuota = 0;
  int64_t PowDifficulty = 0;
  bool AltchaEnabled = false;
  int64_t SpamThreshold = 0;
  int64_t MinFillSeconds = 0;
  bool ConfirmEnabled = false;
  std::string ConfirmBody;
  std::optional<orm::ID> RouteID;
  std::string GeoMode;
  std::vector<std::string> GeoCountries;
  bool Active = false;
  ORM_FIELDS(TenantLike, ORM_F(ID, "pk"), ORM_F(CreatedAt, "autocreate"),
             ORM_F(UpdatedAt, "autoupdate"), ORM_F(Name, "required"),
             ORM_F(OrmTenantID, "unique,immutable"), ORM_F(SiteKey, "unique,required"),
             ORM_F(Secret, "encrypted,required"), ORM_F(Recipient, "required"),
             ORM_F(AllowedOrigins, "json"), ORM_M(DailyQuota), ORM_M(PowDifficulty),
             ORM_M(AltchaEnabled), ORM_M(SpamThreshold), ORM_M(MinFillSeconds),
             ORM_M(ConfirmEnabled), ORM_M(ConfirmBody), ORM_M(RouteID),
             ORM_F(GeoMode, "enum=|off|allow|deny,default=off"), ORM_F(GeoCountries, "json"),
             ORM_M(Active))
};

void BM_NewID(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(orm::NewID());
}
BENCHMARK(BM_NewID);

void BM_IDStringParse(benchmark::State& s) {
  orm::ID id = orm::NewID();
  for (auto _ : s) {
    auto text = id.String();
    benchmark::DoNotOptimize(orm::ParseID(text));
  }
}
BENCHMARK(BM_IDStringParse);

struct Fixture {
  orm::Registry reg;
  const orm::Model* m;
  std::shared_ptr<const orm::KeyProvider> keys = orm::StaticKey(std::string(32, 'k'));
  TenantLike rec;
  Fixture() {
    orm::registerModel<TenantLike>(reg, orm::ModelKind::CRUD);
    m = reg.ordered.front();
    rec.ID = orm::NewID();
    rec.CreatedAt = rec.UpdatedAt = orm::Time::now();
    rec.Name = "Beispiel GmbH";
    rec.OrmTenantID = orm::NewID();
    rec.SiteKey = "sk_0123456789abcdefghij";
    rec.Secret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    rec.Recipient = "kontakt@example.org";
    rec.AllowedOrigins = {"https://example.org", "https://www.example.org"};
    rec.DailyQuota = 500;
    rec.PowDifficulty = 18;
    rec.GeoMode = "deny";
    rec.GeoCountries = {"RU", "CN"};
    rec.Active = true;
  }
};

void BM_EncodeTenantRecord(benchmark::State& s) {
  Fixture f;
  for (auto _ : s) {
    for (const auto& field : f.m->fields)
      benchmark::DoNotOptimize(orm::encodeField(f.keys.get(), field, &f.rec));
  }
}
BENCHMARK(BM_EncodeTenantRecord);

void BM_DecodeTenantRecord(benchmark::State& s) {
  Fixture f;
  std::vector<orm::Value> row;
  for (const auto& field : f.m->fields) row.push_back(*orm::encodeField(f.keys.get(), field, &f.rec));
  for (auto _ : s) {
    TenantLike out;
    for (size_t i = 0; i < row.size(); ++i)
      benchmark::DoNotOptimize(orm::decodeField(f.keys.get(), f.m->fields[i], &out, row[i]));
  }
}
BENCHMARK(BM_DecodeTenantRecord);

}  // namespace

BENCHMARK_MAIN();
