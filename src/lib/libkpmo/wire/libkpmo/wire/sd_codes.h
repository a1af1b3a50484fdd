// Codes of the ioctl (command 20) and ioctl2 (command 8) operations that both
// the server and the client name.
#pragma once

#define SD_IOCTL_CMD 20u

// ioctl sub-codes (more groups below); a code that no group serves answers
// -37 as unsupported.
#define KPMO_IOCTL_PACK 10001u // selects the compressor of the session's data
#define KPMO_IOCTL_PING 10002u // does nothing, always succeeds

#define SD_IOCTL2_CMD      8u
#define SD_IOCTL2_OLEN_MAX 0x100000u // largest answer a client may ask for

// Recovery sub-codes.
#define KPMO_IOCTL2_SET_FREE_ON_END  101
#define KPMO_IOCTL2_GET_CTX_ID       102
#define KPMO_IOCTL2_GET_LAST_CMD_IDX 103
#define KPMO_IOCTL2_ATTACH_CTX       104
#define KPMO_IOCTL2_ATTACH_CTX_REPLY 105
#define KPMO_IOCTL2_CTX_RUN_STATUS   106
#define KPMO_IOCTL2_CTX_REQ_STOP     107

// Server configuration and variables, and the two command runners.
#define KPMO_IOCTL2_CONF_GET  10 // answers the configuration text
#define KPMO_IOCTL2_CONF_SET  11 // the whole configuration text
#define KPMO_IOCTL2_VAR_GET   12
#define KPMO_IOCTL2_SMART     10100
#define KPMO_IOCTL2_SHELL_CMD 10101

