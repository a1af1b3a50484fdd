// cmder threads.
#include "libpal/tframe/cmder.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/queue.h"

namespace
{

enum : u32 {
    KIND_CMD = 1,
    KIND_FUNC = 2,
    KIND_MSG = 3,
};

// Function node states.
enum : u32 {
    FN_QUEUED = 0,
    FN_RUNNING = 2,
    FN_DONE = 3,
    FN_WITHDRAWN = 4, // the poster gave it up while queued: whoever pops it frees it
    FN_DROPPED = 5,   // queued at exit, never ran: the poster frees it
    FN_ABANDONED = 6, // its poster stopped waiting while it ran: the thread frees it
};

// Command node states.
enum : u32 {
    CMD_QUEUED = 0,
    CMD_RUNNING = 2,
    CMD_DONE = 3,
};

// Pushed by cmder_exit to wake the thread; carries nothing.
void *const WAKE_MARKER = reinterpret_cast<void *>(~uintptr_t{0});

constexpr int READY_CHECKS = 100;
constexpr u32 READY_CHECK_MS = 10;
constexpr int CMD_WAIT_ROUNDS = 30;
constexpr i32 CMD_WAIT_ROUND_MS = 100;
constexpr i32 EXIT_JOIN_MS = 2000;

struct node_head {
    u32 kind;
};

struct msg_node {
    node_head head;
    u32 cmd;
    void *data; // the copy after the record, or NULL
    void *arg;
    u32 len;
};

// Lives in the poster's stack frame. The thread publishes CMD_DONE under mu,
// and touches the node no more after letting mu go: the poster may return
// (and the node vanish) as soon as it sees CMD_DONE under mu.
struct cmd_node {
    node_head head{KIND_CMD};
    std::atomic<u32> status{CMD_QUEUED};
    std::atomic<u32> cancel{0};
    const char *cmd = nullptr;
    void *arg = nullptr;
    void *data = nullptr;
    i32 result = 0;
    std::mutex mu;
    std::condition_variable cv;
};

} // namespace

struct cmder_func_t {
    node_head head;
    std::atomic<u32> status;
    const char *name; // the copy after the record
    cmder_func_fn func;
    void *arg;
    u8 free_after_run;
};

struct cmder_t {
    std::atomic<u32> status;
    std::atomic<u32> pending;
    u64 last_tick;
    queue_t *queue;
    os_thread_t *thread;
    cmder_param_t param;
    char name[OS_THREAD_NAME_MAX];
    cmder_state_t state;
    std::atomic<u32> users;   // calls inside the cmder right now
    std::atomic<u32> closing; // cmder_exit has begun
};

namespace
{

// Counts a call as inside the cmder, so that cmder_exit does not free it
// under the call.
class cmder_use
{
  public:
    explicit cmder_use(cmder_t *c) : c_(c) { c_->users.fetch_add(1); }
    ~cmder_use() { c_->users.fetch_sub(1); }
    cmder_use(const cmder_use &) = delete;
    cmder_use &operator=(const cmder_use &) = delete;

