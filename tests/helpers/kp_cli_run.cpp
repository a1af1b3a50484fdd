// Runs commands through the project's client on one connection and prints
// one JSON line per command, so another client can be compared with it.
//
//   kp_cli_run URL [CA_FILE] < script
//
// CA_FILE: the authority that kpps servers are verified against, for test
// servers with a self-signed certificate (their name is then not checked).
//
// A script line is a command and its words, separated by blanks (paths hold
// none); each answer line is flushed before the next line is read, so a
// caller may feed lines one at a time. Commands (one open file and one open
// directory at a time; offsets -1 mean the current position):
//   info | ping | lsblk | stat PATH | lstat PATH | statfs PATH
//   open PATH PFLAG_HEX | open2 PATH FLAG_HEX MODE_OCT | close
//   wopen PATH ACCESS_HEX DISPOSITION | lsetxattr PATH NAME HEX FLAGS
//   ldirent PATH FLAGS_HEX
//   pread LEN OFFSET | pwrite HEX OFFSET | seek OFFSET WHENCE | fsync
//   ftruncate LEN | finfo | fstat | futime ASEC ANSEC MSEC MNSEC
//   flock TYPE OFFSET LEN | pwritex PATTERN LEN OFFSET
//   opendir PATH [PATTERN] | readdir | closedir
//   ioctl CODE [TEXT] | ioctl2 CODE ROOM [TEXT]
//   var NAME VALUE | statvfs PATH | readlink PATH ROOM | listxattr PATH ROOM
//   getxattr PATH NAME ROOM | rmxattr PATH NAME | cdir DIR PATH [ROOM]
//   realpath BASE PATH | umask HEX | crc32 PATH | conf | readonly_locked
//   smart_scan | smart_info DEV | smart_test TEST DEV | smart_abort DEV
//   shell WORDS... (the rest of the line, blanks as one)
//   rsh MODE COLS ROWS USER|- WDIR|- PROG|- WORDS... (the remote shell, the
//   connection's last command: pipe mode runs the words as its command, pty
//   mode types them and "exit"; answers "out", "err" and "code")
//   rsh_sum NBYTES PROG|- WORDS... (the remote shell on pipes as the
//   connection's last command, fed NBYTES of input, the bytes 0..255 over
//   and over, while its output is read; answers "out_len", "out_sha256",
//   "err_len", "err_sha256" and "code")
// The ioctl2 calls answer "data": the hex of what the call handed back
// (texts without their NUL, numbers as the server writes them).
//   rdir_open PATH FLAG_HEX [WAIT_MS] | rdir_enum PATH | rdir_close
//   rdir_read ROOM (one piece) | rdir_all ROOM (pieces up to the tree's last line)
//   mfile_open BUF_SIZE WAIT_MS | mfile_close | mfile_ret ROOM
//   mfile_list CODE DIR|- LIST_HEX
//   mfile_links BASE LINK_DIR LIST_HEX (the hard-link list: the client's
//   double-NUL list of the base and the folder of the new names)
// A PATH or DIR of these, of ldirent and of opendir written "hex:..." is
// given in hexadecimal (names with blanks, tabs or other bytes).
//   mkdir PATH | mkdirs PATH | mkdir2 PATH MODE_OCT | rmdir PATH | remove PATH
//   rmdir2 PATH FLAG | remove2 PATH FLAG | rename OLD NEW REPLACE
//   set_attrib PATH ATTR | access PATH MODE | mknod PATH MODE_OCT DEV
//   mkfifo PATH MODE_OCT | link EXISTING NEW | symlink TARGET LINK
//   chmod PATH MODE_OCT | lchmod PATH MODE_OCT | chown PATH UID GID
//   lchown PATH UID GID | utime PATH ASEC ANSEC MSEC MNSEC | lutime (same)
//   truncate PATH LEN | fchmod MODE_OCT | fchown UID GID | fclose_del ON
//   set_name NAME FLAG | fstat_set TYPE MODE_OCT MTIME
//   create_stat NAME TYPE MODE_OCT MTIME [TARGET] | create_xattr PATH NAME
// Every answer holds "cmd", "ret" and the error record ("errno", "msg":
// 0 and "" unless ret is negative), then the command's outputs. Times that
// reading moves (access times) are left out; listings are sorted by name.
// Exit code: 0 when every command succeeded, 1 when one failed (or the
// connection), 2 for a wrong command line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/client/sd_client_fsop.h"
#include "libkpmo/client/sd_client_shell.h"
#include "libpal/hash/sha256.h"
#include "libpal/string/str_escape.h"
#include "libssl/ssl.h"

