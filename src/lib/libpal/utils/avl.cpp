#include "libpal/utils/avl.h"

#include <cstring>
#include <memory>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/pl_cmp.h"
#include "liblog/log.h"

namespace
{

inline bool key_is_str(u32 flags)
{
    return (flags & (PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_STR)) != 0;
}

// Integer keys are pointer-width words: compare all of them.
pl_map_cmp_fn pick_compare(const pl_map_param_t *param)
{
    if (param->compare_fn)
        return param->compare_fn;
    if (key_is_str(param->flags))
        return cmp_key_get_proc(param->flags, nullptr);
    return cmp_u64;
}

template <class T> int compare(const T *t, const void *a, const void *b)
{
    return cmp_sign(t->compare_fn(a, b));
}

template <class T> char *pool_copy(T *t, const void *s)
{
    return mem_pool_mgr_strdup(t->hpool, static_cast<const char *>(s));
}

// A key word to store: a pool copy under PL_MAP_F_KEY_COPY. NULL on failure.
template <class T> void *stored_key(T *t, const void *key)
{
    if (t->flags & PL_MAP_F_KEY_COPY)
        return pool_copy(t, key);
    return const_cast<void *>(key);
}

template <class T> void release_key(T *t, void *key)
{
    if (t->flags & PL_MAP_F_KEY_COPY)
        mem_pool_mgr_free(t->hpool, key);
}

void release_value(avl_t *t, void *value)
{
    if (value == nullptr)
        return;
    if (t->flags & PL_MAP_F_VAL_COPY)
        mem_pool_mgr_free(t->hpool, value);
    else if (t->flags & PL_MAP_F_VAL_FREE)
        os_free(value);
    else if ((t->flags & PL_MAP_F_VAL_FREE_FN) && t->value_free_fn)
        t->value_free_fn(t->value_free_ctx, value);
}

template <class T, class N> N *mkNode(T *t)
{
    N *node = static_cast<N *>(mem_slab_mgr_calloc(t->hslab));
    chk_assert_null(node != NULL);
    return node;
}

// Rebalances the subtree at *pp after its side d (-1 left, 1 right) grew
// taller by one, or, with -d, after the other side shrank. Returns the new
// subtree root's balance.
template <class N> int rebalance(N **pp, int d)
{
    N *n = *pp;
    const int s = d > 0;
    if (n->balance != d) {
        n->balance += d;
        return n->balance;
    }
    N *c = n->child[s];
    if (c->balance == -d) {
        N *g = c->child[!s];
        n->child[s] = g->child[!s];
        c->child[!s] = g->child[s];
        g->child[s] = c;
        g->child[!s] = n;
        n->balance = g->balance == d ? -d : 0;
        c->balance = g->balance == -d ? d : 0;
        g->balance = 0;
        *pp = g;
        return 0;
    }
    n->child[s] = c->child[!s];
    c->child[!s] = n;
    c->balance -= d;
    n->balance = -c->balance;
    *pp = c;
    return c->balance;
}

// Finds key below *pp, or makes its node (from make() under *pp's empty
// place). *found gets the node. Returns 1 when the subtree grew, 0 when not,
// -1 when a node could not be made.
template <class T, class N, class Make>
int insert(T *t, N **pp, const void *key, N **found, Make &&make)
{
    N *n = *pp;
    if (n == nullptr) {
        n = make();
        if (n == nullptr)
            return -1;
        *pp = n;
        *found = n;
        t->count++;
        return 1;
    }
    const int r = compare(t, key, n->key);
    if (r == 0) {
        *found = n;
        return 0;
    }
    const int grew = insert(t, &n->child[r > 0], key, found, make);
    if (grew <= 0)
        return grew;
    return rebalance(pp, r) != 0 ? 1 : 0;
}

// Unlinks the outermost node on side `side` of the subtree at *pp into *out.
// Returns 1 when the subtree shrank.
template <class N> int take_extreme(N **pp, int side, N **out)
{
    N *n = *pp;
    if (n->child[side] != nullptr) {
        if (!take_extreme(&n->child[side], side, out))
            return 0;
        return rebalance(pp, side ? -1 : 1) == 0 ? 1 : 0;
    }
    *out = n;
    *pp = n->child[!side];
    return 1;
}

// Removes the node of key below *pp; release(node) runs before it is
// unlinked. Returns 1 when the subtree shrank, 0 when not, -1 when absent.
template <class T, class N, class Release>
int remove(T *t, N **pp, const void *key, Release &&release)
{
    N *n = *pp;
    if (n == nullptr)
        return -1;
    const int r = compare(t, key, n->key);
    if (r != 0) {
        const int shrank = remove(t, &n->child[r > 0], key, release);
        if (shrank <= 0)
            return shrank;
        return rebalance(pp, -r) == 0 ? 1 : 0;
    }
    release(n);
    t->count--;
    int shrank;
    if (n->child[0] == nullptr || n->child[1] == nullptr) {
        *pp = n->child[0] ? n->child[0] : n->child[1];
        shrank = 1;
    } else {
        // Take the replacement from the taller side (left when even), so
        // that its removal never calls for a rotation here.
        const int s = n->balance > 0;
        N *rep = nullptr;
        const int side_shrank = take_extreme(&n->child[s], !s, &rep);
        rep->child[0] = n->child[0];
        rep->child[1] = n->child[1];
        rep->balance = n->balance;
        *pp = rep;
        shrank = side_shrank ? (rebalance(pp, s ? -1 : 1) == 0 ? 1 : 0) : 0;
    }
    mem_slab_mgr_free(t->hslab, n);
    return shrank;
}

template <class T, class N> N *search(const T *t, const void *key)
{
    if (t == nullptr || key == nullptr)
        return nullptr;
    N *n = t->root;
    while (n != nullptr) {
        const int r = compare(t, key, n->key);
        if (r == 0)
            return n;
        n = n->child[r > 0];
    }
    return nullptr;
}

// Pushes n and its descendants along the iteration side.
template <class N> void push_path(avl_iter_t *it, N *n)
{
    const int side = it->dir ? 1 : 0;
    while (n != nullptr && it->depth < PL_AVL_ITER_DEPTH) {
        it->stack[it->depth++] = n;
        n = n->child[side];
    }
}

template <class N, class Val> int iter_pop(avl_iter_t *it, Val &&val)
{
    if (it->depth == 0) {
        it->key = nullptr;
        it->value = nullptr;
        it->node = nullptr;
        return 0;
    }
    N *n = static_cast<N *>(it->stack[--it->depth]);
    it->node = n;
    it->key = n->key;
    it->value = val(n);
    return 1;
}

template <class N, class Val> int iter_begin(N *root, avl_iter_t *it, int reverse, Val &&val)
{
    memset(it, 0, sizeof(*it));
    it->dir = reverse == 1 ? 1 : 0;
    push_path(it, root);
    return iter_pop<N>(it, val);
}

template <class N, class Val> int iter_next(avl_iter_t *it, Val &&val)
{
    N *n = static_cast<N *>(it->node);
    if (n == nullptr)
        return 0;
    push_path(it, n->child[it->dir ? 0 : 1]);
    return iter_pop<N>(it, val);
}

// Children before parent.
template <class T, class N> void free_nodes(T *t, N *n)
{
    if (n == nullptr)
        return;
    free_nodes(t, n->child[0]);
    free_nodes(t, n->child[1]);
    mem_slab_mgr_free(t->hslab, n);
}

// Height of the subtree, or -1 when it is unsound. *prev walks the nodes
// in order to check the key order; *nodes counts them.
template <class T, class N> int check(const T *t, const N *n, const N **prev, u64 *nodes)
{
    if (n == nullptr)
        return 0;
    const int hl = check(t, n->child[0], prev, nodes);
    if (hl < 0)
        return -1;
    if (*prev != nullptr && t->compare_fn((*prev)->key, n->key) >= 0)
        return -1;
    *prev = n;
    ++*nodes;
    const int hr = check(t, n->child[1], prev, nodes);
    if (hr < 0 || n->balance != hr - hl || hr - hl < -1 || hr - hl > 1)
        return -1;
    return (hl > hr ? hl : hr) + 1;
}

template <class T, class N> int check_tree(const T *t)
{
    if (t == nullptr)
        return 0;
    const N *prev = nullptr;
    u64 nodes = 0;
    return check(t, t->root, &prev, &nodes) >= 0 && nodes == t->count ? 1 : 0;
}

// Releases a partly made tree on an early return.
template <class T> void tree_free(T *t)
{
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}

void *map_value(avl_node_t *n)
{
    return n->value;
}

void *set_value(avl_set_node_t *n)
{
    return reinterpret_cast<void *>(uintptr_t(n->count));
}

} // namespace

