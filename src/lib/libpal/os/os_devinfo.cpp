#include "libpal/os/os_devinfo.h"
#include "libpal/os/os_fsobj.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

int real_identify(int fd, u8 rec[OS_DEV_IDENTIFY_SIZE])
{
    return ioctl(fd, HDIO_GET_IDENTITY, rec);
}

int real_sg_version(int fd, int *version)
{
    return ioctl(fd, SG_GET_VERSION_NUM, version);
}

int real_inquiry(int fd, u8 data[OS_DEV_INQUIRY_SIZE])
{
    u8 cdb[6] = {0x12, 0, 0, 0, OS_DEV_INQUIRY_SIZE, 0};
    u8 sense[32] = {};
    sg_io_hdr_t io = {};
    io.interface_id = 'S';
    io.cmd_len = sizeof(cdb);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxfer_len = OS_DEV_INQUIRY_SIZE;
    io.dxferp = data;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = 20000;
    int ret = ioctl(fd, SG_IO, &io);
    if (ret == 0 && (io.info & SG_INFO_OK_MASK) != SG_INFO_OK)
        return -1;
    return ret;
}

os_devinfo_seam_t g_seam = {"", real_identify, real_sg_version, real_inquiry};
std::string g_root;

// Whole text of a small system file, bounded.
bool read_sys_text(const char *name, std::string &out, size_t max = 1 << 20)
{
    char path[PATH_BUF_SIZE];
    if (!os_devinfo_sys_path(name, path, sizeof(path)))
        return false;
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    out.clear();
    char buf[4096];
    size_t n;
    while (out.size() < max && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    if (out.size() > max)
        out.resize(max);
    return true;
}

std::string trim(std::string_view s)
{
    const char *ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string field(const u8 *rec, size_t off, size_t len)
{
    std::string s(reinterpret_cast<const char *>(rec) + off, len);
    s = s.c_str(); // stop at a NUL inside the field
    return trim(s);
}

bool all_alnum(const std::string &s)
{
    for (unsigned char c : s)
        if (!isalnum(c))
            return false;
    return true;
}

void model_from_identify(int fd, char *buf, u32 size)
{
    u8 rec[OS_DEV_IDENTIFY_SIZE] = {};
    errno = 0;
    int ret = g_seam.identify(fd, rec);
    LOGV("HDIO_GET_IDENTITY ret=%d [%s]\n", ret, strerror(errno));
    if (ret != 0)
        return;
    std::string model = field(rec, 54, 40);
    std::string serial = field(rec, 20, 20);
    if (model.empty())
        return;
    if (!serial.empty() && all_alnum(serial))
        str_sprintf_s2(buf, size, "%s|%s", model.c_str(), serial.c_str());
    else
        str_sprintf_s2(buf, size, "%s", model.c_str());
    LOGV("tmp1=%s\n", buf);
}

void model_from_inquiry(int fd, char *buf, u32 size)
{
    int version = 0;
    errno = 0;
    int ret = g_seam.sg_version(fd, &version);
    LOGV("SG_GET_VERSION_NUM ret=%d [%s]\n", ret, strerror(errno));
    if (ret != 0 || version < 30000)
        return;
    u8 data[OS_DEV_INQUIRY_SIZE] = {};
    if (g_seam.inquiry(fd, data) != 0)
        return;
    std::string vendor = field(data, 8, 8), product = field(data, 16, 16), rev = field(data, 32, 4);
    LOGV("1: %s\n", vendor.c_str());
    LOGV("2: %s\n", product.c_str());
    LOGV("3: %s\n", rev.c_str());
    str_sprintf_s2(buf, size, "%s-%s", vendor.c_str(), product.c_str());
}

bool read_sysfs_attr(const char *dev, const char *attr, std::string &out)
{
    char name[PATH_BUF_SIZE];
    if (str_sprintf_s2(name, sizeof(name), "/sys/block/%s/device/%s", dev, attr) < 0)
        return false;
    std::string text;
    if (!read_sys_text(name, text, 4096))
        return false;
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 254)
        line.resize(254);
    out = trim(line);
    return true;
}

void model_from_sysfs(const char *dev_path, char *buf, u32 size)
{
    LOGV("read_device_sysfs_file ==>\n");
    const char *dev = path_basename(dev_path);
    std::string vendor, model, rev;
    read_sysfs_attr(dev, "vendor", vendor);
    bool have = read_sysfs_attr(dev, "model", model);
    read_sysfs_attr(dev, "rev", rev);
    if (have)
        str_safecopy2(buf, size, model.c_str());
}

void model_from_mtd(const char *dev_path, char *buf, u32 size)
{
    LOGV("/proc/mtd ==>\n");
    const char *at = str_rstr(dev_path, "mtdblock");
    if (!at || at == dev_path + strlen(dev_path))
        return;
    std::string name = std::string("mtd") + (at + strlen("mtdblock")) + ":";
    LOGV("/dev/mtd dev_name=[%s]\n", name.c_str());
    std::string text;
    if (!read_sys_text("/proc/mtd", text)) {
        LOGV("open /proc/mtd failed\n");
        return;
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Columns: name, size, erase size, then the quoted partition name,
        // which may hold blanks: it runs to the end of the line.
        std::string_view cols[4];
        std::string_view l = line;
        int n = 0;
        for (; n < 4; n++) {
            size_t b = l.find_first_not_of(" \t");
            if (b == std::string_view::npos)
                break;
            l = l.substr(b);
            size_t e = n < 3 ? l.find_first_of(" \t") : l.size();
            cols[n] = l.substr(0, e);
            l = e == std::string_view::npos ? std::string_view() : l.substr(e);
        }
        if (n == 4 && cols[0] == name) {
            std::string model;
            for (char c : cols[3])
                if (c != '"')
                    model += c;
            str_safecopy2(buf, size, trim(model).c_str());
            return;
        }
    }
}

void model_from_cmdline(const char *dev_path, char *buf, u32 size)
{
    LOGV("/proc/cmdline ==>\n");
    int idx = -1;
    for (const char *marker : {"/mmcblk1p", "/bml"}) {
        const char *at = str_rstr(dev_path, marker);
        if (!at || at == dev_path + strlen(dev_path))
            continue;
        const char *p = at + strlen(marker);
        long num = 0;
        bool digits = false;
        while (*p >= '0' && *p <= '9' && num < 100000) {
            num = num * 10 + (*p++ - '0');
            digits = true;
        }
        idx = digits ? int(num) - 1 : -1;
        LOGV("/proc/cmdline idx=[%d]\n", idx);
        break;
    }
    if (idx < 0)
        return;
    std::string text;
    if (!read_sys_text("/proc/cmdline", text, 65536)) {
        LOGV("open /proc/cmdline failed\n");
        return;
    }
    LOGV("/proc/cmdline 1==>\n");
    size_t at = text.find("mtdparts=");
    if (at == std::string::npos)
        return;
    std::string_view parts(text);
    parts = parts.substr(at + strlen("mtdparts="));
    parts = parts.substr(0, parts.find_first_of(" \t\n"));
    for (int i = 0; !parts.empty(); i++) {
        size_t comma = parts.find(',');
        std::string_view part = parts.substr(0, comma);
        parts = comma == std::string_view::npos ? std::string_view() : parts.substr(comma + 1);
        if (i != idx)
            continue;
        size_t open = part.find('('), close = part.find(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            str_safecopy2(buf, size, std::string(part.substr(open + 1, close - open - 1)).c_str());
        return;
    }
}

FILE *open_mount_table()
{
    char path[PATH_BUF_SIZE];
    for (const char *name : {"/etc/mtab", "/proc/mounts"}) {
        if (!os_devinfo_sys_path(name, path, sizeof(path)))
            continue;
        FILE *f = setmntent(path, "re");
        if (f)
            return f;
    }
    LOGE("setmntent failed\n");
    return nullptr;
}

struct mount_row {
    std::string fsname, dir, type;
};

bool read_mounts(std::vector<mount_row> &rows)
{
    FILE *f = open_mount_table();
    if (!f)
        return false;
    struct mntent ent;
    std::vector<char> buf(16384);
    // getmntent_r decodes the octal escapes (\040 and friends) of the table.
    while (getmntent_r(f, &ent, buf.data(), int(buf.size())))
        rows.push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type});
    endmntent(f);
    return true;
}