namespace
{

std::string quoted(const char *text, size_t n)
{
    std::string out(str_escape_json_imp(nullptr, 0, text, n), '\0');
    str_escape_json_imp(out.data(), (u32)out.size(), text, n);
    out.resize(strlen(out.c_str()));
    return "\"" + out + "\"";
}

std::string quoted(const char *text)
{
    return quoted(text, strlen(text));
}

std::string hex(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const u8 *p = static_cast<const u8 *>(data);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return "\"" + out + "\"";
}

std::vector<u8> unhex(const char *text)
{
    std::vector<u8> out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        char b[3] = {text[i], text[i + 1], 0};
        out.push_back((u8)strtoul(b, nullptr, 16));
    }
    return out;
}

// A word as given, or the bytes of its hexadecimal form after "hex:".
std::string text_arg(const char *w)
{
    if (strncmp(w, "hex:", 4) != 0)
        return w;
    const std::vector<u8> b = unhex(w + 4);
    return std::string(b.begin(), b.end());
}

// The fields of a stat record that another client reads alike.
std::string stat_fields(const os_stat_t &s)
{
    char b[512];
    snprintf(b, sizeof(b),
             "{\"type\": %u, \"mode\": %u, \"uid\": %u, \"gid\": %u, \"size\": %llu, "
             "\"mtime\": [%lld, %u], \"ctime\": [%lld, %u], \"nlink\": %llu, \"dev\": %llu, "
             "\"rdev\": %llu, \"ino\": %llu, \"blksize\": %lld, \"blocks\": %llu}",
             s.type, s.mode, s.uid, s.gid, (unsigned long long)s.size, (long long)s.mtime.sec,
             s.mtime.nsec, (long long)s.ctime.sec, s.ctime.nsec, (unsigned long long)s.nlink,
             (unsigned long long)s.dev, (unsigned long long)s.rdev, (unsigned long long)s.ino,
             (long long)s.blksize, (unsigned long long)s.blocks);
    return b;
}

std::string entry_fields(const os_dirent_t &e)
{
    return "{\"name\": " + quoted(e.name) + ", \"target\": " + quoted(e.link_target) +
           ", \"stat\": " + stat_fields(e.stat) + "}";
}

struct runner {
    kpmo_cli_ctx_t *conn = nullptr;
    verror_t err{};
    kpmo_cli_file_t *file = nullptr;
    kpmo_cli_dir_t *dir = nullptr;
    bool failed = false;

    // The answer line: ret, the error record when ret is negative, outputs.
    void answer(const char *cmd, long long ret, const std::string &outputs = "")
    {
        const bool bad = ret < 0;
        failed = failed || bad;
        printf("{\"cmd\": %s, \"ret\": %lld, \"errno\": %d, \"msg\": %s%s%s}\n",
               quoted(cmd).c_str(), ret, bad ? (int)err.code : 0,
               quoted(bad ? verror_msg(&err) : "").c_str(), outputs.empty() ? "" : ", ",
               outputs.c_str());
        fflush(stdout);
    }

    void rsh(std::vector<char *> &w)
    {
        auto opt = [&](size_t i) { return i < w.size() && strcmp(w[i], "-") != 0 ? w[i] : ""; };
        const int mode = w.size() > 1 ? atoi(w[1]) : 0;
        std::string line;
        for (size_t i = 7; i < w.size(); i++)
            line += (i > 7 ? " " : "") + text_arg(w[i]);
        net_t *nc = kpmo_cli_shell_loop(conn, opt(4), "", opt(6), opt(5), mode,
                                        mode == 1 ? "" : line.c_str());
        if (nc == nullptr) {
            answer("rsh", -1);
            return;
        }
        int in[2], out[2], er[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(er) != 0) {
            answer("rsh", -1);
            return;
        }
        const std::string typed = mode == 1 ? line + "\nexit\n" : "";
        if (write(in[1], typed.data(), typed.size()) != (ssize_t)typed.size())
            return;
        close(in[1]);
        char why[256];
        const unsigned cols = (unsigned)atoi(w.size() > 2 ? w[2] : "0");
        const unsigned rows = (unsigned)atoi(w.size() > 3 ? w[3] : "0");
        const int code = kpmo_cli_shell_run(nc, in[0], out[1], er[1], cols, rows, why, sizeof(why));
        close(out[1]);
        close(er[1]);
        auto drain = [](int fd) {
            std::string t;
            char b[4096];
            ssize_t n;
            while ((n = read(fd, b, sizeof(b))) > 0)
                t.append(b, (size_t)n);
            close(fd);
            return t;
        };
        const std::string o = drain(out[0]), e = drain(er[0]);
        close(in[0]);
        if (code < 0)
            VERROR_SET(&err, -1, "%s", why);
        answer("rsh", code < 0 ? -1 : 0,
               "\"out\": " + quoted(o.data(), o.size()) + ", \"err\": " +
                   quoted(e.data(), e.size()) + ", \"code\": " + std::to_string(code));
    }

