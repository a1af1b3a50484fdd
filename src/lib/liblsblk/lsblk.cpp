#include "liblsblk/lsblk.h"

#include <glob.h>
#include <limits.h>
#include <mntent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_glob.h"
#include "libvdev/vdev.h"

namespace
{

constexpr size_t MODEL_MAX = 255;
constexpr size_t MNT_TYPE_MAX = 63;
constexpr size_t MNT_DIR_MAX = 4095;
constexpr int TREE_DEPTH_MAX = 16;

std::mutex g_black_mu;
std::vector<std::string> g_black;

struct lsblk_ctx {
    std::string root; // "" for the machine
    std::vector<std::string> black;
    std::set<std::string> names;
    std::string out;
    u32 index = 0;
};

bool black_listed(const lsblk_ctx &c, const std::string &name)
{
    for (const std::string &p : c.black)
        if (pl_glob_match(p.c_str(), name.c_str(), 1, 0))
            return true;
    return false;
}

std::string first_line(const std::string &path, size_t max)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[4096] = "";
    const bool got = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    if (!got)
        return "";
    std::string s = buf;
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return "";
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    if (s.size() > max)
        s.resize(max);
    return s;
}

// A disk's model from sysfs; a partition takes its disk's.
std::string sysfs_model(const lsblk_ctx &c, const std::string &name)
{
    const std::string base = name.substr(name.rfind('/') + 1);
    std::string m = first_line(c.root + "/sys/block/" + base + "/device/model", MODEL_MAX);
    if (!m.empty())
        return m;
    char real[PATH_MAX];
    const std::string link = c.root + "/sys/class/block/" + base;
    if (!realpath(link.c_str(), real))
        return "";
    std::string disk = real;
    disk.resize(disk.rfind('/'));
    return first_line(disk + "/device/model", MODEL_MAX);
}

// Mount directory and type of the device named name, from the mount table
// of the root.
bool mount_of(const lsblk_ctx &c, const std::string &name, std::string &dir, std::string &type)
{
    const std::string table = c.root + "/proc/self/mounts";
    FILE *f = setmntent(table.c_str(), "re");
    if (!f)
        return false;
    struct mntent ent;
    std::vector<char> buf(16384);
    bool found = false;
    while (getmntent_r(f, &ent, buf.data(), int(buf.size()))) {
        if (name == ent.mnt_fsname) {
            dir = ent.mnt_dir;
            type = ent.mnt_type;
            found = true;
            break;
        }
    }
    endmntent(f);
    if (dir.size() > MNT_DIR_MAX)
        dir.resize(MNT_DIR_MAX);
    if (type.size() > MNT_TYPE_MAX)
        type.resize(MNT_TYPE_MAX);
    return found;
}

// name: as the machine sees it; path: what is opened (the root's copy, or
// the name itself for a virtual device). 1 when a block was added.
int check_and_add(lsblk_ctx &c, const std::string &name, const std::string &path)
{
    LOGV("open [%s]\n", name.c_str());
    if (black_listed(c, name)) {
        LOGV("lsblk_filt_drop return!!\n");
        return 0;
    }
    if (c.names.count(name) != 0)
        return 0;
    if (vdev_find(path.c_str()) == nullptr) {
        // Only disks and image files are opened: a FIFO would block the
        // listing and a character device may act on being opened.
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return 0;
        if (S_ISDIR(st.st_mode)) {
            LOGV("dev is dir return\n");
            return 0;
        }
        if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
            return 0;
    }
    verror_t err = {};
    bd_dev_t *dev = bd_open(path.c_str(), OS_PF_RO | OS_PF_POPEN, &err);
    if (dev == nullptr) {
        LOGV("open %s error: %s\n", name.c_str(), verror_msg(&err));
        return 0;
    }
    os_file_info_t info = {};
    const int r = bd_get_info(dev, &info);
    bd_close(dev);
    if (r != 0) {
        LOGV("dev get_info failed\n");
        return 0;
    }
    LOGV("type=0x%x len=%lld ssize=%d\n", info.type, (long long)info.size, (int)info.sector_bytes);
    if (info.size == 0) {
        LOGV("dev len=0 return\n");
        return 0;
    }
    if (info.type == OS_FILE_TYPE_DIR) {
        LOGV("dev is dir return\n");
        return 0;
    }
    info.model[sizeof(info.model) - 1] = '\0';
    std::string model = info.model;
    if (model.empty())
        model = sysfs_model(c, name);
    std::string mnt_dir, mnt_type;
    const bool mounted = mount_of(c, name, mnt_dir, mnt_type);
    i64 free_bytes = -1;
    os_fs_info_t fs;
    if (mounted && !mnt_dir.empty() && os_fs_get_info(mnt_dir.c_str(), &fs) == 0)
        free_bytes = (i64)fs.avail;

    char line[MNT_DIR_MAX + 64];
    const u32 n = c.index;
    auto add = [&](const char *key, const std::string &v) {
        snprintf(line, sizeof(line), "dev[%u].%s=[%s]\n", n, key, v.c_str());
        c.out += line;
    };
    add("name", name);
    add("len", std::to_string((long long)info.size));
    add("ssize", std::to_string((int)info.sector_bytes));
    if (free_bytes != -1)
        add("free_bytes", std::to_string((long long)free_bytes));
    if (mounted) {
        add("mnt_type", mnt_type);
        add("mnt_dir", mnt_dir);
    }
    if (!model.empty())
        add("model", model);
    c.names.insert(name);
    c.index++;
    LOGV("<==\n");
    return 1;
}