bool dir_has_prefix(const std::string &path, const std::string &dir)
{
    if (dir == "/")
        return true;
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

} // namespace

void os_devinfo_set_seam(const os_devinfo_seam_t *seam)
{
    g_seam = {"", real_identify, real_sg_version, real_inquiry};
    g_root.clear();
    if (!seam)
        return;
    g_root = seam->root ? seam->root : "";
    if (seam->identify)
        g_seam.identify = seam->identify;
    if (seam->sg_version)
        g_seam.sg_version = seam->sg_version;
    if (seam->inquiry)
        g_seam.inquiry = seam->inquiry;
}

char *os_devinfo_sys_path(const char *name, char *out, u32 size)
{
    if (!name || g_root.size() + strlen(name) + 1 > size)
        return nullptr;
    str_sprintf_s2(out, size, "%s%s", g_root.c_str(), name);
    return out;
}

int os_dev_get_model_imp(int fd, char *buf, u32 size, const char *dev_path)
{
    return pl_nothrow<int>(0, [&]() -> int {
        LOGV("fd=%d name=%s\n", fd, dev_path);
        if (!buf[0])
            model_from_identify(fd, buf, size);
        if (!buf[0])
            model_from_inquiry(fd, buf, size);
        if (!buf[0])
            model_from_sysfs(dev_path, buf, size);
        if (!buf[0])
            model_from_mtd(dev_path, buf, size);
        if (!buf[0])
            model_from_cmdline(dev_path, buf, size);
        return 0;
    });
}

