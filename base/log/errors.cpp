// The library error number, its 140 texts and the Windows error texts.
#include "base/log/errors.h"

#include <cstdio>
#include <cstring>

#include "win/lasterror.h"
#include "win/message.h"

// Turns the library error number into readable text, adding the Windows reason where the number
// stands for a failed system or socket call. zr_errtext reads zrerrno, picks a row of the table
// and, for some numbers, joins it with what winErrText_ says about the last Windows error;
// zr_perror prints the result to stderr. Composed texts live in two static buffers shared by all
// callers, so a caller that needs such a text beyond the next call must copy it first.
int zrerrno = 0;
// Consulted only when zrerrno is ZRE_QEV_DOWN, and only the exact value 1 changes the text that
// zr_errtext gives.
int qevMasterDown = 0;

// Rows the numbering leaves unused (65, 112, 130, 131) read as "Error <n>", like
// numbers outside the table; zr_errtext formats them.
const char* const zr_errmsg[zrErrMsgCount] = {
    /*   0 */ "Error 0",
    /*   1 */ "XDR operation error",
    /*   2 */ "Failed in sending/receiving a message",
    /*   3 */ "Bad arguments",
    /*   4 */ "Cannot locate master QEV now, try later",
    /*   5 */ "QEV is down; try later",
    /*   6 */ "QEV protocol error",
    /*   7 */ "A socket operation has failed",
    /*   8 */ "Failed in an accept system call",
    /*   9 */ "Bad ZOR task configuration file format",
    /*  10 */ "Not enough host(s) currently eligible",
    /*  11 */ "No host is eligible",
    /*  12 */ "Communication time out",
    /*  13 */ "Fezu has not been started",
    /*  14 */ "Operation permission denied by QEV",
    /*  15 */ "Operation ignored by QEV",
    /*  16 */ "Host name not recognizable by QEV",
    /*  17 */ "Host already locked",
    /*  18 */ "Host was not locked",
    /*  19 */ "Unknown host model",
    /*  20 */ "A signal related system call failed",
    /*  21 */ "Bad resource requirement syntax",
    /*  22 */ "No remote child",
    /*  23 */ "Memory allocation failed",
    /*  24 */ "Unable to open file zor.conf",
    /*  25 */ "Bad configuration environment, something missing in zor.conf?",
    /*  26 */ "Qev is not a registered service",
    /*  27 */ "Dok is not a registered service",
    /*  28 */ "DOK is serving too many connections",
    /*  29 */ "Bad user ID",
    /*  30 */ "Root user rejected",
    /*  31 */ "User permission denied",
    /*  32 */ "Bad operation code",
    /*  33 */ "Protocol error with DOK",
    /*  34 */ "DOK callback fails; see DOK error log for more details",
    /*  35 */ "DOK malloc fails",
    /*  36 */ "Fatal error in DOK; check DOK error log for more details",
    /*  37 */ "DOK cannot alloc pty",
    /*  38 */ "DOK cannot allocate socketpair as stdin/stdout/stderr for task",
    /*  39 */ "DOK fork fails",
    /*  40 */ "Running out of privileged socks",
    /*  41 */ "getwd failed",
    /*  42 */ "Connection is lost",
    /*  43 */ "No such remote child",
    /*  44 */ "Permission denied",
    /*  45 */ "Ptymode inconsistency on zr_rtask",
    /*  46 */ "Bad host name",
    /*  47 */ "FEZU protocol error",
    /*  48 */ "A wait system call failed",
    /*  49 */ "Bad parameters for setstdin",
    /*  50 */ "Insufficient list length for returned rpids",
    /*  51 */ "Invalid cluster name",
    /*  52 */ "Incompatible versions of tty params",
    /*  53 */ "Failed in a execv() system call",
    /*  54 */ "No such directory",
    /*  55 */ "Directory may not be accessible",
    /*  56 */ "Invalid service Id",
    /*  57 */ "Request from a non-ZOR host rejected",
    /*  58 */ "Unknown resource name",
    /*  59 */ "Unknown resource value",
    /*  60 */ "Task already exists",
    /*  61 */ "Task does not exist",
    /*  62 */ "Task table is full",
    /*  63 */ "A resource limit system call failed",
    /*  64 */ "Bad index name list",
    /*  65 */ nullptr,
    /*  66 */ "QEV malloc failed",
    /*  67 */ "NIO not initialized",
    /*  68 */ "Bad syntax in zor.conf",
    /*  69 */ "File operation failed",
    /*  70 */ "A connect sys call failed",
    /*  71 */ "A select system call failed",
    /*  72 */ "End of file",
    /*  73 */ "Bad zor accounting record format",
    /*  74 */ "Bad time specification",
    /*  75 */ "Unable to fork child",
    /*  76 */ "Failed to setup pipe",
    /*  77 */ "Unable to access qipa/yexo file",
    /*  78 */ "Failed to execute DCE task",
    /*  79 */ "External authentication failed",
    /*  80 */ "Cannot open file",
    /*  81 */ "Out of communication channels",
    /*  82 */ "Bad communication channel",
    /*  83 */ "Internal library error",
    /*  84 */ "Protocol error with server",
    /*  85 */ "A thread system call failed",
    /*  86 */ "A system call failed",
    /*  87 */ "Failed to logon user",
    /*  88 */ "Failed to get rusage",
    /*  89 */ "No shared resources",
    /*  90 */ "Bad resource name",
    /*  91 */ "Failed to contact DOK parent",
    /*  92 */ "Failed to get user password. Use the zrpasswd command to register user password",
    /*  93 */ "Unable to open zor.sudoers",
    /*  94 */ "zor.sudoers must only be readable by root",
    /*  95 */ "i18n setlocale failed",
    /*  96 */ "i18n catopen failed",
    /*  97 */ "i18n malloc failed",
    /*  98 */ "Cannot allocate memory",
    /*  99 */ "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    /* 101 */ "Slave QEV configuration is not ready yet",
    /* 102 */ "Master QEV is down; try later",
    /* 103 */ "Requested label is not valid",
    /* 104 */ "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    /* 106 */ "Request label doesn't dominate current label",
    /* 107 */ "The ZOR file server cannot accept any new connections because there are no more CALs. We suggest that you license Windows NT Server on a \"per seat\" basis, instead of \"per server\"",
    /* 108 */ "The network location cannot be reached. For information about network troubleshooting, see Windows Help",
    /* 109 */ "Failed to get configuration information from hosts specified by the ZOR_SERVER_HOSTS parameter in zor.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    /* 111 */ "Dynamic addHost denied.",
    /* 112 */ nullptr,
    /* 113 */ "Unable to open file vak.conf",
    /* 114 */ "There is either a configuration error in vak.conf or some mandatory parameters are missing in vak.conf or in one or more environment variables.",
    /* 115 */ "Bad syntax in vak.conf",
    /* 116 */ "Failed to get configuration information from hosts specified by the VAK_MASTER_LIST parameter in vak.conf",
    /* 117 */ "Failed to lookup hostname from Name server",
    /* 118 */ "User password incorrect.",
    /* 119 */ "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    /* 121 */ "The host is not a master candidate host.",
    /* 122 */ "Bad string syntax.",
    /* 123 */ "Permission denied. This command must be issued from a master, master candidate or local host.",
    /* 124 */ "VAK_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host.",
    /* 125 */ "Resource is not consumable.",
    /* 126 */ "Host is in exiting loop for rejected by clusters.",
    /* 127 */ "Fail to persist live reconfig in master QEV.",
    /* 128 */ "Live reconfig operation is failed in QEV.",
    /* 129 */ "The host type can not be recognized. Please check ZOR_WINDOWS_HOST_TYPES, and assure the host types defined by ZOR_WINDOWS_HOST_TYPES also be defined in zor.shared.",
    /* 130 */ nullptr,
    /* 131 */ nullptr,
    /* 132 */ "Miss error message for ZRE_SLOTS_IN_RUSAGE",
    /* 133 */ "Miss error message for ZRE_INVALID_EXCLAMATION_MARK",
    /* 134 */ "Miss error message for ZRE_INVALID_MASTERHOSTS_NUMBER",
    /* 135 */ "Cannot remove Dynamic cluster job container",
    /* 136 */ "",
    /* 137 */ "",
    /* 138 */ "",
    /* 139 */ "No space left on device.",
};