  private:
    cmder_t *c_;
};

// exit is left alone: cmder_exit may set it from another thread at any time.
void state_clear(cmder_state_t *s)
{
    s->current = nullptr;
    s->need_reinit = 0;
    s->user = nullptr;
    s->arg = nullptr;
    s->len = 0;
}

int init_check(cmder_t *c)
{
    for (int i = 0; i < READY_CHECKS; ++i) {
        if (c->status.load() == CMDER_READY || c->closing.load() != 0)
            break;
        os_msleep(READY_CHECK_MS);
    }
    const u32 status = c->status.load();
    if (status != CMDER_READY || c->closing.load() != 0) {
        LOGE("status=%u status!=CMDER_READY_STATUS error!\n", status);
        return -1;
    }
    return 0;
}

void timer_check(cmder_t *c)
{
    if (c->param.timer_proc == nullptr)
        return;
    const u64 now = os_clock_ms();
    if (now - c->last_tick < c->param.timer_interval_ms)
        return;
    c->last_tick = now;
    state_clear(&c->state);
    c->state.user = c->param.user;
    c->param.timer_proc(&c->state);
}

// false when the loop must end.
bool reinit_check(cmder_t *c)
{
    if (c->state.need_reinit == 0)
        return true;
    if (c->param.init_proc == nullptr) {
        LOGE("need_reinit but ctx->init_proc=NULL\n");
        return false;
    }
    state_clear(&c->state);
    c->status.store(CMDER_STARTING);
    LOGV("call init_proc\n");
    c->param.init_proc(&c->state);
    c->status.store(CMDER_READY);
    return true;
}

// How long the next pop may wait: until the timer is due, at most one interval.
i32 pop_wait_ms(const cmder_t *c)
{
    u64 wait = c->param.timer_interval_ms;
    if (c->param.timer_proc != nullptr) {
        const u64 due = c->last_tick + c->param.timer_interval_ms;
        const u64 now = os_clock_ms();
        wait = due > now ? due - now : 0;
        if (wait > c->param.timer_interval_ms)
            wait = c->param.timer_interval_ms;
    }
    return wait > INT32_MAX ? INT32_MAX : static_cast<i32>(wait);
}

void msg_release(cmder_t *c, msg_node *m)
{
    if (c->param.after_msg != nullptr)
        c->param.after_msg(c->param.user, m->arg);
    free(m);
}

void func_free(cmder_func_t *f)
{
    f->~cmder_func_t();
    free(f);
}

// The item is no longer pending before its poster can see the result, so
// that the poster finds the count already down.
void cmd_finish(cmder_t *c, cmd_node *n, i32 result)
{
    c->pending.fetch_sub(1);
    std::lock_guard<std::mutex> g(n->mu);
    n->result = result;
    n->status.store(CMD_DONE);
    n->cv.notify_all();
}

void run_msg(cmder_t *c, msg_node *m)
{
    if (c->param.msg_proc == nullptr) {
        const char *text = static_cast<const char *>(m->data);
        const int n = text == nullptr ? 0 : static_cast<int>(strnlen(text, m->len));
        LOGE("get cmd=[%.*s] msg_proc=NULL\n", n, text == nullptr ? "" : text);
    } else {
        state_clear(&c->state);
        c->state.user = c->param.user;
        c->state.arg = m->arg;
        c->state.len = m->len;
        c->param.msg_proc(m->cmd, m->data, &c->state);
    }
    msg_release(c, m);
}

void run_func(cmder_func_t *f)
{
    u32 expect = FN_QUEUED;
    if (!f->status.compare_exchange_strong(expect, FN_RUNNING)) {
        LOGV("del [%s] func\n", f->name);
        func_free(f);
        return;
    }
    f->func(f->arg);
    if (f->free_after_run != 0) {
        func_free(f);
        return;
    }
    expect = FN_RUNNING;
    if (!f->status.compare_exchange_strong(expect, FN_DONE))
        func_free(f); // abandoned by its poster
}

void run_cmd(cmder_t *c, cmd_node *n)
{
    if (n->cancel.load() != 0) {
        cmd_finish(c, n, -3);
        return;
    }
    n->status.store(CMD_RUNNING);
    i32 result;
    if (c->param.cmd_proc == nullptr) {
        LOGE("get cmd=[%s] cmd_proc=NULL\n", n->cmd != nullptr ? n->cmd : "");
        result = -4;
    } else {
        state_clear(&c->state);
        c->state.user = c->param.user;
        c->state.arg = n->arg;
        c->state.current = &n->cancel;
        result = c->param.cmd_proc(n->cmd, n->data, &c->state);
    }
    cmd_finish(c, n, result);
}

u32 cmd_srv_thread(void *arg)
{
    cmder_t *c = static_cast<cmder_t *>(arg);
    c->status.store(CMDER_STARTING);
    if (c->param.init_proc != nullptr) {
        state_clear(&c->state);
        c->param.init_proc(&c->state);
        if (c->state.exit.load() != 0) {
            c->status.store(CMDER_STOPPED);
            return 0;
        }
    }
    timer_check(c);
    c->status.store(CMDER_READY);

    while (c->state.exit.load() == 0) {
        void *item = queue_pop_wait(c->queue, pop_wait_ms(c));
        if (item == WAKE_MARKER)
            continue;
        if (item == nullptr) {
            timer_check(c);
            if (!reinit_check(c))
                break;
            continue;
        }
        const u32 kind = static_cast<node_head *>(item)->kind;
        switch (kind) {
        case KIND_MSG:
            run_msg(c, static_cast<msg_node *>(item));
            break;
        case KIND_FUNC:
            run_func(static_cast<cmder_func_t *>(item));
            break;
        case KIND_CMD:
            run_cmd(c, static_cast<cmd_node *>(item)); // counts itself down
            break;
        default:
            LOGE("node->type=%d error\n", static_cast<int>(kind));
            break;
        }
        if (kind != KIND_CMD)
            c->pending.fetch_sub(1);
        timer_check(c);
        if (!reinit_check(c))
            break;
    }

    if (c->param.exit_proc != nullptr) {
        state_clear(&c->state);
        c->param.exit_proc(&c->state);
    }
    c->status.store(CMDER_STOPPED);
    return 0;
}

// Empties the queue once the thread has ended: messages go to after_msg,
// self-freeing functions are freed, posters of the rest are released.
void drain(cmder_t *c)
{
    for (;;) {
        void *item = queue_pop(c->queue);
        if (item == nullptr)
            return;
        if (item == WAKE_MARKER)
            continue;
        switch (static_cast<node_head *>(item)->kind) {
        case KIND_MSG:
            msg_release(c, static_cast<msg_node *>(item));
            break;
        case KIND_FUNC: {
            cmder_func_t *f = static_cast<cmder_func_t *>(item);
            u32 expect = FN_QUEUED;
            if (f->free_after_run != 0 || !f->status.compare_exchange_strong(expect, FN_DROPPED))
                func_free(f);
            break;
        }
        case KIND_CMD:
            cmd_finish(c, static_cast<cmd_node *>(item), -3);
            continue;
        default:
            break;
        }
        c->pending.fetch_sub(1);
    }
}

void cmder_free(cmder_t *c)
{
    if (c->queue != nullptr)
        queue_close(c->queue);
    c->~cmder_t();
    free(c);
}

} // namespace

