/*
 * Maintains this process's row in tsrn_instances from registration through heartbeats to removal
 * at Close. The statements find the row by the handle's instance ID, which is also the holder
 * under which its leases are stored.
 */
#include "orm/worker/instances.h"

#include "orm/base/clock.h"
#include "orm/sql/db.h"

namespace orm {

Status registerInstance(DB& db, const Context& ctx) {
  // One clock reading serves both times, so a new row starts with started_at equal to
  // last_heartbeat. On conflict, hostname, geo and migration_role also keep their first values.
  std::string now = db.clock().now().storedText();
  auto done = db.q().exec(
      ctx,
      "\n\t\tINSERT INTO tsrn_instances (instance_id, hostname, geo, migration_role, app_version,\n"
      "\t\t\tschema_version, started_at, last_heartbeat)\n"
      "\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
      "\t\tON CONFLICT (instance_id) DO UPDATE SET schema_version = excluded.schema_version,\n"
      "\t\t\tapp_version = excluded.app_version, last_heartbeat = excluded.last_heartbeat",
      {db.instanceID().String(), db.hostname(), db.options().instanceGeo,
       int64_t{db.options().migrationRole}, db.options().appVersion, int64_t{db.schemaVersion()},
       now, now});
  if (!done) return fail(wrap(done.error(), "orm: Instanz registrieren"));
  return {};
}

Status heartbeat(DB& db, const Context& ctx) {
  auto done = db.q().exec(ctx, "UPDATE tsrn_instances SET last_heartbeat = ? WHERE instance_id = ?",
                          {db.clock().now().storedText(), db.instanceID().String()});
  if (!done) return fail(done.error());
  return {};
}

void deregisterInstance(DB& db, const Context& ctx) {
  // The two deletes are independent: the leases are removed even if deleting the instance row
  // fails.
  const std::string id = db.instanceID().String();
  (void)db.q().exec(ctx, "DELETE FROM tsrn_instances WHERE instance_id = ?", {id});
  (void)db.q().exec(ctx, "DELETE FROM tsrn_leases WHERE holder = ?", {id});
}

Status removeInstanceOnClose(DB& db) {
  // Once per handle: a later Migrate on a migrated handle finds the hook in place.
  if (db.migrated()) return {};
  // The hook runs with a background context, so a cancelled caller context cannot stop the
  // cleanup.
  return db.onClose(DB::CloseStep::RemoveInstance,
                    [&db] { deregisterInstance(db, Context::Background()); });
}

}  // namespace orm
