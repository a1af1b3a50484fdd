#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"

namespace
{

struct LbufDeleter {
    void operator()(lbuf_t *lb) const { lbuf_exit(lb); }
};
using LbufPtr = std::unique_ptr<lbuf_t, LbufDeleter>;

// Records the callbacks' calls; `user` points at one.
struct events_t {
    std::vector<void *> allocs;
    std::vector<void *> frees;
    static void on_alloc(void *p, void *user)
    {
        static_cast<events_t *>(user)->allocs.push_back(p);
    }
    static void on_free(void *p, void *user) { static_cast<events_t *>(user)->frees.push_back(p); }
};

LbufPtr make_lbuf(events_t *ev = nullptr, u32 item_size = 0, const char *name = "test")
{
    lbuf_conf_t c{};
    c.name = name;
    c.item_size = item_size;
    if (ev != nullptr) {
        c.on_alloc = &events_t::on_alloc;
        c.on_free = &events_t::on_free;
        c.user = ev;
    }
    return LbufPtr(lbuf_init(&c));
}

std::set<void *> walk(lbuf_t *lb)
{
    std::set<void *> out;
    lbuf_lock(lb);
    lbuf_iter_t it;
    lbuf_iter_init(lb, &it);
    while (void *p = lbuf_iter_next(&it))
        out.insert(p);
    lbuf_unlock(lb);
    return out;
}

} // namespace

TEST(Lbuf, TracksEveryItem)
{
    events_t ev;
    auto lb = make_lbuf(&ev);
    ASSERT_NE(lb, nullptr);
    std::vector<void *> items;
    for (u32 size : {1u, 7u, 16u, 20u, 100u, 4096u}) {
        void *p = lbuf_malloc(lb.get(), size);
        ASSERT_NE(p, nullptr);
        // Payloads behind the header are aligned for any type.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        memset(p, 0xAB, size);
        items.push_back(p);
    }
    EXPECT_EQ(lbuf_count(lb.get()), items.size());
    EXPECT_EQ(ev.allocs, items);
    EXPECT_EQ(walk(lb.get()), std::set<void *>(items.begin(), items.end()));
    for (void *p : items)
        EXPECT_EQ(lbuf_has(lb.get(), p), 1);
    int outside = 0;
    EXPECT_EQ(lbuf_has(lb.get(), &outside), 0);

    lbuf_free(lb.get(), items[2]);
    lbuf_free(lb.get(), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), items.size() - 1);
    EXPECT_EQ(ev.frees, std::vector<void *>{items[2]});
    EXPECT_EQ(lbuf_has(lb.get(), items[2]), 0);

    lbuf_clear(lb.get());
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    EXPECT_EQ(ev.frees.size(), items.size());
    EXPECT_TRUE(walk(lb.get()).empty());
    // Usable after a clear.
    EXPECT_NE(lbuf_malloc(lb.get(), 8), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), 1u);
}

