// Configuration environment: the parameter tables of the base library and their
// sources (zor.conf, vak.conf in VAK mode, the registry, the process environment,
// zor.sudoers, and the text the master QEV keeps for hosts configured to fetch it),
// and initenv_, the start-up through which every part of the library that needs
// the configuration gets it. Users: nearly every module of the library and the
// administration command.
#pragma once
#include <cstdint>

struct preferredIPMaskList;

// One row of a parameter table: a table is an array of rows ended by a row whose
// name is null. The table owns its values (heap copies); "" is a set value, null
// an unset one.
struct confParam {
    const char* name;
    char*       value;
};

// Rows of confEnvParams, in table order: confEnvParams[ZOR_AUTH].value is the value
// of ZOR_AUTH. The list generates both the row names and the table.
#define ZR_CONF_ENV_ROWS(X) \
    /*   0 */ X(ZOR_CONFDIR) X(ZOR_SERVERDIR) X(ZOR_QEV_DEBUG)                                            \
    /*   3 */ X(ZOR_DOK_DEBUG) X(ZOR_STRIP_DOMAIN) X(ZOR_QEV_PORT)                                        \
    /*   6 */ X(ZOR_DOK_PORT) X(ZOR_LOG_MASK) X(ZOR_SERVER_HOSTS)                                         \
    /*   9 */ X(ZOR_AFS_CELLNAME) X(ZOR_KRB_SERVICE) X(ZOR_KRB_SRVTAB_FILE)                               \
    /*  12 */ X(ZOR_AUTH) X(ZOR_USE_HOSTEQUIV) X(ZOR_ID_PORT)                                             \
    /*  15 */ X(ZOR_DCE_KEYFILE) X(ZOR_DCE_PRINCIPAL) X(ZOR_DOK_TIMEOUT)                                  \
    /*  18 */ X(ZOR_API_CONNTIMEOUT) X(ZOR_API_RECVTIMEOUT) X(ZOR_AM_OPTIONS)                             \
    /*  21 */ X(ZOR_TMPDIR) X(ZOR_LOGDIR) X(ZOR_CLUSTER_ID)                                               \
    /*  24 */ X(ZOR_DB_HOST) X(ZOR_EVENT_RECEIVER) X(ZOR_EVENT_PROGRAM)                                   \
    /*  27 */ X(ZOR_SECUREDIR) X(ZOR_DHCP_ENV) X(ZOR_SYMBOLIC_LINK)                                       \
    /*  30 */ X(ZOR_MASTER_LIST) X(ZOR_MLS_LOG) X(ZOR_ULDB_DOMAIN)                                        \
    /*  33 */ X(ZOR_ENABLE_CSA) X(ZOR_INTERACTIVE_STDERR) X(ZOR_USER_DOMAIN)                              \
    /*  36 */ X(ZOR_LOG_MASK_WIN) X(ZOR_USE_JQM) X(ZOR_KX_NON_PRIVILEGED_PORTS)                           \
    /*  39 */ X(ZOR_GET_CONF) X(ZOR_GETCONF_MAX) X(ZOR_SECURE_COMM)                                       \
    /*  42 */ X(ZOR_DEBUG_QEV) X(ZOR_TIME_QEV) X(ZOR_RSH)                                                 \
    /*  45 */ X(ZOR_STRICT_CHECKING) X(ZOR_KX_ALLOW_ADDRESS_MAPPING) X(ZOR_HOST_NET_FILTER)               \
    /*  48 */ X(ZOR_DT_CLUSTER_WINDOW) X(ZOR_DT_CLUSTER_EVALUATE_INTERVAL) X(ZOR_NON_PRIVILEGED_PORTS)    \
    /*  51 */ X(ZOR_USE_PWD_WIN) X(ZOR_LOGDIR_USE_WIN_REG) X(ZOR_SLURM_TMPDIR)                            \
    /*  54 */ X(ZOR_HOST_CACHE_DISABLE) X(ZOR_SHIFT_JIS_INPUT) X(VAK_CONFDIR)                             \
    /*  57 */ X(VAK_SERVERDIR) X(VAK_QEV_DEBUG) X(VAK_STRIP_DOMAIN)                                       \
    /*  60 */ X(VAK_QEV_PORT) X(VAK_LOG_MASK) X(VAK_MASTER_LIST)                                          \
    /*  63 */ X(VAK_QEV_CONNTIMEOUT) X(VAK_QEV_RECVTIMEOUT) X(VAK_TMPDIR)                                 \
    /*  66 */ X(VAK_LOGDIR) X(VAK_CLUSTER_ID) X(VAK_GET_CONF)                                             \
    /*  69 */ X(VAK_GETCONF_MAX) X(VAK_DEBUG_QEV) X(VAK_TIME_QEV)                                         \
    /*  72 */ X(VAK_PREFERRED_IP_MASK) X(VAK_ZOR_CONFDIR) X(VAK_ZOR_ENVDIR)                               \
    /*  75 */ X(VAK_HOST_CACHE_DISABLE) X(VAK_RSH) X(ZOR_DUALSTACK_PREFER_IPV6)                           \
    /*  78 */ X(ZOR_HOST_CACHE_PTTL) X(ZOR_HOST_CACHE_NTTL) X(VAK_DUALSTACK_PREFER_IPV6)                  \
    /*  81 */ X(VAK_HOST_CACHE_PTTL) X(VAK_HOST_CACHE_NTTL) X(ZOR_LINUX_LEGACY_ACCT)                      \
    /*  84 */ X(VAK_DHCP_ENV) X(VAK_ENABLE_SUPPORT_IPV6) X(ZOR_ENABLE_SUPPORT_IPV6)                       \
    /*  87 */ X(ZOR_DT_CLUSTER_DISPATCH_WINDOW_ENH) X(ZOR_VAK_ENVDIR) X(ZOR_UNIT_FOR_LIMITS)              \
    /*  90 */ X(SIMU_LARGE_MEMINFO_FILE) X(SIMU_LARGE_KUGINFO_MULTIPLIED_BY) X(ZOR_GETPASSWD_RETRY_COUNT) \
    /*  93 */ X(VAK_LOGDIR_USE_WIN_REG) X(ZOR_LOAD_USER_PROFILE) X(ZOR_IO_TIMEOUT)                        \
    /*  96 */ X(ZOR_QEV_API_NTRIES) X(VAK_SIMPLIFIED_WEM) X(ZOR_FEZU_PORT_RANGE)                          \
    /*  99 */ X(VAK_PREDEFINED_RESOURCES) X(ZOR_ENABLE_VAK) X(ZOR_STRICT_RESREQ)                          \
    /* 102 */ X(VAK_EXEC_PASSWORD_CIPHER) X(ZOR_EXEC_PASSWORD_CIPHER) X(VAK_ENABLE_AUTO_DAEMON_SHUTDOWN)  \
    /* 105 */ X(DAEMON_SHUTDOWN_DELAY) X(ZOR_CRAY_PS_CLIENT) X(VAK_LOGFILE_OWNER)                         \
    /* 108 */ X(ZOR_LOGFILE_OWNER) X(VAK_TMPDIR_USE_WIN_REG) X(ZOR_TMPDIR_USE_WIN_REG)                    \
    /* 111 */ X(ZOR_SIMULATION) X(ZOR_JOB_PROC_CHKINTERVAL) X(ZOR_SIMU_DISABLE_AUTODNS)                   \
    /* 114 */ X(ZRQ_UPPERCASE_DOMAIN_NAME) X(ZOR_SAVE_OLD_FORMAT_PASSWD) X(ZOR_PASSWD_DIR)                \
    /* 117 */ X(ZOR_REMOTE_COPY_CMD) X(ZOR_KUG_LINUX_ENHANCE) X(ZOR_WINDOWS_HOST_TYPES)                   \
    /* 120 */ X(ZOR_KUG_REDHAT_LINUX_ENHANCE) X(ZOR_REG_HOSTCACHE) X(ZRQ_SHAREDIR)                        \
    /* 123 */ X(ZOR_NON_SHARED_SERVERS) X(ZOR_DC_CONFDIR) X(ZOR_KELMAR_INSTALL_DIR)                       \
    /* 126 */ X(ZOR_DC_TIMEOUT) X(ZOR_PROCESS_TRACKING) X(ZOR_LINUX_CGROUP_ACCT)                          \
    /* 129 */ X(ZOR_WIN_USE_THREAD_TOKEN) X(ZOR_GETPWNAM_RETRY) X(ZRQ_RESOURCE_ENFORCE)                   \
    /* 132 */ X(ZRQ_FANOUT_TIMEOUT_PER_LAYER) X(ZRQ_CGROUP_MEM_INCLUDE_CACHE) X(ZRQ_CGROUP_MEMSWAP_USAGE)

