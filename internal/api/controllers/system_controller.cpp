/*
 * Answers a request with the system service's Info, turned into JSON with status 200.
 */
#include "internal/api/controllers/answers.h"
#include "internal/api/controllers/controllers.h"
#include "internal/services/system_service.h"

namespace controllers {

orm::Status SystemController::Info(server::Ctx& c) const {
  return writeJSON(c, 200, orm::toJson(system_->Info()));
}

}  // namespace controllers
