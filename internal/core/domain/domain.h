#pragma once
// The gateway's records, the submission aggregate and the role table.

#include "internal/core/domain/records.h"
#include "internal/core/domain/roles.h"
#include "internal/core/domain/submission.h"