enum confEnvRow : int {
#define ZR_CONF_ROW_INDEX(name) name,
    ZR_CONF_ENV_ROWS(ZR_CONF_ROW_INDEX)
#undef ZR_CONF_ROW_INDEX
    CONF_ENV_ROWS
};
static_assert(CONF_ENV_ROWS == 135, "confEnvParams has 135 rows");
static_assert(ZOR_SHIFT_JIS_INPUT == 55 && VAK_CONFDIR == 56 && ZOR_VAK_ENVDIR == 88 &&
                  ZOR_ENABLE_VAK == 100 && VAK_TMPDIR_USE_WIN_REG == 109,
              "rows keep their numbers");

// Rows of sudoersParams (read from zor.sudoers only), in table order.
#define ZR_SUDOERS_ROWS(X)                                                                 \
    X(ZOR_STARTUP_USERS) X(ZOR_STARTUP_PATH) X(ZRQ_PRE_POST_EXEC_USER) X(ZOR_YEXO_USER)    \
    X(ZOR_VUZOK_USER) X(ZOR_VUZOK_KEY) X(ZOR_LOAD_PLUGINS) X(ZRQ_PRE_POST_EXEC_LABEL)      \
    X(VAK_STARTUP_USERS) X(VAK_STARTUP_PATH) X(ZOR_AUDIT_ENABLE) X(ZOR_AUDIT_DIR)          \
    X(ZOR_VAK_ADMIN_USER) X(ZOR_VAK_ADMIN_PASSWD) X(VAK_STARTUP_ALTERNATE_PATHS)