void add_dev(lsblk_ctx &c, const std::string &name)
{
    check_and_add(c, name, c.root + name);
}

// A root with glob's special characters taken literally.
std::string glob_escape(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\')
            o += '\\';
        o += ch;
    }
    return o;
}

void add_glob(lsblk_ctx &c, const char *pattern)
{
    glob_t g = {};
    if (glob((glob_escape(c.root) + pattern).c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++)
            add_dev(c, std::string(g.gl_pathv[i]).substr(c.root.size()));
    }
    globfree(&g);
}

void add_partitions(lsblk_ctx &c)
{
    FILE *f = fopen((c.root + "/proc/partitions").c_str(), "re");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        unsigned major, minor, blocks;
        char name[256];
        if (sscanf(line, " %u %u %u %255[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        if (strstr(name, "..") != nullptr)
            continue;
        add_dev(c, std::string("/dev/") + name);
    }
    fclose(f);
}

// The /dev/block tree: links name their device, which is listed under the
// name the link points to, so a device reached both ways appears once.
void add_tree(lsblk_ctx &c, const std::string &dir, int depth)
{
    LOGV("[%s] ==>\n", dir.c_str());
    if (depth > TREE_DEPTH_MAX)
        return;
    DIR *d = opendir((c.root + dir).c_str());
    if (!d)
        return;
    std::vector<std::string> entries;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            entries.push_back(e->d_name);
    closedir(d);
    for (const std::string &e : entries) {
        std::string name = dir + "/" + e;
        if (pl_glob_match_list(name.c_str(), "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|"
                                             "/dev/stdout|/dev/stderr|/dev/urandom|/dev/fd/*|"
                                             "/dev/mem|/dev/dsp0"))
            continue;
        const std::string path = c.root + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            add_tree(c, name, depth + 1);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            const std::string dev_dir = c.root + "/dev/";
            if (!realpath(path.c_str(), real) ||
                strncmp(real, dev_dir.c_str(), dev_dir.size()) != 0)
                continue;
            name = std::string(real).substr(c.root.size());
        }
        add_dev(c, name);
    }
}

char *listing(const char *root)
{
    bd_init(nullptr);
    lsblk_ctx c;
    c.root = root ? root : "";
    char real[PATH_MAX];
    // Links are resolved against the root's real location.
    if (!c.root.empty() && realpath(c.root.c_str(), real))
        c.root = real;
    while (!c.root.empty() && c.root.back() == '/')
        c.root.pop_back();
    {
        std::lock_guard<std::mutex> g(g_black_mu);
        c.black = g_black;
    }
    char name[64];
    add_partitions(c);
    for (char l = 'a'; l <= 'h'; l++)
        add_dev(c, std::string("/dev/hd") + l);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            snprintf(name, sizeof(name), "/dev/ida/c%dd%d", i, j);
            add_dev(c, name);
        }
    for (int j = 0; j < 8; j++) {
        snprintf(name, sizeof(name), "/dev/cciss/c0d%d", j);
        add_dev(c, name);
    }
    for (int j = 0; j < 10; j++) {
        snprintf(name, sizeof(name), "/dev/rd/c0d%d", j);
        add_dev(c, name);
    }
    for (int j = 0; j < 15; j++) {
        snprintf(name, sizeof(name), "/dev/ataraid/d%d", j);
        add_dev(c, name);
    }
    for (char l = 'a'; l <= 'd'; l++)
        add_dev(c, std::string("/dev/pd") + l);
    for (char l = 'a'; l <= 'z'; l++)
        add_dev(c, std::string("/dev/i2o/hd") + l);
    for (int j = 0; j < 10; j++)
        add_dev(c, "/dev/mmcblk" + std::to_string(j));
    for (const char *p :
         {"/dev/sd[a-z]", "/dev/sd[a-z][a-z]", "/dev/mapper/*", "/dev/md*", "/dev/sr?", "/dev/dm-*",
          "/dev/vd[a-z]", "/dev/xvd?", "/dev/loop[0-9]*", "/dev/nvme[0-9]n[0-9]"})
        add_glob(c, p);
    add_tree(c, "/dev/block", 0);
    add_dev(c, "/dev/ram");
    add_dev(c, "/dev/pmem");
    for (u32 i = 0; const char *v = vdev_get_name(i); i++)
        check_and_add(c, v, v);
    if (c.out.empty())
        return nullptr;
    return os_strdup(c.out.c_str());
}

} // namespace

char *lsblk_get_text_at(const char *root)
{
    return pl_nothrow<char *>(nullptr, [&] { return listing(root); });
}

char *lsblk_get_text(void)
{
    return lsblk_get_text_at(nullptr);
}

int lsblk_set_blacklist(const char *list)
{
    return pl_nothrow<int>(-1, [&] {
        if (list == nullptr)
            return 0;
        std::lock_guard<std::mutex> g(g_black_mu);
        std::string s = list;
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t end = s.find('|', pos);
            if (end == std::string::npos)
                end = s.size();
            std::string p = s.substr(pos, end - pos);
            bool dup = false;
            for (const std::string &q : g_black)
                dup = dup || q == p;
            if (!p.empty() && !dup)
                g_black.push_back(p);
            pos = end + 1;
        }
        return 0;
    });
}

int lsblk_free_blacklist(void)
{
    std::lock_guard<std::mutex> g(g_black_mu);
    g_black.clear();
    g_black.shrink_to_fit();
    return 0;
}
