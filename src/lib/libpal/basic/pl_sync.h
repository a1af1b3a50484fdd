// Mutex and auto-reset event used by every queue and worker thread.
#pragma once

#include <pthread.h>

#include "libpal/basic/pl_types.h"

typedef struct mutex_t mutex_t;

// Every operation accepts NULL and then does nothing (lock results 0).
mutex_t *mutex_malloc(void);
void mutex_free(mutex_t *m);
int mutex_lock(mutex_t *m);    // 1 on success, 0 on failure
int mutex_unlock(mutex_t *m);  // 1 on success, 0 on failure
int mutex_trylock(mutex_t *m); // 1 when taken, 0 when busy or on failure
int mutex_init(pthread_mutex_t *p);
int mutex_destroy(pthread_mutex_t *p);

// Auto-reset event: signals do not count; one wait consumes the pending signal.
typedef struct pcond_t pcond_t;

pcond_t *pcond_new(void);
void pcond_free(pcond_t *ev);
int pcond_signal(pcond_t *ev);
int pcond_reset(pcond_t *ev);
// timeout_ms -1 waits without limit. 0 when signalled, -2 on time-out, -1 on error.
int pcond_wait(pcond_t *ev, i32 timeout_ms);
