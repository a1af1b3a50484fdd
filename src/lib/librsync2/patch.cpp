// The patch job: applies a delta that arrives in pieces to a local file,
// writing the result to a temporary file that patch close puts in its place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_stat.h"
#include "rsync2_internal.h"

using rsync2::run;

namespace
{

// Parts of the basis file, read straight into the buffer librsync offers
// (at least the length asked for: the bytes are not copied twice), or into
// the copy buffer when it offers none. librsync takes fewer bytes than it
// asked for, so that buffer never grows past the block length.
rs_result copy_cb(void *arg, rs_long_t pos, size_t *len, void **buf)
{
    rsync_patch_job_t *p = static_cast<rsync_patch_job_t *>(arg);
    if (pos < 0)
        return RS_IO_ERROR;
    size_t n = *len;
    void *dst = *buf;
    if (dst == nullptr) {
        n = std::min(n, p->copy.size());
        dst = p->copy.data();
    }
    n = std::min<size_t>(n, INT32_MAX);
    const int got = p->fo.pread(p->file, dst, (u32)n, (u64)pos);
    // The basis ends before the delta's copy does: not this file's delta.
    if (got <= 0)
        return RS_IO_ERROR;
    *buf = dst;
    *len = (size_t)got;
    return RS_DONE;
}

// Writeback of what was written starts while the patch goes on, so that
// the sync at its close waits for the last stretch only.
constexpr u64 WRITEBACK_STEP = 8u << 20;

void start_writeback(rsync_patch_job_t *p, int fd, u64 end)
{
    if (fd < 0 || end - p->flushed < WRITEBACK_STEP)
        return;
    (void)sync_file_range(fd, (off_t)p->flushed, (off_t)(end - p->flushed), SYNC_FILE_RANGE_WRITE);
    p->flushed = end;
}

// Fails the run with the status of the temporary file's last failure, read
// before anything else can change errno: a full disk is said as such.
void fail_file(rsync_patch_job_t *p, const char *what)
{
    verror_t err;
    verror_clear(&err);
    p->fo.vperror(p->file2, &err);
    LOGE("%s failed: %d\n", what, err.code);
    p->fail(err.code != 0 ? err.code : -1);
}

// The whole piece at at, or false once the run failed. A short write (the
// disk filled during it) goes on with the rest, whose write says why.
bool write_all(rsync_patch_job_t *p, const u8 *data, size_t len, u64 at)
{
    for (size_t done = 0; done < len;) {
        errno = 0;
        const int w = p->fo.pwrite(p->file2, data + done, (u32)(len - done), at + done);
        if (w <= 0) {
            fail_file(p, "write_func");
            return false;
        }
        done += (size_t)w;
    }
    return true;
}

} // namespace

void cmd_patch_func(run *r)
{
    rsync_patch_job_t *p = static_cast<rsync_patch_job_t *>(r);
    if (p->job == nullptr) {
        p->job = rs_patch_begin(copy_cb, p);
        if (p->job == nullptr) {
            p->fail(-1);
            return;
        }
    }
    const int fd = p->fo.fd != nullptr && p->fo.sync != nullptr ? p->fo.fd(p->file2) : -1;
    rs_buffers_t b{};
    bool in_eof = false;
    for (;;) {
        if (b.avail_in == 0 && !in_eof) {
            const int f = rsync2::fill_from_in(p, b, in_eof);
            if (f < 0)
                return;
            if (f == 0)
                continue;
        }
        if (p->stopped())
            return;
        b.eof_in = in_eof ? 1 : 0;
        b.next_out = reinterpret_cast<char *>(p->outbuf.data());
        b.avail_out = p->bs;
        const rs_result res = rs_job_iter(p->job, &b);
        const size_t made = p->bs - b.avail_out;
        if (made != 0) {
            const u64 at = p->written.load(std::memory_order_relaxed);
            if (!write_all(p, p->outbuf.data(), made, at))
                return;
            p->written.store(at + made, std::memory_order_release);
            start_writeback(p, fd, at + made);
        }
        if (res == RS_DONE) {
            p->finish();
            return;
        }
        if (res != RS_BLOCKED && res != RS_RUNNING) {
            LOGE("rs_job_iter failed: %d\n", (int)res);
            p->fail(-1);
            return;
        }
        if (in_eof && b.avail_in == 0 && made == 0 && res == RS_BLOCKED) {
            LOGE("EOF reached but patch job not done: %d\n", (int)res);
            p->fail(-1);
            return;
        }
    }
}

rsync_patch_job_t::~rsync_patch_job_t()
{
    os_at_close(&place);
}

void rsync_patch_job_t::discard_tmp()
{
    if (tmp_name[0] == '\0' || place.dfd < 0)
        return;
    if (unlinkat(place.dfd, tmp_name, 0) != 0 && errno != ENOENT)
        LOGW("remove [%s] failed: %s\n", tmp_name, os_strerror(errno));
    tmp_name[0] = '\0';
}

