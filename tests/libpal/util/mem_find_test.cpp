#include "libpal/memory/mem_find.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The bytes in a heap block of exactly their size, so that ASan reports any
// read past the end.
class Exact
{
  public:
    explicit Exact(const std::vector<u8> &bytes)
        : size_(static_cast<u32>(bytes.size())), p_(new u8[bytes.empty() ? 1 : bytes.size()])
    {
        if (!bytes.empty())
            memcpy(p_.get(), bytes.data(), bytes.size());
    }
    const u8 *data() const { return p_.get(); }
    u32 size() const { return size_; }
    // Offset of a result inside the block, -1 for NULL.
    long at(const u8 *r) const { return r == nullptr ? -1 : static_cast<long>(r - p_.get()); }

  private:
    u32 size_;
    std::unique_ptr<u8[]> p_;
};

std::vector<u8> bytes(const char *text)
{
    return std::vector<u8>(text, text + strlen(text));
}

std::string hex(const std::vector<u8> &v)
{
    std::string s;
    char b[3];
    for (u8 c : v) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

} // namespace

TEST(mem_find, exact_search_cases)
{
    struct Case {
        const char *hay, *needle;
        long at; // -1: NULL
    };
    const Case cases[] = {
        {"hello world", "world", 6}, // at the very end
        {"hello world", "hello", 0},
        {"hello world", "o w", 4},
        {"hello world", "d", 10},
        {"hello world", "worlds", -1},
        {"hello world", "hello world", 0},
        {"hello world", "hello world!", -1},
        {"aaaaab", "aab", 3},
        {"abcabcabd", "abd", 6},
        {"abc", "", -1}, // quick search finds no empty needle
        {"", "a", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.hay) + " / " + c.needle);
        const Exact hay(bytes(c.hay));
        const Exact needle(bytes(c.needle));
        EXPECT_EQ(hay.at(mem_find_qs(hay.data(), hay.size(), needle.data(), needle.size())), c.at);
        EXPECT_EQ(hay.at(mem_find_qs_str(hay.data(), hay.size(), c.needle)), c.at);
        if (needle.size() > 0) {
            EXPECT_EQ(hay.at(mem_find(hay.data(), hay.size(), needle.data(), needle.size())), c.at);
            EXPECT_EQ(hay.at(mem_find_simple(hay.data(), hay.size(), needle.data(), needle.size())),
                      c.at);
        }
    }
}

TEST(mem_find, empty_needles_and_null_arguments)
{
    const Exact hay(bytes("abc"));
    const u8 n = 'a';
    EXPECT_EQ(mem_find_simple(hay.data(), hay.size(), &n, 0), hay.data());
    EXPECT_EQ(mem_find(hay.data(), hay.size(), &n, 0), hay.data());
    EXPECT_EQ(mem_find_qs(hay.data(), hay.size(), &n, 0), nullptr);
    EXPECT_EQ(mem_find_qs(nullptr, 3, &n, 1), nullptr);
    EXPECT_EQ(mem_find_qs(hay.data(), hay.size(), nullptr, 1), nullptr);
    EXPECT_EQ(mem_find_qs_str(hay.data(), hay.size(), nullptr), nullptr);
    EXPECT_EQ(mem_find_mask(nullptr, 3, &n, 1, nullptr), nullptr);
    EXPECT_EQ(mem_find_simple(hay.data(), hay.size(), nullptr, 1), nullptr);
    EXPECT_EQ(mem_find_pattern(hay.data(), hay.size(), nullptr), nullptr);
}

TEST(mem_find, masked_search_cases)
{
    struct Case {
        std::vector<u8> hay, needle;
        const char *mask; // nullptr: none
        long at;
    };
    const Case cases[] = {
        {{1, 1, 2}, {1, 2}, nullptr, 1},   {{1, 1, 2}, {1, 2}, "__", 1},
        {{1, 5, 2}, {1, 0, 2}, "_?_", 0},  {{9, 1, 5, 2}, {1, 0, 2}, "_?_", 1},
        {{1, 5, 3}, {1, 0, 2}, "_?_", -1}, {{7, 8}, {0, 0}, "??", 0},
        {{1, 2, 3}, {3, 0}, "_?", -1}, // the wild byte would lie past the end
        {{1, 2}, {1, 2}, "_", -1},     // mask shorter than the needle
        {{1, 2}, {1, 2}, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.hay) + " / " + hex(c.needle) + " / " + (c.mask ? c.mask : "-"));
        const Exact hay(c.hay);
        const Exact needle(c.needle);
        EXPECT_EQ(
            hay.at(mem_find_mask(hay.data(), hay.size(), needle.data(), needle.size(), c.mask)),
            c.at);
    }
}