avl_t *avl_new(const pl_map_param_t *param)
{
    pl_map_param_t def{};
    if (param == nullptr)
        param = &def;
    pl_unique<avl_t, tree_free<avl_t>> avl(static_cast<avl_t *>(os_malloc0(sizeof(avl_t))));
    chk_assert_null(avl != NULL);
    avl->flags = param->flags;
    avl->compare_fn = pick_compare(param);
    avl->value_free_fn = param->value_free_fn;
    avl->value_free_ctx = param->value_free_ctx;
    avl->hslab = mem_slab_mgr_init(param->slab_flags, param->alloc_opt, sizeof(avl_node_t));
    chk_assert_null(avl->hslab != NULL);
    avl->hpool = mem_pool_mgr_init(param->pool_flags, param->alloc_opt);
    chk_assert_null(avl->hpool != NULL);
    return avl.release();
}

int avl_insert(avl_t *avl, const void *key, void *value)
{
    if (avl == nullptr || key == nullptr)
        return -1;
    const u32 flags = avl->flags;
    // Copies first, so that a failure leaves the tree as it was.
    void *key_copy = stored_key(avl, key);
    if (key_copy == nullptr)
        return -1;
    void *value_copy = value;
    if ((flags & PL_MAP_F_VAL_COPY) && value != nullptr &&
        (value_copy = pool_copy(avl, value)) == nullptr) {
        release_key(avl, key_copy);
        return -1;
    }
    avl_node_t *node = nullptr;
    bool made = false;
    const int r = insert(avl, &avl->root, key, &node, [&]() -> avl_node_t * {
        avl_node_t *n = mkNode<avl_t, avl_node_t>(avl);
        if (n != nullptr) {
            n->key = key_copy;
            n->value = value_copy;
            made = true;
        }
        return n;
    });
    if (made)
        return 0;
    if (r < 0) {
        release_key(avl, key_copy);
        if (flags & PL_MAP_F_VAL_COPY)
            mem_pool_mgr_free(avl->hpool, value_copy);
        return -1;
    }
    // Present: the node takes the given key (or its fresh copy) and value.
    release_key(avl, node->key);
    node->key = key_copy;
    if (node->value != value || (flags & PL_MAP_F_VAL_COPY))
        release_value(avl, node->value);
    node->value = value_copy;
    return -1;
}

