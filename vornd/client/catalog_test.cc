#include "catalog.h"

#include <gtest/gtest.h>
#include <string.h>

#include "ops.h"

namespace {

// vornctl knows every operation of the daemon, in the daemon's order and
// with the same streaming flag: an operation added to the daemon needs its
// line in the catalogue.
TEST(VornctlCatalogueTest, FollowsTheDaemonTable) {
  const vc_opdef_t *mine = g_vc_ops;
  for (const op_def_t *op = g_ops; op->name; op++, mine++) {
    ASSERT_TRUE(mine->name) << op->name << " has no line in the catalogue";
    EXPECT_STREQ(mine->name, op->name);
    EXPECT_EQ(mine->streaming, op->streaming) << op->name;
    EXPECT_TRUE(mine->view && mine->summary && mine->args) << op->name;
  }
  EXPECT_EQ(mine->name, nullptr) << mine->name << " is not an operation of the daemon";
}

}  // namespace
