// Client calls that ask about paths rather than move data: the stat family,
// directory handles with their batched listing, file-system figures, one
// path's listing record, an extended attribute and the device list.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <charconv>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libkpmo/wire/sd_codes.h"
#include "sd_client_int.h"

namespace
{

constexpr u32 LDIRENT_ANSWER_MAX = 0x80000;
constexpr u32 LDIRENT_PATH_MAX = 8192;
// Smallest batch buffer: one long record and the server's slack fit.
constexpr u32 BATCH_MIN = 0x1000;

constexpr int STAT_FIELDS_SHORT = 10;
constexpr int STAT_FIELDS_LONG = 19;

// Reply schemas of the protocol read here.
const blobmsg_policy_t *const k_stat_policy = sd_rep_stat2.rows;
const blobmsg_policy_t *const k_fd_policy = sd_proto_OPENDIR.rep.rows;
const blobmsg_policy_t *const k_readdir_policy = sd_proto_READDIR.rep.rows;
const blobmsg_policy_t *const k_statfs_policy = sd_proto_STATFS.rep.rows;
const blobmsg_policy_t *const k_lsetxattr_policy = sd_proto_LSETXATTR.rep.rows;
const blobmsg_policy_t *const k_lsblk_policy = sd_proto_LSBLK.rep.rows;

// The connection's result as a call's 0 / -1.
int finish(kpmo_cli_ctx_t *conn, int ret)
{
    kpmo_cli_set_last_error(conn, ret);
    return ret == CLI_RET_OK ? 0 : -1;
}

bool is_ctx(const kpmo_cli_ctx_t *conn)
{
    return conn != nullptr && conn->kind == KPMO_CLI_KIND_CTX;
}

bool is_dir(const kpmo_cli_dir_t *dir)
{
    return dir != nullptr && dir->kind == KPMO_CLI_KIND_DIR && dir->conn != nullptr;
}

// Reads a stat reply into st; the short form leaves the nanoseconds at 0
// and the st_ fields as they were.
int cli_stat_get(kpmo_cli_ctx_t *conn, os_stat_t *st)
{
    const int n = conn->ext_stat ? STAT_FIELDS_LONG : STAT_FIELDS_SHORT;
    blob_attr_t *tb[STAT_FIELDS_LONG] = {};
    const int ret = cli_reply_get(conn, k_stat_policy, n, tb);
    if (ret == CLI_RET_NET_DATA)
        LOGE("cli_blobmsg_parse ret=%d\n", ret);
    else if (ret != CLI_RET_OK && ret != CLI_RET_SRV)
        LOGD("client_recv_response ret=%d\n", ret);
    if (ret != CLI_RET_OK)
        return ret;
    st->type = (u32)blobmsg_get_i32(tb[2]);
    st->mode = (u32)blobmsg_get_i32(tb[3]);
    st->uid = (u32)blobmsg_get_i32(tb[4]);
    st->gid = (u32)blobmsg_get_i32(tb[5]);
    st->size = (u64)blobmsg_get_i64(tb[6]);
    st->atime.sec = blobmsg_get_i64(tb[7]);
    st->mtime.sec = blobmsg_get_i64(tb[8]);
    st->ctime.sec = blobmsg_get_i64(tb[9]);
    if (n == STAT_FIELDS_SHORT) {
        st->atime.nsec = st->mtime.nsec = st->ctime.nsec = 0;
        return CLI_RET_OK;
    }
    st->atime.nsec = (u32)blobmsg_get_i32(tb[10]);
    st->mtime.nsec = (u32)blobmsg_get_i32(tb[11]);
    st->ctime.nsec = (u32)blobmsg_get_i32(tb[12]);
    st->nlink = (u64)blobmsg_get_i64(tb[13]);
    st->dev = (u64)blobmsg_get_i64(tb[14]);
    st->rdev = (u64)blobmsg_get_i64(tb[15]);
    st->ino = (u64)blobmsg_get_i64(tb[16]);
    st->blksize = blobmsg_get_i64(tb[17]);
    st->blocks = (u64)blobmsg_get_i64(tb[18]);
    return CLI_RET_OK;
}

int path_stat(kpmo_cli_ctx_t *conn, u32 cmd, const char *path, os_stat_t *st)
{
    int ret = cli_req_init(conn);
    if (ret != CLI_RET_OK)
        return ret;
    if (blobmsg_add_string(&conn->req, "path", path) != 0)
        return CLI_RET_NOMEM;
    ret = cli_req_send(conn, cmd);
    return ret != CLI_RET_OK ? ret : cli_stat_get(conn, st);
}

// stat, or stat2 on a server with the long form.
int cli_stat(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st)
{
    return path_stat(conn, conn->ext_stat ? SD_CMD_STAT2 : SD_CMD_STAT, path, st);
}

int cli_lstat2(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st)
{
    return path_stat(conn, SD_CMD_LSTAT2, path, st);
}

int cli_opendir2(kpmo_cli_ctx_t *conn, const char *path, const char *pattern, u32 flag, u64 *fd)
{
    int ret = cli_req_init(conn);
    if (ret != CLI_RET_OK)
        return ret;
    const bool two = conn->opendir2 != 0;
    if (blobmsg_add_string(&conn->req, "path", path) != 0 ||
        blobmsg_add_string(&conn->req, "pattern", pattern) != 0 ||
        (two && blobmsg_add_i32(&conn->req, "flag", (i32)flag) != 0))
        return CLI_RET_NOMEM;
    blob_attr_t *tb[3] = {};
    ret = cli_call(conn, two ? SD_CMD_OPENDIR2 : SD_CMD_OPENDIR, k_fd_policy, 3, tb);
    if (ret == CLI_RET_NET_DATA)
        LOGE("[%s] error: parse data\n", path);
    if (ret == CLI_RET_OK)
        *fd = (u64)blobmsg_get_i64(tb[2]);
    return ret;
}

int cli_statfs(kpmo_cli_ctx_t *conn, const char *path, os_fs_info_t *info)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK && blobmsg_add_string(&conn->req, "path", path) != 0)
        ret = CLI_RET_NOMEM;
    blob_attr_t *tb[9] = {};
    if (ret == CLI_RET_OK)
        ret = cli_call(conn, SD_CMD_STATFS, k_statfs_policy, 9, tb);
    if (ret == CLI_RET_OK) {
        info->flags = (u32)blobmsg_get_i32(tb[2]);
        info->name_max = (u32)blobmsg_get_i32(tb[3]);
        info->avail = (u64)blobmsg_get_i64(tb[4]);
        info->free = (u64)blobmsg_get_i64(tb[5]);
        info->total = (u64)blobmsg_get_i64(tb[6]);
        str_copy_trunc(info->type, blobmsg_get_string(tb[7]), sizeof(info->type));
        str_copy_trunc(info->label, blobmsg_get_string(tb[8]), sizeof(info->label));
    }
    return ret;
}