    // Input and output in threads of their own, so that large amounts pass
    // both ways at once through the client's loop.
    void rsh_sum(std::vector<char *> &w)
    {
        const unsigned long long total = w.size() > 1 ? strtoull(w[1], nullptr, 0) : 0;
        std::string line;
        for (size_t i = 3; i < w.size(); i++)
            line += (i > 3 ? " " : "") + text_arg(w[i]);
        const char *prog = w.size() > 2 && strcmp(w[2], "-") != 0 ? w[2] : "";
        net_t *nc = kpmo_cli_shell_loop(conn, "", "", prog, "", 0, line.c_str());
        int in[2], out[2], er[2];
        if (nc == nullptr || pipe(in) != 0 || pipe(out) != 0 || pipe(er) != 0) {
            answer("rsh_sum", -1);
            return;
        }
        signal(SIGPIPE, SIG_IGN); // a shell that ends early fails the feeder's write
        std::thread feed([&] {
            unsigned char block[65536];
            for (size_t i = 0; i < sizeof(block); i++)
                block[i] = (unsigned char)i;
            for (unsigned long long done = 0; done < total;) {
                const size_t n =
                    (size_t)std::min<unsigned long long>(sizeof(block) - 256, total - done);
                const ssize_t put = write(in[1], block + done % 256, n);
                if (put <= 0)
                    break;
                done += (unsigned long long)put;
            }
            close(in[1]);
        });
        struct sum_t {
            unsigned long long len = 0;
            std::string hex;
        } sums[2];
        auto drain = [](int fd, sum_t *r) {
            pl_sha256_ctx_t ctx;
            pl_sha256_init(&ctx);
            char b[65536];
            ssize_t n;
            while ((n = read(fd, b, sizeof(b))) > 0) {
                pl_sha256_update(&ctx, b, (u32)n);
                r->len += (unsigned long long)n;
            }
            u8 d[32];
            pl_sha256_final(&ctx, d);
            char h[65];
            for (int i = 0; i < 32; i++)
                snprintf(h + 2 * i, 3, "%02x", d[i]);
            r->hex = h;
            close(fd);
        };
        std::thread out_th(drain, out[0], &sums[0]), err_th(drain, er[0], &sums[1]);
        char why[256];
        const int code = kpmo_cli_shell_run(nc, in[0], out[1], er[1], 0, 0, why, sizeof(why));
        close(out[1]);
        close(er[1]);
        out_th.join();
        err_th.join();
        // The shell may end before it took all the input: the feeder then
        // meets a pipe nobody reads.
        close(in[0]);
        feed.join();
        if (code < 0)
            VERROR_SET(&err, -1, "%s", why);
        answer("rsh_sum", code < 0 ? -1 : 0,
               "\"out_len\": " + std::to_string(sums[0].len) + ", \"out_sha256\": \"" +
                   sums[0].hex + "\", \"err_len\": " + std::to_string(sums[1].len) +
                   ", \"err_sha256\": \"" + sums[1].hex + "\", \"code\": " + std::to_string(code));
    }