void *avl_get(avl_t *avl, const void *key)
{
    avl_node_t *n = search<avl_t, avl_node_t>(avl, key);
    return n ? n->value : nullptr;
}

int avl_del(avl_t *avl, const void *key)
{
    if (avl == nullptr || key == nullptr)
        return -1;
    const int r = remove(avl, &avl->root, key, [avl](avl_node_t *n) {
        release_key(avl, n->key);
        release_value(avl, n->value);
    });
    return r < 0 ? -1 : 0;
}

u64 avl_count(const avl_t *avl)
{
    return avl ? avl->count : 0;
}

void avl_free(avl_t *avl)
{
    if (avl == nullptr)
        return;
    // Pool copies die with the pool; other owned values are released first.
    if (avl->flags & (PL_MAP_F_VAL_FREE | PL_MAP_F_VAL_FREE_FN) &&
        !(avl->flags & PL_MAP_F_VAL_COPY)) {
        avl_iter_t it;
        for (int more = avl_iter_begin(avl, &it, 0); more; more = avl_iter_next(&it))
            release_value(avl, it.value);
    }
    free_nodes(avl, avl->root);
    avl->root = nullptr;
    tree_free(avl);
}

int avl_check(const avl_t *avl)
{
    return check_tree<avl_t, avl_node_t>(avl);
}

