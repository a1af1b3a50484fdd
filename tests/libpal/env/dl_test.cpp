// Dynamic loading against a library of the system.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "libpal/env/os_dl.h"
#include "support/log_capture.h"

TEST(Dl, OpenLookUpClose)
{
    LogCapture cap;
    void *h = os_dlopen2("libm.so.6");
    ASSERT_NE(h, nullptr) << os_dlerror();
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "dll=libm.so.6"));
    auto fn = reinterpret_cast<double (*)(double)>(os_dlsym(h, "sqrt"));
    ASSERT_NE(fn, nullptr);
    EXPECT_DOUBLE_EQ(fn(16.0), 4.0);
    // A missing optional symbol leaves an unread loader error behind; closing
    // must not take it for its own.
    EXPECT_EQ(os_dlsym(h, "no_such_symbol_kp"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(Dl, Failures)
{
    LogCapture cap;
    EXPECT_EQ(os_dlopen2("/nonexistent/libkp_none.so"), nullptr);
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "os_dlopen /nonexistent/libkp_none.so error: "));
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[name]: chk_assert failed\n"));
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed\n"));
    EXPECT_EQ(os_dlclose(nullptr), -1);
    EXPECT_EQ(os_dlopen_sym("libm.so.6", "no_such_symbol_kp"), nullptr);
    EXPECT_NE(os_dlopen_sym("libm.so.6", "cos"), nullptr);
}
