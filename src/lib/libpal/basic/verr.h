// Program-wide status codes (verr_t), error records (verror_t), the maps
// between status codes and errno, and the two assertion strengths.
#pragma once

#include "libpal/basic/pl_types.h"

typedef i32 verr_t;

// Status codes that the code names directly: code returns and compares these
// names, never bare numbers. The full table (259 rows with their messages)
// lives in verr.cpp; verr2str() is the only reader.
enum {
    VERR_OK = 0,
    VERR_GENERAL_FAILURE = -1,
    VERR_INVALID_PARAMETER = -2,
    VERR_INVALID_MAGIC = -3,
    VERR_INVALID_HANDLE = -4,
    VERR_INVALID_POINTER = -6,
    VERR_NO_MEMORY = -8,
    VERR_PERMISSION_DENIED = -10,
    VERR_NOT_IMPLEMENTED = -12,
    VERR_INVALID_FLAGS = -13,
    VERR_CANCELLED = -14,
    VERR_NOT_EQUAL = -18,
    VERR_WRONG_ORDER = -22,
    VERR_ALREADY_INITIALIZED = -28,
    VERR_INVALID_FUNCTION = -36,
    VERR_NOT_SUPPORTED = -37,
    VERR_ACCESS_DENIED = -38,
    VERR_INTERRUPTED = -39,
    VERR_TIMEOUT = -40,
    VERR_BUFFER_OVERFLOW = -41,
    VERR_TOO_MUCH_DATA = -42,
    VERR_PROCESS_NOT_FOUND = -50,
    VERR_TRY_AGAIN = -52,
    VERR_PARSE_ERROR = -53,
    VERR_OUT_OF_RANGE = -54,
    VERR_NUMBER_TOO_BIG = -55,
    VERR_NO_DIGITS = -56,
    VERR_NEGATIVE_UNSIGNED = -57,
    VERR_NO_TRANSLATION = -58,
    VERR_OPERATION_CANCELLED = -70,
    VERR_TRAILING_CHARS = -76,
    VERR_TRAILING_SPACES = -77,
    VERR_NOT_FOUND = -78,
    VERR_INVALID_STATE = -79,
    VERR_OUT_OF_RESOURCES = -80,
    VERR_END_OF_STRING = -83,
    VERR_INVALID_BASE64_ENCODING = -87,
    VERR_AUTHENTICATION_FAILURE = -89,
    VERR_NOT_POWER_OF_TWO = -90,
    VERR_ALREADY_EXISTS_GENERIC = -98,
    VERR_MISSING = -99,
    VERR_FILE_IO_ERROR = -100,
    VERR_OPEN_FAILED = -101,
    VERR_FILE_NOT_FOUND = -102,
    VERR_PATH_NOT_FOUND = -103,
    VERR_INVALID_NAME = -104,
    VERR_ALREADY_EXISTS = -105,
    VERR_TOO_MANY_OPEN_FILES = -106,
    VERR_SEEK = -107,
    VERR_SEEK_ON_DEVICE = -109,
    VERR_EOF = -110,
    VERR_READ_ERROR = -111,
    VERR_WRITE_ERROR = -112,
    VERR_WRITE_PROTECT = -113,
    VERR_SHARING_VIOLATION = -114,
    VERR_FILE_LOCK_FAILED = -115,
    VERR_NOT_SAME_DEVICE = -119,
    VERR_FILENAME_TOO_LONG = -120,
    VERR_MEDIA_NOT_PRESENT = -121,
    VERR_MEDIA_NOT_RECOGNIZED = -122,
    VERR_DIR_NOT_EMPTY = -125,
    VERR_NOT_A_DIRECTORY = -126,
    VERR_IS_A_DIRECTORY = -127,
    VERR_FILE_TOO_BIG = -128,
    VERR_DEV_BUSY = -138,
    VERR_NOT_A_FILE = -139,
    VERR_DISK_FULL = -152,
    VERR_TOO_MANY_SYMLINKS = -156,
    VERR_DEV_IO_ERROR = -250,
    VERR_DEV_NOT_READY = -252,
    VERR_DEV_NO_SUCH_DEVICE = -258,
    VERR_BROKEN_PIPE = -301,
    VERR_NO_DATA = -304,
    VERR_DEADLOCK = -365,
    VERR_NET_IO_ERROR = -400,
    VERR_NET_NOT_ON_NETWORK = -405,
    VERR_NET_NOT_UNIQUE_NAME = -406,
    VERR_NET_IN_PROGRESS = -436,
    VERR_NET_ALREADY_IN_PROGRESS = -437,
    VERR_NET_NOT_SOCKET = -438,
    VERR_NET_DEST_ADDRESS_REQUIRED = -439,
    VERR_NET_MSG_SIZE = -440,
    VERR_NET_PROTOCOL_TYPE = -441,
    VERR_NET_PROTOCOL_NOT_AVAILABLE = -442,
    VERR_NET_PROTOCOL_NOT_SUPPORTED = -443,
    VERR_NET_SOCKET_TYPE_NOT_SUPPORTED = -444,
    VERR_NET_OPERATION_NOT_SUPPORTED = -445,
    VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED = -446,
    VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED = -447,
    VERR_NET_ADDRESS_IN_USE = -448,
    VERR_NET_ADDRESS_NOT_AVAILABLE = -449,
    VERR_NET_DOWN = -450,
    VERR_NET_UNREACHABLE = -451,
    VERR_NET_CONNECTION_RESET = -452,
    VERR_NET_CONNECTION_ABORTED = -453,
    VERR_NET_CONNECTION_RESET_BY_PEER = -454,
    VERR_NET_NO_BUFFER_SPACE = -455,
    VERR_NET_ALREADY_CONNECTED = -456,
    VERR_NET_NOT_CONNECTED = -457,
    VERR_NET_SHUTDOWN = -458,
    VERR_NET_TOO_MANY_REFERENCES = -459,
    VERR_NET_CONNECTION_REFUSED = -461,
    VERR_NET_HOST_DOWN = -464,
    VERR_NET_HOST_UNREACHABLE = -465,
    VERR_NET_PROTOCOL_ERROR = -466,
    VERR_BAD_EXE_FORMAT = -608,
};