    void run(std::vector<char *> &w)
    {
        const char *cmd = w[0];
        auto arg = [&](size_t i) -> const char * { return i < w.size() ? w[i] : ""; };
        auto num = [&](size_t i) { return strtoll(arg(i), nullptr, 0); };
        verror_clear(&err);
        if (strcmp(cmd, "info") == 0) {
            char text[KPMO_CLI_TEXT_SIZE];
            text[0] = '\0';
            const int r = kpmo_cli_info(conn, text, sizeof(text));
            answer(cmd, r < 0 ? -1 : 0, "\"info\": " + quoted(r < 0 ? "" : text));
        } else if (strcmp(cmd, "ping") == 0) {
            answer(cmd, kpmo_cli_ping(conn));
        } else if (strcmp(cmd, "lsblk") == 0) {
            std::string text(0x100000, '\0');
            const int r = kpmo_cli_lsblk(conn, text.data(), (u32)text.size());
            answer(cmd, r < 0 ? -1 : 0, "\"lsblk\": " + quoted(r < 0 ? "" : text.c_str()));
        } else if (strcmp(cmd, "stat") == 0 || strcmp(cmd, "lstat") == 0) {
            os_stat_t st{};
            const int r = cmd[0] == 's' ? kpmo_cli_stat(conn, arg(1), &st)
                                        : kpmo_cli_lstat(conn, arg(1), &st);
            answer(cmd, r, r < 0 ? "" : "\"stat\": " + stat_fields(st));
        } else if (strcmp(cmd, "statfs") == 0) {
            os_fs_info_t fs{};
            const int r = kpmo_cli_statfs(conn, arg(1), &fs);
            char b[512] = "";
            if (r == 0)
                snprintf(b, sizeof(b), "\"name_max\": %u, \"total\": %llu, \"type\": %s",
                         fs.name_max, (unsigned long long)fs.total, quoted(fs.type).c_str());
            answer(cmd, r, b);
        } else if (strcmp(cmd, "open") == 0 || strcmp(cmd, "open2") == 0) {
            if (file != nullptr)
                kpmo_cli_close(file);
            file = cmd[4] == '2'
                       ? kpmo_cli_open2(conn, arg(1), (u32)strtoul(arg(2), nullptr, 16),
                                        (u32)strtoul(arg(3), nullptr, 8))
                       : kpmo_cli_open(conn, arg(1), (os_pflag_t)strtoul(arg(2), nullptr, 16));
            answer(cmd, file != nullptr ? 0 : -1);
        } else if (strcmp(cmd, "wopen") == 0) {
            if (file != nullptr)
                kpmo_cli_close(file);
            file = kpmo_cli_wopen(conn, arg(1), (u32)strtoul(arg(2), nullptr, 16), 3, nullptr,
                                  (u32)num(3), 0x80, 0);
            answer(cmd, file != nullptr ? 0 : -1);
        } else if (strcmp(cmd, "lsetxattr") == 0) {
            const std::vector<u8> value = unhex(arg(3));
            answer(cmd, kpmo_cli_lsetxattr(conn, arg(1), arg(2), value.data(), (u32)value.size(),
                                           (u32)num(4)));
        } else if (strcmp(cmd, "ldirent") == 0) {
            os_dirent_t e{};
            const std::string path = text_arg(arg(1));
            const int r =
                kpmo_cli_file_ldirent(conn, path.c_str(), (u32)strtoul(arg(2), nullptr, 16), &e);
            answer(cmd, r, r < 0 ? "" : "\"entry\": " + entry_fields(e));
        } else if (strcmp(cmd, "close") == 0) {
            const int r = kpmo_cli_close(file);
            file = nullptr;
            answer(cmd, r);
        } else if (strcmp(cmd, "pread") == 0) {
            std::vector<u8> buf((size_t)num(1));
            const i64 r = kpmo_cli_pread(file, buf.data(), (u32)buf.size(), num(2));
            answer(cmd, r, r < 0 ? "" : "\"data\": " + hex(buf.data(), (size_t)r));
        } else if (strcmp(cmd, "pwrite") == 0) {
            const std::vector<u8> data = unhex(arg(1));
            answer(cmd, kpmo_cli_pwrite(file, data.data(), (u32)data.size(), num(2)));
        } else if (strcmp(cmd, "seek") == 0) {
            answer(cmd, kpmo_cli_lseek(file, (u64)num(1), (int)num(2)));
        } else if (strcmp(cmd, "fsync") == 0) {
            answer(cmd, kpmo_cli_fsync(file, 0));
        } else if (strcmp(cmd, "ftruncate") == 0) {
            answer(cmd, kpmo_cli_ftruncate(file, (u64)num(1)));
        } else if (strcmp(cmd, "finfo") == 0) {
            os_file_info_t fi{};
            const int r = kpmo_cli_ioctl(file, OS_FILE_GET_INFO, &fi, (int)sizeof(fi));
            char b[512] = "";
            if (r == 0)
                snprintf(b, sizeof(b),
                         "\"type\": %u, \"size\": %llu, \"offset\": %llu, \"sector_bytes\": %u, "
                         "\"model\": %s",
                         fi.type, (unsigned long long)fi.size, (unsigned long long)fi.offset,
                         fi.sector_bytes, quoted(fi.model).c_str());
            answer(cmd, r, b);
        } else if (strcmp(cmd, "fstat") == 0) {
            os_stat_t st{};
            const int r = kpmo_cli_fstat(file, &st);
            answer(cmd, r, r < 0 ? "" : "\"stat\": " + stat_fields(st));
        } else if (strcmp(cmd, "futime") == 0) {
            os_file_times_t t{};
            t.atime.sec = num(1);
            t.atime.nsec = (u32)num(2);
            t.mtime.sec = num(3);
            t.mtime.nsec = (u32)num(4);
            answer(cmd, kpmo_cli_futime(file, &t));
        } else if (strcmp(cmd, "flock") == 0) {
            answer(cmd, kpmo_cli_flock(file, (u32)num(1), (u64)num(2), (u64)num(3)));
        } else if (strcmp(cmd, "pwritex") == 0) {
            answer(cmd, kpmo_cli_pwritex(file, (u32)num(1), (u32)num(2), (u64)num(3)));
        } else if (strcmp(cmd, "opendir") == 0) {
            if (dir != nullptr)
                kpmo_cli_closedir(dir);
            dir = kpmo_cli_opendir2(conn, text_arg(arg(1)).c_str(), arg(2), 0);
            answer(cmd, dir != nullptr ? 0 : -1);
        } else if (strcmp(cmd, "readdir") == 0) {
            readdir_all(cmd);
        } else if (strcmp(cmd, "closedir") == 0) {
            const int r = kpmo_cli_closedir(dir);
            dir = nullptr;
            answer(cmd, r);
        } else if (strcmp(cmd, "ioctl") == 0) {
            std::string text = arg(2);
            answer(cmd, kpmo_cli_ioctl(conn, (u32)num(1), text.data(), -1));
        } else if (strcmp(cmd, "ioctl2") == 0) {
            std::vector<u8> out((size_t)num(2) + 1);
            u32 olen = 0;
            const int r =
                kpmo_cli_ioctl2(conn, (u32)num(1), arg(3), -1, out.data(), (u32)num(2), &olen);
            olen = std::min<u32>(olen, (u32)num(2));
            answer(cmd, r, "\"data\": " + hex(out.data(), olen));
        } else if (strcmp(cmd, "rdir_open") == 0) {
            kpmo_cli_rdir_opt_t o{};
            o.flag = (u32)strtoul(arg(2), nullptr, 16);
            o.wait_ms = (i32)num(3);
            o.hash_max_size = -1;
            const std::string path = text_arg(arg(1));
            answer(cmd, kpmo_cli_rdir_open(conn, path.c_str(), &o));
        } else if (strcmp(cmd, "rdir_enum") == 0) {
            const std::string path = text_arg(arg(1));
            answer(cmd, kpmo_cli_rdir_enum_dir(conn, path.c_str()));
        } else if (strcmp(cmd, "rdir_close") == 0) {
            answer(cmd, kpmo_cli_rdir_close(conn));
        } else if (strcmp(cmd, "rdir_read") == 0 || strcmp(cmd, "rdir_all") == 0) {
            std::vector<char> buf((size_t)num(1) + 1);
            std::string all;
            int r = 0;
            do {
                r = kpmo_cli_rdir_read_dlist(conn, buf.data(), (u32)num(1));
                if (r > 0)
                    all.append(buf.data(), (size_t)r);
            } while (cmd[5] == 'a' && r > 0 &&
                     !(all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0));
            answer(cmd, r < 0 ? -1 : (long long)all.size(),
                   "\"data\": " + hex(all.data(), all.size()));
        } else if (strcmp(cmd, "mfile_open") == 0) {
            kpmo_cli_mfile_opt_t o{(i32)num(1), (i32)num(2), 1,    0xFFFFFFFFu,
                                   0xFFFFFFFFu, 0x1A4,       0x1ED};
            answer(cmd, kpmo_cli_mfile_open(conn, &o));
        } else if (strcmp(cmd, "mfile_close") == 0) {
            answer(cmd, kpmo_cli_mfile_close(conn));
        } else if (strcmp(cmd, "mfile_list") == 0) {
            const std::string dir = text_arg(arg(2));
            const std::vector<u8> list = unhex(arg(3));
            const std::string l(list.begin(), list.end());
            answer(cmd,
                   cli_mfile_send(conn, (u32)num(1),
                                  strcmp(arg(2), "-") == 0 ? nullptr : dir.c_str(), l.c_str()));
        } else if (strcmp(cmd, "mfile_links") == 0) {
            const std::string zz = text_arg(arg(1)) + '\0' + text_arg(arg(2)) + '\0' + '\0';
            std::vector<char> dir(zz.size() * 4 + 1);
            str_escape_tab_zz_buf(zz.data(), 0, dir.data(), (u32)dir.size());
            const std::vector<u8> list = unhex(arg(3));
            const std::string l(list.begin(), list.end());
            answer(cmd, kpmo_cli_mfile_hardlinks(conn, dir.data(), l.c_str()));
        } else if (strcmp(cmd, "mfile_ret") == 0) {
            std::vector<char> buf((size_t)num(1) + 1);
            const int r = kpmo_cli_mfile_get_list_ret(conn, nullptr, buf.data(), (u32)num(1));
            answer(cmd, r, "\"data\": " + hex(buf.data(), r > 0 ? (size_t)r : 0));
        } else if (!run_ioctl2x(cmd, w) && !fsop(w)) {
            VERROR_SET(&err, VERR_INVALID_PARAMETER, "unknown command");
            answer(cmd, -1);
        }
    }

