// Shared by the ioctl group's sources: the operations that sd_ioctl.cpp
// lists in its slice, and the helpers they have in common.
#pragma once

#include <string>
#include <string_view>

#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_secrets.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct vf_handle_t vf_handle_t;

// An operation of the group (sd_ioctl2_fn); most answer nothing.
#define SD_OP(name)                                                                                \
    int name(sd_ctx_t *ctx, [[maybe_unused]] const sd_ns_in_t *in,                                 \
             [[maybe_unused]] sd_ns_out_t *out)

// Path operations (sd_ioctl_path.cpp).
SD_OP(sd_op_cwd_test);
SD_OP(srv_chdir);
SD_OP(srv_touch);
SD_OP(srv_mkdir);
SD_OP(srv_mkdirs);
SD_OP(srv_rmdir);
SD_OP(srv_rmdir2);
SD_OP(srv_remove);
SD_OP(srv_remove2);
SD_OP(srv_rename);
SD_OP(srv_set_attrib);
SD_OP(srv_access);
SD_OP(srv_mkdir2);
SD_OP(srv_mknod);
SD_OP(srv_mkfifo);
SD_OP(srv_link);
SD_OP(srv_symlink);
SD_OP(srv_chmod);
SD_OP(srv_lchmod);
SD_OP(srv_chown);
SD_OP(srv_lchown);
SD_OP(srv_truncate);
// Times of a path; nofollow: a final link's own.
int srv_utime2(sd_ctx_t *ctx, const u8 *data, u32 len, bool nofollow);
// Handle operations (sd_ioctl_handle.cpp).
SD_OP(srv_set_name);
SD_OP(srv_fchmod);
SD_OP(srv_fchown);
SD_OP(srv_fclose_del);
SD_OP(srv_set_read_timeout);
SD_OP(srv_set_write_timeout);
// Attribute requests (sd_attr.cpp).
SD_OP(srv_set_file_stat);
// mode 0: on the open file fd; mode 1: on its name, after closing it.
int srv_file_stat_set(sd_ctx_t *ctx, u32 fd, int mode, const u8 *data, u32 len);
SD_OP(srv_create_file_stat);
SD_OP(srv_create_file_stat_zz);
SD_OP(srv_file_ldirent);

namespace sd_ioctl
{

// The argument text: the bytes up to the first NUL or the data's end.
std::string text_of(const u8 *data, u32 len);
// Cuts text at its first tab: the part before it into head, the rest into
// tail. false when there is no tab.
bool cut_tab(std::string_view text, std::string_view &head, std::string_view &tail);
// Strict numbers: the whole text, decimal (hex with base 16), in range.
bool num_u32(std::string_view s, u32 &v, int base = 10);
bool num_u64(std::string_view s, u64 &v, int base = 10);
bool num_i32(std::string_view s, i32 &v);
// A one-byte switch: a decimal number whose low 8 bits, as a signed byte.
bool num_switch(std::string_view s, i8 &v);
// Malformed argument text: logged with the log text given ("buf=[%s] error
// param\n" and its kin) and -2 in the session's record. -1.
int bad_param(sd_ctx_t *ctx, const char *what, std::string_view text);
// The session's record from a system error; -1.
int sys_fail(sd_ctx_t *ctx, int e);
// Whether the session's accesses are traced.
bool tracing(const sd_ctx_t *ctx);
// A change through an open file (its mode, owners, times: SD_SECRET_META;
// its name, removal at close: SD_SECRET_MOVE): what is open may be one of
// the server's own files that users read and never change. true, or false
// with the refusal in the session's record.
bool handle_change_allowed(sd_ctx_t *ctx, vf_handle_t *h, sd_secret_intent_t intent);

// One trace line per operation: started when the operation starts, written
// with the operation's own part ("[%s] mode=0x%x ") and its outcome.
class trace_t
{
  public:
    explicit trace_t(sd_ctx_t *ctx);
    // Writes "<head>time=[..] eno=%d [%s]\n" at the level the elapsed time
    // and the outcome choose; e is the system error (0 on success).
    void line(int e, const char *fmt, ...) PL_PRINTF(3, 4);

  private:
    bool on_;
    u64 t0_;
};

} // namespace sd_ioctl
