#pragma once
// One small repository per domain record, each over the database handle itself, so repository
// work never joins a caller's transaction.

#include "internal/storage/repositories/apikey_repository.h"
#include "internal/storage/repositories/blocklist_repository.h"
#include "internal/storage/repositories/errors.h"
#include "internal/storage/repositories/local_day.h"
#include "internal/storage/repositories/nonce_repository.h"
#include "internal/storage/repositories/outbound_repository.h"
#include "internal/storage/repositories/savepoint.h"
#include "internal/storage/repositories/smtproute_repository.h"
#include "internal/storage/repositories/submission_read_repository.h"
#include "internal/storage/repositories/tenant_repository.h"
#include "internal/storage/repositories/user_repository.h"