int os_dev_get_model(int fd, char *buf, u32 size, const char *dev_path)
{
    if (!buf || size == 0 || !dev_path)
        return 0;
    for (const char *mem : {"/dev/mem", "/dev/pmem", "/dev/ram"}) {
        if (strcmp(dev_path, mem) == 0) {
            str_safecopy2(buf, size, "PhysicalMemory");
            return 0;
        }
    }
    return os_dev_get_model_imp(fd, buf, size, dev_path);
}

int os_dev_get_mount(const char *dev_path, const char *key, char *buf, u32 size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (!dev_path || !key || !buf || size == 0)
            return -1;
        bool want_dir = strcmp(key, "mnt_dir") == 0;
        if (!want_dir && strcmp(key, "mnt_type") != 0)
            return -1;
        std::vector<mount_row> rows;
        if (!read_mounts(rows))
            return -1;
        for (const auto &r : rows) {
            if (r.fsname != dev_path)
                continue;
            return str_safecopy(buf, size, (want_dir ? r.dir : r.type).c_str()) == 0 ? 0 : -1;
        }
        return -1;
    });
}

int os_path_mount_entry(const char *path, char *dir, u32 dir_size, char *type, u32 type_size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (!path || !path[0] || !dir || dir_size == 0)
            return -1;
        char base_buf[PATH_BUF_SIZE];
        if (os_path_existing_parent(path, base_buf, sizeof(base_buf)) != 0)
            return -1;
        std::string base = base_buf;
        struct stat st;
        if (stat(base.c_str(), &st) != 0)
            return -1;
        char real[PATH_MAX];
        std::string where = realpath(base.c_str(), real) ? real : base;
        std::vector<mount_row> rows;
        if (!read_mounts(rows))
            return -1;
        const mount_row *first = nullptr, *best = nullptr;
        for (const auto &r : rows) {
            struct stat mst;
            if (stat(r.dir.c_str(), &mst) != 0 || mst.st_dev != st.st_dev)
                continue;
            if (!first)
                first = &r;
            if (dir_has_prefix(where, r.dir) && (!best || r.dir.size() >= best->dir.size()))
                best = &r;
        }
        const mount_row *pick = best ? best : first;
        if (!pick || str_safecopy(dir, dir_size, pick->dir.c_str()) != 0)
            return -1;
        if (type && type_size && str_safecopy(type, type_size, pick->type.c_str()) != 0)
            return -1;
        return 0;
    });
}

int os_path_mount_dir(const char *path, char (&buf)[PATH_BUF_SIZE])
{
    return os_path_mount_entry(path, buf, sizeof(buf), nullptr, 0);
}
