// IDs and the value codec on the service's tenant record.
#include <benchmark/benchmark.h>

#include "internal/domain/records.h"
#include "orm/model/codec.h"

namespace {

using domain::Tenant;

// Times ID creation, the round trip of an ID through text, and the encoding and decoding of a
// tenant record field by field. The record benchmarks share a fixture that registers the model and
// fills one record; no database is involved.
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
  // Points to the model held by reg and is usable only while the fixture lives. Tenant is the sole
  // model registered, so the front entry is the right one.
  const orm::Model* m;
  std::shared_ptr<const orm::KeyProvider> keys = orm::StaticKey(std::string(32, 'k'));
  Tenant rec;
  Fixture() {
    orm::registerModel<Tenant>(reg, orm::ModelKind::CRUD, {orm::TenantFree()});
    m = reg.ordered.front();
    rec.ID = orm::NewID();
    rec.CreatedAt = rec.UpdatedAt = orm::Time::now();
    rec.Name = "Beispiel GmbH";
    rec.OrmTenantID = orm::NewID();
    rec.SiteKey = "sk_0123456789abcdefghij";
    rec.SigningSecret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
    rec.Recipient = "kontakt@example.org";
    rec.Origins = {"https://example.org", "https://www.example.org"};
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
  for (const auto& field : f.m->fields)
    row.push_back(*orm::encodeField(f.keys.get(), field, &f.rec));
  for (auto _ : s) {
    // A new record per iteration keeps decoding from reusing string memory of the previous one;
    // its construction is part of the measured time.
    Tenant out;
    for (size_t i = 0; i < row.size(); ++i)
      benchmark::DoNotOptimize(orm::decodeField(f.keys.get(), f.m->fields[i], &out, row[i]));
  }
}
BENCHMARK(BM_DecodeTenantRecord);

}  // namespace

BENCHMARK_MAIN();
