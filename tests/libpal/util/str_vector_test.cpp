// String vector, string array, string stack, double-NUL lists, text sorts
// and memory streams.
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <strings.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_sort.h"
#include "libpal/string/str_stream.h"
#include "libpal/string/str_zz.h"
#include "libpal/utils/pl_array.h"
#include "support/log_capture.h"

using namespace std::string_literals;

namespace
{

std::vector<std::string> items_of(char *const *items, u32 count)
{
    return std::vector<std::string>(items, items + count);
}

std::vector<std::string> items_of(const str_vector_t &v)
{
    return items_of(v.items, v.count);
}

std::vector<std::string> random_words(std::mt19937 &rng, int n)
{
    std::vector<std::string> w;
    for (int i = 0; i < n; i++) {
        std::string s;
        int len = int(rng() % 4);
        for (int k = 0; k < len; k++)
            s += "aAbBz_"[rng() % 6];
        w.push_back(s);
    }
    return w;
}

TEST(StrVector, PushFlagsSkipEmptyAndDuplicatesAndCopy)
{
    str_vector_t v;
    str_vector_init(&v, STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
    char word[8] = "one";
    EXPECT_EQ(str_vector_push_back(&v, word), 0);
    EXPECT_EQ(str_vector_push_back(&v, ""), 0);
    EXPECT_EQ(str_vector_push_back(&v, "two"), 0);
    EXPECT_EQ(str_vector_push_back(&v, "one"), 0);
    EXPECT_EQ(str_vector_push_back(&v, "One"), 0);
    // A copy: changing the caller's text leaves the item alone.
    strcpy(word, "xxx");
    EXPECT_EQ(items_of(v), (std::vector<std::string>{"one", "two", "One"}));
    EXPECT_NE(v.items[0], word);
    str_vector_clear(&v);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.items, nullptr);

    // Without the flags the vector holds the caller's pointers as they are.
    str_vector_init(&v, 0);
    const char *lit = "x";
    str_vector_push_back(&v, lit);
    str_vector_push_back(&v, "");
    str_vector_push_back(&v, lit);
    EXPECT_EQ(v.count, 3u);
    EXPECT_EQ(v.items[0], lit);
    str_vector_clear(&v);
}

TEST(StrVector, PushNullIsACheckedFailure)
{
    LogCapture cap;
    str_vector_t *v = str_vector_new(STR_VEC_OWN);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->on_heap, 1u);
    EXPECT_EQ(str_vector_push_back(v, nullptr), -1);
    EXPECT_EQ(v->count, 0u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[str!=NULL]: chk_assert failed"));
    str_vector_free(v);
}

TEST(StrVector, GrowsAndStaysTerminatedWhileThereIsRoom)
{
    str_vector_t v;
    str_vector_init(&v, STR_VEC_OWN);
    std::vector<std::string> want;
    for (int i = 0; i < 1000; i++) {
        want.push_back(std::to_string(i));
        ASSERT_EQ(str_vector_push_back(&v, want.back().c_str()), 0);
    }
    EXPECT_EQ(items_of(v), want);
    EXPECT_GE(v.capacity, 1000u);
    ASSERT_EQ(str_vector_null_end(&v), 0);
    EXPECT_EQ(v.items[v.count], nullptr);
    str_vector_reset(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_NE(v.items, nullptr);
    str_vector_clear(&v);
}

TEST(StrVector, NullEndGrowth)
{
    str_vector_t v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_null_end(&v), 0);
    EXPECT_EQ(v.capacity, 16u);
    EXPECT_EQ(v.items[0], nullptr);
    for (int i = 0; i < 16; i++)
        str_vector_push_back(&v, "a");
    ASSERT_EQ(v.count, v.capacity);
    u32 cap = v.capacity;
    ASSERT_EQ(str_vector_null_end(&v), 0);
    EXPECT_EQ(v.capacity, cap * 2);
    EXPECT_EQ(v.items[16], nullptr);
    str_vector_clear(&v);
}

TEST(StrVector, FindAndRemove)
{
    str_vector_t v;
    str_vector_init(&v, STR_VEC_OWN);
    for (const char *s : {"a", "B", "c", "b", "a", "A"})
        str_vector_push_back(&v, s);
    EXPECT_EQ(str_vector_find(&v, "b"), 3);
    EXPECT_EQ(str_vector_ifind(&v, "b"), 1);
    EXPECT_EQ(str_vector_find(&v, "zz"), -1);
    EXPECT_EQ(str_vector_find(&v, nullptr), -1);
    v.flags |= STR_VEC_NOCASE;
    EXPECT_EQ(str_vector_find(&v, "b"), 1);
    v.flags &= ~STR_VEC_NOCASE;
    EXPECT_EQ(str_vector_remove(&v, "a"), 2);
    EXPECT_EQ(items_of(v), (std::vector<std::string>{"B", "c", "b", "A"}));
    v.flags |= STR_VEC_NOCASE;
    EXPECT_EQ(str_vector_remove(&v, "b"), 2);
    EXPECT_EQ(items_of(v), (std::vector<std::string>{"c", "A"}));
    str_vector_clear(&v);
}

// Sorted order and uniqueness against std::sort and std::unique with the
// same comparison, over random words with repeats and case variants.
TEST(StrVector, SortAndSortUniqueMatchStd)
{
    std::mt19937 rng(11);
    for (u32 flags : {STR_VEC_OWN, STR_VEC_OWN | STR_VEC_NOCASE}) {
        auto less = [&](const std::string &a, const std::string &b) {
            return (flags & STR_VEC_NOCASE) ? strcasecmp(a.c_str(), b.c_str()) < 0 : a < b;
        };
        auto same = [&](const std::string &a, const std::string &b) {
            return !less(a, b) && !less(b, a);
        };
        for (int round = 0; round < 20; round++) {
            auto words = random_words(rng, int(rng() % 40));
            str_vector_t v;
            str_vector_init(&v, flags);
            for (const auto &w : words)
                str_vector_push_back(&v, w.c_str());
            str_vector_sort(&v);
            auto got = items_of(v);
            auto want = words;
            std::sort(want.begin(), want.end(), less);
            // Equal-comparing words may come in any order: compare classes.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_TRUE(same(got[i], want[i])) << got[i] << " vs " << want[i];
            str_vector_sort_unique(&v);
            want.erase(std::unique(want.begin(), want.end(), same), want.end());
            got = items_of(v);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_TRUE(same(got[i], want[i]));
            str_vector_clear(&v);
        }
    }
}

TEST(StrVector, DupArgv)
{
    str_vector_t v;
    str_vector_init(&v, 0);
    for (const char *s : {"prog", "-x", ""})
        str_vector_push_back(&v, s);
    char **argv = str_vector_dup_argv(&v);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(strv_count(argv), 3);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_NE(argv[0], v.items[0]);
    EXPECT_STREQ(argv[2], "");
    EXPECT_EQ(argv[3], nullptr);
    strv_free(argv);
    str_vector_clear(&v);
}

TEST(StrVector, FromZz)
{
    struct {
        std::string zz;
        u32 max;
        std::vector<std::string> want;
    } rows[] = {
        {"a\0bb\0c\0\0"s, 0xFFFFFFFFu, {"a", "bb", "c"}},
        {"a\0bb\0c\0\0"s, 5, {"a", "bb"}},
        {"a\0bb\0c\0\0"s, 4, {"a"}}, // "bb" is not ended within 4 bytes
        {"\0\0"s, 0xFFFFFFFFu, {}},
        {"abc\0\0"s, 0, {}},
    };
    for (const auto &r : rows) {
        str_vector_t v;
        str_vector_init(&v, STR_VEC_OWN);
        str_vector_push_back(&v, "old");
        ASSERT_EQ(str_vector_from_zz(r.zz.data(), r.max, &v), 0);
        EXPECT_EQ(items_of(v), r.want);
        ASSERT_NE(v.items, nullptr);
        EXPECT_EQ(v.items[v.count], nullptr);
        str_vector_free(&v);
    }
}

TEST(StrArray, PushGrowTruncateFree)
{
    str_array_t *a = str_array_new(2, STR_ARRAY_OWN);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->items[0], nullptr);
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        want.push_back("w" + std::to_string(i));
        ASSERT_EQ(str_array_push(a, want.back().c_str()), 0);
        ASSERT_EQ(a->items[a->count], nullptr);
    }
    EXPECT_EQ(items_of(a->items, a->count), want);
    EXPECT_EQ(str_array_push(a, nullptr), -1);
    str_array_truncate(a, 3);
    EXPECT_EQ(a->count, 3u);
    EXPECT_EQ(a->items[3], nullptr);
    str_array_truncate(a, 10);
    EXPECT_EQ(a->count, 3u);
    str_array_free(a);
}

