#include "orm/worker/dualwrite.h"

namespace orm {

Status drainDualWrite(DB& /*db*/, const Context& /*ctx*/) { return {}; }

}  // namespace orm