    // The answer of an ioctl2 call: its result and the bytes it handed back.
    void data_answer(const char *cmd, long long r, const void *data, size_t n)
    {
        answer(cmd, r, "\"data\": " + hex(data, r < 0 ? 0 : n));
    }

    void text_answer(const char *cmd, long long r, const char *text)
    {
        data_answer(cmd, r, text, r < 0 ? 0 : strlen(text));
    }

    bool run_ioctl2x(const char *cmd, std::vector<char *> &w)
    {
        auto arg = [&](size_t i) -> const char * { return i < w.size() ? w[i] : ""; };
        auto room = [&](size_t i) { return i < w.size() ? (u32)strtoul(w[i], nullptr, 0) : 4096u; };
        std::vector<char> buf(std::max<u32>(room(3), std::max<u32>(room(2), 4096u)) + 1);
        char *b = buf.data();
        if (strcmp(cmd, "var") == 0) {
            text_answer(cmd, kpmo_cli_var_get(conn, arg(1), arg(2), b, 4096), b);
        } else if (strcmp(cmd, "statvfs") == 0) {
            os_statvfs_t st = {};
            const int r = kpmo_cli_statvfs(conn, arg(1), &st);
            snprintf(b, buf.size(),
                     "%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu",
                     (unsigned long long)st.bsize, (unsigned long long)st.frsize,
                     (unsigned long long)st.blocks, (unsigned long long)st.bfree,
                     (unsigned long long)st.bavail, (unsigned long long)st.files,
                     (unsigned long long)st.ffree, (unsigned long long)st.favail,
                     (unsigned long long)st.fsid, (unsigned long long)st.flag,
                     (unsigned long long)st.namemax);
            text_answer(cmd, r, b);
        } else if (strcmp(cmd, "readlink") == 0) {
            const int r = kpmo_cli_readlink(conn, arg(1), b, room(2));
            data_answer(cmd, r, b, r < 0 ? 0 : (size_t)r);
        } else if (strcmp(cmd, "listxattr") == 0) {
            const int r = kpmo_cli_llistxattr(conn, arg(1), b, room(2));
            data_answer(cmd, r, b, r < 0 ? 0 : (size_t)r);
        } else if (strcmp(cmd, "getxattr") == 0) {
            const int r = kpmo_cli_lgetxattr(conn, arg(1), arg(2), b, room(3));
            data_answer(cmd, r, b, r < 0 ? 0 : (size_t)r);
        } else if (strcmp(cmd, "rmxattr") == 0) {
            answer(cmd, kpmo_cli_lremovexattr(conn, arg(1), arg(2)));
        } else if (strcmp(cmd, "cdir") == 0) {
            snprintf(b, buf.size(), "%s", arg(1));
            text_answer(cmd, kpmo_cli_cdir(conn, b, room(3), arg(2)), b);
        } else if (strcmp(cmd, "realpath") == 0) {
            text_answer(cmd, kpmo_cli_realpath(conn, arg(1), arg(2), b, 4096), b);
        } else if (strcmp(cmd, "umask") == 0) {
            u32 old = 0;
            const int r = kpmo_cli_umask(conn, (u32)strtoul(arg(1), nullptr, 16), &old);
            snprintf(b, buf.size(), "%x", old);
            text_answer(cmd, r, b);
        } else if (strcmp(cmd, "crc32") == 0) {
            u32 crc = 0;
            const int r = kpmo_cli_crc32(conn, arg(1), &crc);
            snprintf(b, buf.size(), "%x", crc);
            text_answer(cmd, r, b);
        } else if (strcmp(cmd, "conf") == 0) {
            const int r = kpmo_cli_conf_get(conn, b, 4096);
            data_answer(cmd, r, b, r < 0 ? 0 : (size_t)r);
        } else if (strcmp(cmd, "readonly_locked") == 0) {
            int locked = -1;
            const int r = kpmo_cli_readonly_locked(conn, &locked);
            snprintf(b, buf.size(), "%d", locked);
            text_answer(cmd, r, b);
        } else if (strcmp(cmd, "smart_scan") == 0) {
            text_answer(cmd, kpmo_cli_smart_scan(conn, b, 4096), b);
        } else if (strcmp(cmd, "smart_info") == 0) {
            text_answer(cmd, kpmo_cli_smart_info(conn, arg(1), b, 4096), b);
        } else if (strcmp(cmd, "smart_test") == 0) {
            text_answer(cmd, kpmo_cli_smart_test(conn, arg(1), arg(2), b, 4096), b);
        } else if (strcmp(cmd, "smart_abort") == 0) {
            text_answer(cmd, kpmo_cli_smart_abort(conn, arg(1), b, 4096), b);
        } else if (strcmp(cmd, "shell") == 0) {
            std::string line;
            for (size_t i = 1; i < w.size(); i++)
                line += (i > 1 ? " " : "") + std::string(w[i]);
            text_answer(cmd, kpmo_cli_shell_cmd(conn, line.c_str(), b, 4096), b);
        } else if (strcmp(cmd, "rsh_sum") == 0) {
            rsh_sum(w);
        } else if (strcmp(cmd, "rsh") == 0) {
            rsh(w);
        } else {
            return false;
        }
        return true;
    }

