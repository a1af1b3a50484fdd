// Descriptors kept from users' requests for logins and the server itself.
#include "libkpmo/server/sd_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_keyed.h"
#include "liblog/log.h"
#include "libpal/string/str_safe.h"

namespace
{

// Where a user's descriptors end: the table's top is kept for logins, and
// below it, for users without the shell right, the admins' part.
struct kept_t {
    u32 limit = 0;
    u32 reserve = 0;
    u32 admin_reserve = 0; // 0 for a user with the shell right
    u32 first() const { return limit - reserve - admin_reserve; }
};

kept_t kept_of(const sd_ctx_t *ctx)
{
    kept_t k;
    const sd_srv_conf_t *c = sd_ctx_conf(ctx);
    k.limit = sd_fd_limit();
    k.reserve = sd_fd_reserve(c, k.limit);
    if (!sd_share_admin(ctx))
        k.admin_reserve = sd_fd_admin_reserve(c, k.limit);
    return k;
}

void refuse(const kept_t &k, verror_t *err)
{
    if (k.admin_reserve == 0)
        VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                   "too many open descriptors in the server: the last %u of %u are kept for "
                   "logins (fd_reserve)",
                   k.reserve, k.limit);
    else
        VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                   "too many open descriptors in the server: the last %u of %u are kept for "
                   "logins (fd_reserve) and the next %u for admins (fd_admin_reserve)",
                   k.reserve, k.limit, k.admin_reserve);
    errno = EMFILE;
}

struct held_t {
    u32 fds = 0;
    u32 sessions = 0;
};

bool nothing_held(const held_t &h)
{
    return h.fds == 0 && h.sessions == 0;
}

// What each user holds, and what users without the shell right hold
// together (under the same lock), so takes of many sessions at once cannot
// pass a cap together. Never destroyed: sessions may give back while the
// process ends.
sd_keyed_t<held_t> &g_held = *new sd_keyed_t<held_t>;
u32 g_plain_fds; // of users without the shell right

} // namespace

u32 sd_fd_limit(void)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 0x7FFFFFFFu;
    return (u32)std::clamp<rlim_t>(rl.rlim_cur, 1, 0x7FFFFFFF);
}

u32 sd_fd_reserve(const sd_srv_conf_t *c, u32 limit)
{
    u32 r = c != nullptr ? c->fd_reserve : 0;
    if (r == 0)
        r = std::clamp(limit / 4, SD_FD_RESERVE_MIN, SD_FD_RESERVE_AUTO_MAX);
    return std::min(r, limit / 2);
}

u32 sd_user_handles_max(const sd_srv_conf_t *c, int admin)
{
    if (c != nullptr && c->user_handles_max != 0)
        return c->user_handles_max;
    const u32 limit = sd_fd_limit();
    const u32 outside = limit - sd_fd_reserve(c, limit);
    // Any two users without the shell right leave a third of their room to
    // the others.
    const u32 share = admin ? outside / 2 : (outside - sd_fd_admin_reserve(c, limit)) / 3;
    return std::max(1u, std::min(SD_USER_HANDLES_DEF, share));
}

u32 sd_fd_admin_reserve(const sd_srv_conf_t *c, u32 limit)
{
    const u32 outside = limit - sd_fd_reserve(c, limit);
    u32 r = c != nullptr ? c->fd_admin_reserve : 0;
    if (r == 0)
        r = std::min(outside / 4, SD_FD_RESERVE_AUTO_MAX);
    return std::min(r, outside / 2);
}

u32 sd_user_sessions_max(const sd_srv_conf_t *c)
{
    return c != nullptr && c->user_sessions_max != 0 ? c->user_sessions_max : SD_USER_SESSIONS_DEF;
}

