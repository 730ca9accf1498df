/*
 * Settles where a write is stored and where its record is copied, from the DB's topology and the
 * Context's geo scope. Without a scope the default region applies; a scope's home and its listed
 * regions pass through the same validity check, so both fail with the same wrapped error.
 * Persisting is separate: it reads the declarations, not the lookup map the checks use.
 */
#include "orm/sql/geo.h"

#include "orm/base/clock.h"
#include "orm/base/text.h"
#include "orm/model/json.h"
#include "orm/sql/db.h"

namespace orm {

namespace {

Error unknownRegion(std::string_view name) {
  return wrapf(ErrUnknownRegion, "{}: {}", ErrUnknownRegion.text(), quote(name));
}

}  // namespace

GeoOption ReplicateTo(std::vector<std::string> regions) {
  // Replaces the list, so of two ReplicateTo options on one scope the later one counts.
  return [regions = std::move(regions)](GeoScope& s) { s.replicateTo = regions; };
}

GeoOption ReplicateAll() {
  return [](GeoScope& s) { s.replicateAll = true; };
}

bool validGeo(const DB& db, std::string_view name) {
  const auto& regions = db.topology().regions;
  if (regions.empty()) return name == "local";
  auto it = regions.find(name);
  // A region declared but switched off is treated like one never declared.
  return it != regions.end() && it->second;
}

Result<std::string> defaultGeo(const DB& db) {
  const auto& regions = db.topology().regions;
  if (regions.empty()) return std::string("local");
  // The sole region is returned without a look at its active flag.
  if (regions.size() == 1) return regions.begin()->first;
  return fail(ErrNoDataGeo);
}

Result<std::string> dataGeo(DB& db, const Context& ctx) {
  const GeoScope* scope = ctx.geoScope();
  if (!scope) return defaultGeo(db);
  if (!validGeo(db, scope->home)) return fail(unknownRegion(scope->home));
  return scope->home;
}

Result<std::string> replicasJSON(const DB& db, const GeoScope& scope) {
  // Comes before the name checks, so an unknown name in replicateTo does no harm here.
  if (scope.replicateAll) return std::string(R"(["*"])");
  ojson list = ojson::array();
  for (const auto& name : scope.replicateTo) {
    // One bad name refuses the whole list; nothing partial is returned.
    if (!validGeo(db, name)) return fail(unknownRegion(name));
    list.push_back(name);
  }
  return jsonDump(list);
}

Result<std::string> dataReplicas(DB& db, const Context& ctx) {
  const GeoScope* scope = ctx.geoScope();
  return replicasJSON(db, scope ? *scope : GeoScope{});
}

Status persistTopology(DB& db, const Context& ctx) {
  // One statement per region; the first failure ends the loop after the earlier regions were
  // already executed.
  for (const auto& r : db.topology().regionDecls) {
    auto done = db.q().exec(
        ctx,
        "INSERT INTO tsrn_geo_regions (name, status, placement, topology_version, created_at)\n"
        "\t\tVALUES (?, 'active', ?, 1, ?)\n"
        "\t\tON CONFLICT (name) DO UPDATE SET placement = excluded.placement",
        {r.name, r.placement, db.clock().now().storedText()});
    if (!done)
      return fail(
          wrapf(done.error(), "orm: Region {} registrieren: {}", r.name, done.error().text()));
  }
  return {};
}

}  // namespace orm