    // The path, handle and attribute calls; false for another command.
    bool fsop(std::vector<char *> &w)
    {
        const std::string c = w[0];
        auto arg = [&](size_t i) -> const char * { return i < w.size() ? w[i] : ""; };
        auto num = [&](size_t i) { return strtoll(arg(i), nullptr, 0); };
        auto oct = [&](size_t i) { return (u32)strtoul(arg(i), nullptr, 8); };
        auto times = [&]() {
            os_file_times_t t{};
            t.atime.sec = num(2);
            t.atime.nsec = (u32)num(3);
            t.mtime.sec = num(4);
            t.mtime.nsec = (u32)num(5);
            return t;
        };
        auto attr = [&](size_t at) {
            os_file_attr_t a{};
            a.type = (u32)num(at);
            a.mode = oct(at + 1);
            a.mtime = a.atime = a.ctime = (u64)num(at + 2);
            a.uid = (u32)getuid();
            a.gid = (u32)getgid();
            return a;
        };
        int r;
        if (c == "mkdir")
            r = kpmo_cli_mkdir(conn, arg(1));
        else if (c == "mkdirs")
            r = kpmo_cli_mkdirs(conn, arg(1));
        else if (c == "mkdir2")
            r = kpmo_cli_mkdir2(conn, arg(1), oct(2));
        else if (c == "rmdir")
            r = kpmo_cli_rmdir(conn, arg(1));
        else if (c == "rmdir2")
            r = kpmo_cli_rmdir2(conn, arg(1), (int)num(2));
        else if (c == "remove")
            r = kpmo_cli_remove(conn, arg(1));
        else if (c == "remove2")
            r = kpmo_cli_remove2(conn, arg(1), (int)num(2));
        else if (c == "rename")
            r = kpmo_cli_rename(conn, arg(1), arg(2), (u32)num(3));
        else if (c == "set_attrib")
            r = kpmo_cli_set_attrib(conn, arg(1), (u32)num(2));
        else if (c == "access")
            r = kpmo_cli_access(conn, arg(1), (u32)num(2));
        else if (c == "mknod")
            r = kpmo_cli_mknod(conn, arg(1), oct(2), (u64)num(3));
        else if (c == "mkfifo")
            r = kpmo_cli_mkfifo(conn, arg(1), oct(2));
        else if (c == "link")
            r = kpmo_cli_link(conn, arg(1), arg(2));
        else if (c == "symlink")
            r = kpmo_cli_symlink(conn, arg(1), arg(2));
        else if (c == "chmod")
            r = kpmo_cli_chmod(conn, arg(1), oct(2));
        else if (c == "lchmod")
            r = kpmo_cli_lchmod(conn, arg(1), oct(2));
        else if (c == "chown")
            r = kpmo_cli_chown(conn, arg(1), (u32)num(2), (u32)num(3));
        else if (c == "lchown")
            r = kpmo_cli_lchown(conn, arg(1), (u32)num(2), (u32)num(3));
        else if (c == "utime" || c == "lutime") {
            const os_file_times_t t = times();
            r = c == "utime" ? kpmo_cli_utime(conn, arg(1), &t) : kpmo_cli_lutime(conn, arg(1), &t);
        } else if (c == "truncate")
            r = kpmo_cli_truncate(conn, arg(1), num(2));
        else if (c == "fchmod")
            r = kpmo_cli_fchmod(file, oct(1));
        else if (c == "fchown")
            r = kpmo_cli_fchown(file, (u32)num(1), (u32)num(2));
        else if (c == "fclose_del")
            r = kpmo_cli_fclose_del(file, (u32)num(1));
        else if (c == "set_name")
            r = kpmo_cli_set_name(file, arg(1), (u32)num(2));
        else if (c == "fstat_set") {
            const os_file_attr_t a = attr(1);
            r = kpmo_cli_file_stat_set(file, &a);
        } else if (c == "create_stat") {
            os_file_attr_t a = attr(2);
            a.link_target = const_cast<char *>(arg(5));
            r = kpmo_cli_create_file_stat(conn, arg(1), &a);
        } else if (c == "create_xattr") {
            std::string zz = std::string(arg(1)) + '\0' + "X" + '\0' + arg(2) + '\0' + '\0';
            os_file_attr_t a = attr(3);
            a.type = OS_STAT_TYPE_FILE;
            r = kpmo_cli_create_file_stat_zz(conn, zz.c_str(), &a);
        } else
            return false;
        answer(w[0], r);
        return true;
    }