int rsync2_patch_open(rsync2_t *ctx, void *basis, void *tmp, os_at_t *place, const char *tmp_name)
{
    if (place == nullptr || place->dfd < 0 || tmp_name == nullptr ||
        strlen(tmp_name) >= OS_AT_LEAF_MAX || strchr(tmp_name, '/') != nullptr)
        return VERR_INVALID_PARAMETER;
    std::shared_ptr<rsync_patch_job_t> p =
        pl_nothrow<std::shared_ptr<rsync_patch_job_t>>(nullptr, [&] {
            auto made = std::make_shared<rsync_patch_job_t>(ctx->fo, ctx->bs, ctx->queue_max);
            made->copy.resize(ctx->bs);
            return made;
        });
    if (!p)
        return VERR_NO_MEMORY;
    // A patch left open by the previous open is discarded.
    std::shared_ptr<run> old = ctx->patch.take();
    if (old) {
        old->stop_now();
        static_cast<rsync_patch_job_t *>(old.get())->discard_tmp();
    }
    p->file = basis;
    p->file2 = tmp;
    p->place = *place;
    memcpy(p->tmp_name, tmp_name, strlen(tmp_name) + 1);
    const int ret = ctx->patch.post(p);
    if (ret != 0) {
        p->file = nullptr; // still the caller's
        p->file2 = nullptr;
        p->place.dfd = -1;
        p->tmp_name[0] = '\0';
        return ret;
    }
    place->dfd = -1;
    return 0;
}

int rsync2_patch_write(rsync2_t *ctx, const void *data, u32 len)
{
    std::shared_ptr<run> r = ctx->patch.current();
    if (!r)
        return -1;
    int w = 0;
    const int ret = rsync2::feed(r.get(), data, len, w);
    if (w != 0)
        LOGE("qbuf_write_timeout failed: %d\n", w);
    return ret;
}

namespace
{

// The rename is durable once the folder that holds both names is synced.
void sync_dir(const os_at_t *place)
{
    const int fd = openat(place->dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fsync(fd) != 0)
        LOGD("fsync of the folder of [%s] failed\n", place->leaf);
    close(fd);
}

// Closes the replaced version off the caller's thread. With its name gone its
// descriptor is mostly its last reference, and freeing a large file's blocks
// takes a while that the client need not wait for.
void close_later(rsync2_close_fn close, void *file)
{
    const bool handed = pl_nothrow(false, [&] {
        std::thread([close, file] { (void)close(file); }).detach();
        return true;
    });
    if (!handed)
        (void)close(file);
}

// The record on the patched file before it takes the name: through its
// descriptor, or its name inside the folder when the file functions give
// none. 0, or the failure's status.
int set_attr(rsync_patch_job_t *p, const os_file_attr_t *attr, u32 flags)
{
    const int fd = p->fo.fd != nullptr ? p->fo.fd(p->file2) : -1;
    errno = 0;
    int r;
    if (fd >= 0) {
        r = os_fd_set_attr(fd, attr, flags);
    } else {
        os_at_t tmp{p->place.dfd, ""};
        memcpy(tmp.leaf, p->tmp_name, sizeof tmp.leaf);
        r = os_at_set_attr(&tmp, attr, flags);
    }
    if (r == 0)
        return 0;
    const int st = os_verr_get(errno != 0 ? errno : EPERM);
    LOGE("set_stat [%s] failed: %d\n", p->place.leaf, st);
    return st;
}

} // namespace

int rsync2_patch_close(rsync2_t *ctx, const os_file_attr_t *attr, u32 attr_flags)
{
    std::shared_ptr<run> r = ctx->patch.take();
    if (!r)
        return -1;
    rsync_patch_job_t *p = static_cast<rsync_patch_job_t *>(r.get());
    // A patch whose delta was ended may finish what is queued; one still
    // waiting for its delta is stopped.
    if (!p->in.eof())
        p->stop_now();
    int ret = 0;
    bool ended = p->wait_ended(ctx->close_wait, &p->written);
    if (!ended) {
        LOGE("cmder_wait_idle timeout after %d ms\n", ctx->close_wait);
        p->stop_now();
        ret = VERR_TIMEOUT;
    }
    const bool done = ended && p->state.load() == rsync2::RUN_DONE;
    if (done) {
        // A failed sync or close (a full disk met late, as on NFS or under
        // a quota) leaves the file as it was.
        int attr_st = 0;
        bool kept = p->fo.sync == nullptr || p->fo.sync(p->file2) == 0;
        if (!kept) {
            fail_file(p, "fsync");
        } else {
            attr_st = attr != nullptr ? set_attr(p, attr, attr_flags) : 0;
            rs_job_free(p->job);
            p->job = nullptr;
            errno = 0;
            kept = p->fo.close(p->file2) >= 0;
            p->file2 = nullptr;
            if (!kept) {
                // The handle is gone: its failure is in errno alone.
                const int st = os_verr_get(errno != 0 ? errno : EIO);
                LOGE("close failed: %d\n", st);
                p->fail(st);
            }
        }
        if (kept) {
            // The basis stays open through the rename: see close_later.
            os_at_t tmp{p->place.dfd, ""};
            memcpy(tmp.leaf, p->tmp_name, sizeof tmp.leaf);
            if (os_at_rename(&tmp, &p->place, 0) != 0) {
                ret = os_verr_get(errno);
                LOGE("rename [%s] -> [%s] failed: %d\n", p->tmp_name, p->place.leaf, ret);
            } else {
                p->tmp_name[0] = '\0';
                sync_dir(&p->place);
                ret = attr_st;
                close_later(p->fo.close, p->file);
                p->file = nullptr;
            }
        }
    }
    if (p->tmp_name[0] != '\0') {
        p->discard_tmp();
        if (ret == 0) {
            const int st = p->state.load();
            ret = st == rsync2::RUN_FAILED ? p->result.load() : -1;
        }
    }
    if (ended)
        p->close_files();
    if (ret == VERR_NO_MEMORY && p->why.text[0] != '\0') {
        std::lock_guard<std::mutex> g(ctx->patch.mu);
        ctx->patch.last = p->why;
    }
    return ret;
}
