// The base library's error number and its texts: every failing call of the base
// library sets `zrerrno`; zr_errtext() turns it into text, zr_perror() prints it.
#pragma once
#include <cstdint>

// Library error numbers (indexes of zr_errmsg). Callers set zrerrno with these names.
enum zrErrNo : int {
    ZRE_NO_ERR = 0,
    ZRE_BAD_XDR = 1,            // XDR operation error
    ZRE_MSG_SYS = 2,            // Failed in sending/receiving a message
    ZRE_BAD_ARGS = 3,           // Bad arguments
    ZRE_MASTR_UNKNW = 4,        // Cannot locate master QEV now, try later
    ZRE_QEV_DOWN = 5,           // QEV is down; try later
    ZRE_PROTOC_QEV = 6,         // QEV protocol error
    ZRE_SOCK_SYS = 7,           // A socket operation has failed
    ZRE_ACCEPT_SYS = 8,         // Failed in an accept system call
    ZRE_BAD_TASKF = 9,          // Bad ZOR task configuration file format
    ZRE_NO_HOST = 10,           // Not enough host(s) currently eligible
    ZRE_NO_ELHOST = 11,         // No host is eligible
    ZRE_TIME_OUT = 12,          // Communication time out
    ZRE_NIOS_DOWN = 13,         // Fezu has not been started
    ZRE_QEV_DENIED = 14,        // Operation permission denied by QEV
    ZRE_QEV_IGNORE = 15,        // Operation ignored by QEV
    ZRE_UNKWN_HOST = 16,        // Host name not recognizable by QEV
    ZRE_HOST_LOCKED = 17,       // Host already locked
    ZRE_HOST_UNLOCKED = 18,     // Host was not locked
    ZRE_UNKWN_MODEL = 19,       // Unknown host model
    ZRE_SIG_SYS = 20,           // A signal related system call failed
    ZRE_BAD_RESREQ = 21,        // Bad resource requirement syntax
    ZRE_NO_RCHILD = 22,         // No remote child
    ZRE_NO_MEM = 23,            // Memory allocation failed
    ZRE_BAD_OPEN = 24,          // Unable to open file zor.conf
    ZRE_BAD_ENV = 25,           // Bad configuration environment, something missing in zor.conf?
    ZRE_QEV_NOT_REG = 26,       // Qev is not a registered service
    ZRE_DOK_NOT_REG = 27,       // Dok is not a registered service
    ZRE_TOO_MANY_CONN = 28,     // DOK is serving too many connections
    ZRE_BADUSER = 29,           // Bad user ID
    ZRE_ROOT_DENY = 30,         // Root user rejected
    ZRE_USER_DENY = 31,         // User permission denied
    ZRE_BAD_OPCODE = 32,        // Bad operation code
    ZRE_PROTOC_DOK = 33,        // Protocol error with DOK
    ZRE_DOK_CALLBACK = 34,      // DOK callback fails
    ZRE_DOK_NOMEM = 35,         // DOK malloc fails
    ZRE_DOK_FATAL = 36,         // Fatal error in DOK
    ZRE_DOK_PTY = 37,           // DOK cannot alloc pty
    ZRE_DOK_SOCKPAIR = 38,      // DOK cannot allocate socketpair
    ZRE_DOK_FORK = 39,          // DOK fork fails
    ZRE_NOMORE_SOCK = 40,       // Running out of privileged socks
    ZRE_GETWD_FAIL = 41,        // getwd failed
    ZRE_LOSTCON = 42,           // Connection is lost
    ZRE_NO_SUCH_CHILD = 43,     // No such remote child
    ZRE_PERMISSION = 44,        // Permission denied
    ZRE_PTYMODE = 45,           // Ptymode inconsistency on zr_rtask
    ZRE_BAD_HOST = 46,          // Bad host name
    ZRE_PROTOC_NIOS = 47,       // FEZU protocol error
    ZRE_WAIT_SYS = 48,          // A wait system call failed
    ZRE_SETPARAM = 49,          // Bad parameters for setstdin
    ZRE_RPIDLISTLEN = 50,       // Insufficient list length for returned rpids
    ZRE_BAD_CLUSTER = 51,       // Invalid cluster name
    ZRE_TTY_PARAMS = 52,        // Incompatible versions of tty params
    ZRE_EXECV_SYS = 53,         // Failed in a execv() system call
    ZRE_NO_SUCH_DIR = 54,       // No such directory
    ZRE_DIR_ACCESS = 55,        // Directory may not be accessible
    ZRE_BAD_SERVID = 56,        // Invalid service Id
    ZRE_NOZOR_HOST = 57,        // Request from a non-ZOR host rejected
    ZRE_UNKWN_RESNAME = 58,     // Unknown resource name
    ZRE_UNKWN_RESVALUE = 59,    // Unknown resource value
    ZRE_TASKEXIST = 60,         // Task already exists
    ZRE_BAD_TID = 61,           // Task does not exist
    ZRE_TOOMANYTASK = 62,       // Task table is full
    ZRE_LIMIT_SYS = 63,         // A resource limit system call failed
    ZRE_BAD_FILE = 64,          // Bad index name list
    ZRE_QEV_NOMEM = 66,         // QEV malloc failed
    ZRE_NIO_INIT = 67,          // NIO not initialized
    ZRE_CONF_SYNTAX = 68,       // Bad syntax in zor.conf
    ZRE_FILE_SYS = 69,          // File operation failed
    ZRE_CONN_SYS = 70,          // A connect sys call failed
    ZRE_SELECT_SYS = 71,        // A select system call failed
    ZRE_EOF = 72,               // End of file
    ZRE_ACCT_FORMAT = 73,       // Bad zor accounting record format
    ZRE_BAD_TIME = 74,          // Bad time specification
    ZRE_FORK = 75,              // Unable to fork child
    ZRE_PIPE = 76,              // Failed to setup pipe
    ZRE_ESUB = 77,              // Unable to access qipa/yexo file
    ZRE_DCE_EXEC = 78,          // Failed to execute DCE task
    ZRE_EAUTH = 79,             // External authentication failed
    ZRE_NO_FILE = 80,           // Cannot open file
    ZRE_NO_CHAN = 81,           // Out of communication channels
    ZRE_BAD_CHAN = 82,          // Bad communication channel
    ZRE_INTERNAL = 83,          // Internal library error
    ZRE_PROTOCOL = 84,          // Protocol error with server
    ZRE_THRD_SYS = 85,          // A thread system call failed
    ZRE_MISC_SYS = 86,          // A system call failed
    ZRE_LOGON_FAIL = 87,        // Failed to logon user
    ZRE_RES_RUSAGE = 88,        // Failed to get rusage
    ZRE_NO_RESOURCE = 89,       // No shared resources
    ZRE_BAD_RESOURCE = 90,      // Bad resource name
    ZRE_DOK_PARENT = 91,        // Failed to contact DOK parent
    ZRE_NO_PASSWD = 92,         // Failed to get user password
    ZRE_SUDOERS_CONF = 93,      // Unable to open zor.sudoers
    ZRE_SUDOERS_ROOT = 94,      // zor.sudoers must only be readable by root
    ZRE_I18N_SETLC = 95,        // i18n setlocale failed
    ZRE_I18N_CATOPEN = 96,      // i18n catopen failed
    ZRE_I18N_NOMEM = 97,        // i18n malloc failed
    ZRE_NO_MEMORY = 98,         // Cannot allocate memory
    ZRE_REGISTRY_SYS = 99,      // A registry system call failed
    ZRE_FILE_CLOSE = 100,       // Close a NULL-FILE pointer
    ZRE_SLAVE_NOT_READY = 101,  // Slave QEV configuration is not ready yet
    ZRE_MASTER_DOWN = 102,      // Master QEV is down; try later
    ZRE_NO_CAL = 107,           // no more CALs on the file server
    ZRE_NET_UNREACH = 108,      // The network location cannot be reached
    ZRE_SERVER_HOSTS = 109,     // configuration from ZOR_SERVER_HOSTS failed
    ZRE_TS_SESSION = 110,       // Failed to initialize terminal service session.
    ZRE_ADDHOST_DENIED = 111,   // Dynamic addHost denied.
    ZRE_VAK_BAD_OPEN = 113,     // Unable to open file vak.conf
    ZRE_VAK_BAD_ENV = 114,      // configuration error in vak.conf
    ZRE_VAK_CONF_SYNTAX = 115,  // Bad syntax in vak.conf
    ZRE_VAK_MASTER_LIST = 116,  // configuration from VAK_MASTER_LIST failed
    ZRE_NS_LOOKUP = 117,        // Failed to lookup hostname from Name server
    ZRE_BAD_PASSWD = 118,       // User password incorrect.
    ZRE_NO_PASSWD_ENT = 119,    // User name is not in password database.
    ZRE_NOT_WINHOST = 120,      // The host is not a Windows host.
    ZRE_NOT_MASTER_CAND = 121,  // The host is not a master candidate host.
    ZRE_BAD_STRING = 122,       // Bad string syntax.
    ZRE_NOT_MASTER_LOCAL = 123, // Permission denied. This command must be issued from ...
    ZRE_UNRESOLVABLE = 124,     // VAK_DISABLE_UNRESOLVABLE_HOST is configured ...
    ZRE_NOT_CONSUMABLE = 125,   // Resource is not consumable.
    ZRE_HOST_EXITING = 126,     // Host is in exiting loop for rejected by clusters.
    ZRE_LIVE_PERSIST = 127,     // Fail to persist live reconfig in master QEV.
    ZRE_LIVE_RECONFIG = 128,    // Live reconfig operation is failed in QEV.
    ZRE_BAD_HOSTTYPE = 129,     // The host type can not be recognized ...
    ZRE_SLOTS_IN_RUSAGE = 132,
    ZRE_INVALID_EXCLAMATION_MARK = 133,
    ZRE_INVALID_MASTERHOSTS_NUMBER = 134,
    ZRE_RM_CONTAINER = 135,     // Cannot remove Dynamic cluster job container
    ZRE_NOSPACE = 139,          // No space left on device.
};

inline constexpr int zrErrMsgCount = 140;

extern int zrerrno;                           // process-wide library error number
extern int qevMasterDown;                     // 1 while the master QEV refused us; error 5 reads as 102
extern const char* const zr_errmsg[zrErrMsgCount];

// Text of the current zrerrno: a table row, or a static 256-byte buffer
// (valid until the next call).
const char* zr_errtext();
// Prints "<prefix>: <text>\n" (or "<text>\n" without a prefix) on standard error.
void zr_perror(const char* prefix);
// Text of a Windows or Windows Sockets error code, in a static 128-byte buffer
// or a fixed text (valid until the next call).
const char* winErrText_(uint32_t code);
