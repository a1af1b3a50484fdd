// The protocol's constant rows.
#include "libkpmo/wire/sd_proto.h"

namespace
{

constexpr u32 BIN = BLOBMSG_TYPE_BINARY, STR = BLOBMSG_TYPE_STRING, I64 = BLOBMSG_TYPE_INT64,
              I32 = BLOBMSG_TYPE_INT32;

template <size_t N> constexpr sd_schema_t S(const blobmsg_policy_t (&r)[N])
{
    return sd_schema_t{r, (u32)N};
}
constexpr sd_schema_t NONE = {nullptr, 0};

// Requests.
const blobmsg_policy_t q_init[] = {{"user", STR}, {"passwd", STR}};
const blobmsg_policy_t q_init2[] = {{"user", STR}, {"ver", I32}};
const blobmsg_policy_t q_init3[] = {{"lkey", STR}};
const blobmsg_policy_t q_path[] = {{"path", STR}};
const blobmsg_policy_t q_lsetxattr[] = {
    {"path", STR}, {"name", STR}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_open[] = {{"path", STR}, {"mode", I64}};
const blobmsg_policy_t q_open2[] = {{"path", STR}, {"flag", I32}, {"mode", I32}};
const blobmsg_policy_t q_wopen[] = {
    {"path", STR},       {"desire_access", I32}, {"share_mode", I32}, {"sec_attrib", STR},
    {"creat_disp", I32}, {"flag_attrib", I32},   {"temp_handle", I64}};
const blobmsg_policy_t q_fd[] = {{"fd", I64}};
const blobmsg_policy_t q_read[] = {{"fd", I64}, {"len", I32}};
const blobmsg_policy_t q_pread[] = {{"fd", I64}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t q_write[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_pwrite[] = {
    {"fd", I64}, {"flags", I32}, {"len", I32}, {"offset", I64}, {"data", BIN}};
const blobmsg_policy_t q_ftruncate[] = {{"fd", I64}, {"len", I64}};
const blobmsg_policy_t q_seek[] = {{"fd", I64}, {"offset", I64}, {"mode", I64}};
const blobmsg_policy_t q_futime[] = {
    {"fd", I64}, {"time_access", I64}, {"time_write", I64}, {"time_create", I64}};
const blobmsg_policy_t q_futime2[] = {{"fd", I64},
                                      {"time_access", I64},
                                      {"time_write", I64},
                                      {"time_create", I64},
                                      {"time_access_ns", I32},
                                      {"time_write_ns", I32},
                                      {"time_create_ns", I32}};
const blobmsg_policy_t q_flock[] = {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}};
const blobmsg_policy_t q_pwritx[] = {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t q_opendir[] = {{"path", STR}, {"pattern", STR}};
const blobmsg_policy_t q_opendir2[] = {{"path", STR}, {"pattern", STR}, {"flag", I32}};
const blobmsg_policy_t q_ioctl[] = {{"fd", I64}, {"cmd", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t q_ioctl2[] = {{"fd", I64}, {"cmd", I32}, {"data", BIN}, {"olen", I32}};
const blobmsg_policy_t q_none[] = {{"", 0}};

// Replies.
#define STATUS                                                                                     \
    {"errno", I32},                                                                                \
    {                                                                                              \
        "errno_str", STR                                                                           \
    }
const blobmsg_policy_t r_status[] = {STATUS};
const blobmsg_policy_t r_init[] = {STATUS, {"os_type", I32}};
const blobmsg_policy_t r_init2[] = {STATUS, {"ver", I32}, {"cert", STR}};
const blobmsg_policy_t r_lsblk[] = {STATUS, {"lsblk", STR}};
const blobmsg_policy_t r_info[] = {STATUS, {"info", STR}};
const blobmsg_policy_t r_statfs[] = {STATUS,
                                     {"flags", I32},
                                     {"name_len", I32},
                                     {"avail_bytes", I64},
                                     {"free_bytes", I64},
                                     {"total_bytes", I64},
                                     {"fs_name", STR},
                                     {"vol_name", STR}};
const blobmsg_policy_t r_stat[] = {STATUS,
                                   {"type", I32},
                                   {"attrib_mode", I32},
                                   {"uid", I32},
                                   {"gid", I32},
                                   {"len", I64},
                                   {"time_access", I64},
                                   {"time_write", I64},
                                   {"time_create", I64},
                                   {"time_access_ns", I32},
                                   {"time_write_ns", I32},
                                   {"time_create_ns", I32},
                                   {"st_nlink", I64},
                                   {"st_dev", I64},
                                   {"st_rdev", I64},
                                   {"st_ino", I64},
                                   {"st_blksize", I64},
                                   {"st_blocks", I64}};
constexpr u32 STAT_SHORT = 10;
const blobmsg_policy_t r_ioctl2[] = {STATUS, {"data", BIN}};
const blobmsg_policy_t r_len[] = {STATUS, {"len", I32}};
const blobmsg_policy_t r_fd[] = {STATUS, {"fd", I64}};
const blobmsg_policy_t r_read[] = {STATUS, {"len", I32}, {"flags", I32}, {"data", BIN}};
const blobmsg_policy_t r_seek[] = {STATUS, {"offset", I64}};
const blobmsg_policy_t r_finfo[] = {STATUS,          {"type", I32},         {"len", I64},
                                    {"offset", I64}, {"sector_bytes", I32}, {"info", STR}};
const blobmsg_policy_t r_readdir[] = {STATUS, {"len", I32}, {"data", BIN}};
#undef STATUS

constexpr sd_schema_t Q0 = {q_none, 0};
constexpr sd_schema_t R_STAT = {r_stat, STAT_SHORT};

} // namespace

const sd_schema_t sd_rep_status = S(r_status);
const sd_schema_t sd_rep_stat = R_STAT;
const sd_schema_t sd_rep_stat2 = S(r_stat);

const sd_proto_t sd_proto_INIT = {SD_CMD_INIT, "init", S(q_init), S(r_init)};
const sd_proto_t sd_proto_EXIT = {SD_CMD_EXIT, "exit", Q0, NONE};
const sd_proto_t sd_proto_LSBLK = {SD_CMD_LSBLK, "lsblk", Q0, S(r_lsblk)};
const sd_proto_t sd_proto_INFO = {SD_CMD_INFO, "info", Q0, S(r_info)};
const sd_proto_t sd_proto_STATFS = {SD_CMD_STATFS, "statfs", S(q_path), S(r_statfs)};
const sd_proto_t sd_proto_STAT = {SD_CMD_STAT, "stat", S(q_path), R_STAT};
const sd_proto_t sd_proto_STAT2 = {SD_CMD_STAT2, "stat2", S(q_path), S(r_stat)};
const sd_proto_t sd_proto_IOCTL2 = {SD_CMD_IOCTL2, "ioctl2", S(q_ioctl2), S(r_ioctl2)};
const sd_proto_t sd_proto_LSETXATTR = {SD_CMD_LSETXATTR, "lsetxattr", S(q_lsetxattr), S(r_len)};
const sd_proto_t sd_proto_OPEN = {SD_CMD_OPEN, "open", S(q_open), S(r_fd)};
const sd_proto_t sd_proto_CLOSE = {SD_CMD_CLOSE, "close", S(q_fd), S(r_status)};
const sd_proto_t sd_proto_READ = {SD_CMD_READ, "read", S(q_read), S(r_read)};
const sd_proto_t sd_proto_WRITE = {SD_CMD_WRITE, "write", S(q_write), S(r_len)};
const sd_proto_t sd_proto_FSYNC = {SD_CMD_FSYNC, "fsync", S(q_fd), S(r_status)};
const sd_proto_t sd_proto_SEEK = {SD_CMD_SEEK, "seek", S(q_seek), S(r_seek)};
const sd_proto_t sd_proto_FTRUNCATE = {SD_CMD_FTRUNCATE, "ftruncate", S(q_ftruncate), S(r_status)};
const sd_proto_t sd_proto_FINFO = {SD_CMD_FINFO, "finfo", S(q_fd), S(r_finfo)};
const sd_proto_t sd_proto_IOCTL = {SD_CMD_IOCTL, "ioctl", S(q_ioctl), S(r_status)};
const sd_proto_t sd_proto_FSTAT = {SD_CMD_FSTAT, "fstat", S(q_fd), R_STAT};
const sd_proto_t sd_proto_FUTIME = {SD_CMD_FUTIME, "futime", S(q_futime), S(r_status)};
const sd_proto_t sd_proto_FLOCK = {SD_CMD_FLOCK, "flock", S(q_flock), S(r_status)};
const sd_proto_t sd_proto_WOPEN = {SD_CMD_WOPEN, "wopen", S(q_wopen), S(r_fd)};
const sd_proto_t sd_proto_OPEN2 = {SD_CMD_OPEN2, "open2", S(q_open2), S(r_fd)};
const sd_proto_t sd_proto_FSTAT2 = {SD_CMD_FSTAT2, "fstat2", S(q_fd), S(r_stat)};
const sd_proto_t sd_proto_FUTIME2 = {SD_CMD_FUTIME2, "futime2", S(q_futime2), S(r_status)};
const sd_proto_t sd_proto_LSTAT2 = {SD_CMD_LSTAT2, "lstat2", S(q_path), S(r_stat)};
const sd_proto_t sd_proto_PREAD = {SD_CMD_PREAD, "pread", S(q_pread), S(r_read)};
const sd_proto_t sd_proto_PWRITE = {SD_CMD_PWRITE, "pwrite", S(q_pwrite), S(r_len)};
const sd_proto_t sd_proto_OPENDIR = {SD_CMD_OPENDIR, "opendir", S(q_opendir), S(r_fd)};
const sd_proto_t sd_proto_READDIR = {SD_CMD_READDIR, "readdir", S(q_read), S(r_readdir)};
const sd_proto_t sd_proto_CLOSEDIR = {SD_CMD_CLOSEDIR, "closedir", S(q_fd), S(r_status)};
const sd_proto_t sd_proto_READDIR2 = {SD_CMD_READDIR2, "readdir2", S(q_read), S(r_readdir)};
const sd_proto_t sd_proto_OPENDIR2 = {SD_CMD_OPENDIR2, "opendir2", S(q_opendir2), S(r_fd)};
const sd_proto_t sd_proto_PWRITX = {SD_CMD_PWRITX, "pwritx", S(q_pwritx), S(r_len)};
const sd_proto_t sd_proto_INIT2 = {SD_CMD_INIT2, "init2", S(q_init2), S(r_init2)};
const sd_proto_t sd_proto_INIT3 = {SD_CMD_INIT3, "init3", S(q_init3), S(r_status)};

namespace
{
#define SD_PROTO_ROW_(N, c, s) &sd_proto_##N,
const sd_proto_t *const k_all[] = {SD_PROTO_CMDS(SD_PROTO_ROW_)};
#undef SD_PROTO_ROW_
} // namespace

const sd_proto_t *sd_proto_find(u32 code)
{
    for (const sd_proto_t *p : k_all)
        if (p->code == code)
            return p;
    return nullptr;
}

const char *sd_proto_name(u32 code)
{
    const sd_proto_t *p = sd_proto_find(code);
    return p != nullptr ? p->name : "";
}
