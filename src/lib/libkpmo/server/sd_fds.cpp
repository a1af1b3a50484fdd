// Descriptors kept from users' requests for logins and the server itself.
#include "libkpmo/server/sd_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "libkpmo/server/sd_ctx.h"
#include "liblog/log.h"

namespace
{

// The number from which a user's descriptor is refused.
u32 first_kept(const sd_ctx_t *ctx, u32 *limit, u32 *reserve)
{
    *limit = sd_fd_limit();
    *reserve = sd_fd_reserve(sd_ctx_conf(ctx), *limit);
    return *limit - *reserve;
}

void refuse(u32 limit, u32 reserve, verror_t *err)
{
    VERROR_SET(err, VERR_TOO_MANY_OPEN_FILES,
               "too many open descriptors in the server: the last %u of %u are kept for logins "
               "(fd_reserve)",
               reserve, limit);
    errno = EMFILE;
}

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

u32 sd_user_handles_max(const sd_srv_conf_t *c)
{
    if (c != nullptr && c->user_handles_max != 0)
        return c->user_handles_max;
    const u32 limit = sd_fd_limit();
    const u32 half = (limit - sd_fd_reserve(c, limit)) / 2;
    return std::max(1u, std::min(SD_USER_HANDLES_DEF, half));
}

int sd_fd_admit(const sd_ctx_t *ctx, int fd, verror_t *err)
{
    if (ctx == nullptr || fd < 0)
        return 1;
    u32 limit = 0, reserve = 0;
    if ((u32)fd < first_kept(ctx, &limit, &reserve))
        return 1;
    close(fd);
    LOGD("ip=[%s] user=[%s] fd=%d refused: the last %u of %u descriptors are kept\n", ctx->ip,
         ctx->user_name, fd, reserve, limit);
    refuse(limit, reserve, err);
    return 0;
}

int sd_fd_room(const sd_ctx_t *ctx, verror_t *err)
{
    if (ctx == nullptr)
        return 1;
    u32 limit = 0, reserve = 0;
    const u32 kept = first_kept(ctx, &limit, &reserve);
    // The kernel gives the lowest free number: a probe tells where the next
    // open would land.
    const int probe = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        if ((u32)probe < kept)
            return 1;
    }
    refuse(limit, reserve, err);
    return 0;
}