TEST(StrArray, SortUnique)
{
    str_array_t *a = str_array_new(0, STR_ARRAY_OWN);
    for (const char *s : {"b", "a", "c", "a", "b"})
        str_array_push(a, s);
    str_array_sort(a);
    EXPECT_EQ(items_of(a->items, a->count), (std::vector<std::string>{"a", "a", "b", "b", "c"}));
    str_array_sort_unique(a);
    EXPECT_EQ(items_of(a->items, a->count), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(a->items[3], nullptr);
    str_array_free(a);
}

TEST(StrArray, SplitDupKeepsEmptyFields)
{
    struct {
        const char *text;
        const char *seps;
        std::vector<std::string> want;
    } rows[] = {
        {"a,,c", ",", {"a", "", "c"}}, {"a,b;c", ",;", {"a", "b", "c"}},
        {",", ",", {"", ""}},          {"", ",", {""}},
        {"abc", "", {"abc"}},
    };
    for (const auto &r : rows) {
        str_array_t *a = str_array_split_dup(r.text, r.seps);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(items_of(a->items, a->count), r.want) << r.text;
        EXPECT_EQ(a->flags & STR_ARRAY_OWN, STR_ARRAY_OWN);
        str_array_free(a);
    }
    str_array_t *big = str_array_split_dup(std::string(99, ',').c_str(), ",");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->count, 100u);
    str_array_free(big);
    EXPECT_EQ(str_array_split_dup(nullptr, ","), nullptr);
}

