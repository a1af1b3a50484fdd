// Owning pointers over C-style free functions.
#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"

namespace
{

int g_closed;
int g_last;

int close_counted(int *p)
{
    g_last = *p;
    ++g_closed;
    return -1; // a failing close: the owner drops the result
}

} // namespace

TEST(pl_unique, runs_the_named_function_once_and_skips_null)
{
    g_closed = 0;
    int a = 5, b = 6;
    {
        pl_unique<int, close_counted> p(&a);
        pl_unique<int, close_counted> none;
        pl_unique<int, close_counted> moved(std::move(p));
        EXPECT_EQ(g_closed, 0);
        moved.reset(&b);
        EXPECT_EQ(g_closed, 1);
        EXPECT_EQ(g_last, 5);
    }
    EXPECT_EQ(g_closed, 2);
    EXPECT_EQ(g_last, 6);

    int c = 7;
    pl_unique<int, close_counted> kept(&c);
    EXPECT_EQ(kept.release(), &c);
    EXPECT_EQ(g_closed, 2);
}

TEST(pl_unique, frees_allocator_blocks)
{
    // Under the sanitizer build a leak here fails the run.
    pl_unique<char, os_free> s(os_strdup("text"));
    ASSERT_NE(s, nullptr);
    static_assert(sizeof(s) == sizeof(char *), "the deleter takes no room");
}
