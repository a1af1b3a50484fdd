// Multi-file sessions: lists of files to read, folders to create, files to
// write with their attributes, entries to remove or link, carried out on a
// worker thread one list at a time; results queue for the session's thread.
//
// Every item path passes the caller's access rules on the worker (write
// checks for everything that changes the tree); removals below a folder
// check every entry they reach and never follow a link; link targets and
// hard-link sources must be readable for the user; the modes and owners that
// items apply pass the caller's judgements (rdir_access_t), device nodes
// need the admin right. Every effect lands inside the judged path's folder
// (os_at). An item name may be a name list (path, "X", attribute name) of
// one attribute: a removal then removes that attribute, a read reads its
// value, and no list ever reaches the file that carries it. Results are
// bounded like listings.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "librdir/rdir.h"

// List commands.
enum {
    MFILE_CMD_READ = 1,
    MFILE_CMD_MKDIRS = 2,
    MFILE_CMD_WRITE = 3,
    MFILE_CMD_REMOVE = 4,
    MFILE_CMD_CLEAN_DIR = 5,
    MFILE_CMD_SYNC = 8,
    MFILE_CMD_HARDLINK = 9,
};

// Read record header bits.
#define MFILE_REC_OPEN_FAILED 0x80000000u
#define MFILE_REC_READ_FAILED 0x40000000u

typedef struct mfile_options_t {
    i32 buf_size; // bytes of one item's data
    i32 wait_ms;  // a result read waits this long (<= 0: the default)
    i32 remove_flag;
    u32 uid, gid; // owner of folders made by sync lists (0xFFFFFFFF: unchanged)
    u32 file_mode;
    u32 dir_mode;
    // Reads and writes of a FIFO, socket or device a list names end after
    // this long (0: only by the checks below), and while they wait the worker
    // asks wait_check(wait_arg) (NULL: none) besides its close: non-zero
    // ends the wait (the server stops, the client has gone). The text form
    // leaves them 0.
    u32 file_wait_ms = 0;
    int (*wait_check)(void *wait_arg) = nullptr;
    void *wait_arg = nullptr;
} mfile_options_t;

typedef struct mfile_session_t mfile_session_t;

// NULL with err set (-2 for a buffer size out of range, -8 no memory).
mfile_session_t *libmfile_open(const mfile_options_t *opt, const rdir_access_t *acc, verror_t *err);
// Lets posted lists finish (up to the close wait; their results are
// dropped), then stops and joins the worker and frees everything. 0.
int libmfile_close(mfile_session_t *s);
// Posts a list. base: NULL or "" keeps the session's folder; for
// MFILE_CMD_HARDLINK link_dir is the folder of the new names below base.
// 0; VERR_NO_MEMORY when the list cannot be copied for the worker; -1.
int libmfile_call_cmd(mfile_session_t *s, u32 cmd, const char *base, const char *link_dir,
                      const char *list);
// The same with a list of list_len bytes, which may hold NULs (the name lists
// of attributes).
int libmfile_call_cmd2(mfile_session_t *s, u32 cmd, const char *base, const char *link_dir,
                       const char *list, u32 list_len);
// Results into out (size bytes). Bytes placed; 0 after the wait time-out;
// VERR_BUFFER_OVERFLOW when the next result alone does not fit size;
// VERR_NO_MEMORY once the results of a list whose worker ran out of memory
// were taken (its later items were not carried out; libmfile_why says why).
int libmfile_get_list_ret(mfile_session_t *s, char *out, u32 size, const char *label);
// The cause of the last VERR_NO_MEMORY libmfile_get_list_ret returned.
const char *libmfile_why(const mfile_session_t *s);

// Open text "int|int|int|x32|x32|x32|x32" (tab-separated) with the defaults
// of absent fields. Fields parsed (>= 2), or -1 (errno ENOMEM when there
// was no memory to read it).
int mfile_parse_open_text(char *text, mfile_options_t *out);

// A list text as the server gets it, cut in place: "base\tlist" or
// "\tlist" (no base), each backslash-escaped. For MFILE_CMD_HARDLINK the
// base holds, escaped once more, the base folder and the link folder
// separated by a NUL. 0, or -1 (no tab in a text with a base).
typedef struct mfile_list_text_t {
    char *base;     // NULL: keep the session's
    char *link_dir; // MFILE_CMD_HARDLINK only, else NULL
    char *list;
    u32 list_len; // the unescaped list's bytes, NULs included
} mfile_list_text_t;
int mfile_parse_list_text(char *text, u32 len, u32 cmd, mfile_list_text_t *out);
