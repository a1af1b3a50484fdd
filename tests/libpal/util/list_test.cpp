#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log.h"
#include "libpal/utils/list.h"
#include "support/log_capture.h"

namespace
{

struct item_t {
    int id;
    list_node_t link;
};
constexpr size_t kOff = offsetof(item_t, link);

std::vector<int> ids(const list_node_t *head)
{
    std::vector<int> out;
    for (const list_node_t *it = head->next; it != head; it = it->next)
        out.push_back(static_cast<const item_t *>(list_node_to_off(it, kOff))->id);
    return out;
}

std::vector<int> ids_backward(const list_node_t *head)
{
    std::vector<int> out;
    for (const list_node_t *it = head->prev; it != head; it = it->prev)
        out.insert(out.begin(), static_cast<const item_t *>(list_node_to_off(it, kOff))->id);
    return out;
}

// Prints every log call to standard error, so death tests can match the text.
void stderr_hook(u32, const char *, const char *, int, const char *, int, const char *fmt,
                 va_list va)
{
    vfprintf(stderr, fmt, va);
}

TEST(ListTest, EmptyListQueriesChangeNothing)
{
    list_node_t head;
    list_head_init(&head);
    EXPECT_EQ(list_empty(&head, LIST_LOC), 1);
    EXPECT_EQ(list_top(&head, kOff), nullptr);
    EXPECT_EQ(list_tail(&head, kOff), nullptr);
    EXPECT_EQ(list_pop(&head, kOff), nullptr);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_check_head(&head, nullptr), &head);
}

TEST(ListTest, PopOfOnlyNodeLeavesHeadSelfLinked)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t a{1, {}};
    list_add_tail(&head, &a.link, LIST_LOC);
    EXPECT_EQ(list_top(&head, kOff), &a);
    EXPECT_EQ(list_tail(&head, kOff), &a);
    EXPECT_EQ(list_pop(&head, kOff), &a);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    // The popped node keeps its old links.
    EXPECT_EQ(a.link.next, &head);
    EXPECT_EQ(a.link.prev, &head);
}

TEST(ListTest, DelKeepsLinksAndDelInitSelfLinks)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t it[3] = {{0, {}}, {1, {}}, {2, {}}};
    for (auto &x : it)
        list_add_tail(&head, &x.link, LIST_LOC);
    list_del(&it[1].link, LIST_LOC);
    EXPECT_EQ(it[1].link.prev, &it[0].link);
    EXPECT_EQ(it[1].link.next, &it[2].link);
    EXPECT_EQ(ids(&head), (std::vector<int>{0, 2}));
    list_del_init(&it[2].link, LIST_LOC);
    EXPECT_EQ(list_empty(&it[2].link, LIST_LOC), 1);
    EXPECT_EQ(ids(&head), (std::vector<int>{0}));
    EXPECT_EQ(list_check_head(&head, nullptr), &head);
}

TEST(ListTest, InsertAfterBeforeAndSwap)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t it[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    list_add(&head, &it[1].link);                       // 1
    list_add(&head, &it[0].link);                       // 0 1
    list_add_after(nullptr, &it[1].link, &it[3].link);  // 0 1 3
    list_add_before(nullptr, &it[3].link, &it[2].link); // 0 1 2 3
    EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 2, 3}));
    list_swap(&it[2].link, &it[4].link); // 0 1 4 3
    EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 4, 3}));
    EXPECT_EQ(ids_backward(&head), (std::vector<int>{0, 1, 4, 3}));
    EXPECT_EQ(it[2].link.next, &it[3].link); // old node's links untouched
    EXPECT_EQ(list_entry_or_null(&head, &head, kOff), nullptr);
    EXPECT_EQ(list_entry_or_null(&head, &it[4].link, kOff), &it[4]);
    EXPECT_EQ(list_node_from_off(&it[4], kOff), &it[4].link);
}

