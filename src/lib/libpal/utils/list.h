// Intrusive, circular, doubly linked list. Records embed a list_node_t; a
// list head is a bare list_node_t whose ring passes through it. Nothing here
// allocates or locks: the owner of a list guards it.
//
// Operations that hand back a record take the byte offset of the node inside
// the record (offsetof(rec_t, link)) and return the node address minus it.
// The `loc` arguments name the call site ("file:line", see LIST_LOC) for
// debugging; no operation reads them.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct list_node_t {
    struct list_node_t *next;
    struct list_node_t *prev;
} list_node_t;

#define LIST_LOC_STR2(x) #x
#define LIST_LOC_STR(x)  LIST_LOC_STR2(x)
// Location text of the call site, as list_empty/list_add_tail/list_del take it.
#define LIST_LOC __FILE__ ":" LIST_LOC_STR(__LINE__)

// A head initialiser for a static or member list: list_node_t h = LIST_HEAD_INIT(h);
#define LIST_HEAD_INIT(name)                                                                       \
    {                                                                                              \
        &(name), &(name)                                                                           \
    }

void list_head_init(list_node_t *head);
// 1 when the list holds no node, else 0.
int list_empty(const list_node_t *head, const char *loc);

// node becomes the first element.
void list_add(list_node_t *head, list_node_t *node);
// node becomes the last element.
void list_add_tail(list_node_t *head, list_node_t *node, const char *loc);
// node is linked right after / before pos (head is not read).
void list_add_after(list_node_t *head, list_node_t *pos, list_node_t *node);
void list_add_before(list_node_t *head, list_node_t *pos, list_node_t *node);

// Unlinks node; its own links keep pointing at its old neighbours.
void list_del(list_node_t *node, const char *loc);
// Unlinks node and links it to itself.
void list_del_init(list_node_t *node, const char *loc);
// Fatal assertion that the list is not empty, then list_del.
void list_del_from(list_node_t *head, list_node_t *node);
// new_node takes old_node's place; old_node's links are left as they were.
void list_swap(list_node_t *old_node, list_node_t *new_node);

// Record of the first / last node; NULL when empty.
void *list_top(const list_node_t *head, size_t off);
void *list_tail(const list_node_t *head, size_t off);
// Unlinks the first node and returns its record (its links are not reset); NULL when empty.
void *list_pop(list_node_t *head, size_t off);

// Moves every node of from, in order, after the last node of to / before its
// first node; from is left empty.
void list_append_list(list_node_t *to, list_node_t *from);
void list_prepend_list(list_node_t *to, list_node_t *from);

// Node address minus off (the record), and record address plus off (the node).
void *list_node_to_off(const list_node_t *node, size_t off);
list_node_t *list_node_from_off(const void *rec, size_t off);
// NULL when node is the head (end of a walk), else the record of node.
void *list_entry_or_null(const list_node_t *head, const list_node_t *node, size_t off);

// Walks the ring through node checking every back link. Returns node when the
// ring is sound. On a broken ring: with abortstr NULL returns NULL silently;
// otherwise logs the bad node and ends the process.
list_node_t *list_check(const list_node_t *node, const char *abortstr);
// list_check on head: head when sound, else NULL.
list_node_t *list_check_head(const list_node_t *head, const char *abortstr);

// Walk helpers: `it` is a list_node_t * cursor. The _safe form allows
// unlinking `it` inside the body.
#define list_for_each(it, head) for ((it) = (head)->next; (it) != (head); (it) = (it)->next)
#define list_for_each_safe(it, tmp, head)                                                          \
    for ((it) = (head)->next, (tmp) = (it)->next; (it) != (head); (it) = (tmp), (tmp) = (it)->next)
