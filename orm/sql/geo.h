#pragma once
// Regions and the geo of rows and events written in a call. Without declared regions every
// write goes to the one region "local".

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orm/base/context.h"
#include "orm/base/error.h"
#include "orm/sql/topology.h"

namespace orm {

class DB;

inline const Error ErrNoDataGeo{"orm: kein Daten-Geo im Context bei Mehr-Regionen-Topologie"};
inline const Error ErrUnknownRegion{"orm: Region unbekannt oder nicht aktiv"};

// Geo options of a write: they fill the call's geo scope.
using GeoOption = std::function<void(GeoScope&)>;
// A replicated record is copied to these regions.
GeoOption ReplicateTo(std::vector<std::string> regions);
// A replicated record is copied to every region.
GeoOption ReplicateAll();

// Without regions only "local" is valid; otherwise an active declared region.
bool validGeo(const DB& db, std::string_view name);
// "local" without regions, the one region when there is exactly one, else ErrNoDataGeo.
Result<std::string> defaultGeo(const DB& db);
// The data geo of a write: the home of the context's geo scope, else defaultGeo.
Result<std::string> dataGeo(DB& db, const Context& ctx);
// The replica list of a replicated record as JSON text: ["*"], or the scope's regions.
Result<std::string> replicasJSON(const DB& db, const GeoScope& scope);
// replicasJSON of the context's geo scope (an empty scope when none).
Result<std::string> dataReplicas(DB& db, const Context& ctx);
// Writes the declared regions into tsrn_geo_regions; existing rows keep status and created_at.
Status persistTopology(DB& db, const Context& ctx);

}  // namespace orm
