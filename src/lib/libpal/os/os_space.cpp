#include "libpal/os/os_space.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"

namespace
{

struct sysfig_state {
    std::mutex lock; // serialises the first fill of the kept texts
    std::string root;
    long (*sysconf_fn)(int) = sysconf;
    std::atomic<int> cpu_count{0};
    bool cpu_info_set = false;
    char cpu_info[4096] = "";
    bool mem_info_set = false;
    char mem_info[128] = "";
};

sysfig_state &state()
{
    static sysfig_state s;
    return s;
}

// name under the test root; "" when it does not fit.
const char *proc_path(const char *name, char (&out)[4096])
{
    if (str_sprintf_s(out, sizeof(out), "%s%s", state().root.c_str(), name) < 0)
        out[0] = '\0';
    return out;
}

// Restores the file's old size; the room taken for the check goes with it.
void restore_size(int fd, off_t old_size)
{
    if (ftruncate(fd, old_size) != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "ftruncate error:");
}

// Room by the file system's figures, for file systems that cannot reserve.
int statvfs_has_room(int fd, u64 grow)
{
    struct statvfs v;
    if (fstatvfs(fd, &v) != 0)
        return -1;
    const u64 unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    if (unit && u64(v.f_bavail) < (grow + unit - 1) / unit) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

} // namespace

int os_file_save_space_check(const char *path, u64 size)
{
    if (!path)
        return -1;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    const u64 old_size = u64(st.st_size);
    if (old_size >= size) {
        close(fd);
        return 0;
    }
    // Growing the size alone reserves nothing (the file just gets a hole),
    // so the blocks are really allocated and then given back.
    int ret = 0;
    if (size > u64(INT64_MAX)) {
        errno = EFBIG;
        ret = -1;
    } else {
        const int rc = posix_fallocate(fd, off_t(old_size), off_t(size - old_size));
        if (rc == EOPNOTSUPP || rc == EINVAL) {
            ret = statvfs_has_room(fd, size - old_size);
        } else if (rc != 0) {
            errno = rc;
            ret = -1;
        }
        const int saved = errno;
        restore_size(fd, off_t(old_size));
        errno = saved;
    }
    close(fd);
    return ret;
}

int os_file_space_check(const char *path, u64 need, char (&msg)[OS_SPACE_MSG_SIZE])
{
    if (!path)
        return -1;
    msg[0] = '\0';
    char folder[PATH_BUF_SIZE];
    if (str_safecopy(folder, sizeof(folder), path) != 0)
        return -1;
    path_dirname(folder);
    if (!folder[0])
        str_safecopy(folder, sizeof(folder), ".");
    else if (!path_is_root(folder))
        path_del_sep_tail(folder);
    os_fs_info_t info;
    if (os_fs_get_info(folder, &info) != 0)
        return -1;
    if (need <= info.avail)
        return 0;
    char free_text[32];
    char need_text[32];
    str_fmt_size_imp(info.avail, 0, free_text, sizeof(free_text));
    str_fmt_size_imp(need, 0, need_text, sizeof(need_text));
    str_sprintf_s2(msg, sizeof(msg), "%s free=[%s] ", folder, free_text);
    strcat_printf2(msg, sizeof(msg), " need=[%s] not enough space", need_text);
    return 1;
}

int os_get_cpu_count(void)
{
    sysfig_state &s = state();
    int n = s.cpu_count.load(std::memory_order_relaxed);
    if (n > 0)
        return n;
    long v = s.sysconf_fn(_SC_NPROCESSORS_ONLN);
    if (v <= 0)
        v = s.sysconf_fn(_SC_NPROCESSORS_CONF);
    n = v > 0 ? (v > INT32_MAX ? INT32_MAX : int(v)) : 1;
    s.cpu_count.store(n, std::memory_order_relaxed);
    return n;
}

const char *os_cpu_info(void)
{
    sysfig_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.cpu_info_set)
        return s.cpu_info;
    char model[4096] = "";
    char path[4096];
    char *text = os_cat(proc_path("/proc/cpuinfo", path));
    if (text && str_kv_get_sep(text, "\n", ':', "model name", model, sizeof(model)) != 0)
        model[0] = '\0';
    os_free(text);
    // The text is kept short: at most 256 characters.
    const u32 cores = u32(os_get_cpu_count());
    if (model[0])
        str_sprintf_s2(s.cpu_info, 257, "%s [%u Core]", model, cores);
    else
        str_sprintf_s2(s.cpu_info, 257, "unkown cpu [%u Core]", cores);
    s.cpu_info_set = true;
    return s.cpu_info;
}

const char *os_get_cpu_info(void)
{
    return os_cpu_info();
}

u64 os_mem_total(void)
{
    sysfig_state &s = state();
    const long pages = s.sysconf_fn(_SC_PHYS_PAGES);
    const long page_size = s.sysconf_fn(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return u64(pages) * u64(page_size);
}

u64 os_mem_available(void)
{
    char path[4096];
    FILE *fp = os_fopen(proc_path("/proc/meminfo", path), "r");
    if (!fp)
        return 0;
    static const char key[] = "MemAvailable:";
    u64 bytes = 0;
    char line[256];
    while (fgets(line, sizeof(line), fp)) {
        if (strncmp(line, key, sizeof(key) - 1) != 0)
            continue;
        unsigned long long kib = 0;
        if (sscanf(line + sizeof(key) - 1, "%llu", &kib) == 1 && kib <= UINT64_MAX / 1024)
            bytes = u64(kib) * 1024;
        break;
    }
    fclose(fp);
    return bytes;
}

const char *os_mem_info_str(void)
{
    sysfig_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.mem_info_set) {
        char total[32];
        str_fmt_size_imp(os_mem_total(), 0, total, sizeof(total));
        str_sprintf_s2(s.mem_info, sizeof(s.mem_info), "%s PS=%u", total, u32(g_mem_pagesize));
        s.mem_info_set = true;
    }
    return s.mem_info;
}

void os_sysfig_set_seam(const os_sysfig_seam_t *seam)
{
    sysfig_state &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.root = seam && seam->root ? seam->root : "";
    s.sysconf_fn = seam && seam->sysconf_fn ? seam->sysconf_fn : sysconf;
    s.cpu_count.store(0, std::memory_order_relaxed);
    s.cpu_info_set = false;
    s.cpu_info[0] = '\0';
    s.mem_info_set = false;
    s.mem_info[0] = '\0';
}