// The few calls whose contract keeps a 1-on-success, 0-on-failure result
// (mutex_lock, mutex_unlock, mutex_trylock, os_time_now_tv) are turned into a
// status here and nowhere else.
[[nodiscard]] inline verr_t verr_from_ok(int ok, verr_t failure)
{
    return ok != 0 ? VERR_OK : failure;
}

#define VERROR_MSG_SIZE 4096

// Error record: embedded in handles, sessions and connections and copied by
// value between layers. Owns no heap memory.
typedef struct verror_t {
    const char *file; // static text, not owned
    const char *func; // static text, not owned
    u32 line;
    verr_t code;
    char message[VERROR_MSG_SIZE]; // empty: the table text of `code` stands for it
} verror_t;

// Message of a status code; never NULL. Unknown codes give "Invalid error code".
[[nodiscard]] const char *verr2str(verr_t code);

// Call these through VERROR_SET / VERROR_SET_ERRNO, which pass the caller's
// own file, line and function; never with a place written by hand.
// A NULL rec is ignored; a NULL fmt leaves the message empty; a longer text
// is cut to VERROR_MSG_SIZE - 1. The arguments may quote rec's own message.
void verror_set(verror_t *rec, const char *file, u32 line, const char *func, verr_t code,
                const char *fmt, ...) PL_PRINTF(6, 7);
// As verror_set, then a blank (unless the message ends with one) and `text`
// (not NULL); an append that does not fit leaves the message empty, logged.
void verror_set_errno(verror_t *rec, const char *file, u32 line, const char *func, verr_t code,
                      const char *text, const char *fmt, ...) PL_PRINTF(7, 8);
[[nodiscard]] const char *verror_msg(const verror_t *rec);
void verror_copy(verror_t *dst, const verror_t *src);
void verror_clear(verror_t *rec);

// Fill a record with the caller's place.
#define VERROR_SET(rec, code, ...)                                                                 \
    verror_set((rec), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define VERROR_SET_ERRNO(rec, code, text, ...)                                                     \
    verror_set_errno((rec), __FILE__, __LINE__, __func__, (code), (text), __VA_ARGS__)

[[nodiscard]] verr_t os_verr_get(int errnum);
[[nodiscard]] int verr_2_posix(verr_t code);
void os_set_errno_from_verr(verr_t code);
int os_set_errno_ret(verr_t code);

char *os_errno_str(int errnum, char *buf, u32 size);
const char *os_errno_msg(void);
const char *os_strerror(int errnum);
const char *os_last_error_msg(void);
const char *os_socket_error_msg(void);
void os_last_error_clear(void);

// Logs a stack text where the platform gives one; returns 0.
int pl_dump_stack(void);
PL_NORETURN void pl_assert_abort(void);

// Fatal assertion: for programming errors only, never for outside input.
// The _msg forms log a given text in place of the expression's source, for
// places whose logged text must stay fixed whatever the code's formatting.
#define pl_assert_msg(expr, text)                                                                  \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, text, 0);                      \
            pl_assert_abort();                                                                     \
        }                                                                                          \
    } while (0)
#define pl_assert(expr) pl_assert_msg(expr, #expr)

// Checking assertion: logs, dumps the stack and makes the enclosing function
// return `ret` (its neutral failure value).
#define chk_assert_msg(expr, text, ret)                                                            \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, text, 1);                      \
            pl_dump_stack();                                                                       \
            return ret;                                                                            \
        }                                                                                          \
    } while (0)
#define chk_assert_ret(expr, ret) chk_assert_msg(expr, #expr, ret)
#define chk_assert(expr)          chk_assert_ret(expr, -1)
#define chk_assert_null(expr)     chk_assert_ret(expr, NULL)
#define chk_assert_void(expr)     chk_assert_ret(expr, )

// Logs "expr[%s]: assert failed\n" (checking = 0) or "expr[%s]: chk_assert failed\n".
void pl_assert_log(const char *tag, const char *file, int line, const char *func, const char *expr,
                   int checking);