namespace {

// The numbers that stand for a failed socket or system call: their text is
// followed by the text of the last Windows error.
bool appendsSystemText(int err)
{
    // Number 7, for example, reads "A socket operation has failed: " followed by the Windows text,
    // while number 3 stays plain "Bad arguments". A number added here must have a table row that
    // still reads well with a colon and a reason after it.
    switch (err) {
    case 2: case 7: case 8: case 20: case 48: case 53: case 63:
    case 69: case 70: case 71: case 76: case 77: case 86: case 99:
        return true;
    default:
        return false;
    }
}

// Holds the joined text. The longest row that gets a reason is number 2 with 37 characters; with
// the separator and a full winErrTextBuf that makes 37 + 2 + 127 = 166 characters, which fits.
char errTextBuf[256];
// Kept apart from errTextBuf because zr_errtext formats into that one while still reading the
// system text from this one; snprintf must not have its source and target overlap.
char winErrTextBuf[128];

} // namespace

const char* zr_errtext()
{
    // Read the last error first, so the appended text describes the call that
    // failed before this one.
    const uint32_t lastError = win::GetLastError();

    // The range tests come first, so the table is indexed only with a valid number. -3 gives
    // "Error -3" and 65, whose row is null, gives "Error 65". Rows 136 to 138 are empty strings
    // rather than null, so they pass this test and come back as empty text.
    if (zrerrno < 0 || zrerrno >= zrErrMsgCount || zr_errmsg[zrerrno] == nullptr) {
        std::snprintf(errTextBuf, sizeof errTextBuf, "Error %d", zrerrno);
        return errTextBuf;
    }
    if (appendsSystemText(zrerrno)) {
        // Uses the code saved on entry, not a fresh reading, because calls made in between may
        // change the thread's last error.
        const char* sysText = winErrText_(lastError);
        std::snprintf(errTextBuf, sizeof errTextBuf, "%s: %s", zr_errmsg[zrerrno], sysText);
        return errTextBuf;
    }
    // Swaps in the more specific text for a master that is down; zrerrno itself keeps its value.
    if (zrerrno == ZRE_QEV_DOWN && qevMasterDown == 1)
        return zr_errmsg[ZRE_MASTER_DOWN];
    // Points straight at the constant table, so unlike the composed texts this one stays valid
    // after later calls.
    return zr_errmsg[zrerrno];
}

