#include "libpal/string/str_kv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

std::string get(const char *list, const char *seps, const char *key, int *rc = NULL)
{
    char out[64] = "junk";
    int r = str_kv_get(list, seps, key, out, sizeof(out));
    if (rc)
        *rc = r;
    return r == 0 ? std::string(out) : "<fail:" + std::string(out) + ">";
}

std::string set(const char *list, int mode, const char *key, const char *value,
                const char *seps = ",", u32 size = 64)
{
    std::vector<char> buf(size);
    snprintf(buf.data(), size, "%s", list);
    int rc = str_kv_set(buf.data(), size, seps, mode, key, value);
    return rc == 0 ? std::string(buf.data()) : "<fail:" + std::string(buf.data()) + ">";
}

} // namespace

TEST(StrKv, GetTrimsAndStopsAtItemWithoutKv)
{
    struct {
        const char *list;
        const char *key;
        const char *want;
    } rows[] = {
        {"a=1, b = 2 , c=3", "b", "2"},
        {"a=1, b = 2 , c=3", "c", "3"},
        {"a=1,,,c=3", "c", "3"},
        {"a=1,b=", "b", ""},
        {"a=1,b=x=y", "b", "x=y"},
        {"noeq,a=1", "a", "<fail:>"},
        {"a=1,noeq,b=2", "b", "<fail:>"},
        {"a=1,noeq,b=2", "a", "1"},
        {"a=1", "A", "<fail:>"},
        {"a=1", " a", "<fail:>"},
        {"", "a", "<fail:>"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(get(r.list, ",", r.key), r.want) << r.list << " / " << r.key;

    char out[64];
    EXPECT_EQ(str_kv_get_sep("a:1;b : x y ", ";", ':', "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x y");
    EXPECT_EQ(str_kv_get_line("x=1\r\ny = two\r\n", "y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "two");
}

TEST(StrKv, GetFailsOnOverlongItemsAndValues)
{
    LogCapture cap;
    std::string list = "a=" + std::string(8189, 'x') + ",b=2";
    EXPECT_EQ(get(list.c_str(), ",", "b"), "2"); // 8191 characters fit
    list = "a=" + std::string(8190, 'x') + ",b=2";
    EXPECT_EQ(get(list.c_str(), ",", "b"), "<fail:>");
    // The item may carry a secret: its length is logged, never its text.
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "item of 8192 characters, limit 8191")) << cap.dump();
    EXPECT_FALSE(cap.contains("xxx")) << cap.dump();

    char small[4] = "zz";
    EXPECT_EQ(str_kv_get("k=long", ",", "k", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "buf_size=4 need_size=5"));
}

TEST(StrKv, UnquotedBracketAndReverseLookups)
{
    char out[64];
    struct {
        const char *list;
        const char *want;
    } unq[] = {
        {"v='a b'", "a b"}, {"v=\"a b\"", "a b"}, {"v=[a b]", "a b"},   {"v='a b\"", "'a b\""},
        {"v=''", ""},       {"v='", "'"},         {"v=\"'x'\"", "'x'"},
    };
    for (const auto &r : unq) {
        ASSERT_EQ(str_kv_get_unquoted(r.list, ",", '=', "v", out, sizeof(out)), 0) << r.list;
        EXPECT_STREQ(out, r.want) << r.list;
    }
    EXPECT_EQ(str_kv_get_line_unquoted("x=1\nname = \"disk 1\"\n", "name", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "disk 1");

    const char *info = "ver=[1.8.12 [beta]]\nname=[srv]\nbad=[x\nempty=[]";
    EXPECT_EQ(str_kv_get_bracket(info, "ver", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.8.12 [beta]");
    EXPECT_EQ(str_kv_get_bracket(info, "empty", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(str_kv_get_bracket(info, "bad", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_bracket(info, "none", out, sizeof(out)), -1);
    char tiny[4];
    EXPECT_EQ(str_kv_get_bracket(info, "name", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "srv");
    EXPECT_EQ(str_kv_get_bracket(info, "ver", tiny, sizeof(tiny)), -1);

    EXPECT_EQ(str_kv_find_key("skip,a = 1 ,b=2", ",", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_kv_find_key("skip,a = 1 ,b=2", ",", '=', "1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(str_kv_find_key("a=1", ",", '=', "3", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
}

TEST(StrKv, SetModes)
{
    struct {
        const char *list;
        int mode;
        const char *key, *value, *want;
    } rows[] = {
        {"a=1,b=2", KV_SET_ALWAYS, "b", "3", "a=1,b=3"},
        {"a=1,b=2", KV_DEL_EXIST, "a", NULL, "b=2"},
        {"a=1,b=2", KV_SET_NOT_EXIST, "a", "9", "a=1,b=2"},
        {"a=1,b=2", KV_SET_ALWAYS, "c", "3", "a=1,b=2,c=3"},
        {"a=1,b=2", KV_SET_NOT_EXIST, "c", "3", "a=1,b=2,c=3"},
        {"a=1,b=2", KV_SET_EXIST, "c", "3", "a=1,b=2"},
        {"a=1,b=2", KV_SET_EXIST, "a", "", "a=,b=2"},
        {"a=1,b=2", KV_DEL_EXIST, "c", NULL, "a=1,b=2"},
        {"", KV_SET_ALWAYS, "a", "1", "a=1"},
        {"a=1", KV_DEL_EXIST, "a", NULL, ""},
        {",a=1,,b=2,", KV_SET_EXIST, "b", "5", "a=1,b=5"},
        // Keys match trimmed, as the readers match them.
        {"a=1, b=2", KV_SET_ALWAYS, "b", "3", "a=1,b=3"},
        {"a=1, b =2", KV_DEL_EXIST, "b", NULL, "a=1"},
        {"ab=1", KV_SET_EXIST, "a", "2", "ab=1"},
        {"flag,a=1", KV_SET_ALWAYS, "flag", "on", "flag,a=1,flag=on"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(set(r.list, r.mode, r.key, r.value), r.want)
            << r.list << " mode " << r.mode << " " << r.key;

    EXPECT_STREQ(kv_set_mode_name(KV_SET_ALWAYS), "set_always");
    EXPECT_STREQ(kv_set_mode_name(KV_SET_NOT_EXIST), "set_not_exist");
    EXPECT_STREQ(kv_set_mode_name(KV_SET_EXIST), "set_exist");
    EXPECT_STREQ(kv_set_mode_name(KV_DEL_EXIST), "del_exist");
}

// A value set is the value the readers then find, whatever the spacing of
// the list (a password line "passwd = secret" must really be replaced).
TEST(StrKv, SetThenGetAgree)
{
    const char *lists[] = {"user=x\npasswd = secret\n", "passwd=secret", "  passwd\t=s\nx=1",
                           "x=1\n\npasswd= a b \n"};
    for (const char *l : lists) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s", l);
        ASSERT_EQ(str_kv_set(buf, sizeof(buf), "\n", KV_SET_EXIST, "passwd", "ENC"), 0) << l;
        char out[32];
        ASSERT_EQ(str_kv_get(buf, "\n", "passwd", out, sizeof(out)), 0) << buf;
        EXPECT_STREQ(out, "ENC") << buf;
        EXPECT_EQ(strstr(buf, "secret"), nullptr) << buf;
        EXPECT_EQ(strstr(buf, " a b"), nullptr) << buf;
    }

    // A walk of edits, each checked against every key afterwards.
    char list[256] = "";
    std::vector<std::pair<std::string, std::string>> want;
    const char *keys[] = {"k1", "k2", "k3", "k4"};
    unsigned seed = 7;
    for (int step = 0; step < 400; step++) {
        seed = seed * 1103515245u + 12345u;
        const char *key = keys[(seed >> 8) % 4];
        int mode = int((seed >> 12) % 4) + 1;
        std::string value = std::to_string(step);
        ASSERT_EQ(str_kv_set(list, sizeof(list), ";", mode, key, value.c_str()), 0);
        auto it = std::find_if(want.begin(), want.end(), [&](auto &p) { return p.first == key; });
        if (mode == KV_DEL_EXIST && it != want.end())
            want.erase(it);
        else if ((mode == KV_SET_ALWAYS || mode == KV_SET_EXIST) && it != want.end())
            it->second = value;
        else if ((mode == KV_SET_ALWAYS || mode == KV_SET_NOT_EXIST) && it == want.end())
            want.emplace_back(key, value);
        for (const char *k : keys) {
            auto w = std::find_if(want.begin(), want.end(), [&](auto &p) { return p.first == k; });
            std::string got = get(list, ";", k);
            EXPECT_EQ(got, w == want.end() ? "<fail:>" : w->second) << list;
        }
    }
}

TEST(StrKv, EditsThatDoNotFitFailAndKeepTheList)
{
    LogCapture cap;
    EXPECT_EQ(set("a=1,b=2", KV_SET_ALWAYS, "c", "3", ",", 8), "<fail:a=1,b=2>");
    EXPECT_EQ(set("a=1,b=2", KV_SET_ALWAYS, "c", "3", ",", 12), "a=1,b=2,c=3");
    EXPECT_EQ(set("a=1,b=2", KV_SET_ALWAYS, "a", "long value", ",", 12), "<fail:a=1,b=2>");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "buf_size=8 need_size=12"));
    EXPECT_EQ(set("a=1", 0, "a", "1"), "<fail:a=1>");
    EXPECT_EQ(set("a=1", 5, "a", "1"), "<fail:a=1>");

    char dst[16] = "a=1";
    EXPECT_EQ(str_kv_add_url_arg(dst, sizeof(dst), "b", "x y"), dst);
    EXPECT_STREQ(dst, "a=1&b=x%20y");
    EXPECT_EQ(str_kv_add_url_arg(dst, sizeof(dst), "c", "12"), nullptr);
    EXPECT_STREQ(dst, "a=1&b=x%20y");
    char empty[16] = "";
    EXPECT_EQ(str_kv_add_url_arg(empty, sizeof(empty), "k", "a&b=c"), empty);
    EXPECT_STREQ(empty, "k=a%26b%3Dc");
}

// Query values come back as python's urllib.parse.unquote decodes them.
TEST(StrKv, UrlArgsRoundTripAgainstPythonUnquote)
{
    const char *values[] = {"plain", "a b&c=d/e", "100%", "x+y", "caf\xc3\xa9", "#?;", ""};
    char query[512] = "";
    for (size_t i = 0; i < PL_ARRAY_SIZE(values); i++) {
        std::string key = "k" + std::to_string(i);
        ASSERT_NE(str_kv_add_url_arg(query, sizeof(query), key.c_str(), values[i]), nullptr);
    }
    for (size_t i = 0; i < PL_ARRAY_SIZE(values); i++) {
        std::string key = "k" + std::to_string(i);
        char out[64];
        ASSERT_EQ(str_kv_get_url_arg(query, key.c_str(), out, sizeof(out)), 0) << key;
        EXPECT_STREQ(out, values[i]);
    }
    if (system("python3 -c '' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 not available";
    std::string cmd = "python3 -c 'import sys, urllib.parse as u\n"
                      "for it in sys.argv[1].split(\"&\"):\n"
                      "  k, v = it.split(\"=\", 1)\n"
                      "  print(k, u.unquote(v, errors=\"surrogateescape\").encode("
                      "errors=\"surrogateescape\").hex())' '" +
                      std::string(query) + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char key[32], hexv[256];
    int rows = 0;
    while (fscanf(p, "%31s %255[0-9a-f]", key, hexv) >= 1) {
        char out[64];
        ASSERT_EQ(str_kv_get_url_arg(query, key, out, sizeof(out)), 0);
        std::string want;
        for (size_t i = 0; hexv[i] && hexv[i + 1]; i += 2)
            want += char(std::stoi(std::string(hexv + i, 2), nullptr, 16));
        EXPECT_EQ(std::string(out), want) << key;
        rows++;
        hexv[0] = '\0';
    }
    pclose(p);
    EXPECT_EQ(rows, int(PL_ARRAY_SIZE(values)));
}

TEST(StrKv, LineColumnsAndTokens)
{
    const char *lsblk = "NAME SIZE TYPE\nsda  100G disk\nsda1 50G  part\nsdb  1T   disk\n";
    char *v = str_lines_find_col(lsblk, " ", "sda1", 0, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "50G");
    os_free(v);
    v = str_lines_find_col(lsblk, " ", "disk", 2, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "sda");
    os_free(v);
    EXPECT_EQ(str_lines_find_col(lsblk, " ", "sdc", 0, 1), nullptr);
    EXPECT_EQ(str_lines_find_col(lsblk, " ", "sda", 0, 7), nullptr);

    v = str_lines_find_tok(lsblk, "1T", " ", 2);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "disk");
    os_free(v);
    v = str_lines_find_tok("model: Foo Disk \nserial:  X1 ", "serial", ":", 1);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "X1");
    os_free(v);
    EXPECT_EQ(str_lines_find_tok(lsblk, "none", " ", 0), nullptr);
}