TEST(StrArray, ReplaceInQuotes)
{
    struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"a \"b c\" d \"e f\"", "a \"b_c\" d \"e_f\""},
        {"x \"open y", "x \"open_y"},
        {"no quotes here", "no quotes here"},
        {"'a b' \"c d\"", "'a b' \"c_d\""},
    };
    for (const auto &r : rows) {
        std::string s = r.in;
        EXPECT_STREQ(str_replace_in_quotes(s.data(), '"', ' ', '_'), r.out);
    }
}

TEST(StrStack, LifoGrowthAndOwnership)
{
    str_stack_t s;
    ASSERT_NE(str_stack_init(&s, STR_STACK_OWN), nullptr);
    EXPECT_EQ(s.capacity, 64u);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(str_stack_push(&s, std::to_string(i).c_str()), 0);
    EXPECT_EQ(s.capacity, 256u);
    for (int i = 199; i >= 150; i--) {
        char *t = str_stack_pop(&s);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t), std::to_string(i));
        os_free(t);
    }
    str_stack_exit(&s); // frees the 150 left
    EXPECT_EQ(s.items, nullptr);

    ASSERT_NE(str_stack_init(&s, 0), nullptr);
    const char *lit = "dir";
    str_stack_push(&s, lit);
    EXPECT_EQ(str_stack_pop(&s), lit);
    EXPECT_EQ(str_stack_pop(&s), nullptr);
    str_stack_exit(&s);
}

TEST(StrZz, SplitLenDup)
{
    const std::string zz = "ab\0c\0def\0\0tail"s;
    const char *arr[4];
    u32 total = 0;
    EXPECT_EQ(str_split_zz(zz.data(), arr, 4, &total), 3);
    EXPECT_STREQ(arr[0], "ab");
    EXPECT_STREQ(arr[2], "def");
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(str_split_zz(zz.data(), arr, 3, nullptr), 3);
    EXPECT_EQ(str_split_zz("\0\0"s.data(), arr, 0, &total), 0);
    EXPECT_EQ(total, 1u);

    LogCapture cap;
    EXPECT_EQ(str_split_zz(zz.data(), arr, 2, &total), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "[str_split_zz] error: more '0' sep, max_sep=2\n"));

    struct {
        u32 max;
        int want;
    } rows[] = {{0, 8}, {10, 8}, {9, -1}, {1, -1}};
    for (const auto &r : rows)
        EXPECT_EQ(str_zz_len(zz.data(), r.max), r.want) << r.max;
    EXPECT_EQ(str_zz_len("\0\0"s.data(), 2), 0);
    // The limit is honoured: nothing past max bytes is read (ASan checks).
    char exact[3] = {'a', 0, 0};
    EXPECT_EQ(str_zz_len(exact, 3), 1);
    char open_end[3] = {'a', 'b', 0};
    EXPECT_EQ(str_zz_len(open_end, 3), -1);

    char *d = str_zz_dup(zz.data());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d, 10), zz.substr(0, 10));
    os_free(d);
}

