#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "libpal/os/os_console.h"

namespace
{

std::string through(int code, const char *text, bool printf_form)
{
    FILE *f = tmpfile();
    if (printf_form)
        os_fprintf_color(f, code, "%s", text);
    else
        EXPECT_EQ(os_fputs_color(f, code, text), 0);
    fflush(f);
    rewind(f);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
}

TEST(OsConsole, ColourCodesWrapTheText)
{
    struct Case {
        int code;
        const char *want;
    } cases[] = {
        {0, "hi"},
        {2, "\033[07;37mhi\033[0m"},
        {3, "\033[32mhi\033[0m"},
        {5, "\033[36mhi\033[0m"},
        {7, "\033[01;33mhi\033[0m"},
        {8, "\033[01;31mhi\033[0m"},
        {9, "\033[01;07;31mhi\033[0m"},
        {4, "\033[37mhi\033[0m"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(through(c.code, "hi", false), c.want) << c.code;
        EXPECT_EQ(through(c.code, "hi", true), c.want) << c.code;
    }
}

} // namespace