// The value travels packed by the connection's compressor, len its plain size.
int cli_lsetxattr(kpmo_cli_ctx_t *conn, const char *path, const char *name, const void *value,
                  u32 len, u32 flags)
{
    int ret = cli_req_init(conn);
    if (ret != CLI_RET_OK)
        return ret;
    blob_buf_t *b = &conn->req;
    if (blobmsg_add_string(b, "path", path) != 0 || blobmsg_add_string(b, "name", name) != 0 ||
        blobmsg_add_i32(b, "flags", (i32)flags) != 0 || blobmsg_add_i32(b, "len", (i32)len) != 0)
        return CLI_RET_NOMEM;
    const u32 cap = zcomp_bound(len);
    if (cap == 0)
        return CLI_RET_UNPACK;
    void *data = nullptr;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(b, "data", cap, &data);
    if (attr == nullptr)
        return CLI_RET_NOMEM;
    int packed = 0;
    if (len != 0 && (packed = sdcomp_pack(&conn->zc, value, len, data, cap)) < 0)
        return CLI_RET_UNPACK;
    blobmsg_set_binary_len(b, attr, (u32)packed);
    blob_attr_t *tb[3] = {};
    return cli_call(conn, SD_CMD_LSETXATTR, k_lsetxattr_policy, 3, tb);
}