TEST(StrSort, ArraysMatchStdSort)
{
    std::mt19937 rng(5);
    std::string bytes;
    for (int i = 0; i < 300; i++)
        bytes += char(rng());
    std::string want = bytes;
    std::sort(want.begin(), want.end(),
              [](char a, char b) { return (unsigned char)a < (unsigned char)b; });
    str_sort_chars(bytes.data(), u32(bytes.size()));
    EXPECT_EQ(bytes, want);

    std::vector<u32> nums(500);
    for (auto &n : nums)
        n = rng();
    auto nums_want = nums;
    std::sort(nums_want.begin(), nums_want.end());
    u32_sort(nums.data(), u32(nums.size()));
    EXPECT_EQ(nums, nums_want);

    auto words = random_words(rng, 60);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    auto shuffled = words;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<char *> ptrs;
    for (auto &w : shuffled)
        ptrs.push_back(w.data());
    str_sort_ptrs(ptrs.data(), u32(ptrs.size()));
    EXPECT_EQ(items_of(ptrs.data(), u32(ptrs.size())), words);
    for (size_t i = 0; i < words.size(); i++)
        EXPECT_EQ(str_bsearch(words[i].c_str(), ptrs.data(), u32(ptrs.size())), int(i));
    EXPECT_EQ(str_bsearch("zzzzzz", ptrs.data(), u32(ptrs.size())), -1);

    struct Rec {
        const char *name;
        int id;
    };
    std::vector<Rec> recs;
    for (size_t i = 0; i < shuffled.size(); i++)
        recs.push_back({shuffled[i].c_str(), int(i)});
    std::vector<void *> rp;
    for (auto &r : recs)
        rp.push_back(&r);
    str_sort_pptrs(rp.data(), u32(rp.size()));
    for (size_t i = 0; i < words.size(); i++) {
        EXPECT_EQ(static_cast<Rec *>(rp[i])->name, words[i]);
        EXPECT_EQ(str_bsearch_pp(words[i].c_str(), rp.data(), u32(rp.size())), int(i));
    }
    EXPECT_EQ(str_bsearch_pp("zzzzzz", rp.data(), u32(rp.size())), -1);
}

TEST(StrStream, ReadStream)
{
    mem_rstream_t *s = mem_rstream_new("hello world", 11);
    ASSERT_NE(s, nullptr);
    char out[8];
    EXPECT_EQ(mem_rstream_read(s, out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "hello");
    EXPECT_EQ(mem_rstream_read(s, out, 8), 6u);
    EXPECT_EQ(std::string(out, 6), " world");
    EXPECT_EQ(mem_rstream_read(s, out, 8), 0u);

    mem_buf_t mb;
    ASSERT_EQ(mem_buf_init(&mb, 0), 0);
    ASSERT_EQ(mem_buf_add(&mb, "abc", 3), 0);
    EXPECT_EQ(mem_rstream_take(s, &mb), 0);
    EXPECT_EQ(mb.data, nullptr);
    EXPECT_EQ(mb.len, 0u);
    EXPECT_EQ(mem_rstream_read(s, out, 8), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    mem_rstream_free(s);

    s = mem_rstream_new(nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mem_rstream_read(s, out, 8), 0u);
    mem_rstream_free(s);
}

TEST(StrStream, WriteStream)
{
    mem_buf_t *w = mem_wstream_new();
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->capacity, 4096u);
    u8 *bytes = reinterpret_cast<u8 *>(1);
    EXPECT_EQ(mem_wstream_detach(w, &bytes), 0);
    EXPECT_EQ(bytes, nullptr);
    std::string want;
    for (int i = 0; i < 2000; i++) {
        std::string piece = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(mem_wstream_write(w, piece.data(), u32(piece.size())), int(piece.size()));
        want += piece;
    }
    u32 len = w->len;
    EXPECT_EQ(mem_wstream_detach(w, &bytes), 0);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), want);
    EXPECT_EQ(bytes[len], 0);
    os_free(bytes);
    EXPECT_EQ(w->len, 0u);
    EXPECT_EQ(mem_wstream_write(w, "x", 1), 1);
    mem_wstream_clear(w);
    EXPECT_EQ(w->len, 0u);
    mem_wstream_free(w);
}

TEST(StrStream, BufReplace)
{
    struct {
        std::string text, from, to, want;
    } rows[] = {
        {"a-b-c", "-", "::", "a::b::c"},
        {"aaaa", "aa", "b", "bb"},
        {"xyz", "q", "r", "xyz"},
        {std::string(3000, 'a'), "a", "bb", std::string(6000, 'b')}, // past 4096
    };
    for (const auto &r : rows) {
        str_buf_t *b = str_buf_new();
        ASSERT_NE(b, nullptr);
        str_buf_append_cstr(b, r.text.c_str());
        ASSERT_EQ(str_buf_replace(b, r.from.c_str(), r.to.c_str()), 0);
        EXPECT_EQ(std::string(b->data, b->len), r.want);
        // The bytes behind the text stay zero.
        for (u32 i = b->len; i < b->capacity && i < b->len + 64; i++)
            ASSERT_EQ(b->data[i], 0) << i;
        str_buf_destroy(b);
    }
    str_buf_t *b = str_buf_new();
    EXPECT_EQ(str_buf_replace(b, "", "x"), -1);
    EXPECT_EQ(str_buf_replace(b, "a", "x"), 0);
    EXPECT_EQ(b->len, 0u);
    str_buf_destroy(b);
}

} // namespace