TEST(mem_find, pattern_texts)
{
    struct Case {
        std::vector<u8> hay;
        const char *pattern;
        long at;
    };
    const Case cases[] = {
        {{1, 1, 2}, "0102", 1},  // plain hex: quick search
        {{1, 5, 2}, "01?02", 0}, // with a wild byte: masked search
        {{1, 1, 2}, "0?02", -1}, // a lone digit before '?' does not parse
        {{1, 1, 2}, "010", -1},  // odd number of digits
        {{1, 1, 2}, "01g2", -1}, // not a digit
        {{0xAB, 0xCD}, "abCD", 0},
        {{0x4D, 0x5A, 0x90, 0x00, 0x03, 0x00}, "4D5A??0300", 0},
        {{0x00, 0x4D, 0x5A, 0x90, 0x00, 0x00, 0x00}, "4D5A??00", 1},
        {{0x4D, 0x5A, 0x90}, "4D5A??00", -1},
        {{1, 2, 3}, "??", 0},
        {{1, 2, 3}, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + hex(c.hay));
        const Exact hay(c.hay);
        EXPECT_EQ(hay.at(mem_find_pattern(hay.data(), hay.size(), c.pattern)), c.at);
    }
}

// Every search agrees with glibc's memmem on many small random cases over a
// three-letter alphabet (many partial matches, matches at both ends).
TEST(mem_find, exact_searches_agree_with_memmem)
{
    u32 x = 2024;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 3000; round++) {
        std::vector<u8> h(next() % 40), n(1 + next() % 6);
        for (auto &b : h)
            b = static_cast<u8>('a' + next() % 3);
        for (auto &b : n)
            b = static_cast<u8>('a' + next() % 3);
        const Exact hay(h), needle(n);
        const void *ref = memmem(hay.data(), hay.size(), needle.data(), needle.size());
        const long want = ref == nullptr ? -1 : static_cast<const u8 *>(ref) - hay.data();
        SCOPED_TRACE(std::string(h.begin(), h.end()) + " / " + std::string(n.begin(), n.end()));
        ASSERT_EQ(hay.at(mem_find_qs(hay.data(), hay.size(), needle.data(), needle.size())), want);
        ASSERT_EQ(hay.at(mem_find(hay.data(), hay.size(), needle.data(), needle.size())), want);
        ASSERT_EQ(hay.at(mem_find_simple(hay.data(), hay.size(), needle.data(), needle.size())),
                  want);
    }
}

// Wildcard patterns agree with Python's regular expressions over bytes, a
// wild byte being '.' with DOTALL.
TEST(mem_find, patterns_agree_with_python_regex)
{
    u32 x = 77;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    struct Row {
        std::vector<u8> hay;
        std::string pattern;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 400; i++) {
        Row r;
        r.hay.resize(next() % 30);
        for (auto &b : r.hay)
            b = static_cast<u8>(0xFE + next() % 3); // 0xFE, 0xFF, 0x00
        const u32 n = 1 + next() % 5;
        for (u32 k = 0; k < n; k++) {
            const u32 v = next() % 4;
            if (v == 3) {
                r.pattern += "?";
            } else {
                char b[3];
                snprintf(b, sizeof(b), "%02X", static_cast<u8>(0xFE + v));
                r.pattern += b;
            }
        }
        rows.push_back(r);
    }
    const char *dir = std::getenv("KP_TEST_TMP");
    if (dir != nullptr)
        mkdir(dir, 0700); // may exist already
    const std::string path =
        std::string(dir != nullptr ? dir : "/tmp") + "/mem_find_" + std::to_string(getpid());
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (const auto &r : rows)
            fprintf(f, "%s %s\n", r.pattern.c_str(), hex(r.hay).c_str());
        fclose(f);
    }
    const std::string script = "import re,sys\n"
                               "for line in open(sys.argv[1]):\n"
                               "    p, *h = line.split()\n"
                               "    hay = bytes.fromhex(h[0] if h else '')\n"
                               "    rx = b''\n"
                               "    i = 0\n"
                               "    while i < len(p):\n"
                               "        if p[i] == '?':\n"
                               "            rx += b'.'; i += 1\n"
                               "        else:\n"
                               "            rx += re.escape(bytes.fromhex(p[i:i+2])); i += 2\n"
                               "    m = re.search(rx, hay, re.DOTALL)\n"
                               "    print(m.start() if m else -1)\n";
    FILE *p = popen(("python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), p)) > 0)
        out.append(chunk, got);
    pclose(p);
    unlink(path.c_str());

    std::istringstream lines(out);
    size_t i = 0;
    for (std::string l; std::getline(lines, l); i++) {
        ASSERT_LT(i, rows.size());
        const Exact hay(rows[i].hay);
        SCOPED_TRACE(rows[i].pattern + " in " + hex(rows[i].hay));
        EXPECT_EQ(hay.at(mem_find_pattern(hay.data(), hay.size(), rows[i].pattern.c_str())),
                  std::stol(l));
    }
    EXPECT_EQ(i, rows.size());
}
