// One-line texts for the codes of the stand-in layer.
#include "win/message.h"

#include <cstdlib>
#include <cstring>

#include "win/lasterror.h"

namespace win {

namespace {
// Looks up fixed English texts for error codes in two separate tables. The first holds full
// sentences and feeds systemMessageText, on which FormatMessageA builds to copy a text into the
// caller's buffer or into a new block that LocalFree releases. The second holds short socket
// phrases and is read by socketErrorShortText alone. Both tables are constant and are searched
// from the top, so a code that is not listed gives null, which FormatMessageA turns into a last
// error and a length of 0.
struct MessageRow { DWORD code; const char* text; };

// Each code stands here once; with a duplicate, the search would return the upper row and never
// reach the lower. The rows are in ascending order for the reader's sake only, as the search does
// not rely on it. The texts carry no line break at the end, and since they are copied as they
// stand, callers of FormatMessageA get none either.
const MessageRow messageRows[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {10, "The environment is incorrect."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {18, "There are no more files."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1065, "The database specified does not exist."},
    {1066, "The service has returned a service-specific error code."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1314, "A required privilege is not held by the client."},
    {1317, "The specified account does not exist."},
    {1319, "The specified group does not exist."},
    {1326, "The user name or password is incorrect."},
    {1332, "No mapping between account names and security IDs was done."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};
} // namespace

// Returns a string literal, which stays valid for the whole run and must not be freed or changed.
// Code 0 has a text too, so a null result means an unlisted code and not success. The last error
// is left alone; FormatMessageA sets it itself.
const char* systemMessageText(DWORD code)
{
    for (const auto& row : messageRows)
        if (row.code == code)
            return row.text;
    return nullptr;
}

// Returns the length of the text without its NUL, or 0 on failure with the last error set. A
// listed text is never empty, so 0 cannot be mistaken for a result. The source, language and
// arguments have no influence: the text is the same for every language, and no inserts are filled
// in.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, va_list* arguments)
{
    (void)source; (void)languageId; (void)arguments;
    // buffer is needed in both modes, because with FORMAT_MESSAGE_ALLOCATE_BUFFER it is the
    // address where the new block's pointer is stored. Other flags are ignored as long as
    // FORMAT_MESSAGE_FROM_SYSTEM is among them.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = systemMessageText(messageId);
    if (text == nullptr) {
        // The table has no row for 317 itself, so asking for the text of this error fails in the
        // same way. A caller that loops until it gets a text would not end.
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    size_t len = std::strlen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // One byte more than the length makes room for the NUL. For code 5, "Access is denied."
        // has 17 characters, so 18 bytes are allocated and 17 is returned.
        char* block = static_cast<char*>(std::malloc(len + 1));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // In this mode buffer is really the address of a char pointer that the caller has cast to
        // LPSTR, and the line below stores the block there. The caller then owns the block and
        // releases it with LocalFree. size plays no part here.
        std::memcpy(block, text, len + 1);
        *reinterpret_cast<char**>(buffer) = block;
        return static_cast<DWORD>(len);
    }
    // The NUL has to fit as well, so a size equal to the length is too small: for the 17
    // characters of code 5, a size of 17 fails and 18 succeeds. The text is not cut short, and on
    // failure the buffer is left unwritten.
    if (size <= len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text, len + 1);
    return static_cast<DWORD>(len);
}

// The counterpart of the malloc in FormatMessageA, so it takes only memory that came from malloc.
// Null is allowed, as free ignores it. The null result means success, as with the Windows call,
// and lets a caller clear its pointer in the same statement.
void* LocalFree(void* mem)
{
    std::free(mem);
    return nullptr;
}

namespace {

// The short texts of the Windows Sockets codes, as the logs and error texts of
// both client libraries print them after a failed socket call.
struct SocketShortText { DWORD code; const char* text; };

// Not a shorter copy of the rows above: 10037 is listed only here, while 10013 and 11001 are only
// in messageRows. A code in both has two wordings; 10054 is "Connection reset by peer" here. For
// 10067 and 10068 the text is just the name of the constant.
const SocketShortText socketShortTexts[] = {
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Winsock not ready"},
    {10092, "Winsock version not supported"},
    {10093, "Winsock DLL not initialized"},
};

} // namespace

// Null means the code has no short text, so a caller must test the result before printing it.
// There is no fallback to systemMessageText, even for a code such as 10013 that has a text there.
const char* socketErrorShortText(DWORD code)
{
    for (const auto& row : socketShortTexts)
        if (row.code == code)
            return row.text;
    return nullptr;
}

} // namespace win