void zr_perror(const char* prefix)
{
    // Fetched before anything is printed, since writing to stderr could itself change the last
    // Windows error that the text may include.
    const char* text = zr_errtext();
    // A null prefix gets its own format, because passing null for %s is undefined. With the prefix
    // "open" and error 3 the line reads "open: Bad arguments".
    if (prefix != nullptr)
        std::fprintf(stderr, "%s: %s\n", prefix, text);
    else
        std::fprintf(stderr, "%s\n", text);
}

// Splits codes at 10000, where the Winsock error numbers begin: lower codes are looked up in the
// system's message table, the others in the socket table. The result is either winErrTextBuf,
// overwritten by a later call, or the pointer the socket lookup returned. Neither is for the
// caller to free.
const char* winErrText_(uint32_t code)
{
    if (code < 10000) {
        // Code 0 means no error was recorded: its text is empty, so a library text
        // never carries the text of an older, unrelated failure.
        if (code == 0) {
            winErrTextBuf[0] = '\0';
            return winErrTextBuf;
        }
        // Stays null if the lookup fails, in which case there is nothing to free.
        char* sysText = nullptr;
        // With the allocate flag, Windows makes the buffer itself and stores its address through
        // this argument, which is why the address of the pointer is cast to a plain char pointer.
        // The size 0x400 is then the minimum to allocate, not a limit. The width mask drops the
        // message's own soft line breaks, so the text stays on one line.
        win::DWORD n = win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                               win::FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                           nullptr, code, 0x400, reinterpret_cast<char*>(&sysText), 0, nullptr);
        // The return value is the number of characters stored, and 0 means failure. The code is
        // printed in both cases, so an unknown code 9999 still reads "error 9999".
        if (n != 0) {
            // Copied before the system buffer is released; snprintf cuts the whole text at 127
            // characters and always ends it with a null.
            std::snprintf(winErrTextBuf, sizeof winErrTextBuf, "error %u: %s", code, sysText);
            // Memory that FormatMessage allocates must be given back with LocalFree, not with free
            // or delete.
            win::LocalFree(sysText);
        } else {
            std::snprintf(winErrTextBuf, sizeof winErrTextBuf, "error %u", code);
        }
        return winErrTextBuf;
    }
    // A known socket code returns here without touching winErrTextBuf, and its text carries no
    // "error <n>" prefix from this function.
    if (const char* text = win::socketErrorShortText(code))
        return text;
    // Reached by each code from 10000 up that the socket lookup does not know, so the number is at
    // least kept in the text.
    std::snprintf(winErrTextBuf, sizeof winErrTextBuf, "winsock error %u", code);
    return winErrTextBuf;
}