    // Every entry up to the end of the listing, sorted by name.
    void readdir_all(const char *cmd)
    {
        std::vector<std::string> entries;
        os_dirent_t *e;
        while ((e = kpmo_cli_readdir(dir)) != nullptr)
            entries.push_back(entry_fields(*e));
        // The end of the listing leaves the record clear; a failure does not.
        const long long r = err.code != 0 ? -1 : (long long)entries.size();
        std::sort(entries.begin(), entries.end());
        std::string list = "\"entries\": [";
        for (size_t i = 0; i < entries.size(); i++)
            list += (i != 0 ? ", " : "") + entries[i];
        answer(cmd, r, list + "]");
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: kp_cli_run URL [CA_FILE] < script\n");
        return 2;
    }
    if (argc == 3) {
        ssl_cli_set_ca_file(argv[2]);
        ssl_cli_set_check_host(0);
    }
    kpmo_cli_init();
    runner r;
    r.conn = kpmo_cli_connect_url(argv[1], &r.err);
    if (r.conn == nullptr) {
        printf("{\"cmd\": \"connect\", \"ret\": -1, \"errno\": %d, \"msg\": %s}\n", (int)r.err.code,
               quoted(verror_msg(&r.err)).c_str());
        return 1;
    }
    std::string line;
    int c;
    while ((c = getchar()) != EOF) {
        if (c != '\n') {
            line += (char)c;
            continue;
        }
        std::vector<char *> words;
        for (char *w = strtok(line.data(), " \t\r"); w != nullptr; w = strtok(nullptr, " \t\r"))
            words.push_back(w);
        if (!words.empty())
            r.run(words);
        line.clear();
    }
    if (r.dir != nullptr)
        kpmo_cli_closedir(r.dir);
    if (r.file != nullptr)
        kpmo_cli_close(r.file);
    kpmo_cli_exit(r.conn);
    kpmo_cli_uninit();
    return r.failed ? 1 : 0;
}