enum sudoersRow : int {
#define ZR_CONF_ROW_INDEX(name) name,
    ZR_SUDOERS_ROWS(ZR_CONF_ROW_INDEX)
#undef ZR_CONF_ROW_INDEX
    SUDOERS_ROWS
};
static_assert(SUDOERS_ROWS == 15, "sudoersParams has 15 rows");

// The main table (135 rows and the null row), filled by the first initenv_.
extern confParam confEnvParams[CONF_ENV_ROWS + 1];
// The zor.sudoers table (15 rows and the null row).
extern confParam sudoersParams[SUDOERS_ROWS + 1];
// Keys taken from the registry (14 names, then null), in the order they are queried.
extern const char* const regParamNames[];
// The nine VAK_ keys that zor.conf may set (then null).
extern const char* const vakOnlyParams[];

// Word 0: VAK mode (vak.conf is read, VAK_ twins win, VAK_ environment variables
// count), cleared when zor.conf sets ZOR_ENABLE_VAK to "N". Word 1: the master's
// mode, cleared by a fetched configuration text that says "N". Both 1 at start.
extern int vakModeFlags[2];

inline constexpr int confErrFileSize = 256;
// Path of the last zor.conf or vak.conf that failed to open.
extern char confErrFile[confErrFileSize];
// Line number of the first line that failed to parse in the last file or text read;
// 0 when none.
extern int confErrLine;

// ---- start-up ---------------------------------------------------------------------
// The first successful call of the process reads the whole configuration
// environment into confEnvParams (and `table` when given) and starts the services
// that depend on it; a later call fills only `table` (null: returns the first
// call's result at once). `table` must hold no values on entry. `dir` is the
// directory searched for zor.conf after ZOR_ENVDIR, or null. 0, or -1 with zrerrno.
int initenv_(confParam* table, const char* dir);

// The value of `key` in confEnvParams (the environment's overrides included) once
// the first initenv_ has read the main table; null before that, and for a key that
// is unset or not a row. The domain helpers and the administrators list read it.
const char* confValue_(const char* key);
// confValue_ once the main table is read, the process environment before that:
// for the modules that may run before the first initenv_ (identity, event log,
// message header, sockets).
const char* confValueOrEnv_(const char* key);
// The row of confEnvParams named `key` (one hash and one comparison), or -1.
int confEnvRowOf_(const char* key);

// ---- readers -------------------------------------------------------------------
// Fills either table or both (null skips one) from zor.conf, vak.conf (VAK mode) and
// the registry; `path` is a configuration directory, a path ending in zor.sudoers
// (that file only, VAK_ keys ignored, then the registry), or null. Every row of both
// tables must be unset on entry (else zrerrno 3). 0, or -1 with zrerrno.
int readConfEnv_(confParam* table, confParam* callerTable, const char* path);
// Reads one KEY=VALUE file into both tables; keys beginning with `skipPrefix` (when
// given) are ignored. A file with bad lines is read whole and then fails with the
// first bad line's error (confErrLine holds its number). zor.sudoers must be owned
// by the Administrators group (else 94; no owner: 93). 0 or -1.
int readfileconfenv(confParam* table, confParam* callerTable, const char* path,
                    const char* skipPrefix);
// Splits one KEY=VALUE line. 0 with `*key` and `*value` in two static buffers
// (valid until the next call); -1 with zrerrno 25 (line of 4095 characters or
// more) or 68 (syntax).
int parseKeyValue_(const char* line, char** key, char** value);
// Every row whose name the environment holds takes the environment's value (also
// an empty one); VAK_ rows only in VAK mode. 0, or -1 with zrerrno 23.
int readEnvOverrides_(confParam* table);
// Reads both tables from the REG_SZ values of one HKEY_LOCAL_MACHINE key. 0, or -1
// with zrerrno 3 (a table not empty) or 99 (key or values unreadable).
int readRegConfEnv_(confParam* table, confParam* callerTable, const char* subKey);
// Decides VAK mode from zor.conf in `dir` alone (and fills `callerTable`); the
// reader's result.
int readEnableVak_(confParam* callerTable, const char* dir);
// Locate zor.conf and vak.conf (first call; the path is kept for the process).
// 0 with `*path` set, or -1 with zrerrno 23.
int findZorConf_(const char* dir, const char** path);
int findVakConf_(const char* dir, const char** path);
// The temporary directory: ZOR_TMPDIR when it names a directory, else the
// system's temporary path. Kept after the first call; never null.
const char* getTempDir_();
void freeConfPaths_();
// Frees every value of confEnvParams and sudoersParams (initenv_ does not read
// again afterwards).
void freeConfEnv_();
// 1 while the vak.conf error flag is set (missing directories then read as 114).
int vakConfErrFlag_();

