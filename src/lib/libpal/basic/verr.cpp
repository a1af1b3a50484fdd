// Status-code table, error records, errno maps and assertion helpers.
#include "libpal/basic/verr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"

namespace
{

struct verr_row_t {
    const char *msg;
    verr_t code;
};

// Order matters: lookup walks from the top and the terminator ends it.
constexpr verr_row_t k_verr_rows[] = {
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flags was given.", -13},
    {"The request was aborted.", -14},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.",
     -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or "
     "0xfffe).",
     -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is "
     "enabled.",
     -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is "
     "caught sharing the same object reference.",
     -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in "
     "progress.",
     -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.",
     -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    {"A path does not start with its root.", -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact "
     "meaning is host platform dependent.",
     -146},
    {"Invalid file head data.", -147},
    {"Invalid file baby data.", -148},
    {"The specified file is read only.", -149},
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    {"Internal error - this should never happen.", -225},
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    {"Device i/o error.", -250},
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current "
     "operation, but existed already.",
     -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    {"Invalid executable signature.", -600},
    {"Bad executable or dir.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    {"This indicates that the process does not have sufficient privileges to perform the "
     "operation.",
     -901},
    {"An account is restricted in a certain way.", -902},
    {nullptr, 0},
};

constexpr const char *k_invalid_code = "Invalid error code";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

const char *verr2str(verr_t code)
{
    for (const verr_row_t *row = k_verr_rows; row->msg != nullptr; ++row) {
        if (row->code == code)
            return row->msg;
    }
    LOGD("Invalid errno=%d (0x%x)\n", code, static_cast<u32>(code));
    return k_invalid_code;
}

namespace
{

// Fills the record from a message already built outside it, so that callers
// may pass the record's own message among the arguments.
void verror_store(verror_t *rec, const char *file, u32 line, const char *func, verr_t code,
                  const char *msg)
{
    rec->file = file;
    rec->func = func;
    rec->line = line;
    rec->code = code;
    std::memcpy(rec->message, msg, std::strlen(msg) + 1);
}

void verror_format(char *msg, const char *fmt, va_list va)
{
    msg[0] = '\0';
    if (fmt != nullptr && os_vsnprintf(msg, VERROR_MSG_SIZE, fmt, va) < 0)
        msg[0] = '\0';
}

} // namespace

void verror_set(verror_t *rec, const char *file, u32 line, const char *func, verr_t code,
                const char *fmt, ...)
{
    if (rec == nullptr)
        return;
    char msg[VERROR_MSG_SIZE];
    va_list va;
    va_start(va, fmt);
    verror_format(msg, fmt, va);
    va_end(va);
    verror_store(rec, file, line, func, code, msg);
}

void verror_set_errno(verror_t *rec, const char *file, u32 line, const char *func, verr_t code,
                      const char *text, const char *fmt, ...)
{
    if (rec == nullptr)
        return;
    char msg[VERROR_MSG_SIZE];
    va_list va;
    va_start(va, fmt);
    verror_format(msg, fmt, va);
    va_end(va);
    // One blank, then the system's text; a message that would not hold it
    // whole is dropped rather than cut.
    const size_t len = std::strlen(msg);
    const char *sep = len == 0 || msg[len - 1] != ' ' ? " " : "";
    if (text == nullptr)
        text = "";
    const size_t need = len + std::strlen(sep) + std::strlen(text) + 1;
    if (need > sizeof(msg)) {
        LOGE("buf_size=%u need_size=%zu head=[%.32s]\n", u32(sizeof(msg)), need, msg);
        msg[0] = '\0';
    } else {
        snprintf(msg + len, sizeof(msg) - len, "%s%s", sep, text);
    }
    verror_store(rec, file, line, func, code, msg);
}

const char *verror_msg(const verror_t *rec)
{
    chk_assert_ret(rec != nullptr, "");
    return rec->message[0] != '\0' ? rec->message : verr2str(rec->code);
}

void verror_copy(verror_t *dst, const verror_t *src)
{
    if (dst == src)
        return;
    chk_assert_void(dst != nullptr && src != nullptr);
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    snprintf(dst->message, sizeof(dst->message), "%s", src->message);
}

void verror_clear(verror_t *rec)
{
    if (rec == nullptr)
        return;
    rec->file = nullptr;
    rec->func = nullptr;
    rec->line = 0;
    rec->code = 0;
    rec->message[0] = '\0';
}

verr_t os_verr_get(int errnum)
{
    switch (errnum) {
    case 0:
        return VERR_OK;
    case EPERM:
        return VERR_ACCESS_DENIED;
    case ENOENT:
        return VERR_FILE_NOT_FOUND;
    case ESRCH:
        return VERR_PROCESS_NOT_FOUND;
    case EINTR:
        return VERR_INTERRUPTED;
    case EIO:
        return VERR_DEV_IO_ERROR;
    case ENXIO:
        return VERR_DEV_NO_SUCH_DEVICE;
    case E2BIG:
        return VERR_TOO_MUCH_DATA;
    case ENOEXEC:
        return VERR_BAD_EXE_FORMAT;
    case EBADF:
        return VERR_INVALID_HANDLE;
    case ECHILD:
        return VERR_PROCESS_NOT_FOUND;
    case EAGAIN:
        return VERR_TRY_AGAIN;
    case ENOMEM:
        return VERR_NO_MEMORY;
    case EACCES:
        return VERR_ACCESS_DENIED;
    case EFAULT:
        return VERR_INVALID_POINTER;
    case EBUSY:
        return VERR_DEV_BUSY;
    case EEXIST:
        return VERR_ALREADY_EXISTS;
    case EXDEV:
        return VERR_NOT_SAME_DEVICE;
    case ENODEV:
        return VERR_FILE_NOT_FOUND;
    case ENOTDIR:
        return VERR_PATH_NOT_FOUND;
    case EISDIR:
        return VERR_IS_A_DIRECTORY;
    case EINVAL:
        return VERR_INVALID_PARAMETER;
    case ENFILE:
        return VERR_TOO_MANY_OPEN_FILES;
    case EMFILE:
        return VERR_TOO_MANY_OPEN_FILES;
    case ENOTTY:
        return VERR_INVALID_FUNCTION;
    case ETXTBSY:
        return VERR_SHARING_VIOLATION;
    case EFBIG:
        return VERR_FILE_TOO_BIG;
    case ENOSPC:
        return VERR_DISK_FULL;
    case ESPIPE:
        return VERR_SEEK_ON_DEVICE;
    case EROFS:
        return VERR_WRITE_PROTECT;
    case EPIPE:
        return VERR_BROKEN_PIPE;
    case EDOM:
        return VERR_INVALID_PARAMETER;
    case ERANGE:
        return VERR_INVALID_PARAMETER;
    case EDEADLK:
        return VERR_DEADLOCK;
    case ENAMETOOLONG:
        return VERR_FILENAME_TOO_LONG;
    case ENOLCK:
        return VERR_FILE_LOCK_FAILED;
    case ENOSYS:
        return VERR_NOT_IMPLEMENTED;
    case ENOTEMPTY:
        return VERR_DIR_NOT_EMPTY;
    case ELOOP:
        return VERR_TOO_MANY_SYMLINKS;
    case ENODATA:
        return VERR_NO_DATA;
    case ENONET:
        return VERR_NET_NOT_ON_NETWORK;
    case EPROTO:
        return VERR_NET_PROTOCOL_ERROR;
    case EOVERFLOW:
        return VERR_TOO_MUCH_DATA;
    case ENOTUNIQ:
        return VERR_NET_NOT_UNIQUE_NAME;
    case EBADFD:
        return VERR_INVALID_HANDLE;
    case EILSEQ:
        return VERR_NO_TRANSLATION;
    case ERESTART:
        return VERR_INTERRUPTED;
    case ENOTSOCK:
        return VERR_NET_NOT_SOCKET;
    case EDESTADDRREQ:
        return VERR_NET_DEST_ADDRESS_REQUIRED;
    case EMSGSIZE:
        return VERR_NET_MSG_SIZE;
    case EPROTOTYPE:
        return VERR_NET_PROTOCOL_TYPE;
    case ENOPROTOOPT:
        return VERR_NET_PROTOCOL_NOT_AVAILABLE;
    case EPROTONOSUPPORT:
        return VERR_NET_PROTOCOL_NOT_SUPPORTED;
    case ESOCKTNOSUPPORT:
        return VERR_NET_SOCKET_TYPE_NOT_SUPPORTED;
    case EOPNOTSUPP:
        return VERR_NOT_SUPPORTED;
    case EPFNOSUPPORT:
        return VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED;
    case EAFNOSUPPORT:
        return VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED;
    case EADDRINUSE:
        return VERR_NET_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
        return VERR_NET_ADDRESS_NOT_AVAILABLE;
    case ENETDOWN:
        return VERR_NET_DOWN;
    case ENETUNREACH:
        return VERR_NET_UNREACHABLE;
    case ENETRESET:
        return VERR_NET_CONNECTION_RESET;
    case ECONNABORTED:
        return VERR_NET_CONNECTION_ABORTED;
    case ECONNRESET:
        return VERR_NET_CONNECTION_RESET_BY_PEER;
    case ENOBUFS:
        return VERR_NET_NO_BUFFER_SPACE;
    case EISCONN:
        return VERR_NET_ALREADY_CONNECTED;
    case ENOTCONN:
        return VERR_NET_NOT_CONNECTED;
    case ESHUTDOWN:
        return VERR_NET_SHUTDOWN;
    case ETOOMANYREFS:
        return VERR_NET_TOO_MANY_REFERENCES;
    case ETIMEDOUT:
        return VERR_TIMEOUT;
    case ECONNREFUSED:
        return VERR_NET_CONNECTION_REFUSED;
    case EHOSTDOWN:
        return VERR_NET_HOST_DOWN;
    case EHOSTUNREACH:
        return VERR_NET_HOST_UNREACHABLE;
    case EALREADY:
        return VERR_NET_ALREADY_IN_PROGRESS;
    case EINPROGRESS:
        return VERR_NET_IN_PROGRESS;
    case EDQUOT:
        return VERR_DISK_FULL;
    case ENOMEDIUM:
        return VERR_MEDIA_NOT_PRESENT;
    case EMEDIUMTYPE:
        return VERR_MEDIA_NOT_RECOGNIZED;
    case ECANCELED:
        return VERR_CANCELLED;
    default:
        LOGW("unkown eno=%d\n", errnum);
        return VERR_GENERAL_FAILURE;
    }
}

int verr_2_posix(verr_t code)
{
    switch (code) {
    case VERR_OK:
        return 0;
    case VERR_GENERAL_FAILURE:
        return EPERM;
    case VERR_INVALID_PARAMETER:
        return EINVAL;
    case VERR_INVALID_HANDLE:
        return EBADF;
    case VERR_INVALID_POINTER:
        return EFAULT;
    case VERR_NO_MEMORY:
        return ENOMEM;
    case VERR_CANCELLED:
        return ECANCELED;
    case VERR_INVALID_FUNCTION:
        return ENOTTY;
    case VERR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case VERR_ACCESS_DENIED:
        return EPERM;
    case VERR_INTERRUPTED:
        return EINTR;
    case VERR_TIMEOUT:
        return ETIMEDOUT;
    case VERR_TOO_MUCH_DATA:
        return E2BIG;
    case VERR_PROCESS_NOT_FOUND:
        return ESRCH;
    case VERR_TRY_AGAIN:
        return EAGAIN;
    case VERR_NO_TRANSLATION:
        return EILSEQ;
    case VERR_OPERATION_CANCELLED:
        return ECANCELED;
    case VERR_FILE_NOT_FOUND:
        return ENOENT;
    case VERR_PATH_NOT_FOUND:
        return ENOTDIR;
    case VERR_ALREADY_EXISTS:
        return EEXIST;
    case VERR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case VERR_SEEK_ON_DEVICE:
        return ESPIPE;
    case VERR_WRITE_PROTECT:
        return EROFS;
    case VERR_SHARING_VIOLATION:
        return ETXTBSY;
    case VERR_FILE_LOCK_FAILED:
        return ENOLCK;
    case VERR_NOT_SAME_DEVICE:
        return EXDEV;
    case VERR_FILENAME_TOO_LONG:
        return ENAMETOOLONG;
    case VERR_MEDIA_NOT_PRESENT:
        return ENOMEDIUM;
    case VERR_MEDIA_NOT_RECOGNIZED:
        return EMEDIUMTYPE;
    case VERR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case VERR_IS_A_DIRECTORY:
        return EISDIR;
    case VERR_FILE_TOO_BIG:
        return EFBIG;
    case VERR_DEV_BUSY:
        return EBUSY;
    case VERR_DISK_FULL:
        return ENOSPC;
    case VERR_TOO_MANY_SYMLINKS:
        return ELOOP;
    case VERR_DEV_IO_ERROR:
        return EIO;
    case VERR_DEV_NOT_READY:
        return ENXIO;
    case VERR_DEV_NO_SUCH_DEVICE:
        return ENXIO;
    case VERR_BROKEN_PIPE:
        return EPIPE;
    case VERR_NO_DATA:
        return ENODATA;
    case VERR_DEADLOCK:
        return EDEADLK;
    case VERR_NET_NOT_ON_NETWORK:
        return ENONET;
    case VERR_NET_NOT_UNIQUE_NAME:
        return ENOTUNIQ;
    case VERR_NET_IN_PROGRESS:
        return EINPROGRESS;
    case VERR_NET_ALREADY_IN_PROGRESS:
        return EALREADY;
    case VERR_NET_NOT_SOCKET:
        return ENOTSOCK;
    case VERR_NET_DEST_ADDRESS_REQUIRED:
        return EDESTADDRREQ;
    case VERR_NET_MSG_SIZE:
        return EMSGSIZE;
    case VERR_NET_PROTOCOL_TYPE:
        return EPROTOTYPE;
    case VERR_NET_PROTOCOL_NOT_AVAILABLE:
        return ENOPROTOOPT;
    case VERR_NET_PROTOCOL_NOT_SUPPORTED:
        return EPROTONOSUPPORT;
    case VERR_NET_SOCKET_TYPE_NOT_SUPPORTED:
        return ESOCKTNOSUPPORT;
    case VERR_NET_OPERATION_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED:
        return EPFNOSUPPORT;
    case VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED:
        return EAFNOSUPPORT;
    case VERR_NET_ADDRESS_IN_USE:
        return EADDRINUSE;
    case VERR_NET_ADDRESS_NOT_AVAILABLE:
        return EADDRNOTAVAIL;
    case VERR_NET_DOWN:
        return ENETDOWN;
    case VERR_NET_UNREACHABLE:
        return ENETUNREACH;
    case VERR_NET_CONNECTION_RESET:
        return ENETRESET;
    case VERR_NET_CONNECTION_ABORTED:
        return ECONNABORTED;
    case VERR_NET_CONNECTION_RESET_BY_PEER:
        return ECONNRESET;
    case VERR_NET_NO_BUFFER_SPACE:
        return ENOBUFS;
    case VERR_NET_ALREADY_CONNECTED:
        return EISCONN;
    case VERR_NET_NOT_CONNECTED:
        return ENOTCONN;
    case VERR_NET_SHUTDOWN:
        return ESHUTDOWN;
    case VERR_NET_TOO_MANY_REFERENCES:
        return ETOOMANYREFS;
    case VERR_NET_CONNECTION_REFUSED:
        return ECONNREFUSED;
    case VERR_NET_HOST_DOWN:
        return EHOSTDOWN;
    case VERR_NET_HOST_UNREACHABLE:
        return EHOSTUNREACH;
    case VERR_NET_PROTOCOL_ERROR:
        return EPROTO;
    case VERR_BAD_EXE_FORMAT:
        return ENOEXEC;
    default:
        LOGW("unkown verrno = %d\n", code);
        return EPERM;
    }
}

void os_set_errno_from_verr(verr_t code)
{
    const int eno = verr_2_posix(code);
    errno = eno;
}

int os_set_errno_ret(verr_t code)
{
    const int eno = verr_2_posix(code);
    errno = eno;
    return eno;
}

char *os_errno_str(int errnum, char *buf, u32 size)
{
    chk_assert_ret(buf != nullptr && size > 0, buf);
    if (errnum == 0) {
        std::snprintf(buf, size, "%s", "ok");
        return buf;
    }
    char tmp[256];
    // GNU strerror_r: the text may be a constant or land in tmp.
    const char *text = strerror_r(errnum, tmp, sizeof(tmp));
    std::snprintf(buf, size, "%s", text != nullptr ? text : "");

    size_t len = std::strlen(buf);
    while (len > 0 && is_blank(buf[len - 1]))
        buf[--len] = '\0';
    size_t skip = 0;
    while (skip < len && is_blank(buf[skip]))
        ++skip;
    if (skip > 0)
        std::memmove(buf, buf + skip, len - skip + 1);
    if (buf[0] == '\0')
        std::snprintf(buf, size, "unkown os_errno=%u (0x%x)", static_cast<u32>(errnum),
                      static_cast<u32>(errnum));
    return buf;
}

const char *os_strerror(int errnum)
{
    if (errnum == 0)
        return "ok";
    const int saved = errno;
    const char *text = std::strerror(errnum);
    errno = saved;
    return text;
}

const char *os_errno_msg(void)
{
    return os_strerror(errno);
}

const char *os_last_error_msg(void)
{
    return os_errno_msg();
}

const char *os_socket_error_msg(void)
{
    return os_errno_msg();
}

// Linux keeps no error state beside errno.
void os_last_error_clear(void) {}

int pl_dump_stack(void)
{
    const int saved = errno;
    void *frames[32];
    const int n = backtrace(frames, static_cast<int>(PL_ARRAY_SIZE(frames)));
    // Frame 0 is this function.
    char **names = n > 1 ? backtrace_symbols(frames + 1, n - 1) : nullptr;
    if (names != nullptr) {
        char text[4096];
        size_t used = 0;
        text[0] = '\0';
        for (int i = 0; i < n - 1 && used + 1 < sizeof(text); ++i) {
            const int w = std::snprintf(text + used, sizeof(text) - used, "%s%s", i > 0 ? "\n" : "",
                                        names[i]);
            if (w < 0)
                break;
            used += static_cast<size_t>(w);
        }
        std::free(names); // backtrace_symbols allocates with the system allocator
        LOGE("[%s]\n", text);
    }
    errno = saved;
    return 0;
}

void pl_assert_abort(void)
{
    std::abort();
}

void pl_assert_log(const char *tag, const char *file, int line, const char *func, const char *expr,
                   int checking)
{
    log_write(nullptr, LOG_ERR, tag, file, line, func,
              checking ? "expr[%s]: chk_assert failed\n" : "expr[%s]: assert failed\n",
              expr != nullptr ? expr : "");
}
