// Checks that run in a child process: for cases that change process-wide
// state (standard streams, installed hooks) which the rest of the test
// binary must not see.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_util.h"

namespace kp_test
{

// Failures of checks run in a child process, sent back through its stderr.
struct Fails {
    std::string text;
    void add(bool ok, const char *expr, int line)
    {
        if (!ok)
            text += "line " + std::to_string(line) + ": " + expr + "\n";
    }
    [[noreturn]] void finish() const
    {
        remove_temp_dirs();
        fputs(text.c_str(), stderr);
        fflush(stderr);
        _exit(text.empty() ? 0 : 1);
    }
};

// Runs body(fails) in a fresh process; the test fails with the child's
// list of failed checks.
template <typename F> void in_fresh_process(F body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Fails fails;
            body(fails);
            fails.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace kp_test

// Inside a body given to in_fresh_process: records a failed condition.
#define CK(cond) fails.add((cond), #cond, __LINE__)
