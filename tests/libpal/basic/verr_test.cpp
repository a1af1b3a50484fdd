// Status codes, error records, errno maps and assertions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/basic/pl_sync.h"
#include "support/log_capture.h"
#include "support/source_line.h"

namespace
{

// Runs a python3 snippet and returns what it printed.
std::string run_python(const std::string &code)
{
    const std::string cmd = "python3 -c '" + code + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// "key<sep>value" lines of a python3 output.
std::vector<std::pair<std::string, std::string>> split_lines(const std::string &out, char sep)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos)
            eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        const size_t cut = line.find(sep);
        if (cut != std::string::npos)
            pairs.emplace_back(line.substr(0, cut), line.substr(cut + 1));
        pos = eol + 1;
    }
    return pairs;
}

// E-name -> number as this machine's Python sees it (aliases included).
std::map<std::string, int> python_errno_names()
{
    std::map<std::string, int> names;
    const std::string out = run_python("import errno\nfor n in dir(errno):\n"
                                       "    if n.startswith(\"E\"): print(n, getattr(errno, n))");
    for (const auto &[name, num] : split_lines(out, ' '))
        names[name] = std::stoi(num);
    return names;
}

// errno -> text as the system library words it, in one python3 run.
std::map<int, std::string> python_strerrors(const std::vector<int> &enos)
{
    std::string list;
    for (int e : enos)
        list += std::to_string(e) + ",";
    const std::string out =
        run_python("import os\nfor e in [" + list + "]: print(\"%d\\t%s\" % (e, os.strerror(e)))");
    std::map<int, std::string> texts;
    for (const auto &[num, text] : split_lines(out, '\t'))
        texts[std::stoi(num)] = text;
    return texts;
}

struct errno_row {
    const char *name;
    verr_t code;
};

// The errno -> status map, by symbolic name.
const errno_row k_errno_to_verr[] = {
    {"EPERM", -38},
    {"ENOENT", -102},
    {"ESRCH", -50},
    {"EINTR", -39},
    {"EIO", -250},
    {"ENXIO", -258},
    {"E2BIG", -42},
    {"ENOEXEC", -608},
    {"EBADF", -4},
    {"ECHILD", -50},
    {"EAGAIN", -52},
    {"ENOMEM", -8},
    {"EACCES", -38},
    {"EFAULT", -6},
    {"EBUSY", -138},
    {"EEXIST", -105},
    {"EXDEV", -119},
    {"ENODEV", -102},
    {"ENOTDIR", -103},
    {"EISDIR", -127},
    {"EINVAL", -2},
    {"ENFILE", -106},
    {"EMFILE", -106},
    {"ENOTTY", -36},
    {"ETXTBSY", -114},
    {"EFBIG", -128},
    {"ENOSPC", -152},
    {"ESPIPE", -109},
    {"EROFS", -113},
    {"EPIPE", -301},
    {"EDOM", -2},
    {"ERANGE", -2},
    {"EDEADLK", -365},
    {"ENAMETOOLONG", -120},
    {"ENOLCK", -115},
    {"ENOSYS", -12},
    {"ENOTEMPTY", -125},
    {"ELOOP", -156},
    {"ENODATA", -304},
    {"ENONET", -405},
    {"EPROTO", -466},
    {"EOVERFLOW", -42},
    {"ENOTUNIQ", -406},
    {"EBADFD", -4},
    {"EILSEQ", -58},
    {"ERESTART", -39},
    {"ENOTSOCK", -438},
    {"EDESTADDRREQ", -439},
    {"EMSGSIZE", -440},
    {"EPROTOTYPE", -441},
    {"ENOPROTOOPT", -442},
    {"EPROTONOSUPPORT", -443},
    {"ESOCKTNOSUPPORT", -444},
    {"EOPNOTSUPP", -37},
    {"EPFNOSUPPORT", -446},
    {"EAFNOSUPPORT", -447},
    {"EADDRINUSE", -448},
    {"EADDRNOTAVAIL", -449},
    {"ENETDOWN", -450},
    {"ENETUNREACH", -451},
    {"ENETRESET", -452},
    {"ECONNABORTED", -453},
    {"ECONNRESET", -454},
    {"ENOBUFS", -455},
    {"EISCONN", -456},
    {"ENOTCONN", -457},
    {"ESHUTDOWN", -458},
    {"ETOOMANYREFS", -459},
    {"ETIMEDOUT", -40},
    {"ECONNREFUSED", -461},
    {"EHOSTDOWN", -464},
    {"EHOSTUNREACH", -465},
    {"EALREADY", -437},
    {"EINPROGRESS", -436},
    {"EDQUOT", -152},
    {"ENOMEDIUM", -121},
    {"EMEDIUMTYPE", -122},
    {"ECANCELED", -14},
};

