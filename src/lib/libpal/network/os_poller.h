// Readiness of many sockets at once: callers register descriptors with the
// events they want, and one thread waits and gets a callback per ready one.
//
// One backend, built on select(): at most OS_POLLER_MAX descriptors, each
// below OS_POLLER_MAX (larger ones are refused: select's sets cannot hold
// them), at most OS_POLLER_EVENTS_MAX events per pass. A private socket pair
// wakes a wait (os_poller_spak) or ends it (os_poller_kill).
//
// Threads: one thread waits, and the callbacks run on it. Insert, modify and
// remove may come from any thread, also while the wait runs: the poller
// takes the change into the wait at once. A descriptor removed before its
// event is delivered is not delivered, and once remove returns no select
// uses it: its owner may close it. Kill and spak are safe anywhere.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/network/os_sock.h"

// Event bits.
#define OS_POLLER_READ    0x1u   // readable, or a connection pending
#define OS_POLLER_WRITE   0x2u   // writable
#define OS_POLLER_ONESHOT 0x20u  // registration only: removed before its first event
#define OS_POLLER_ERROR   0x200u // delivery only: the socket had a pending error

#define OS_POLLER_TYPE_SELECT 5
#define OS_POLLER_MAX         1024
#define OS_POLLER_EVENTS_MAX  512

// Object types.
#define OS_POLLER_OBJECT_SOCK 1
#define OS_POLLER_OBJECT_PROC 3 // refused by every operation

typedef struct os_poller_object_t {
    u8 type;            // OS_POLLER_OBJECT_SOCK
    os_socket_t handle; // descriptor plus 1
} os_poller_object_t;

typedef struct os_poller_t os_poller_t;

// Called on the waiting thread for each ready descriptor (object of type
// OS_POLLER_OBJECT_SOCK); events never hold OS_POLLER_ONESHOT. The result is
// ignored. It may insert, modify and remove.
typedef int (*os_poller_cb)(os_poller_t *poller, const os_poller_object_t *object, u32 events,
                            void *user);

// A new poller keeping priv for its owner; NULL when it cannot be made.
os_poller_t *os_poller_init(void *priv);
void *os_poller_priv(os_poller_t *poller);
int os_poller_type(os_poller_t *poller); // OS_POLLER_TYPE_SELECT
// 1 when every bit of events is supported (read, write, one-shot), else 0.
int os_poller_support(os_poller_t *poller, u32 events);

// Registers the descriptor for exactly the read and write bits of events
// (replacing what it had) with user data: 1, or 0 when refused (descriptor
// too large, table full; logged).
int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, u32 events, void *user);
// The same for a descriptor already registered (or not yet): 1 or 0.
int os_poller_modify(os_poller_t *poller, const os_poller_object_t *object, u32 events, void *user);
// 1; an unregistered descriptor is left alone. Called while another thread
// is in select, it wakes that select and returns once it ended.
int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object);

// Waits until something is delivered: the number of events, 0 on time-out,
// wake-up or a signal, -1 on kill or error. timeout_ms < 0 waits without
// limit.
int os_poller_wait(os_poller_t *poller, os_poller_cb callback, int timeout_ms);
// Wakes the wait in progress (it returns 0 unless events came with it).
void os_poller_spak(os_poller_t *poller);
// Ends the wait in progress, or the next one: -1.
void os_poller_kill(os_poller_t *poller);
// Kills, then frees. The owner joins its waiting thread before this.
void os_poller_exit(os_poller_t *poller);
// Backends that need a thread attached do it here; select needs none.
void os_poller_attach(os_poller_t *poller);

// Called on the waiting thread with the sets taken, right before select:
// tests set it, while no wait runs, to act in that moment. NULL by default.
extern void (*g_os_poller_select_hook)(void);