// The device list into buf (size > 0); a list that does not fit is cut and
// reported as such.
int cli_lsblk(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK && blobmsg_add_string(&conn->req, "param", "") != 0)
        ret = CLI_RET_NOMEM;
    if (ret == CLI_RET_OK) {
        ret = cli_req_send(conn, SD_CMD_LSBLK);
        LOGV("client_send_reqest ret=%d\n", ret);
    }
    blob_attr_t *tb[3] = {};
    if (ret == CLI_RET_OK)
        ret = cli_reply_get(conn, k_lsblk_policy, 3, tb);
    if (ret != CLI_RET_OK)
        return ret;
    const char *text = blobmsg_get_string(tb[2]);
    const size_t n = strlen(text);
    str_copy_trunc(buf, text, size);
    // A cut list would drop devices unseen.
    if (n >= size) {
        conn->cut_len = size - 1;
        conn->cut_full = (u32)n;
        return CLI_RET_ANSWER_CUT;
    }
    return CLI_RET_OK;
}

// Fetches the next batch into the handle's buffer.
int cli_readdir(kpmo_cli_ctx_t *conn, kpmo_cli_dir_t *dir)
{
    int ret = cli_req_init(conn);
    if (ret != CLI_RET_OK)
        return ret;
    if (blobmsg_add_i64(&conn->req, "fd", (i64)dir->fd) != 0 ||
        blobmsg_add_i32(&conn->req, "len", (i32)dir->batch_size) != 0)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[4] = {};
    ret =
        cli_call(conn, conn->ext_stat ? SD_CMD_READDIR2 : SD_CMD_READDIR, k_readdir_policy, 4, tb);
    if (ret == CLI_RET_SRV) {
        LOGV("ctx->last_error=%d\n", conn->last_errno);
        return ret;
    }
    if (ret == CLI_RET_NET_DATA) {
        LOGE("parse data error\n");
        return ret;
    }
    if (ret != CLI_RET_OK) {
        LOGD("client_recv_response ret=%d\n", ret);
        return ret;
    }
    const i32 plain = blobmsg_get_i32(tb[2]);
    const u32 packed = blobmsg_data_len(tb[3]);
    const int n =
        sdcomp_unpack(&conn->zc, blobmsg_data(tb[3]), packed, dir->batch, dir->batch_size);
    // The announced plain length must be what came out: a batch that is
    // shorter or longer than told is not a listing to trust.
    if (n < 0 || n != plain) {
        LOGD("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)packed, (int)dir->batch_size, n);
        return CLI_RET_UNPACK;
    }
    dir->batch_len = (u32)n;
    return CLI_RET_OK;
}

// A record of len bytes, NUL-ended after them; a NUL inside would make a
// shorter record out of a damaged one.
int parse_record(char *line, u32 len, int ext_stat, os_dirent_t *entry)
{
    if (memchr(line, '\0', len) != nullptr) {
        LOGE("record holds a NUL\n");
        return CLI_RET_NET_DATA;
    }
    return cli_dirent_parse(line, ext_stat, entry);
}

} // namespace

namespace
{

// A name or link target holding a separator or a backslash arrives in the
// tab form: decoded in place. A backslash before a byte that form never
// writes after one stands for itself, as a server that sends such names raw
// meant it; so a decoded byte is never '/' or NUL.
void untab(char *s)
{
    char *w = s;
    for (const char *r = s; *r != '\0'; r++) {
        char c = *r;
        if (c == '\\') {
            switch (r[1]) {
            case '\\':
                break;
            case 'b':
                c = '\b';
                break;
            case 't':
                c = '\t';
                break;
            case 'n':
                c = '\n';
                break;
            case 'f':
                c = '\f';
                break;
            case 'r':
                c = '\r';
                break;
            default:
                if (r[1] == '\0' || (u8)r[1] >= 0x20) {
                    *w++ = c;
                    continue;
                }
                c = r[1]; // another control byte follows a backslash as it is
            }
            r++;
        }
        *w++ = c;
    }
    *w = '\0';
}

} // namespace