cmder_t *cmder_init(const cmder_param_t *param)
{
    if (param == nullptr)
        return nullptr;
    void *mem = calloc(1, sizeof(cmder_t));
    if (mem == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cmder_t *c = new (mem) cmder_t{};
    c->param = *param;
    snprintf(c->name, sizeof c->name, "%s", param->name != nullptr ? param->name : "cmder");
    c->param.name = c->name;

    queue_param_t qp{};
    qp.max_count = param->queue_limit;
    c->queue = queue_create(&qp);
    if (c->queue == nullptr) {
        cmder_free(c);
        errno = ENOMEM;
        return nullptr;
    }
    if (c->param.timer_interval_ms == 0)
        c->param.timer_interval_ms = 1000;
    LOGV("timer_interval_ms=%u\n", c->param.timer_interval_ms);

    c->thread = os_thread_init2(c->name, cmd_srv_thread, c, 0, &c->param.thread_option);
    if (c->thread == nullptr) {
        const int err = errno;
        cmder_free(c);
        errno = err;
        return nullptr;
    }
    return c;
}

int cmder_exit(cmder_t *c)
{
    if (c == nullptr)
        return 0;
    c->closing.store(1);
    if (c->thread != nullptr) {
        c->state.exit.store(1);
        (void)queue_push_wait(c->queue, WAKE_MARKER, 0);
        const int r = os_thread_wait_kill_exit(c->thread, EXIT_JOIN_MS, nullptr);
        if (r < 0)
            LOGE("os_thread_wait_kill_exit ret=%d\n", r);
        c->thread = nullptr;
        // A failed join leaves the thread possibly running on the record:
        // it is kept (a leak) rather than freed under the thread.
        if (r == -1)
            return 0;
    }
    // Calls already inside may still push: keep releasing them until none is left.
    for (;;) {
        drain(c);
        if (c->users.load() == 0)
            break;
        os_msleep(1);
    }
    drain(c);
    cmder_free(c);
    return 0;
}

int cmder_post_msg(cmder_t *c, u32 cmd, const void *data, u32 len, void *arg, i32 timeout_ms)
{
    if (c == nullptr)
        return -3;
    cmder_use use(c);
    if (init_check(c) != 0)
        return -3;
    const u64 size = sizeof(msg_node) + (data != nullptr ? static_cast<u64>(len) : 0);
    msg_node *m = static_cast<msg_node *>(malloc(size));
    if (m == nullptr)
        return -4;
    m->head.kind = KIND_MSG;
    m->cmd = cmd;
    m->arg = arg;
    m->len = data != nullptr ? len : 0;
    m->data = nullptr;
    if (data != nullptr) {
        m->data = m + 1;
        memcpy(m->data, data, len);
    }
    // Counted before the push, so that the thread never sees it below zero.
    c->pending.fetch_add(1);
    if (queue_push_wait(c->queue, m, timeout_ms) != 0) {
        c->pending.fetch_sub(1);
        free(m);
        return -2;
    }
    return 0;
}

int cmder_post_msg3(cmder_t *c, u32 cmd, const char *text, void *arg, i32 timeout_ms)
{
    const size_t n = text != nullptr ? strlen(text) + 1 : 0;
    if (n > UINT32_MAX)
        return -4;
    return cmder_post_msg(c, cmd, text, static_cast<u32>(n), arg, timeout_ms);
}

int cmder_post_str(cmder_t *c, const char *text)
{
    return cmder_post_msg3(c, 0, text, nullptr, 0);
}

int cmder_post_str_arg(cmder_t *c, const char *text, void *arg)
{
    return cmder_post_msg3(c, 0, text, arg, 0);
}

cmder_func_t *cmder_post_func_imp(cmder_t *c, const char *name, u8 free_after_run,
                                  cmder_func_fn func, void *arg)
{
    if (c == nullptr || func == nullptr)
        return nullptr;
    cmder_use use(c);
    if (init_check(c) != 0)
        return nullptr;
    const size_t name_len = name != nullptr ? strlen(name) : 0;
    void *mem = malloc(sizeof(cmder_func_t) + name_len + 1);
    if (mem == nullptr)
        return nullptr;
    cmder_func_t *f = new (mem) cmder_func_t{};
    f->head.kind = KIND_FUNC;
    f->status.store(FN_QUEUED);
    char *copy = reinterpret_cast<char *>(f + 1);
    if (name_len != 0)
        memcpy(copy, name, name_len);
    copy[name_len] = '\0';
    f->name = copy;
    f->func = func;
    f->arg = arg;
    f->free_after_run = free_after_run != 0 ? 1 : 0;
    c->pending.fetch_add(1);
    if (queue_push_wait(c->queue, f, 0) != 0) {
        c->pending.fetch_sub(1);
        LOGE("rqueue_push failed\n");
        func_free(f);
        return nullptr;
    }
    return f;
}

int cmder_post_func(cmder_t *c, const char *name, cmder_func_fn func, void *arg)
{
    return cmder_post_func_imp(c, name, 1, func, arg) != nullptr ? 0 : -1;
}

cmder_func_t *cmder_post_func2(cmder_t *c, const char *name, cmder_func_fn func, void *arg)
{
    return cmder_post_func_imp(c, name, 0, func, arg);
}

int cmder_wait_close_func(cmder_func_t *f, i32 timeout_ms)
{
    if (f == nullptr)
        return -1;
    u32 expect = FN_QUEUED;
    if (f->status.compare_exchange_strong(expect, FN_WITHDRAWN))
        return 0; // whoever pops it frees it
    for (i64 step = 0; f->status.load() == FN_RUNNING && (timeout_ms < 0 || step < timeout_ms);
         ++step)
        os_msleep(1);
    expect = FN_RUNNING;
    if (f->status.compare_exchange_strong(expect, FN_ABANDONED)) {
        LOGE("h=0x%p wait_close timeout\n", static_cast<void *>(f));
        return -1; // the thread frees it when the call returns
    }
    if (expect == FN_DONE) {
        func_free(f);
        return 0;
    }
    LOGE("close failed\n");
    if (expect == FN_DROPPED)
        func_free(f);
    return -1;
}

i32 cmder_exec_wait2(cmder_t *c, const char *cmd, void *data, i32 timeout_ms, void *arg)
{
    if (c == nullptr)
        return -3;
    cmder_use use(c);
    if (init_check(c) != 0)
        return -3;
    cmd_node n;
    n.cmd = cmd;
    n.data = data;
    n.arg = arg;
    c->pending.fetch_add(1);
    if (queue_push_wait(c->queue, &n, timeout_ms) != 0) {
        c->pending.fetch_sub(1);
        return -2;
    }

    std::unique_lock<std::mutex> lk(n.mu);
    auto done = [&] { return n.status.load() == CMD_DONE; };
    if (timeout_ms < 0)
        n.cv.wait(lk, done);
    else
        n.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), done);
    if (done())
        return n.result;
    n.cancel.store(1);

    // n.mu is the worker's too, to say the command ended: every log line
    // below is written with it let go.
    auto say = [&lk](auto &&write) {
        lk.unlock();
        write();
        lk.lock();
    };
    bool tried = false;
    for (int round = 0;; ++round) {
        const u32 s = n.status.load();
        if (s == CMD_DONE) {
            say([] { LOGV("wait exit status break\n"); });
            return n.result;
        }
        if (s == CMD_QUEUED && !tried) {
            tried = true;
            lk.unlock();
            LOGV("wait init status\n");
            const bool removed = queue_del(c->queue, &n) == 0;
            if (removed) {
                LOGV("wait init del ok\n");
                c->pending.fetch_sub(1);
                return -1;
            }
            lk.lock();
        } else if (s == CMD_RUNNING) {
            say([] { LOGV("wait run status\n"); });
        }
        if (round == CMD_WAIT_ROUNDS) {
            // The node lives in this frame: leaving now would hand the thread
            // a dangling pointer, so wait for the command to end.
            say([&] {
                LOGE("cmd=[%s] still running %d ms after its time-out: waiting for it\n",
                     cmd != nullptr ? cmd : "", CMD_WAIT_ROUNDS * CMD_WAIT_ROUND_MS);
            });
            n.cv.wait(lk, done);
            continue;
        }
        n.cv.wait_for(lk, std::chrono::milliseconds(CMD_WAIT_ROUND_MS), done);
    }
}

