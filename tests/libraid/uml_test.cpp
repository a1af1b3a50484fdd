// The kernel's md on both sides of our sets, in a user-mode Linux guest
// (md_uml.sh): sets written here assemble under md, pass md's parity check
// and read back the same; sets md made and wrote read back the same here,
// RAID0 over members of different sizes among them.
// Skipped where user-mode-linux is not installed or cannot boot.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

struct uml_set_t {
    const char *name, *type;
    i32 layout;
    int n;
    const char *md_level, *md_layout;
};

const uml_set_t k_sets[] = {
    {"r5la", "raid5_la", -1, 3, "5", "left-asymmetric"},
    {"r6la", "raid6_la", -1, 5, "6", "left-asymmetric"},
    {"r10f2", "raid10", 0x201, 4, "10", "f2"},
    {"r10o2", "raid10", 0x10201, 4, "10", "o2"},
};

struct param_t {
    verror_t err{};
    raid_param_t p{};
    std::vector<std::string> names;
    std::vector<char *> argv;
    explicit param_t(const std::vector<std::string> &list) : names(list)
    {
        for (auto &n : names)
            argv.push_back(n.data());
        argv.push_back(nullptr);
        p.disks = argv.data();
        p.verror = &err;
        p.flags = OS_PF_RW;
    }
};

std::string sha256(const std::string &path)
{
    auto r = kp_test::run({"sha256sum", path});
    return r.out.substr(0, 64);
}

std::vector<u8> random_bytes(size_t n, u32 seed)
{
    std::mt19937_64 rng(seed);
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i += 8) {
        const u64 x = rng();
        memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return v;
}

// The result lines of the guest by "name key".
std::map<std::string, std::string> results(const kp_test::TempDir &dir)
{
    std::map<std::string, std::string> res;
    std::ifstream in(dir / "result");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name, key, rest;
        ls >> name >> key;
        std::getline(ls, rest);
        res[name + " " + key] = rest.empty() ? "" : rest.substr(1);
    }
    return res;
}

// One boot of the guest over DIR/sets.
struct uml_boot_t {
    bool ran = false;
    std::string why; // why the guest could not run
    std::map<std::string, std::string> res;
};

uml_boot_t boot(const kp_test::TempDir &dir)
{
    uml_boot_t b;
    auto run = kp_test::run({"sh", KP_MD_UML, dir.path()}, std::chrono::milliseconds(260000));
    if (getenv("KP_UML_KEEP") != nullptr)
        kp_test::run({"cp", "-r", dir.path(), getenv("KP_UML_KEEP")});
    if (run.exited(77)) {
        b.why = run.out;
        return b;
    }
    EXPECT_TRUE(run.exited(0)) << run.out;
    b.ran = run.exited(0);
    b.res = results(dir);
    return b;
}

// The guest in the background, for sets the host works on half way: it
// waits at the "pause" line of DIR/sets until go() (md_uml.sh). Killed with
// its children if the test ends first.
struct uml_guest_t {
    const kp_test::TempDir &dir;
    pid_t pid = -1;
    int status = 0;
    explicit uml_guest_t(const kp_test::TempDir &d) : dir(d)
    {
        const int fd =
            open((dir / "host.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        kp_test::spawn_opts_t o;
        o.out_fd = fd;
        o.own_group = true;
        pid = kp_test::spawn({"sh", KP_MD_UML, dir.path()}, o);
        close(fd);
    }
    ~uml_guest_t()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            kp_test::reap(pid);
        }
    }
    // Until the guest pauses (true) or ends (false, its status kept).
    bool paused()
    {
        bool at_pause = false;
        EXPECT_TRUE(kp_test::wait_until(
            [&] {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return true;
                }
                at_pause = kp_test::read_file(dir / "result").find("pause\n") != std::string::npos;
                return at_pause;
            },
            "the guest to make the sets", std::chrono::milliseconds(280000)));
        return at_pause;
    }
    // Lets the guest go on and collects it; its exit status.
    int finish()
    {
        std::ofstream(dir / "go").close();
        if (pid > 0)
            status = kp_test::reap(pid);
        pid = -1;
        return status;
    }
    std::string log() const { return kp_test::read_file(dir / "host.log"); }
};