int cli_dirent_parse(char *line, int ext_stat, os_dirent_t *entry)
{
    const int want = ext_stat ? STAT_FIELDS_LONG : STAT_FIELDS_SHORT;
    char *field[STAT_FIELDS_LONG];
    int fields = 0;
    for (char *p = line;; p++) {
        if (fields < STAT_FIELDS_LONG)
            field[fields] = p;
        fields++;
        p = strchr(p, '\t');
        if (p == nullptr)
            break;
        *p = '\0';
    }
    // A name holding a separator shows up as a record of another width:
    // never handed out as an entry.
    if (fields != want) {
        LOGE("record of %d fields, %d expected\n", fields, want);
        return CLI_RET_NET_DATA;
    }
    // Every number whole, decimal and in its type's range: a lenient reader
    // would turn a damaged field into 0 and hand it out.
    u64 num[STAT_FIELDS_LONG - 2] = {};
    const int numbers = want - 2;
    for (int i = 0; i < numbers; i++) {
        const char *f = field[i];
        const char *end = f + strlen(f);
        const auto r = std::from_chars(f, end, num[i], 10);
        // The 32-bit fields: the first four and, in the long form, the
        // three nanosecond fields.
        const bool narrow = i < 4 || (i >= 8 && i < 11);
        if (f == end || r.ec != std::errc() || r.ptr != end || (narrow && num[i] > UINT32_MAX)) {
            LOGE("field %d [%s] is not a number of its type\n", i, f);
            return CLI_RET_NET_DATA;
        }
    }
    char *name = field[numbers];
    char *target = field[numbers + 1];
    untab(name);
    untab(target);
    // A cut name would name another file.
    if (strlen(name) >= sizeof(entry->name) || strlen(target) >= sizeof(entry->link_target)) {
        LOGE("name or link target too long\n");
        return CLI_RET_NET_DATA;
    }
    os_stat_t &s = entry->stat;
    s.type = (u32)num[0];
    s.mode = (u32)num[1];
    s.uid = (u32)num[2];
    s.gid = (u32)num[3];
    s.atime.sec = (i64)num[4];
    s.mtime.sec = (i64)num[5];
    s.ctime.sec = (i64)num[6];
    s.size = num[7];
    if (ext_stat) {
        s.atime.nsec = (u32)num[8];
        s.mtime.nsec = (u32)num[9];
        s.ctime.nsec = (u32)num[10];
        s.nlink = num[11];
        s.dev = num[12];
        s.rdev = num[13];
        s.ino = num[14];
        s.blksize = (i64)num[15];
        s.blocks = num[16];
    }
    memcpy(entry->name, name, strlen(name) + 1);
    memcpy(entry->link_target, target, strlen(target) + 1);
    return CLI_RET_OK;
}

int kpmo_cli_stat(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st)
{
    if (!is_ctx(conn) || path == nullptr || st == nullptr)
        return -1;
    return finish(conn, cli_stat(conn, path, st));
}

int kpmo_cli_lstat(kpmo_cli_ctx_t *conn, const char *path, os_stat_t *st)
{
    if (!is_ctx(conn) || path == nullptr || st == nullptr)
        return -1;
    return finish(conn, cli_lstat2(conn, path, st));
}

int cli_fstat(kpmo_cli_ctx_t *conn, u64 fd, os_stat_t *st)
{
    int ret = cli_req_init(conn);
    if (ret != CLI_RET_OK)
        return ret;
    if (blobmsg_add_i64(&conn->req, "fd", (i64)fd) != 0)
        return CLI_RET_NOMEM;
    ret = cli_req_send(conn, conn->ext_stat ? SD_CMD_FSTAT2 : SD_CMD_FSTAT);
    return ret != CLI_RET_OK ? ret : cli_stat_get(conn, st);
}