i32 cmder_exec_wait(cmder_t *c, const char *cmd, void *data, i32 timeout_ms)
{
    return cmder_exec_wait2(c, cmd, data, timeout_ms, nullptr);
}

int cmder_wait_idle(cmder_t *c, i32 timeout_ms, const u32 *abort)
{
    if (c == nullptr)
        return 0;
    cmder_use use(c);
    const u64 start = os_clock_ms();
    // Widened as a signed value and compared unsigned: negative never expires.
    const u64 limit = static_cast<u64>(static_cast<i64>(timeout_ms));
    for (;;) {
        if (c->pending.load() == 0)
            return 0;
        if (os_clock_ms() - start >= limit)
            return -2;
        if (abort != nullptr && __atomic_load_n(abort, __ATOMIC_ACQUIRE) != 0)
            return -4;
        os_msleep(1);
    }
}

int cmder_wait_ready(cmder_t *c, i32 tries)
{
    if (c == nullptr)
        return -1;
    for (i32 i = 0; i < tries; ++i) {
        if (c->status.load() == CMDER_READY)
            return 0;
        os_msleep(1);
    }
    return c->status.load() == CMDER_READY ? 0 : -1;
}

u32 cmder_pending(cmder_t *c)
{
    return c != nullptr ? c->pending.load() : 0;
}

u32 cmder_status(cmder_t *c)
{
    return c != nullptr ? c->status.load() : u32{CMDER_STOPPED};
}
