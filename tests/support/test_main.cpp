// Main of every test binary: the platform starts once, through pl_init,
// before the first test and stops after the last, as in the daemon.
// Death tests that re-run this binary start it the same way.
#include <gtest/gtest.h>

#include "libpal/tframe/pl_init.h"

namespace
{

class PlatformEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { pl_init(); }
    void TearDown() override { pl_exit(); }
};

} // namespace

int main(int argc, char **argv)
{
    // A death test re-runs this binary instead of forking a process that
    // may have threads (the command line can still choose otherwise).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);
    return RUN_ALL_TESTS();
}
