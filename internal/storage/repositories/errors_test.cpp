/*
 * Checks both forms of translate: the overload for a plain error and the template that carries
 * results and statuses.
 */
#include "internal/storage/repositories/errors.h"

#include <gtest/gtest.h>

#include "orm/sql/tenants.h"

namespace repositories {
namespace {

TEST(Translate, NotFoundOnlyForTessarinsNotFound) {
  const orm::Error other("orm: Versionskonflikt");
  EXPECT_TRUE(translate(orm::ErrNoRecord).sameAs(ErrNotFound));
  // A wrapped not-found comes back as ErrNotFound itself, so the wrapping text is gone.
  EXPECT_TRUE(translate(orm::wrap(orm::ErrNoRecord, "laden")).sameAs(ErrNotFound));
  EXPECT_TRUE(translate(other).sameAs(other));

  EXPECT_TRUE(translate(orm::Result<int>(5)).value() == 5);
  EXPECT_TRUE(translate(orm::Status()));
  auto failed = translate(orm::Status(orm::fail(orm::ErrNoRecord)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sameAs(ErrNotFound));
}

}  // namespace
}  // namespace repositories
