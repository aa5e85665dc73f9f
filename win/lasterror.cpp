// Thread-local last error and the errno / resolver code maps.
#include "win/lasterror.h"

#include <cerrno>
#include <netdb.h>

namespace win {

namespace {
// Keeps one error word per thread and translates errno and resolver results into the codes stored
// there. File and socket callers share that word, so whichever call fails last overwrites the
// other's code. The maps only compute a code, while the two setters at the end compute, store and
// return it.
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }
int WSAGetLastError() { return static_cast<int>(lastError); }
void WSASetLastError(int code) { lastError = static_cast<DWORD>(code); }

DWORD errnoToWinError(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: case ETXTBSY: return ERROR_BUSY;
    case EISDIR: return ERROR_DIRECTORY;
    case ELOOP: return ERROR_CANTOPEN;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // On Linux ENOTSUP and EOPNOTSUPP have the same value, so a separate case for the latter would
    // not compile here.
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ECHILD: return ERROR_INVALID_HANDLE;
    case EAGAIN: return ERROR_NO_DATA;
    case EIO: return ERROR_GEN_FAILURE;
    // No such process: Windows likewise reports an unknown process id as a bad parameter.
    case ESRCH: return ERROR_INVALID_PARAMETER;
    // Shares its code with EIO, so callers cannot tell an unmapped errno from a real I/O error.
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD errnoToWsaError(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // Equals EAGAIN on Linux, which the file map turns into ERROR_NO_DATA instead; choose the map
    // by the kind of call.
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Writing to a connection that is gone gives EPIPE; socket callers see a reset (10054), where
    // the file map gives a broken pipe (109).
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // Also catches errno values with no socket meaning, such as ENOENT.
    default: return WSAEINVAL;
    }
}

DWORD eaiToWsaError(int eai)
{
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // A GNU extension that the headers may leave undefined, hence the guard.
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_BADFLAGS: return WSAEINVAL;
    // The real cause is in errno, so nothing may change errno between the resolver call and this
    // one.
    case EAI_SYSTEM: return errnoToWsaError(errno);
    default: return WSANO_RECOVERY;
    }
}

// Takes the errno value as an argument, so a caller can save it before cleanup calls overwrite it;
// 0 resets the slot to ERROR_SUCCESS.
DWORD setLastErrorFromErrno(int err)
{
    DWORD code = errnoToWinError(err);
    SetLastError(code);
    return code;
}

DWORD setWsaErrorFromErrno(int err)
{
    DWORD code = errnoToWsaError(err);
    SetLastError(code);
    return code;
}

} // namespace win