// The status -> errno map, by symbolic name.
const errno_row k_verr_to_errno[] = {
    {"EPERM", -1},          {"EINVAL", -2},         {"EBADF", -4},          {"EFAULT", -6},
    {"ENOMEM", -8},         {"ECANCELED", -14},     {"ENOTTY", -36},        {"EOPNOTSUPP", -37},
    {"EPERM", -38},         {"EINTR", -39},         {"ETIMEDOUT", -40},     {"E2BIG", -42},
    {"ESRCH", -50},         {"EAGAIN", -52},        {"EILSEQ", -58},        {"ECANCELED", -70},
    {"ENOENT", -102},       {"ENOTDIR", -103},      {"EEXIST", -105},       {"EMFILE", -106},
    {"ESPIPE", -109},       {"EROFS", -113},        {"ETXTBSY", -114},      {"ENOLCK", -115},
    {"EXDEV", -119},        {"ENAMETOOLONG", -120}, {"ENOMEDIUM", -121},    {"EMEDIUMTYPE", -122},
    {"ENOTEMPTY", -125},    {"EISDIR", -127},       {"EFBIG", -128},        {"EBUSY", -138},
    {"ENOSPC", -152},       {"ELOOP", -156},        {"EIO", -250},          {"ENXIO", -252},
    {"ENXIO", -258},        {"EPIPE", -301},        {"ENODATA", -304},      {"EDEADLK", -365},
    {"ENONET", -405},       {"ENOTUNIQ", -406},     {"EINPROGRESS", -436},  {"EALREADY", -437},
    {"ECONNREFUSED", -461}, {"EHOSTDOWN", -464},    {"EHOSTUNREACH", -465}, {"EPROTO", -466},
    {"ENOEXEC", -608},
};

std::string fmt_hex(const char *fmt, int v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v, static_cast<unsigned>(v));
    return buf;
}

} // namespace

TEST(verr, table_texts)
{
    const struct {
        verr_t code;
        const char *text;
    } cases[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-2, "Invalid parameter."},
        {-56, "The number begin converted (string) contained no digits."},
        {-66, "Get an out of memory condition trying to allocate a code point array."},
        {-99, "Something is missing."},
        {-100, "Unresolved (unknown) file i/o error."},
        {-148, "Invalid file baby data."},
        {-159, "Symbolic link not allowed."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-233, "Internal error: Uninitialized status code. @remarks This is used by value "
               "elsewhere."},
        {-258, "Device i/o: No such device or address."},
        {-308, "Expected write pipe, got a read pipe instead."},
        {-377, "Internal error in the lock validator or related components."},
        {-438, "Attempted socket operation with a non-socket handle. (This includes closed "
               "handles.)."},
        {-467, "Incomplete packet was submitted by guest."},
        {-619, "Code signing error."},
        {-902, "An account is restricted in a certain way."},
    };
    LogCapture cap;
    for (const auto &c : cases)
        EXPECT_STREQ(verr2str(c.code), c.text) << c.code;
    EXPECT_EQ(cap.size(), 0u) << cap.dump();
}

TEST(verr, shared_texts)
{
    EXPECT_STREQ(verr2str(-230), "Internal error: Unexpected status code.");
    EXPECT_STREQ(verr2str(-231), verr2str(-230));
    EXPECT_STREQ(verr2str(-232), verr2str(-230));
    EXPECT_STREQ(verr2str(-459), "Too many references: can't splice.");
    EXPECT_STREQ(verr2str(-460), verr2str(-459));
}

