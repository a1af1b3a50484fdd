#include "libpal/basic/pl_fault.h"

#if KP_FAULTS

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr u32 k_rows = 8;
constexpr u32 k_sets = 64;

struct fault_row {
    char site[16];
    char thread[16];
    u64 least;
    std::atomic<i64> left;
};

// A set is filled once and then only its counts change: a hit reads the
// texts of a set that no arm writes again.
struct fault_set {
    fault_row rows[k_rows];
    u32 n;
};

fault_set g_sets[k_sets];
std::atomic<u32> g_sets_used{0};
std::atomic<fault_set *> g_armed{nullptr};
std::atomic<bool> g_env_read{false};
thread_local const char *t_scope = nullptr;

// One "<site>:<count>[:<least>[:<thread>]]" of [p, end) into r.
bool parse_row(const char *p, const char *end, fault_row *r)
{
    const char *f[4] = {};
    size_t len[4] = {};
    int n = 0;
    for (const char *s = p;; s++) {
        const char *c = static_cast<const char *>(memchr(s, ':', size_t(end - s)));
        if (n == 4)
            return false;
        f[n] = s;
        len[n++] = size_t((c != nullptr ? c : end) - s);
        if (c == nullptr)
            break;
        s = c;
    }
    if (n < 2 || len[0] == 0 || len[0] >= sizeof(r->site) || len[3] >= sizeof(r->thread))
        return false;
    auto number = [](const char *s, size_t l, u64 *out) {
        if (l == 0 || l > 19)
            return false;
        u64 v = 0;
        for (size_t i = 0; i < l; i++) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + u64(s[i] - '0');
        }
        *out = v;
        return true;
    };
    u64 count = 0, least = 0;
    if (!number(f[1], len[1], &count) || (n > 2 && !number(f[2], len[2], &least)))
        return false;
    memcpy(r->site, f[0], len[0]);
    r->site[len[0]] = '\0';
    memcpy(r->thread, f[3] != nullptr ? f[3] : "", len[3]);
    r->thread[len[3]] = '\0';
    r->least = least;
    r->left.store(i64(count), std::memory_order_relaxed);
    return true;
}

int arm(const char *spec)
{
    if (spec == nullptr || spec[0] == '\0') {
        g_armed.store(nullptr, std::memory_order_release);
        return 0;
    }
    const u32 i = g_sets_used.fetch_add(1);
    if (i >= k_sets)
        return -1;
    fault_set *s = &g_sets[i];
    s->n = 0;
    for (const char *p = spec; *p != '\0';) {
        const char *end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);
        if (s->n == k_rows || !parse_row(p, end, &s->rows[s->n]))
            return -1;
        s->n++;
        p = *end == ',' ? end + 1 : end;
    }
    g_armed.store(s, std::memory_order_release);
    return 0;
}

bool on_thread(const char *prefix)
{
    if (prefix[0] == '\0')
        return true;
    char comm[17] = "";
    prctl(PR_GET_NAME, comm, 0, 0, 0);
    return strncmp(comm, prefix, strlen(prefix)) == 0;
}

} // namespace

bool pl_fault(const char *site, u64 size)
{
    if (!g_env_read.load(std::memory_order_acquire) && !g_env_read.exchange(true))
        (void)arm(getenv("KP_FAULT"));
    fault_set *s = g_armed.load(std::memory_order_acquire);
    if (s == nullptr)
        return false;
    if (t_scope != nullptr)
        site = t_scope;
    for (u32 i = 0; i < s->n; i++) {
        fault_row &r = s->rows[i];
        // A used-up row costs no thread-name call.
        if (r.left.load(std::memory_order_relaxed) <= 0)
            continue;
        if (size < r.least || strcmp(r.site, site) != 0 || !on_thread(r.thread))
            continue;
        i64 left = r.left.load(std::memory_order_relaxed);
        while (left > 0)
            if (r.left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
                return true;
    }
    return false;
}

pl_fault_scope::pl_fault_scope(const char *site) noexcept : outer_(t_scope)
{
    if (t_scope == nullptr)
        t_scope = site;
}

pl_fault_scope::~pl_fault_scope()
{
    t_scope = outer_;
}

int pl_fault_arm(const char *spec)
{
    // What the environment armed gives way to the caller's.
    g_env_read.store(true, std::memory_order_release);
    return arm(spec);
}

#endif