TEST(ListTest, AppendAndPrependLists)
{
    struct Case {
        std::vector<int> to, from, appended, prepended;
    };
    const Case cases[] = {
        {{1, 2}, {}, {1, 2}, {1, 2}},
        {{}, {3, 4}, {3, 4}, {3, 4}},
        {{1, 2}, {3, 4, 5}, {1, 2, 3, 4, 5}, {3, 4, 5, 1, 2}},
        {{}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        for (int prepend = 0; prepend < 2; prepend++) {
            std::vector<item_t> items(c.to.size() + c.from.size());
            list_node_t to = LIST_HEAD_INIT(to), from = LIST_HEAD_INIT(from);
            size_t k = 0;
            for (int v : c.to) {
                items[k].id = v;
                list_add_tail(&to, &items[k++].link, LIST_LOC);
            }
            for (int v : c.from) {
                items[k].id = v;
                list_add_tail(&from, &items[k++].link, LIST_LOC);
            }
            if (prepend)
                list_prepend_list(&to, &from);
            else
                list_append_list(&to, &from);
            EXPECT_EQ(ids(&to), prepend ? c.prepended : c.appended);
            EXPECT_EQ(ids_backward(&to), prepend ? c.prepended : c.appended);
            EXPECT_EQ(list_empty(&from, LIST_LOC), 1);
            EXPECT_EQ(from.prev, &from);
        }
    }
}

// Random operations against a std::deque model; both directions of the ring
// and list_check are verified after every step.
TEST(ListTest, RandomOperationsMatchDeque)
{
    std::mt19937 rng(12345);
    std::vector<item_t> pool(64);
    std::vector<bool> linked(pool.size(), false);
    list_node_t head = LIST_HEAD_INIT(head);
    std::deque<int> model;
    for (size_t i = 0; i < pool.size(); i++)
        pool[i].id = static_cast<int>(i);
    for (int step = 0; step < 20000; step++) {
        int id = static_cast<int>(rng() % pool.size());
        switch (rng() % 4) {
        case 0:
            if (!linked[id]) {
                list_add(&head, &pool[id].link);
                model.push_front(id);
                linked[id] = true;
            }
            break;
        case 1:
            if (!linked[id]) {
                list_add_tail(&head, &pool[id].link, LIST_LOC);
                model.push_back(id);
                linked[id] = true;
            }
            break;
        case 2:
            if (linked[id]) {
                list_del_from(&head, &pool[id].link);
                model.erase(std::find(model.begin(), model.end(), id));
                linked[id] = false;
            }
            break;
        case 3: {
            auto *p = static_cast<item_t *>(list_pop(&head, kOff));
            if (model.empty()) {
                ASSERT_EQ(p, nullptr);
            } else {
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(p->id, model.front());
                linked[model.front()] = false;
                model.pop_front();
            }
            break;
        }
        }
        std::vector<int> want(model.begin(), model.end());
        ASSERT_EQ(ids(&head), want);
        ASSERT_EQ(ids_backward(&head), want);
        ASSERT_EQ(list_check_head(&head, nullptr), &head);
    }
}

TEST(ListTest, CheckFindsBrokenBackLinkSilentlyWithoutAbortText)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t it[3] = {{0, {}}, {1, {}}, {2, {}}};
    for (auto &x : it)
        list_add_tail(&head, &x.link, LIST_LOC);
    EXPECT_EQ(list_check(&it[1].link, nullptr), &it[1].link); // any node can start the walk
    it[1].link.prev = &it[2].link;
    LogCapture cap;
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
    EXPECT_EQ(list_check_head(&head, nullptr), nullptr);
    EXPECT_EQ(cap.size(), 0u);
}

TEST(ListTest, CheckFindsBadStartBackLink)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t a{0, {}};
    list_add_tail(&head, &a.link, LIST_LOC);
    head.prev = &head;
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
}

// A next chain that loops without passing the start again, or ends in NULL,
// must stop the walk instead of running forever or crashing.
TEST(ListTest, CheckTerminatesOnLoopAndNullLink)
{
    list_node_t head = LIST_HEAD_INIT(head);
    item_t it[3] = {{0, {}}, {1, {}}, {2, {}}};
    for (auto &x : it)
        list_add_tail(&head, &x.link, LIST_LOC);
    it[2].link.next = &it[1].link; // 0 -> 1 -> 2 -> 1 -> ...
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
    it[2].link.next = &it[2].link; // self loop
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
    it[2].link.next = nullptr;
    EXPECT_EQ(list_check(&head, nullptr), nullptr);
}

using ListDeathTest = ::testing::Test;

// The expected corrupt line; the hook reports whether the logged one equals it.
char g_expected[256];

void match_hook(u32 level, const char *tag, const char *, int, const char *func, int,
                const char *fmt, va_list va)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, va);
    bool same = level == LOG_ERR && strcmp(tag, "pal") == 0 && strcmp(func, "corrupt") == 0 &&
                strcmp(buf, g_expected) == 0;
    fprintf(stderr, "%s[%s]\n", same ? "MATCH" : "DIFFER", buf);
}

void corrupt_and_check()
{
    log_set_hook(nullptr, match_hook);
    list_node_t head = LIST_HEAD_INIT(head);
    item_t it[3] = {{0, {}}, {1, {}}, {2, {}}};
    for (auto &x : it)
        list_add_tail(&head, &x.link, LIST_LOC);
    it[1].link.prev = &head; // second node after the start
    snprintf(g_expected, sizeof(g_expected), "walk: prev corrupt in node %p (2) of %p\n",
             static_cast<void *>(&it[1].link), static_cast<void *>(&head));
    list_check(&head, "walk");
}

void del_from_empty()
{
    log_set_hook(nullptr, stderr_hook);
    list_node_t head = LIST_HEAD_INIT(head);
    list_del_from(&head, &head);
}

TEST(ListDeathTest, CheckWithAbortTextNamesSecondNodeAndEnds)
{
    EXPECT_DEATH(corrupt_and_check(),
                 "MATCH\\[walk: prev corrupt in node 0x[0-9a-f]+ \\(2\\) of 0x[0-9a-f]+");
}

TEST(ListDeathTest, DelFromEmptyListIsFatal)
{
    EXPECT_DEATH(del_from_empty(), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}

} // namespace
