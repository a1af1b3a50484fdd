#include "libpal/os/os_sysinfo.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"
#include "libpal/os/os_devinfo.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

bool read_text(const char *name, std::string &out)
{
    char path[PATH_BUF_SIZE];
    if (!os_devinfo_sys_path(name, path, sizeof(path)))
        return false;
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf), f); // release files are short
    fclose(f);
    out.assign(buf, n);
    return true;
}

// Label of the block device whose number is dev: the udev link name under
// /dev/disk/by-label, with its \xNN escapes decoded.
void label_of_device(dev_t dev, char *out, u32 size)
{
    char dir[PATH_BUF_SIZE];
    if (!os_devinfo_sys_path("/dev/disk/by-label", dir, sizeof(dir)))
        return;
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (stat(link.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev)
            continue;
        str_unescape_cstr_buf(e->d_name, out, size, nullptr);
        break;
    }
    closedir(d);
}

std::mutex g_cache_lock;
char g_distribution[64];
char g_arch[16];

} // namespace

int os_get_info(char *buf, u32 size)
{
    struct utsname u;
    if (uname(&u) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "uname error: ");
        return -1;
    }
    int n = str_sprintf_s(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release,
                          u.version, u.machine, "");
    return n >= 0 && u32(n) < size ? 0 : -1;
}

namespace
{

void distribution_read(char *buf, u32 size)
{
    std::string text;
    if (read_text("/etc/lsb-release", text)) {
        std::string_view rest(text);
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string line(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq), val = line.substr(eq + 1);
            if (std::string_view(str_trim(key.data())) != "DISTRIB_DESCRIPTION")
                continue;
            str_safecopy2(buf, size, str_trim_quotes(val.data()));
            return;
        }
    }
    if (read_text("/etc/redhat-release", text)) {
        str_safecopy2(buf, size, str_trim(text.data()));
        return;
    }
    str_safecopy2(buf, size, "unkown linux");
}

} // namespace

char *os_distribution_read(char *buf, u32 size)
{
    // Out of memory reads as an unknown system.
    if (!pl_nothrow(false, [&] {
            distribution_read(buf, size);
            return true;
        }))
        str_safecopy2(buf, size, "unkown linux");
    return buf;
}

// The files are read and the failure logged before the cache's lock is
// taken; the first text found is kept, and never written again once kept.
const char *os_get_distribution(void)
{
    {
        std::lock_guard<std::mutex> g(g_cache_lock);
        if (g_distribution[0])
            return g_distribution;
    }
    char read[sizeof(g_distribution)];
    os_distribution_read(read, sizeof(read));
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (!g_distribution[0])
        str_safecopy2(g_distribution, sizeof(g_distribution), read);
    return g_distribution;
}

const char *os_get_arch(void)
{
    {
        std::lock_guard<std::mutex> g(g_cache_lock);
        if (g_arch[0])
            return g_arch;
    }
    struct utsname u;
    if (uname(&u) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "uname error: ");
        return "unkown";
    }
    const char *arch = pl_glob_match_list(u.machine, "i??6") ? "x86" : u.machine;
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (!g_arch[0])
        str_safecopy2(g_arch, sizeof(g_arch), arch);
    return g_arch;
}

int os_statvfs(const char *path, os_statvfs_t *st)
{
    struct statvfs v;
    if (!path || !st || statvfs(path, &v) != 0)
        return -1;
    // Native widths: block and inode counts pass 2^32 on large volumes.
    *st = {v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree, v.f_bavail, v.f_files,
           v.f_ffree, v.f_favail, v.f_fsid,   v.f_flag,  v.f_namemax};
    return 0;
}

int os_fs_get_info(const char *path, os_fs_info_t *info)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (!path || !info)
            return -1;
        *info = {};
        char dir[PATH_BUF_SIZE];
        char type[sizeof(info->type)] = "";
        if (os_path_mount_entry(path, dir, sizeof(dir), type, sizeof(type)) != 0 &&
            !path_resolve(path, nullptr, dir, sizeof(dir)))
            return -1;
        struct statfs sf;
        if (statfs(dir, &sf) != 0)
            return -1;
        const u64 bsize = u64(sf.f_bsize);
        info->total = u64(sf.f_blocks) * bsize;
        info->free = u64(sf.f_bfree) * bsize;
        info->avail = u64(sf.f_bavail) * bsize;
        info->name_max = sf.f_namelen ? u32(sf.f_namelen) : 255;
        str_safecopy2(info->type, sizeof(info->type), type);
        struct stat st;
        if (stat(dir, &st) == 0)
            label_of_device(st.st_dev, info->label, sizeof(info->label));
        return 0;
    });
}

i64 os_user_get_uid(const char *name)
{
    return pl_nothrow<i64>(-1, [&]() -> i64 {
        if (!name)
            return -1;
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || !res)
            return -1;
        return i64(res->pw_uid);
    });
}

i64 os_group_get_gid(const char *name)
{
    return pl_nothrow<i64>(-1, [&]() -> i64 {
        if (!name)
            return -1;
        struct group gr, *res = nullptr;
        std::vector<char> buf(65536);
        if (getgrnam_r(name, &gr, buf.data(), buf.size(), &res) != 0 || !res)
            return -1;
        return i64(res->gr_gid);
    });
}