// The owner check of zor.sudoers: the owner's account name of a file (DOMAIN\name
// or name) into `owner` (`size` bytes; 0, or -1 when it has none), and the local
// name of the built-in Administrators group into a 40-byte buffer (non-zero on
// success). Defaults: the system layer's security summary and the account name
// of S-1-5-32-544 (getAdminGroupName_). Replaceable for tests; null members restore the defaults.
struct confSecurityOps {
    int (*fileOwner)(const char* path, char* owner, int size);
    int (*adminGroupName)(char* buf);
};
void setConfSecurityOps_(const confSecurityOps* ops);

// ---- rows ----------------------------------------------------------------------
// Every row named `name` takes a copy of `value` ("" for null). 1 (also for a null
// name or table or no such row), or 0 with zrerrno 23.
int setParamValue_(const char* name, const char* value, confParam* table);
// The same, but a row that has a value keeps it when `replace` is 0.
int putParamValue_(const char* name, const char* value, confParam* table, int replace);
// setParamValue_ on confEnvParams when `table` is null.
int setEnvParamValue_(const char* name, const char* value, confParam* table);
int isConfParam_(const char* name, const confParam* table);
int isVakOnlyParam_(const char* name);

// ---- ZOR_/VAK_ twins -----------------------------------------------------------
// When *b has a value, *a becomes a copy of it; else when *a has one, *b becomes a
// copy of *a. 0, or -1 for a null argument or a failed copy.
int mirrorParam_(char** a, char** b);
// The twins agree, VAK values winning (VAK mode) or ZOR values winning.
int mirrorVakToZor_();
int mirrorZorToVak_();

// ---- configuration from the master QEV -----------------------------------------
// The end of readConfEnv_ for a host that takes its configuration from the master
// QEV: opens the "qev" log with the fetch's debug settings, then readqevconfenv.
int fetchConfFromMaster_(confParam* table, confParam* callerTable, const char* path);
// Fetches the master's configuration text (QEV request 19) and applies it to the
// rows still unset, retrying up to VAK_GETCONF_MAX times (6) 10 seconds apart.
// 0, or -1 with zrerrno 109 (116 in VAK daemon mode) when the fetch fails, 83 for
// an empty reply, a bad line's error, or when the master's VAK mode differs.
int readqevconfenv(confParam* table, confParam* callerTable, const char* path);
// Registration point: the configuration text from the master QEV, which only the
// QEV client (comm/qev) can fetch. Its static installer registers it before main
// in every program that links the QEV client. `fetchConfText` sends one request
// 19 for `fileName` ("zor.conf" or "vak.conf"): 0 with `*text` a heap text the
// caller frees (null: an empty reply), or -1 with zrerrno set. While none is
// registered, the fetch fails with zrerrno 4 and readqevconfenv gives up at once.
struct confFetchService {
    int (*fetchConfText)(const char* fileName, char** text);
};
// Registers the service (copied); null removes it.
void registerConfFetch_(const confFetchService* service);
// Test seam: the pause between fetch retries (milliseconds). Null: the real sleep.
using confSleepFn = void (*)(int ms);
void setConfSleepFn_(confSleepFn fn);

// The host-name service's log callback: logs `text` as text at `level`.
void nsLogCallback_(int level, const char* text);

// The library's preferred-IP mask list parsed from VAK_PREFERRED_IP_MASK (null
// until then), and the kept copy of the host-name service's strip-domain list.
extern preferredIPMaskList* zrPreferredIPMasks;
extern char* zrStripDomainsCopy;

// ---- open failures of configuration files -----------------------------------------
// The message of an open refused because the file server accepts no more
// connections (Windows code 71): the caller's name, then the path.
inline constexpr char confNoCalFormat[] =
    "%s: ZOR file server cannnot accept any new connections. No more CALs.<%s>.";
// The Windows code of a failed open of a configuration file, from its errno
// (the stand-in's mapping; an unreachable network or host is 1231).
uint32_t confOpenWinCode_(int err);
// The library error of that failure: 107 for code 71, else `otherErr`.
int confOpenError_(uint32_t winCode, int otherErr);
