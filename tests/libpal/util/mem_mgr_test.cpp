// Slab and pool managers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_mgr.h"

TEST(mem_mgr, slab_items_are_item_size_and_released_together)
{
    struct node_t {
        void *left, *right;
        u64 key;
        i32 balance;
    };
    mem_mgr_t *mgr = mem_slab_mgr_init(0, nullptr, sizeof(node_t));
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->item_size, sizeof(node_t));
    std::vector<node_t *> nodes;
    for (int i = 0; i < 50; i++) {
        auto *n =
            static_cast<node_t *>(i % 2 ? mem_slab_mgr_calloc(mgr) : mem_slab_mgr_malloc(mgr));
        ASSERT_NE(n, nullptr);
        if (i % 2) {
            EXPECT_EQ(n->left, nullptr);
            EXPECT_EQ(n->key, 0u);
        }
        std::memset(n, 0x5C, sizeof(*n)); // the whole item is usable
        nodes.push_back(n);
    }
    EXPECT_EQ(lbuf_count(mgr->lbuf), 50u);
    mem_slab_mgr_free(mgr, nodes[0]);
    EXPECT_EQ(lbuf_count(mgr->lbuf), 49u);
    mem_slab_mgr_clear(mgr);
    EXPECT_EQ(lbuf_count(mgr->lbuf), 0u);
    ASSERT_NE(mem_slab_mgr_malloc(mgr), nullptr);
    mem_slab_mgr_exit(mgr); // ASan reports anything left behind
    mem_slab_mgr_exit(nullptr);
}

TEST(mem_mgr, pool_exit_releases_every_strdup)
{
    mem_mgr_t *mgr = mem_pool_mgr_init(0, nullptr);
    ASSERT_NE(mgr, nullptr);
    for (int i = 0; i < 100; i++) {
        const std::string s = "entry-" + std::to_string(i);
        char *c = mem_pool_mgr_strdup(mgr, s.c_str());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(std::string(c), s);
        EXPECT_TRUE(lbuf_has(mgr->lbuf, c));
    }
    EXPECT_EQ(mem_pool_mgr_strdup(mgr, nullptr), nullptr);
    void *raw = mem_pool_mgr_malloc(mgr, 1000);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(lbuf_count(mgr->lbuf), 101u);
    mem_pool_mgr_free(mgr, raw);
    EXPECT_EQ(lbuf_count(mgr->lbuf), 100u);

    mgr->free = nullptr; // a manager without free ignores frees
    mem_pool_mgr_free(mgr, mem_pool_mgr_malloc(mgr, 8));
    EXPECT_EQ(lbuf_count(mgr->lbuf), 101u);
    mem_pool_mgr_exit(mgr); // releases the strings: the leak checker would see them
}

TEST(mem_mgr, nonzero_flags_end_the_process)
{
    EXPECT_DEATH(static_cast<void>(mem_slab_mgr_init(1, nullptr, 8)), "");
    EXPECT_DEATH(static_cast<void>(mem_pool_mgr_init(2, nullptr)), "");
}
