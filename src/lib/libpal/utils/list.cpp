#include "libpal/utils/list.h"

#include "liblog/log.h"
#include "libpal/basic/verr.h"

void list_head_init(list_node_t *head)
{
    head->next = head;
    head->prev = head;
}

int list_empty(const list_node_t *head, const char *loc)
{
    (void)loc;
    return head->next == head ? 1 : 0;
}

static void link_between(list_node_t *node, list_node_t *prev, list_node_t *next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

void list_add(list_node_t *head, list_node_t *node)
{
    link_between(node, head, head->next);
}

void list_add_tail(list_node_t *head, list_node_t *node, const char *loc)
{
    (void)loc;
    link_between(node, head->prev, head);
}

void list_add_after(list_node_t *head, list_node_t *pos, list_node_t *node)
{
    (void)head;
    link_between(node, pos, pos->next);
}

void list_add_before(list_node_t *head, list_node_t *pos, list_node_t *node)
{
    (void)head;
    link_between(node, pos->prev, pos);
}

void list_del(list_node_t *node, const char *loc)
{
    (void)loc;
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

void list_del_init(list_node_t *node, const char *loc)
{
    list_del(node, loc);
    list_head_init(node);
}

void list_del_from(list_node_t *h, list_node_t *node)
{
    // Local one-argument form, so the assertion names the expression as "!list_empty(h)".
    auto list_empty = [](const list_node_t *head) { return ::list_empty(head, LIST_LOC); };
    pl_assert(!list_empty(h));
    list_del(node, LIST_LOC);
}

void list_swap(list_node_t *old_node, list_node_t *new_node)
{
    new_node->next = old_node->next;
    new_node->prev = old_node->prev;
    new_node->next->prev = new_node;
    new_node->prev->next = new_node;
}

void *list_node_to_off(const list_node_t *node, size_t off)
{
    return const_cast<char *>(reinterpret_cast<const char *>(node)) - off;
}

list_node_t *list_node_from_off(const void *rec, size_t off)
{
    return reinterpret_cast<list_node_t *>(const_cast<char *>(static_cast<const char *>(rec)) +
                                           off);
}

void *list_entry_or_null(const list_node_t *head, const list_node_t *node, size_t off)
{
    return node == head ? nullptr : list_node_to_off(node, off);
}

void *list_top(const list_node_t *head, size_t off)
{
    return list_entry_or_null(head, head->next, off);
}

void *list_tail(const list_node_t *head, size_t off)
{
    return list_entry_or_null(head, head->prev, off);
}

void *list_pop(list_node_t *head, size_t off)
{
    list_node_t *first = head->next;
    if (first == head)
        return nullptr;
    list_del(first, LIST_LOC);
    return list_node_to_off(first, off);
}

void list_append_list(list_node_t *to, list_node_t *from)
{
    if (from->next == from)
        return;
    list_node_t *first = from->next, *last = from->prev, *to_last = to->prev;
    to_last->next = first;
    first->prev = to_last;
    last->next = to;
    to->prev = last;
    list_head_init(from);
}

void list_prepend_list(list_node_t *to, list_node_t *from)
{
    if (from->next == from)
        return;
    list_node_t *first = from->next, *last = from->prev, *to_first = to->next;
    to->next = first;
    first->prev = to;
    last->next = to_first;
    to_first->prev = last;
    list_head_init(from);
}

PL_NORETURN static void corrupt(const char *abortstr, const list_node_t *bad, u32 pos,
                                const list_node_t *start)
{
    LOGE("%s: prev corrupt in node %p (%u) of %p\n", abortstr, static_cast<const void *>(bad), pos,
         static_cast<const void *>(start));
    pl_assert_abort();
}

list_node_t *list_check(const list_node_t *node, const char *abortstr)
{
    // The back-link check catches any next chain that loops without passing
    // the start again; a NULL link and the counter's limit bound the rest.
    const list_node_t *prev = node;
    u32 count = 0;
    for (const list_node_t *it = node->next; it != node; it = it->next) {
        if (it == nullptr || count == UINT32_MAX - 1) {
            if (abortstr)
                corrupt(abortstr, prev, count, node);
            return nullptr;
        }
        count++;
        if (it->prev != prev) {
            if (abortstr)
                corrupt(abortstr, it, count, node);
            return nullptr;
        }
        prev = it;
    }
    if (node->prev != prev) {
        if (abortstr)
            corrupt(abortstr, node, 0, node);
        return nullptr;
    }
    return const_cast<list_node_t *>(node);
}

list_node_t *list_check_head(const list_node_t *head, const char *abortstr)
{
    return list_check(head, abortstr);
}