void save(const std::string &path, const std::vector<u8> &data)
{
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (long)data.size());
}

TEST(RaidUml, KernelMdAgreesBothWays)
{
    if (access("/usr/bin/linux.uml", X_OK) != 0)
        GTEST_SKIP() << "user-mode-linux is not installed";
    kp_test::TempDir dir("ruml");
    std::ofstream sets(dir / "sets");
    std::map<std::string, std::string> want_sha;
    std::map<std::string, u64> size;
    std::map<std::string, std::vector<std::string>> members;
    for (const uml_set_t &s : k_sets) {
        for (int i = 0; i < s.n; i++) {
            const std::string m = dir / (std::string(s.name) + "_" + std::to_string(i));
            std::ofstream(m).close();
            ASSERT_EQ(truncate(m.c_str(), 3 << 20), 0);
            members[s.name].push_back(m);
        }
        param_t c(members[s.name]);
        c.p.chunk = 4096;
        ASSERT_EQ(raid_init_option(s.type, &c.p), 0);
        if (s.layout >= 0)
            c.p.layout = s.layout;
        ASSERT_EQ(mdadm_create(&c.p), 0) << verror_msg(&c.err);
        param_t o(members[s.name]);
        o.p.type = 1;
        raid_ctx_t *r = raid_open(&o.p);
        ASSERT_NE(r, nullptr) << verror_msg(&o.err);
        size[s.name] = raid_get_size(r);
        const std::vector<u8> img = random_bytes(size[s.name], s.n * 7 + 1);
        ASSERT_EQ(raid_pwrite(r, img.data(), (u32)img.size(), 0), (int)img.size());
        ASSERT_EQ(raid_sync(r), 0);
        raid_close(r);
        const std::string ip = dir / (std::string(s.name) + ".img");
        save(ip, img);
        want_sha[s.name] = sha256(ip);
        const std::vector<u8> mdimg = random_bytes(size[s.name] / 2, s.n * 7 + 2);
        save(dir / (std::string(s.name) + ".md.img"), mdimg);
        sets << "both " << s.name << ' ' << s.md_level << ' ' << s.md_layout << " 4";
        for (auto &m : members[s.name])
            sets << ' ' << m;
        sets << '\n';
    }
    sets.close();
    uml_boot_t b = boot(dir);
    if (!b.ran && !b.why.empty())
        GTEST_SKIP() << "the guest cannot run here: " << b.why;
    ASSERT_TRUE(b.ran);
    std::map<std::string, std::string> &res = b.res;
    for (const uml_set_t &s : k_sets) {
        const std::string n = s.name;
        SCOPED_TRACE(n);
        EXPECT_EQ(res[n + " assemble"], "0");
        EXPECT_EQ(res[n + " size"], std::to_string(size[n]));
        EXPECT_EQ(res[n + " mismatch"], "0");
        EXPECT_EQ(res[n + " sha"], want_sha[n]);
        EXPECT_EQ(res[n + " create"], "0");
        // md's own set, read here.
        param_t o(members[n]);
        o.p.type = 1;
        o.p.flags = OS_PF_RO;
        raid_ctx_t *r = raid_open(&o.p);
        ASSERT_NE(r, nullptr) << verror_msg(&o.err);
        EXPECT_EQ(std::to_string(raid_get_size(r)), res[n + " mdsize"]);
        std::ifstream f(dir / (n + ".md.img"), std::ios::binary);
        std::vector<u8> want(std::istreambuf_iterator<char>(f), {});
        std::vector<u8> got(want.size());
        ASSERT_EQ(raid_pread(r, got.data(), (u32)got.size(), 0), (int)got.size());
        EXPECT_TRUE(got == want);
        raid_close(r);
    }
}