TEST(verr, known_codes_per_group)
{
    // {lowest, highest, rows}: every group holds exactly its listed codes.
    const struct {
        int lo, hi;
        int rows;
    } groups[] = {
        {-99, 0, 95},     {-159, -100, 60}, {-202, -200, 3}, {203, 203, 1},
        {-234, -225, 10}, {-258, -250, 9},  {-308, -300, 9}, {-377, -350, 28},
        {-467, -400, 37}, {-619, -600, 5},  {-902, -901, 2},
    };
    LogCapture cap; // unknown codes log a dbg line each
    const char *invalid = verr2str(-94);
    int total = 0;
    for (const auto &g : groups) {
        int rows = 0;
        for (int c = g.lo; c <= g.hi; ++c)
            rows += verr2str(c) != invalid;
        EXPECT_EQ(rows, g.rows) << g.lo << ".." << g.hi;
        total += rows;
    }
    EXPECT_EQ(total, 259);
    int anywhere = 0;
    for (int c = -2000; c <= 2000; ++c)
        anywhere += verr2str(c) != invalid;
    EXPECT_EQ(anywhere, 259);
}

TEST(verr, unknown_codes_log_once_each)
{
    const verr_t unknown[] = {-15, -16, -17, -25, -94, -160, -199, -203, -463, 1, 204, -1000};
    for (verr_t code : unknown) {
        LogCapture cap;
        EXPECT_STREQ(verr2str(code), "Invalid error code");
        ASSERT_EQ(cap.size(), 1u) << cap.dump();
        const LogRecord r = cap.records()[0];
        EXPECT_EQ(r.level, static_cast<u32>(LOG_DBG));
        EXPECT_EQ(r.tag, "pal");
        EXPECT_EQ(r.message, fmt_hex("Invalid errno=%d (0x%x)\n", code));
    }
}

TEST(verr, errno_to_status_by_name)
{
    const auto names = python_errno_names();
    ASSERT_FALSE(names.empty()) << "python3 errno module not reachable";
    LogCapture cap;
    EXPECT_EQ(os_verr_get(0), 0);
    for (const auto &row : k_errno_to_verr) {
        const auto it = names.find(row.name);
        ASSERT_NE(it, names.end()) << row.name;
        EXPECT_EQ(os_verr_get(it->second), row.code) << row.name;
    }
    EXPECT_EQ(cap.size(), 0u) << cap.dump();
}

TEST(verr, unknown_errno_warns)
{
    std::vector<int> unknown = {-1, -22, 15, 31, 62, 63, 86, 87, 126, 133, 1000};
    for (int e = 41; e <= 60; ++e)
        unknown.push_back(e);
    for (int e : {65, 66, 67, 68, 69, 70, 72, 73, 74, 78, 79, 80, 81, 82, 83})
        unknown.push_back(e);
    for (int e = 116; e <= 121; ++e)
        unknown.push_back(e);
    for (int e : unknown) {
        LogCapture cap;
        EXPECT_EQ(os_verr_get(e), -1) << e;
        EXPECT_EQ(cap.count(LOG_WARN, "pal", "unkown eno=" + std::to_string(e) + "\n"), 1u)
            << cap.dump();
    }
}

TEST(verr, status_to_errno_by_name)
{
    const auto names = python_errno_names();
    ASSERT_FALSE(names.empty());
    LogCapture cap;
    EXPECT_EQ(verr_2_posix(0), 0);
    for (const auto &row : k_verr_to_errno) {
        const auto it = names.find(row.name);
        ASSERT_NE(it, names.end()) << row.name;
        EXPECT_EQ(verr_2_posix(row.code), it->second) << row.code;
    }
    // -438..-459 map to the errno 350 below the code's magnitude.
    for (verr_t code = -438; code >= -459; --code)
        EXPECT_EQ(verr_2_posix(code), -code - 350) << code;
    EXPECT_EQ(names.at("ENOTSOCK"), 88);
    EXPECT_EQ(names.at("ETOOMANYREFS"), 109);
    EXPECT_EQ(cap.size(), 0u) << cap.dump(); // -1 gives EPERM silently
}

TEST(verr, unknown_status_warns)
{
    for (verr_t code : {-3, -5, -100, -460, -463, 203, 5, -1000}) {
        LogCapture cap;
        EXPECT_EQ(verr_2_posix(code), EPERM) << code;
        EXPECT_EQ(cap.count(LOG_WARN, "pal", "unkown verrno = " + std::to_string(code) + "\n"), 1u)
            << cap.dump();
    }
}