// File-system queries.
#define KPMO_IOCTL2_STATVFS   10001
#define KPMO_IOCTL2_READLINK  10002
#define KPMO_IOCTL2_LLSXATTR  10003
#define KPMO_IOCTL2_LGETXATTR 10004
#define KPMO_IOCTL2_LRMXATTR  10005
#define KPMO_IOCTL2_CDIR      10007
#define KPMO_IOCTL2_REALPATH  10008
#define KPMO_IOCTL2_UMASK     10009
#define KPMO_IOCTL2_CRC32     10010
#define KPMO_IOCTL2_SEEKDIR   10050
#define KPMO_IOCTL2_TELLDIR   10051
#define SD_CRC32_PIECE        0x200000u // bytes read at a time for a file's CRC-32
// rsync-style services (ioctl2) and the session link (ioctl).
#define KPMO_IOCTL2_RSYNC_INIT        10150 // "strong_len\tblock_len"
#define KPMO_IOCTL2_RSYNC_EXIT        10151
#define KPMO_IOCTL2_RSYNC_SIG_OPEN    10152 // "path\tblock_len", path escaped
#define KPMO_IOCTL2_RSYNC_SIG_CLOSE   10153
#define KPMO_IOCTL2_RSYNC_SIG_READ    10154 // answers the next signature piece
#define KPMO_IOCTL2_RSYNC_DELTA_OPEN  10155 // escaped path of the new file
#define KPMO_IOCTL2_RSYNC_DELTA_CLOSE 10156
#define KPMO_IOCTL2_RSYNC_DELTA_WRITE 10157 // signature bytes; none ends them
#define KPMO_IOCTL2_RSYNC_DELTA_READ  10158 // answers the next delta piece
#define KPMO_IOCTL2_RSYNC_PATCH_OPEN  10159 // escaped path of the file to patch
#define KPMO_IOCTL2_RSYNC_PATCH_CLOSE 10160 // file attribute text, or none
#define KPMO_IOCTL2_RSYNC_PATCH_WRITE 10161 // delta bytes; none ends them
#define KPMO_IOCTL_LINK_CTX_ITEM      10202 // "session id\titem": shares the item
// Path operations of ioctl (the argument text: tab-separated fields).
#define KPMO_IOCTL_CWD_TEST    10010u // the session's folder fits in "len" bytes
#define KPMO_IOCTL_CHDIR       10011u // the session's working folder
#define KPMO_IOCTL_TOUCH       10012u
#define KPMO_IOCTL_MKDIR       10013u
#define KPMO_IOCTL_RMDIR       10014u
#define KPMO_IOCTL_REMOVE      10015u
#define KPMO_IOCTL_RENAME      10016u // old, new, replace
#define KPMO_IOCTL_SET_ATTRIB  10018u
#define KPMO_IOCTL_ACCESS      10019u
#define KPMO_IOCTL_MKDIR2      10020u
#define KPMO_IOCTL_MKNOD       10021u
#define KPMO_IOCTL_MKFIFO      10022u
#define KPMO_IOCTL_LINK        10023u // new name, existing file
#define KPMO_IOCTL_SYMLINK     10024u // link name, target
#define KPMO_IOCTL_CHMOD       10025u
#define KPMO_IOCTL_LCHMOD      10026u
#define KPMO_IOCTL_CHOWN       10027u
#define KPMO_IOCTL_LCHOWN      10028u
#define KPMO_IOCTL_UTIME       10029u
#define KPMO_IOCTL_LUTIME      10030u
#define KPMO_IOCTL_TRUNCATE    10035u
#define KPMO_IOCTL_RMDIR2      10036u
#define KPMO_IOCTL_REMOVE2     10037u
#define KPMO_IOCTL_SET_STAT    10038u // by path: refused
#define KPMO_IOCTL_FSTAT_SET   10039u // attributes onto an open file
#define KPMO_IOCTL_CREATE_STAT 10040u // create with attributes
#define KPMO_IOCTL_CREATE_ZZ   10041u // the same, the name a list
#define KPMO_IOCTL_MKDIRS      10042u
#define KPMO_IOCTL_CLOSE_STAT  10043u // close, then attributes by name
#define KPMO_IOCTL_RD_TIMEOUT  10100u
#define KPMO_IOCTL_SET_NAME    10101u
#define KPMO_IOCTL_FCHMOD      10102u
#define KPMO_IOCTL_FCHOWN      10103u
#define KPMO_IOCTL_FCLOSE_DEL  10104u
#define KPMO_IOCTL_WR_TIMEOUT  10105u
#define KPMO_IOCTL_UPDATE      10200u // hook: self-update
#define KPMO_IOCTL_SHELL       10201u // hook: remote shell, no reply
#define KPMO_IOCTL2_LDIRENT    10006u // one path's own listing line
// Data services on an open handle: hashing, byte counts, pattern writes and
// batched transfers. The data never leaves the server.
#define KPMO_IOCTL2_HASH_INIT    10103 // "%llx\t%d\t%d\t%d[\tstate]": fd, flags, block, pool
#define KPMO_IOCTL2_HASH_CAL     10104 // "%llu\t%d": answers the state text
#define KPMO_IOCTL2_HASH_GET     10105 // "%u" one form's bit: answers its digest
#define KPMO_IOCTL2_BCOUNT_INIT  10106 // "%llx\t%d\t%d\t%d[\tcounts]": fd, -, block, pool
#define KPMO_IOCTL2_BCOUNT_CAL   10107 // "%llu\t%d": answers the 256 counters
#define KPMO_IOCTL2_PWRITEX      10108 // "%llu\t%u": answers the bytes written
#define KPMO_IOCTL2_PWRITEX_INIT 10109 // "%llx\t%u\t%u": fd, pattern, block
#define KPMO_IOCTL2_HASH_TYPES   10110 // answers the forms served, "%llx"
#define KPMO_IOCTL2_HASH_BLOCKS  10113 // answers the last range's block digests
#define KPMO_IOCTL2_CHAIN_READ   10114 // binary, on the request's fd
#define KPMO_IOCTL2_CHAIN_WRITE  10115 // binary, on the request's fd
#define KPMO_HASH_TYPES_ALL      0x1FFFu
#define KPMO_HASH_TYPES_OLD      0x3FFu // servers before 1.6.3
// Listing sessions (10120-10123) and multi-file sessions (10130-10141).
#define KPMO_IOCTL2_RDIR_OPEN       10120u
#define KPMO_IOCTL2_RDIR_CLOSE      10121u
#define KPMO_IOCTL2_RDIR_ENUM_DIR   10122u
#define KPMO_IOCTL2_RDIR_READ_DLIST 10123u
#define KPMO_IOCTL2_MFILE_OPEN      10130u
#define KPMO_IOCTL2_MFILE_CLOSE     10131u
#define KPMO_IOCTL2_MFILE_GET_RET   10132u
#define KPMO_IOCTL2_MFILE_READ      10133u
#define KPMO_IOCTL2_MFILE_MKDIRS    10134u
#define KPMO_IOCTL2_MFILE_WRITE     10135u
#define KPMO_IOCTL2_MFILE_REMOVE    10136u
#define KPMO_IOCTL2_MFILE_CLEAN_DIR 10138u
#define KPMO_IOCTL2_MFILE_SYNC      10140u
#define KPMO_IOCTL2_MFILE_HARDLINK  10141u