kpmo_cli_dir_t *kpmo_cli_opendir(kpmo_cli_ctx_t *conn, const char *path)
{
    return kpmo_cli_opendir2(conn, path, nullptr, 0);
}

kpmo_cli_dir_t *kpmo_cli_opendir2(kpmo_cli_ctx_t *conn, const char *path, const char *pattern,
                                  u32 flag)
{
    if (!is_ctx(conn) || path == nullptr)
        return nullptr;
    // An old server would list without the flag: refuse rather than answer
    // something else than asked.
    if (flag != 0 && !conn->opendir2) {
        kpmo_cli_set_last_error(conn, CLI_RET_NEED_NEWER);
        return nullptr;
    }
    auto *dir = static_cast<kpmo_cli_dir_t *>(os_calloc(1, sizeof(kpmo_cli_dir_t)));
    if (dir == nullptr)
        return nullptr;
    dir->kind = KPMO_CLI_KIND_DIR;
    dir->conn = conn;
    dir->parse_index = -1;
    u64 fd = 0;
    int ret = cli_opendir2(conn, path, pattern != nullptr ? pattern : "", flag, &fd);
    if (ret == CLI_RET_OK) {
        dir->fd = fd;
        if (cli_link_dir(conn, dir) == 0) {
            kpmo_cli_set_last_error(conn, ret);
            return dir;
        }
        // Without a place in the list the handle could never be freed at
        // exit: give the server's handle back.
        cli_closedir(conn, fd);
        ret = CLI_RET_NOMEM;
    }
    kpmo_cli_set_last_error(conn, ret);
    os_free(dir);
    return nullptr;
}

os_dirent_t *kpmo_cli_readdir(kpmo_cli_dir_t *dir)
{
    if (!is_dir(dir))
        return nullptr;
    kpmo_cli_ctx_t *conn = dir->conn;
    if (dir->batch == nullptr) {
        const u32 size = conn->transfer_limit > BATCH_MIN ? conn->transfer_limit : BATCH_MIN;
        dir->batch = static_cast<u8 *>(os_malloc(size));
        if (dir->batch == nullptr) {
            kpmo_cli_set_last_error(conn, CLI_RET_NOMEM);
            return nullptr;
        }
        dir->batch_size = size;
        dir->batch_len = 0;
        dir->parse_index = -1;
    }
    if (dir->parse_index < 0) {
        const int ret = cli_readdir(conn, dir);
        kpmo_cli_set_last_error(conn, ret);
        if (ret != CLI_RET_OK) {
            // The reply stream cannot be trusted after a failed batch.
            net_close(&conn->net);
            return nullptr;
        }
        dir->parse_index = 0;
    }
    const u32 at = (u32)dir->parse_index;
    char *start = reinterpret_cast<char *>(dir->batch) + at;
    const u32 rest = at < dir->batch_len ? dir->batch_len - at : 0;
    // Only the unpacked bytes are searched: a peer's NUL is not trusted.
    auto *nl = static_cast<char *>(memchr(start, '\n', rest));
    if (nl == nullptr) {
        LOGE("error: info=[%.*s]\n", (int)strnlen(start, rest), start);
        kpmo_cli_set_last_error(conn, CLI_RET_NET_DATA);
        return nullptr;
    }
    if (nl == start) {
        kpmo_cli_set_last_error(conn, CLI_RET_OK); // the end of the listing
        return nullptr;
    }
    const u32 next = at + (u32)(nl - start) + 1;
    dir->parse_index = next >= dir->batch_len || dir->batch[next] == '\0' ? -1 : (i32)next;
    *nl = '\0';
    // A bad record is passed over: the next call goes on with the one after.
    const int ret = parse_record(start, (u32)(nl - start), conn->ext_stat, &dir->entry);
    kpmo_cli_set_last_error(conn, ret);
    if (ret != CLI_RET_OK)
        return nullptr;
    dir->count++;
    return &dir->entry;
}

u64 kpmo_cli_telldir(kpmo_cli_dir_t *dir)
{
    return is_dir(dir) ? dir->count : 0;
}

