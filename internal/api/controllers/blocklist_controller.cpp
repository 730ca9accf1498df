/*
 * Lists, adds and deletes blocklist entries for administrators. Each handler reads its input,
 * calls the blocklist service and turns the result into a view or an HTTP error.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/api/controllers/errors.h"
#include "internal/api/controllers/requests.h"
#include "internal/api/controllers/views.h"
#include "internal/services/blocklist_service.h"

namespace controllers {

orm::Status BlocklistController::List(server::Ctx& c) const {
  auto entries = blocklist_->List(c.Context());
  if (!entries) return orm::fail(entries.error());
  return writeJSON(c, 200, viewList(*entries, toBlockEntryView));
}

orm::Status BlocklistController::Create(server::Ctx& c) const {
  blockEntryRequest in;
  if (auto st = bindBody(c, in); !st) return st;
  auto e = blocklist_->Add(c.Context(), in.Kind, in.Value, in.Note);
  if (!e) {
    // Handled before the general mapping so that the service's own text, which says what is wrong
    // with the entry, reaches the caller with a 422.
    if (orm::is(e.error(), services::ErrInvalidBlockEntry))
      return orm::fail(server::NewError(422, e.error().text()));
    return orm::fail(mapServiceError(e.error()));
  }
  return writeJSON(c, 201, toBlockEntryView(*e));
}

orm::Status BlocklistController::Delete(server::Ctx& c) const {
  // A bad id ends the request here, before the service is asked.
  auto id = paramID(c);
  if (!id) return orm::fail(id.error());
  if (auto st = blocklist_->Delete(c.Context(), *id); !st)
    return orm::fail(mapServiceError(st.error()));
  return writeNoContent(c);
}

}  // namespace controllers