int sd_share_take(const sd_srv_conf_t *c, const char *user, int admin, u32 fds, u32 sessions,
                  sd_share_t *held, verror_t *err)
{
    if (user == nullptr || held == nullptr)
        return -1;
    if (held->fds == 0 && held->sessions == 0) {
        if (str_safecopy(held->user, sizeof(held->user), user) != 0) {
            VERROR_SET(err, VERR_INVALID_NAME, "user name too long");
            return -1;
        }
        held->admin = admin != 0 ? 1 : 0;
    }
    const u32 limit = sd_fd_limit();
    const u32 reserve = sd_fd_reserve(c, limit);
    const u32 admin_reserve = sd_fd_admin_reserve(c, limit);
    const u32 user_max = sd_user_handles_max(c, held->admin);
    const u32 sessions_max = sd_user_sessions_max(c);
    const u32 plain_max = limit - reserve - admin_reserve;
    const char *why = nullptr;
    u32 plain_now = 0;
    const bool made = sd_keyed_update(
        g_held, held->user, true,
        [&](held_t &h) {
            plain_now = g_plain_fds;
            if (sessions != 0 && (u64)h.sessions + sessions > sessions_max)
                why = "sessions";
            else if ((u64)h.fds + fds > user_max)
                why = "handles";
            else if (!held->admin && (u64)g_plain_fds + fds > plain_max)
                why = "users";
            if (why != nullptr)
                return;
            h.fds += fds;
            h.sessions += sessions;
            if (!held->admin)
                g_plain_fds += fds;
        },
        nothing_held);
    if (!made) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        errno = ENOMEM;
        return -1;
    }
    if (why != nullptr) {
        if (strcmp(why, "sessions") == 0)
            VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                       "too many sessions of user %s (max_user_sessions=%u)", held->user,
                       sessions_max);
        else if (strcmp(why, "handles") == 0)
            VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                       "too many open handles of user %s (max_user_handles=%u; its delete marks, "
                       "sessions and worker sessions count too)",
                       held->user, user_max);
        else
            VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
                       "too many open descriptors of users without the shell right (%u): of "
                       "%u, the last %u are kept for logins (fd_reserve) and the next %u for "
                       "admins (fd_admin_reserve)",
                       plain_now, limit, reserve, admin_reserve);
        LOGD("user=[%s] %u descriptors, %u sessions refused: %s\n", held->user, fds, sessions, why);
        errno = EMFILE;
        return -1;
    }
    held->fds += fds;
    held->sessions += sessions;
    return 0;
}

void sd_share_give(sd_share_t *held, u32 fds, u32 sessions)
{
    if (held == nullptr)
        return;
    fds = std::min(fds, held->fds);
    sessions = std::min(sessions, held->sessions);
    if (fds == 0 && sessions == 0)
        return;
    held->fds -= fds;
    held->sessions -= sessions;
    const bool admin = held->admin != 0;
    sd_keyed_update(
        g_held, held->user, false,
        [&](held_t &h) {
            h.fds -= std::min(fds, h.fds);
            h.sessions -= std::min(sessions, h.sessions);
            if (!admin)
                g_plain_fds -= std::min(fds, g_plain_fds);
        },
        nothing_held);
}

void sd_share_give_all(sd_share_t *held)
{
    if (held != nullptr)
        sd_share_give(held, held->fds, held->sessions);
}

int sd_share_admin(const sd_ctx_t *ctx)
{
    const auto *uc = ctx != nullptr ? static_cast<const sd_user_conf_t *>(ctx->user) : nullptr;
    return uc != nullptr && uc->shell_enable != 0 ? 1 : 0;
}

void sd_share_of(const char *user, u32 *fds, u32 *sessions)
{
    const held_t h = user != nullptr ? sd_keyed_get(g_held, user) : held_t{};
    if (fds != nullptr)
        *fds = h.fds;
    if (sessions != nullptr)
        *sessions = h.sessions;
}

int sd_fd_claim(const sd_ctx_t *ctx, verror_t *err)
{
    if (ctx == nullptr)
        return SD_FD_NO_CLAIM;
    const kept_t k = kept_of(ctx);
    const int claim = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (claim >= 0 && (u32)claim < k.first())
        return claim;
    if (claim >= 0)
        close(claim);
    refuse(k, err);
    return -1;
}

int sd_fd_settle(int claim, int fd)
{
    if (claim < 0)
        return fd;
    if (fd < 0) {
        const int e = errno;
        close(claim);
        errno = e;
        return fd;
    }
    // The open itself may have landed anywhere, the reserve included: the
    // claim's number is the one judged.
    if (dup3(fd, claim, O_CLOEXEC) < 0) {
        const int e = errno;
        close(claim);
        errno = e;
        return fd;
    }
    close(fd);
    return claim;
}

int sd_fd_admit(const sd_ctx_t *ctx, int fd, verror_t *err)
{
    if (ctx == nullptr || fd < 0)
        return 1;
    const kept_t k = kept_of(ctx);
    if ((u32)fd < k.first())
        return 1;
    close(fd);
    LOGD("ip=[%s] user=[%s] fd=%d refused: the last %u of %u descriptors are kept\n", ctx->ip,
         ctx->user_name, fd, k.limit - k.first(), k.limit);
    refuse(k, err);
    return 0;
}

int sd_fd_room(const sd_ctx_t *ctx, verror_t *err)
{
    if (ctx == nullptr)
        return 1;
    const kept_t k = kept_of(ctx);
    // The kernel gives the lowest free number: a probe tells where the next
    // open would land.
    const int probe = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        if ((u32)probe < k.first())
            return 1;
    }
    refuse(k, err);
    return 0;
}