// Sets over members of different sizes, as Debian's mdadm makes them: RAID0
// in its default (original) layout and in the alternate one, and linear
// over 0.90 superblocks (which record no member size). md makes and fills
// the sets, which read back here whole; then, while the guest waits, the
// sets are written here, and md reads them back whole.
TEST(RaidUml, UnequalMembersBothWays)
{
    if (access("/usr/bin/linux.uml", X_OK) != 0)
        GTEST_SKIP() << "user-mode-linux is not installed";
    struct zone_set_t {
        const char *name, *md_level, *md_layout, *md_chunk;
        std::vector<u64> kib;
        const char *sysfs_layout;
    } sets[] = {
        // 16 + 24 MiB: 15 + 23 MiB of data, a 38 MiB array of two zones.
        {"z2", "0", "-", "64", {16384, 24576}, "1"},
        // Three zones; the first of an odd number of chunks, so that the
        // layouts differ in the second.
        {"zo", "0", "-", "64", {4160, 5120, 6144}, "1"},
        {"za", "0", "alternate", "64", {4160, 5120, 6144}, "2"},
        {"l90", "linear@0.90", "-", "-", {4160, 5120}, "0"},
    };
    kp_test::TempDir dir("rumlz");
    std::map<std::string, std::vector<std::string>> members;
    std::map<std::string, std::vector<u8>> mdimg;
    auto write_sets = [&](std::ofstream &f, const char *action) {
        for (const zone_set_t &z : sets) {
            f << action << ' ' << z.name << ' ' << z.md_level << ' ' << z.md_layout << ' '
              << z.md_chunk;
            for (auto &m : members[z.name])
                f << ' ' << m;
            f << '\n';
        }
    };
    u32 seed = 1;
    for (const zone_set_t &z : sets) {
        u64 total = 0;
        for (size_t i = 0; i < z.kib.size(); i++) {
            const std::string m = dir / (std::string(z.name) + "_" + std::to_string(i));
            std::ofstream(m).close();
            ASSERT_EQ(truncate(m.c_str(), (off_t)(z.kib[i] << 10)), 0);
            members[z.name].push_back(m);
            total += z.kib[i] << 10;
        }
        mdimg[z.name] = random_bytes(total, seed++);
        save(dir / (std::string(z.name) + ".md.img"), mdimg[z.name]);
    }
    {
        std::ofstream f(dir / "sets");
        write_sets(f, "create");
        f << "pause\n";
        write_sets(f, "assemble");
    }
    uml_guest_t guest(dir);
    ASSERT_GT(guest.pid, 0);
    if (!guest.paused()) {
        if (WIFEXITED(guest.status) && WEXITSTATUS(guest.status) == 77)
            GTEST_SKIP() << "the guest cannot run here: " << guest.log();
        FAIL() << guest.log();
    }
    std::map<std::string, std::string> made = results(dir);
    std::map<std::string, std::string> want_sha;
    std::map<std::string, u64> size;
    for (const zone_set_t &z : sets) {
        const std::string n = z.name;
        SCOPED_TRACE(n);
        ASSERT_EQ(made[n + " create"], "0");
        EXPECT_EQ(made[n + " mdlayout"], z.sysfs_layout);
        param_t o(members[n]);
        o.p.type = 1;
        raid_ctx_t *r = raid_open(&o.p);
        ASSERT_NE(r, nullptr) << verror_msg(&o.err);
        size[n] = raid_get_size(r);
        EXPECT_EQ(std::to_string(size[n]), made[n + " mdsize"]);
        std::vector<u8> got(size[n]);
        ASSERT_EQ(raid_pread(r, got.data(), (u32)got.size(), 0), (int)got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), mdimg[n].begin()));
        // Our own data, in requests that cross chunks and zones.
        const std::vector<u8> img = random_bytes(size[n], seed++);
        const u32 step = 1000 * 1024 + 512 * 3 + 7;
        for (u64 off = 0; off < img.size(); off += step) {
            const u32 len = (u32)std::min<u64>(step, img.size() - off);
            ASSERT_EQ(raid_pwrite(r, img.data() + off, len, (i64)off), (int)len);
        }
        ASSERT_EQ(raid_sync(r), 0);
        raid_close(r);
        save(dir / (n + ".img"), img);
        want_sha[n] = sha256(dir / (n + ".img"));
    }
    EXPECT_EQ(size["z2"], 38u << 20);
    const int st = guest.finish();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << guest.log();
    std::map<std::string, std::string> back = results(dir);
    for (const zone_set_t &z : sets) {
        const std::string n = z.name;
        SCOPED_TRACE(n);
        EXPECT_EQ(back[n + " assemble"], "0");
        EXPECT_EQ(back[n + " size"], std::to_string(size[n]));
        EXPECT_EQ(back[n + " sha"], want_sha[n]);
    }
}