int avl_iter_begin(avl_t *avl, avl_iter_t *iter, int reverse)
{
    if (iter == nullptr)
        return 0;
    return iter_begin(avl ? avl->root : nullptr, iter, reverse, map_value);
}

int avl_iter_next(avl_iter_t *iter)
{
    return iter ? iter_next<avl_node_t>(iter, map_value) : 0;
}

avl_set_t *avl_set_new(const pl_map_param_t *param)
{
    pl_map_param_t def{};
    if (param == nullptr)
        param = &def;
    pl_unique<avl_set_t, tree_free<avl_set_t>> avl(
        static_cast<avl_set_t *>(os_malloc0(sizeof(avl_set_t))));
    chk_assert_null(avl != NULL);
    avl->flags = param->flags;
    avl->compare_fn = pick_compare(param);
    avl->hslab = mem_slab_mgr_init(param->slab_flags, param->alloc_opt, sizeof(avl_set_node_t));
    chk_assert_null(avl->hslab != NULL);
    avl->hpool = mem_pool_mgr_init(param->pool_flags, param->alloc_opt);
    chk_assert_null(avl->hpool != NULL);
    return avl.release();
}

void *avl_set_add_get(avl_set_t *set, const void *key)
{
    if (set == nullptr || key == nullptr)
        return nullptr;
    avl_set_node_t *node = nullptr;
    const int r = insert(set, &set->root, key, &node, [&]() -> avl_set_node_t * {
        void *k = stored_key(set, key);
        if (k == nullptr)
            return nullptr;
        avl_set_node_t *n = mkNode<avl_set_t, avl_set_node_t>(set);
        if (n == nullptr) {
            release_key(set, k);
            return nullptr;
        }
        n->key = k;
        return n;
    });
    if (r < 0)
        return nullptr;
    node->count++;
    set->total++;
    return node->key;
}

int avl_set_add(avl_set_t *set, const void *key)
{
    return avl_set_add_get(set, key) ? 0 : -1;
}

int avl_set_dec(avl_set_t *set, const void *key)
{
    avl_set_node_t *n = search<avl_set_t, avl_set_node_t>(set, key);
    if (n == nullptr)
        return -1;
    if (n->count > 1) {
        n->count--;
        return 0;
    }
    return avl_set_del(set, key);
}

int avl_set_del(avl_set_t *set, const void *key)
{
    if (set == nullptr || key == nullptr)
        return -1;
    const int r =
        remove(set, &set->root, key, [set](avl_set_node_t *n) { release_key(set, n->key); });
    return r < 0 ? -1 : 0;
}

void *avl_set_get(avl_set_t *set, const void *key)
{
    avl_set_node_t *n = search<avl_set_t, avl_set_node_t>(set, key);
    return n ? n->key : nullptr;
}

u64 avl_set_get_count(avl_set_t *set, const void *key)
{
    avl_set_node_t *n = search<avl_set_t, avl_set_node_t>(set, key);
    return n ? n->count : 0;
}

u64 avl_set_count(const avl_set_t *set)
{
    return set ? set->count : 0;
}

void avl_set_free(avl_set_t *set)
{
    if (set == nullptr)
        return;
    free_nodes(set, set->root);
    set->root = nullptr;
    tree_free(set);
}

int avl_set_check(const avl_set_t *set)
{
    return check_tree<avl_set_t, avl_set_node_t>(set);
}

int avl_set_iter_begin(avl_set_t *set, avl_iter_t *iter, int reverse)
{
    if (iter == nullptr)
        return 0;
    return iter_begin(set ? set->root : nullptr, iter, reverse, set_value);
}

int avl_set_iter_next(avl_iter_t *iter)
{
    return iter ? iter_next<avl_set_node_t>(iter, set_value) : 0;
}