int kpmo_cli_seekdir(kpmo_cli_dir_t *dir, u64 pos)
{
    if (!is_dir(dir))
        return -1;
    char text[32];
    snprintf(text, sizeof(text), "%llu", (unsigned long long)pos);
    u32 outlen = 0;
    if (kpmo_cli_ioctl2(dir, KPMO_IOCTL2_SEEKDIR, text, -1, nullptr, 0, &outlen) != 0)
        return -1;
    dir->count = pos;
    dir->parse_index = -1;
    return 0;
}

int cli_closedir(kpmo_cli_ctx_t *conn, u64 fd)
{
    return cli_fd_call(conn, SD_CMD_CLOSEDIR, fd);
}

void cli_dir_free(kpmo_cli_dir_t *dir)
{
    if (dir == nullptr)
        return;
    os_free(dir->batch);
    os_free(dir->entry.xattr);
    os_free(dir);
}

int kpmo_cli_closedir(kpmo_cli_dir_t *dir)
{
    if (!is_dir(dir))
        return -1;
    kpmo_cli_ctx_t *conn = dir->conn;
    int result = 0;
    // A closed connection took the server's handle with its session.
    if (cli_is_open(conn))
        result = finish(conn, cli_closedir(conn, dir->fd));
    cli_unlink_dir(conn, dir);
    cli_dir_free(dir);
    return result;
}

int kpmo_cli_statfs(kpmo_cli_ctx_t *conn, const char *path, os_fs_info_t *info)
{
    if (!is_ctx(conn) || path == nullptr || info == nullptr)
        return -1;
    return finish(conn, cli_statfs(conn, path, info));
}

int kpmo_cli_file_ldirent(kpmo_cli_ctx_t *conn, const char *path, u32 flags, os_dirent_t *entry)
{
    if (!is_ctx(conn) || path == nullptr || entry == nullptr)
        return -1;
    char esc[LDIRENT_PATH_MAX];
    str_escape_tab_buf(path, esc, sizeof(esc));
    if (esc[0] == '\0' && path[0] != '\0') {
        VERROR_SET(conn->err, VERR_BUFFER_OVERFLOW, "path longer than %u bytes escaped",
                   LDIRENT_PATH_MAX);
        return -1;
    }
    char text[LDIRENT_PATH_MAX + 16];
    snprintf(text, sizeof(text), "%s\t%x", esc, flags);
    const void *answer = nullptr;
    u32 len = 0;
    if (kpmo_cli_ioctl2_ref(conn, KPMO_IOCTL2_LDIRENT, text, -1, &answer, LDIRENT_ANSWER_MAX,
                            &len) != 0)
        return -1;
    // The answer lives in the reply buffer: parse a private copy, one line.
    const char *a = static_cast<const char *>(answer);
    const char *nl = a != nullptr ? static_cast<const char *>(memchr(a, '\n', len)) : nullptr;
    u32 line_len = nl != nullptr ? (u32)(nl - a) : len;
    if (nl == nullptr && line_len > 0 && a[line_len - 1] == '\0')
        line_len--;
    char *line = static_cast<char *>(os_malloc(line_len + 1));
    if (line == nullptr)
        return finish(conn, CLI_RET_NOMEM);
    if (line_len > 0)
        memcpy(line, a, line_len);
    line[line_len] = '\0';
    const int ret = parse_record(line, line_len, 1, entry);
    os_free(line);
    return finish(conn, ret);
}

int kpmo_cli_lsetxattr(kpmo_cli_ctx_t *conn, const char *path, const char *name, const void *value,
                       u32 len, u32 flags)
{
    if (!is_ctx(conn) || path == nullptr || name == nullptr || (value == nullptr && len != 0))
        return -1;
    return finish(conn, cli_lsetxattr(conn, path, name, value, len, flags));
}

int kpmo_cli_lsblk(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    if (!is_ctx(conn) || buf == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    return finish(conn, cli_lsblk(conn, buf, size));
}