// md writes sets with its superblock at the end (metadata 1.0, data from
// sector 0, as a raw set lays it out); here they are read as raw sets from
// configuration files that name two members by the one placeholder, and
// give md's bytes. (Raw RAID10 alternates single sectors between its pairs,
// a chunk md cannot make.)
TEST(RaidUml, RawSetsWithSeveralMembersMissingReadMdsData)
{
    if (access("/usr/bin/linux.uml", X_OK) != 0)
        GTEST_SKIP() << "user-mode-linux is not installed";
    const struct {
        const char *name, *type, *md_level, *md_layout;
        int n;
        std::vector<int> missing;
    } sets[] = {
        {"r6m", "raid6_ls", "6@1.0", "left-symmetric", 5, {1, 3}},
        {"r6mla", "raid6_la", "6@1.0", "left-asymmetric", 6, {0, 4}},
    };
    kp_test::TempDir dir("rumlm");
    std::map<std::string, std::vector<u8>> mdimg;
    {
        std::ofstream f(dir / "sets");
        u32 seed = 40;
        for (const auto &s : sets) {
            f << "create " << s.name << ' ' << s.md_level << ' ' << s.md_layout << " 64";
            for (int i = 0; i < s.n; i++) {
                const std::string m = dir / (std::string(s.name) + "_" + std::to_string(i));
                std::ofstream(m).close();
                ASSERT_EQ(truncate(m.c_str(), 4 << 20), 0);
                f << ' ' << m;
            }
            f << '\n';
            mdimg[s.name] = random_bytes(u64(s.n) * (4 << 20), seed++);
            save(dir / (std::string(s.name) + ".md.img"), mdimg[s.name]);
        }
    }
    uml_boot_t b = boot(dir);
    if (!b.ran && !b.why.empty())
        GTEST_SKIP() << "the guest cannot run here: " << b.why;
    ASSERT_TRUE(b.ran);
    for (const auto &s : sets) {
        const std::string n = s.name;
        SCOPED_TRACE(n);
        ASSERT_EQ(b.res[n + " create"], "0");
        const u64 md_size = std::stoull(b.res[n + " mdsize"]);
        std::ofstream conf(dir / (n + ".ini"));
        conf << "[base]\ntype=raid_raw\n[raid_conf]\ntype=" << s.type
             << "\nchunk=64K\n[raid_dlist]\n";
        for (int i = 0; i < s.n; i++) {
            const bool gone = std::find(s.missing.begin(), s.missing.end(), i) != s.missing.end();
            conf << i << '=' << (gone ? RAID_MISSING_NAME : n + "_" + std::to_string(i)) << '\n';
        }
        conf.close();
        verror_t err{};
        raid_param_t p{};
        p.verror = &err;
        p.flags = OS_PF_RO;
        ASSERT_EQ(raid_load_conf((dir / (n + ".ini")).c_str(), "raid_raw", &p), 0)
            << verror_msg(&err);
        raid_ctx_t *r = raid_open(&p);
        raid_param_free_disks(&p);
        ASSERT_NE(r, nullptr) << verror_msg(&err);
        EXPECT_EQ(r->ndisks, s.n);
        ASSERT_GE(raid_get_size(r), md_size);
        std::vector<u8> got(md_size);
        ASSERT_EQ(raid_pread(r, got.data(), (u32)got.size(), 0), (int)got.size())
            << verror_msg(&err);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), mdimg[n].begin()));
        raid_close(r);
    }
}

} // namespace