TEST(Lbuf, ZeroedAndStrings)
{
    auto lb = make_lbuf();
    auto *z = static_cast<u8 *>(lbuf_malloc0(lb.get(), 64, 1));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(z[i], 0);

    EXPECT_STREQ(lbuf_strdup(lb.get(), "hello"), "hello");
    EXPECT_EQ(lbuf_strdup(lb.get(), nullptr), nullptr);
    EXPECT_STREQ(lbuf_strndup(lb.get(), "hello", 3), "hel");
    EXPECT_STREQ(lbuf_strndup(lb.get(), "hi", 10), "hi");
    EXPECT_STREQ(lbuf_asprintf(lb.get(), "%s=%d", "n", 42), "n=42");
    EXPECT_EQ(lbuf_count(lb.get()), 5u);
    // Everything was allocated from the buffer: a clear releases it all.
    lbuf_clear(lb.get());
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(Lbuf, Realloc)
{
    events_t ev;
    auto lb = make_lbuf(&ev);
    auto *p = static_cast<char *>(lbuf_realloc(lb.get(), nullptr, 16));
    ASSERT_NE(p, nullptr);
    strcpy(p, "fifteen chars..");
    EXPECT_EQ(lbuf_count(lb.get()), 1u);

    EXPECT_EQ(lbuf_realloc(lb.get(), p, 8), p);  // smaller: same item
    EXPECT_EQ(lbuf_realloc(lb.get(), p, 16), p); // same size: same item

    auto *q = static_cast<char *>(lbuf_realloc(lb.get(), p, 4000));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "fifteen chars..");
    EXPECT_EQ(lbuf_count(lb.get()), 1u);
    EXPECT_EQ(lbuf_has(lb.get(), q), 1);
    EXPECT_EQ(ev.frees.size(), 1u); // the old item went through lbuf_free

    EXPECT_EQ(lbuf_realloc(lb.get(), q, 0), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(Lbuf, SlabNeedsItemSize)
{
    {
        LogCapture cap;
        auto lb = make_lbuf(nullptr, 0);
        EXPECT_EQ(lbuf_slab_malloc(lb.get()), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[B->item_size != 0]: chk_assert failed"))
            << cap.dump();
        EXPECT_EQ(lbuf_count(lb.get()), 0u);
    }
    auto lb = make_lbuf(nullptr, 24);
    void *a = lbuf_slab_malloc(lb.get());
    void *b = lbuf_slab_malloc(lb.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    memset(a, 1, 24);
    memset(b, 2, 24);
    EXPECT_EQ(lbuf_count(lb.get()), 2u);
}

TEST(Lbuf, InitWithoutConf)
{
    LbufPtr lb(lbuf_init(nullptr));
    ASSERT_NE(lb, nullptr);
    void *p = lbuf_malloc(lb.get(), 10);
    ASSERT_NE(p, nullptr);
    lbuf_free(lb.get(), p);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(Lbuf, HolderFreesWhileWalking)
{
    events_t ev;
    auto lb = make_lbuf(&ev);
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(lbuf_malloc(lb.get(), 32), nullptr);
    lbuf_lock(lb.get());
    lbuf_iter_t it;
    lbuf_iter_init(lb.get(), &it);
    int n = 0;
    while (void *p = lbuf_iter_next(&it)) {
        EXPECT_EQ(lbuf_has(lb.get(), p), 1); // the holder may ask while it walks
        lbuf_free(lb.get(), p);
        ++n;
    }
    lbuf_unlock(lb.get());
    EXPECT_EQ(n, 50);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
    EXPECT_EQ(ev.frees.size(), 50u);

    // The holder may allocate as well: it uses the mutex it holds.
    lbuf_lock(lb.get());
    void *p = lbuf_malloc(lb.get(), 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lbuf_has(lb.get(), p), 1);
    lbuf_unlock(lb.get());
    EXPECT_EQ(lbuf_count(lb.get()), 1u);
}

TEST(Lbuf, SizeNearLimitIsRefused)
{
    auto lb = make_lbuf();
    // Header plus payload would wrap a 32-bit size.
    EXPECT_EQ(lbuf_malloc(lb.get(), UINT32_MAX), nullptr);
    EXPECT_EQ(lbuf_malloc(lb.get(), UINT32_MAX - 8), nullptr);
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

// Another thread's free must wait until the holder unlocks.
TEST(Lbuf, OtherThreadsFreeWaitsForUnlock)
{
    auto lb = make_lbuf();
    void *theirs = lbuf_malloc(lb.get(), 16);
    std::vector<void *> mine;
    for (int i = 0; i < 10; ++i)
        mine.push_back(lbuf_malloc(lb.get(), 16));

    lbuf_lock(lb.get());
    std::atomic<bool> freed{false};
    std::atomic<pid_t> other_tid{0};
    std::thread other([&] {
        other_tid = kp_test::this_tid();
        lbuf_free(lb.get(), theirs);
        freed = true;
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(other_tid, "the other thread to wait for the lock"));
    EXPECT_FALSE(freed.load());

    // The holder walks and frees its own items meanwhile.
    lbuf_iter_t it;
    lbuf_iter_init(lb.get(), &it);
    int walked = 0;
    while (void *p = lbuf_iter_next(&it)) {
        ++walked;
        if (p != theirs)
            lbuf_free(lb.get(), p);
    }
    EXPECT_EQ(walked, 11);
    EXPECT_FALSE(freed.load());
    lbuf_unlock(lb.get());
    other.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}

TEST(Lbuf, ConcurrentAllocAndFree)
{
    auto lb = make_lbuf();
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void *> live;
            for (int i = 0; i < kRounds; ++i) {
                void *p = lbuf_malloc(lb.get(), static_cast<u32>(8 + (i % 64)));
                ASSERT_NE(p, nullptr);
                memset(p, t, 8);
                live.push_back(p);
                if (i % 3 == 2) {
                    lbuf_free(lb.get(), live.front());
                    live.erase(live.begin());
                }
            }
            for (void *p : live)
                lbuf_free(lb.get(), p);
        });
    }
    // A walker under the lock alongside them.
    for (int i = 0; i < 20; ++i)
        (void)walk(lb.get());
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(lbuf_count(lb.get()), 0u);
}