TEST(verr, maps_are_not_inverse)
{
    EXPECT_EQ(verr_2_posix(os_verr_get(EACCES)), EPERM);
    EXPECT_EQ(verr_2_posix(os_verr_get(EDOM)), EINVAL);
    EXPECT_EQ(verr_2_posix(os_verr_get(ERANGE)), EINVAL);
    EXPECT_EQ(verr_2_posix(os_verr_get(ENODEV)), ENOENT);
}

TEST(verr, set_errno_from_status)
{
    errno = 0;
    os_set_errno_from_verr(-102);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(os_set_errno_ret(-40), ETIMEDOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(verr, errno_texts_match_the_system)
{
    char buf[256];
    EXPECT_STREQ(os_errno_str(0, buf, sizeof(buf)), "ok");
    const std::vector<int> enos = {EPERM, ENOENT, EACCES, ECONNREFUSED, ENOSPC, 9999};
    const auto texts = python_strerrors(enos);
    ASSERT_EQ(texts.size(), enos.size()) << "python3 os module not reachable";
    for (int e : enos) {
        const std::string &want = texts.at(e);
        EXPECT_EQ(os_errno_str(e, buf, sizeof(buf)), buf);
        EXPECT_EQ(std::string(buf), want) << e;
        EXPECT_EQ(std::string(os_strerror(e)), want) << e;
    }
    char small[8];
    std::memset(small, 'x', sizeof(small));
    os_errno_str(ENOENT, small, sizeof(small));
    EXPECT_EQ(std::string(small), texts.at(ENOENT).substr(0, 7));
    EXPECT_STREQ(os_strerror(0), "ok");
}

TEST(verr, errno_msg_reads_errno_and_keeps_it)
{
    errno = ENOENT;
    const std::string msg = os_errno_msg();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(msg, python_strerrors({ENOENT})[ENOENT]);
    EXPECT_STREQ(os_last_error_msg(), os_errno_msg());
    EXPECT_STREQ(os_socket_error_msg(), os_errno_msg());
    errno = 0;
    EXPECT_STREQ(os_errno_msg(), "ok");
}

TEST(verror, set_stores_place_and_message)
{
    verror_t r;
    verror_clear(&r);
    VERROR_SET(&r, -102, "open [%s] failed", "/x");
    EXPECT_STREQ(r.file, __FILE__);
    EXPECT_STREQ(r.func, "TestBody");
    EXPECT_EQ(r.line, static_cast<u32>(__LINE__ - 3));
    EXPECT_EQ(r.code, -102);
    EXPECT_STREQ(verror_msg(&r), "open [/x] failed");

    verror_set(&r, "f.cpp", 7, "fn", -2, nullptr);
    EXPECT_STREQ(r.message, "");
    EXPECT_STREQ(verror_msg(&r), "Invalid parameter.");

    verror_set(nullptr, "f.cpp", 7, "fn", -2, "ignored"); // no crash
}

TEST(verror, macros_record_the_statement_that_filled_the_record)
{
    verror_t r;
    verror_clear(&r);
    VERROR_SET(&r, VERR_FILE_NOT_FOUND, "first");
    EXPECT_THAT(kp_source_line(r.file, r.line), testing::HasSubstr("\"first\""));
    VERROR_SET_ERRNO(&r, VERR_ACCESS_DENIED, "denied", "second %d", 2);
    EXPECT_THAT(kp_source_line(r.file, r.line), testing::HasSubstr("\"second %d\""));
    EXPECT_STREQ(r.func, "TestBody");
    EXPECT_STREQ(verror_msg(&r), "second 2 denied");
}

TEST(verror, one_and_zero_results_convert_in_one_place)
{
    EXPECT_EQ(verr_from_ok(1, VERR_INVALID_HANDLE), VERR_OK);
    EXPECT_EQ(verr_from_ok(0, VERR_INVALID_HANDLE), VERR_INVALID_HANDLE);
    EXPECT_EQ(verr_from_ok(mutex_lock(nullptr), VERR_INVALID_HANDLE), VERR_INVALID_HANDLE);
}

TEST(verror, long_message_is_cut)
{
    verror_t r;
    const std::string big(5000, 'a');
    verror_set(&r, "f", 1, "fn", -1, "%s", big.c_str());
    EXPECT_EQ(std::strlen(r.message), 4095u);
    EXPECT_EQ(std::string(r.message), big.substr(0, 4095));
}

TEST(verror, set_may_quote_its_own_message)
{
    verror_t r;
    verror_set(&r, "f", 1, "fn", -101, "inner");
    verror_set(&r, "f", 2, "fn", -101, "outer: %s", verror_msg(&r));
    EXPECT_STREQ(r.message, "outer: inner");
}

TEST(verror, set_errno_appends_text)
{
    const struct {
        const char *msg;
        const char *text;
        const char *want;
    } cases[] = {
        {"open failed", "No such file", "open failed No such file"},
        {"open failed ", "No such file", "open failed No such file"},
        {"", "text", " text"},
    };
    for (const auto &c : cases) {
        verror_t r;
        verror_set_errno(&r, "f", 3, "fn", -101, c.text, "%s", c.msg);
        EXPECT_STREQ(r.message, c.want);
        EXPECT_EQ(r.code, -101);
        EXPECT_EQ(r.line, 3u);
    }
}

TEST(verror, set_errno_overflow_empties_message)
{
    verror_t r;
    const std::string big(4094, 'b'); // the blank still fits, the text does not
    LogCapture cap;
    verror_set_errno(&r, "f", 3, "fn", -101, "Permission denied", "%s", big.c_str());
    EXPECT_STREQ(r.message, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "", "buf_size=4096")) << cap.dump();
}

TEST(verror, copy_and_clear)
{
    verror_t a, b;
    verror_set(&a, "a.cpp", 11, "fa", -40, "timed out after %d ms", 5);
    verror_copy(&b, &a);
    EXPECT_STREQ(b.file, "a.cpp");
    EXPECT_STREQ(b.func, "fa");
    EXPECT_EQ(b.line, 11u);
    EXPECT_EQ(b.code, -40);
    EXPECT_STREQ(b.message, "timed out after 5 ms");

    verror_copy(&a, &a);
    EXPECT_STREQ(a.message, "timed out after 5 ms");
    EXPECT_EQ(a.code, -40);
    EXPECT_EQ(a.line, 11u);

    verror_clear(&b);
    EXPECT_EQ(b.file, nullptr);
    EXPECT_EQ(b.func, nullptr);
    EXPECT_EQ(b.line, 0u);
    EXPECT_EQ(b.code, 0);
    EXPECT_STREQ(verror_msg(&b), "Success.");
}

namespace
{

int checked_positive(int v)
{
    chk_assert(v > 0);
    return v;
}

} // namespace

TEST(assertions, chk_assert_logs_and_returns_failure)
{
    LogCapture cap;
    EXPECT_EQ(checked_positive(3), 3);
    EXPECT_EQ(cap.size(), 0u);
    EXPECT_EQ(checked_positive(-3), -1);
    const auto recs = cap.records();
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, static_cast<u32>(LOG_ERR));
    EXPECT_EQ(recs[0].tag, KP_LOG_TAG);
    EXPECT_EQ(recs[0].message, "expr[v > 0]: chk_assert failed\n");
    EXPECT_EQ(recs[0].func, "checked_positive");
    EXPECT_EQ(recs[0].file, __FILE__);
}

TEST(assertions, pl_assert_log_texts)
{
    LogCapture cap;
    pl_assert_log("bsv", "x.cpp", 12, "fn", "p != NULL", 0);
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, static_cast<u32>(LOG_ERR));
    EXPECT_EQ(recs[0].tag, "bsv");
    EXPECT_EQ(recs[0].file, "x.cpp");
    EXPECT_EQ(recs[0].line, 12);
    EXPECT_EQ(recs[0].message, "expr[p != NULL]: assert failed\n");
}

TEST(assertions, pl_assert_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int one = 1;
    EXPECT_DEATH(pl_assert(one == 2), "");
    pl_assert(one == 1); // a true expression does nothing
}

TEST(assertions, dump_stack_returns_zero_and_keeps_errno)
{
    LogCapture cap;
    errno = EBUSY;
    EXPECT_EQ(pl_dump_stack(), 0);
    EXPECT_EQ(errno, EBUSY);
}
