// Basic types and codes of the Windows stand-in layer: the integer widths the
// system layer's calls are written with, and the Windows error codes it tests for.
#pragma once
#include <cstdint>

namespace win {

using DWORD = uint32_t;
using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using HANDLE = void*;
using LPSTR = char*;
using LPCSTR = const char*;

// Gives the constants, records and error codes shared by the layer their Windows values and
// widths. The layer's functions return or record these numbers and callers compare them, so a
// value must not be changed to suit Linux. The two error lists use separate ranges, below 10000
// for the general codes and from 10004 for sockets, so one DWORD can carry either without
// confusion.
inline constexpr BOOL TRUE_ = 1;
inline constexpr BOOL FALSE_ = 0;
// Distinct from null, which other calls return on failure, so a test for null alone misses it. It
// is const and not constexpr because reinterpret_cast is not allowed in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// The record of an overlapped request (device requests, completion-port socket
// I/O): the status and the bytes transferred once it completes.
struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;   // bytes transferred
    // Low half of a 64-bit file position whose high half is OffsetHigh: position 0x140000000 is
    // Offset 0x40000000 with OffsetHigh 1.
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;            // set when the request completes
};

// A globally unique identifier (interface, power-setting and extension-function ids).
struct GUID {
    // Data1 to Data3 are integers in host byte order while Data4 is plain bytes, so on a
    // little-endian machine a Data1 of 0x00112233 lies in memory as 33 22 11 00.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Windows error codes the layer produces.
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_BAD_ENVIRONMENT = 10,
    ERROR_BAD_FORMAT = 11,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_NO_MORE_FILES = 18,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_CALL_NOT_IMPLEMENTED = 120,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
    ERROR_WAIT_TIMEOUT = 258,
    // The same number as STILL_ACTIVE in win/thread.h. The two do not mix, as this one is a last
    // error and the other an exit code.
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_DIRECTORY = 267,
    ERROR_NOT_OWNER = 288,
    ERROR_ABANDONED_WAIT_0 = 735,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_PENDING = 997,
    ERROR_NOACCESS = 998,
    ERROR_CANTOPEN = 1011,
    ERROR_CANTREAD = 1012,
    ERROR_CANTWRITE = 1013,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_INVALID_FLAGS = 1004,
    ERROR_NONE_MAPPED = 1332,
    ERROR_NO_SUCH_USER = 1317,
    ERROR_NO_SUCH_GROUP = 1319,
    ERROR_PRIVILEGE_NOT_HELD = 1314,
    ERROR_LOGON_FAILURE = 1326,
    ERROR_TIMEOUT = 1460,
};

// Windows Sockets error codes.
enum : DWORD {
    // Many of these are a BSD errno plus 10000, as EINTR, 4, gives 10004. Linux numbers differ
    // further up: EWOULDBLOCK is 11 on common Linux machines but 10035 here, so an errno has to be
    // mapped by name, not by addition.
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEPROCLIM = 10067,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSATYPE_NOT_FOUND = 10109,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

} // namespace win
