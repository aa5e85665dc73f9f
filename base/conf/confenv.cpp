// Configuration environment: the parameter tables, the KEY=VALUE readers of
// zor.conf, vak.conf and zor.sudoers, the registry step, the environment
// overrides, the location of the files and of the temporary directory, and the
// row setters. initenv_ (initenv.cpp) drives the readers once per process.
#include "base/conf/confenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/conf/lexer.h"
#include "base/conf/master.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/groups.h"
#include "nt/posix.h"
#include "nt/secdesc.h"
#include "win/accounts.h"
#include "win/files.h"
#include "win/lasterror.h"
#include "win/registry.h"
#include "win/system.h"

// Rows are reached by position through mainValue and confEnvRowOf_, so their order has to stay in
// step with the row constants. A null value means unset. Set values are heap strings owned by the
// table, and the row with the null name ends every scan.
confParam confEnvParams[CONF_ENV_ROWS + 1] = {
#define ZR_CONF_ROW_ENTRY(name) {#name, nullptr},
    ZR_CONF_ENV_ROWS(ZR_CONF_ROW_ENTRY)
#undef ZR_CONF_ROW_ENTRY
    {nullptr, nullptr},
};

// Its values also have to be heap strings or null, because freeConfEnv_ frees them row by row.
confParam sudoersParams[SUDOERS_ROWS + 1] = {
#define ZR_CONF_ROW_ENTRY(name) {#name, nullptr},
    ZR_SUDOERS_ROWS(ZR_CONF_ROW_ENTRY)
#undef ZR_CONF_ROW_ENTRY
    {nullptr, nullptr},
};

// The whole list is queried under both product keys. The ZOR key is read last, so a name present
// under both ends up with the ZOR key's value.
const char* const regParamNames[] = {
    "ZOR_SERVERDIR", "ZOR_BINDIR",  "ZOR_LIBDIR",  "ZOR_GLOBAL_ADMIN_GROUP", "ZOR_LOCAL_ADMIN_GROUP",
    "ZOR_TMPDIR",    "ZOR_USE_JQM", "ZOR_CONFDIR", "ZOR_LOGDIR",             "VAK_SERVERDIR",
    "VAK_BINDIR",    "VAK_LIBDIR",  "VAK_TMPDIR",  "VAK_LOGDIR",             nullptr,
};

// dropVakRows spares these names, so a value zor.conf gives one of them survives although it
// starts with VAK_.
const char* const vakOnlyParams[] = {
    "VAK_PREDEFINED_RESOURCES",      "VAK_WORKDIR",         "VAK_DAEMONS_CPUS",
    "VAK_DEFINE_NCPUS",              "VAK_SLAVE_CTRL_REMOTE_HOST", "VAK_KUG_SWAP_REPORT",
    "VAK_DISABLE_UNRESOLVABLE_HOST", "VAK_ESQEV_TIMEOUT",   "VAK_ENABLE_AUTO_DAEMON_SHUTDOWN",
    nullptr,
};

// Element 0 is VAK mode. It starts on, and the readers here only ever clear it, so one
// ZOR_ENABLE_VAK=n lasts for later reads in the process.
int vakModeFlags[2] = {1, 1};
// readConfEnv_ fills this only when zor.conf or vak.conf cannot be opened. For a bad line,
// readfileconfenv sets confErrLine instead.
char confErrFile[confErrFileSize] = "";
int confErrLine = 0;

namespace {

constexpr int confPathSize = 256;     // located zor.conf / vak.conf paths
// A line of 4094 characters is the longest accepted, so a key or plain value cut from it fits the
// buffers of parseKeyValue_ with its NUL.
constexpr int keyValueMax = 4095;     // longest KEY=VALUE line, exclusive
constexpr int regDataSize = 512;      // registry value buffer
constexpr int adminNameSize = 40;     // local name of the Administrators group

// Located paths of zor.conf and vak.conf, and the temporary directory, each made
// on first need and kept for the process.
char* zorConfPath = nullptr;
char* vakConfPath = nullptr;
char* tempDirCache = nullptr;

// Set in VAK mode when VAK_CLUSTER_ID is set at the registry step; cleared when the
// ZOR registry key opens. Missing directories then read as a vak.conf problem.
int vakConfErr = 0;

// The owner of a file from the system layer's security summary: 0, or -1 when
// the summary cannot be had or names no owner.
int summaryFileOwner(const char* path, char* owner, int size)
{
    secDescInfo* info = getZRSecurityDescriptor(nullptr, path, secObjFile);
    if (info == nullptr)
        return -1;
    // The owner has to be copied out before the summary is freed, since it lives inside that
    // record.
    const bool known = info->owner[0] != '\0';
    if (known)
        std::snprintf(owner, static_cast<size_t>(size), "%s", info->owner);
    freeZRSecurityDescriptor(info);
    return known ? 0 : -1;
}

// checkSudoersOwner makes its two lookups through this record, so setConfSecurityOps_ can replace
// either of them without touching the check.
confSecurityOps securityOps = {summaryFileOwner, getAdminGroupName_};

// Both separators count, so C:\conf/zor.sudoers gives zor.sudoers. A path ending in a separator
// gives an empty name.
const char* baseNameAnySep(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

bool isSudoersPath(const char* path)
{
    return path != nullptr && std::strcmp(baseNameAnySep(path), "zor.sudoers") == 0;
}

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Only the single letter n, in either case, means no. The word "no" does not, and neither does an
// unset value.
bool isNo(const char* text)
{
    return text != nullptr && strcasecmp(text, "n") == 0;
}

// An empty string counts as a value here; only null is unset.
bool tableHasValue(const confParam* table)
{
    if (table == nullptr)
        return false;
    for (const confParam* row = table; row->name != nullptr; ++row) {
        if (row->value != nullptr)
            return true;
    }
    return false;
}

bool fileExists(const char* path)
{
    return win::GetFileAttributesA(path) != win::INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const char* path)
{
    const win::DWORD attrs = win::GetFileAttributesA(path);
    // The first test is needed because INVALID_FILE_ATTRIBUTES has all bits set, so a missing path
    // would otherwise pass the directory test.
    return attrs != win::INVALID_FILE_ATTRIBUTES && (attrs & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Returns a reference so that callers can hand the row's address to mirrorParam_. It looks at the
// main table even when a reader is filling another one, so mode and registry switches come from
// there.
char*& mainValue(int row)
{
    return confEnvParams[row].value;
}

// Caches `path` as the located file; 0, or -1 with zrerrno 23.
int keepPath(char** cache, const char* path, const char** out)
{
    *cache = strdup(path);
    // On failure the cache stays null, so the next lookup searches again.
    if (*cache == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    *out = *cache;
    return 0;
}

// "%s/<file>" in `buf` (256 bytes; a longer path is cut to 255 characters).
void confPath(char* buf, const char* dir, const char* file)
{
    std::snprintf(buf, confPathSize, "%s/%s", dir, file);
}

// Byte classes of the KEY=VALUE split: the blanks of the lexer's word scanners
// (confIsBlank_), the NUL that ends the text, and the '=' that ends a key.
enum : unsigned char { byteBlank = 1, byteEnd = 2, byteEquals = 4 };

struct ByteClasses {
    unsigned char of[256];
};

constexpr ByteClasses makeByteClasses()
{
    ByteClasses t{};
    for (int c = 0; c < 256; ++c)
        if (confIsBlank_(c))
            t.of[c] = byteBlank;
    // Set after the loop so that NUL ends the text whatever confIsBlank_ says about it. skipBlanks
    // relies on this to stop at the end of a string.
    t.of[0] = byteEnd;
    t.of[static_cast<unsigned char>('=')] = byteEquals;
    return t;
}

constexpr ByteClasses byteClasses = makeByteClasses();

unsigned char byteClass(char c)
{
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    return byteClasses.of[static_cast<unsigned char>(c)];
}

const char* skipBlanks(const char* text)
{
    while (byteClass(*text) == byteBlank)
        ++text;
    return text;
}

// The end of the run of bytes at `text` that are in none of the classes of `stop`.
const char* skipUntil(const char* text, unsigned char stop)
{
    // Callers must include byteEnd in the stop set, or the scan would run past the terminator.
    while ((byteClass(*text) & stop) == 0)
        ++text;
    return text;
}

// ---- registry ---------------------------------------------------------------------

const char* const currentMaker = "SOFTWARE\\Quillon Corvane\\";
const char* const formerMaker = "SOFTWARE\\Corvane Computing Corporation\\";

// Opens the product key of one maker under one hive, with the cluster-id subkey
// when VAK_CLUSTER_ID has a value. 1 with `*key`, else 0.
int openProductKey(win::HKEY hive, const char* maker, const char* product, win::HKEY* key)
{
    // The id is taken from VAK_CLUSTER_ID in both modes, which is why readRegistry mirrors the
    // cluster ids first. With id c1 the VAK key is SOFTWARE\Quillon Corvane\VAK\c1, and the key
    // without the id is not tried.
    char name[1024];
    const char* id = mainValue(VAK_CLUSTER_ID);
    if (id != nullptr)
        std::snprintf(name, sizeof name, "%s%s\\%s", maker, product, id);
    else
        std::snprintf(name, sizeof name, "%s%s", maker, product);
    return win::RegOpenKeyExA(hive, name, 0, win::KEY_QUERY_VALUE, key) == win::ERROR_SUCCESS;
}

// Queries every registry name except the two the switches exclude; a value read
// with more than one byte (an empty text has one) goes into both tables.
int queryRegNames(win::HKEY key, confParam* table, confParam* callerTable, const char* skipLogDir,
                  const char* skipTmpDir)
{
    for (const char* const* name = regParamNames; *name != nullptr; ++name) {
        if ((skipLogDir != nullptr && std::strcmp(*name, skipLogDir) == 0) ||
            (skipTmpDir != nullptr && std::strcmp(*name, skipTmpDir) == 0))
            continue;
        char data[regDataSize];
        // One byte is held back because registry text may be stored without its NUL; the
        // terminator is added below at the returned size.
        win::DWORD size = sizeof data - 1;
        win::DWORD type = 0;
        if (win::RegQueryValueExA(key, *name, nullptr, &type, reinterpret_cast<win::BYTE*>(data),
                                  &size) != win::ERROR_SUCCESS)
            continue;
        if (size <= 1)
            continue;
        data[size < sizeof data ? size : sizeof data - 1] = '\0';
        // A table that is null or lacks the name counts as success, so zero here can only mean
        // that memory ran out.
        if (setParamValue_(*name, data, table) == 0 || setParamValue_(*name, data, callerTable) == 0)
            return -1;
    }
    return 0;
}

// The registry step of readConfEnv_: the VAK product key (VAK mode), then the ZOR
// product key. Keys that open nowhere are skipped. 0, or -1 with zrerrno 23.
int readRegistry(confParam* table, confParam* callerTable)
{
    if (vakModeFlags[0] != 0) {
        if (mainValue(VAK_CLUSTER_ID) != nullptr)
            vakConfErr = 1;
        // The second argument wins when both are set, so in VAK mode VAK_CLUSTER_ID overwrites
        // ZOR_CLUSTER_ID. If only the ZOR id is set, it is copied to the VAK row.
        mirrorParam_(&mainValue(ZOR_CLUSTER_ID), &mainValue(VAK_CLUSTER_ID));
        // The null test makes this a one-way copy. Without it a VAK switch would overwrite the ZOR
        // switch, which is still needed for the ZOR key below.
        if (mainValue(VAK_LOGDIR_USE_WIN_REG) == nullptr)
            mirrorParam_(&mainValue(ZOR_LOGDIR_USE_WIN_REG), &mainValue(VAK_LOGDIR_USE_WIN_REG));
        if (mainValue(VAK_TMPDIR_USE_WIN_REG) == nullptr)
            mirrorParam_(&mainValue(ZOR_TMPDIR_USE_WIN_REG), &mainValue(VAK_TMPDIR_USE_WIN_REG));
        win::HKEY key = nullptr;
        // The chain stops at the first key that opens, so one handle at most has to be closed. The
        // user's hive goes before the machine's, and the current maker before the former one.
        if (openProductKey(win::HKEY_CURRENT_USER, currentMaker, "VAK", &key) ||
            openProductKey(win::HKEY_LOCAL_MACHINE, currentMaker, "VAK", &key) ||
            openProductKey(win::HKEY_CURRENT_USER, formerMaker, "VAK", &key) ||
            openProductKey(win::HKEY_LOCAL_MACHINE, formerMaker, "VAK", &key)) {
            const int rc = queryRegNames(key, table, callerTable,
                                         isNo(mainValue(VAK_LOGDIR_USE_WIN_REG)) ? "VAK_LOGDIR" : nullptr,
                                         isNo(mainValue(VAK_TMPDIR_USE_WIN_REG)) ? "VAK_TMPDIR" : nullptr);
            win::RegCloseKey(key);
            if (rc < 0)
                return -1;
        }
    } else {
        // The arguments are swapped compared with VAK mode, so the ZOR values win. The copy into
        // VAK_CLUSTER_ID is what openProductKey reads.
        mirrorParam_(&mainValue(VAK_CLUSTER_ID), &mainValue(ZOR_CLUSTER_ID));
        mirrorParam_(&mainValue(VAK_LOGDIR_USE_WIN_REG), &mainValue(ZOR_LOGDIR_USE_WIN_REG));
        mirrorParam_(&mainValue(VAK_TMPDIR_USE_WIN_REG), &mainValue(ZOR_TMPDIR_USE_WIN_REG));
    }

    win::HKEY key = nullptr;
    // The ZOR product key is looked up in the machine hive only, unlike the VAK key.
    if (openProductKey(win::HKEY_LOCAL_MACHINE, currentMaker, "ZOR", &key) ||
        openProductKey(win::HKEY_LOCAL_MACHINE, formerMaker, "ZOR", &key)) {
        vakConfErr = 0;
        const int rc = queryRegNames(key, table, callerTable,
                                     isNo(mainValue(ZOR_LOGDIR_USE_WIN_REG)) ? "ZOR_LOGDIR" : nullptr,
                                     isNo(mainValue(ZOR_TMPDIR_USE_WIN_REG)) ? "ZOR_TMPDIR" : nullptr);
        win::RegCloseKey(key);
        if (rc < 0)
            return -1;
    }
    return 0;
}

// Frees the value of every VAK_ row outside vakOnlyParams: zor.conf may not set them.
void dropVakRows(confParam* table)
{
    if (table == nullptr)
        return;
    for (confParam* row = table; row->name != nullptr; ++row) {
        if (startsWith(row->name, "VAK_") && !isVakOnlyParam_(row->name)) {
            std::free(row->value);
            row->value = nullptr;
        }
    }
}

// zor.sudoers must belong to the Administrators group: 0, or -1 with zrerrno 93
// (no owner) or 94 (another owner).
int checkSudoersOwner(const char* path)
{
    char owner[512];
    if (securityOps.fileOwner(path, owner, sizeof owner) != 0) {
        zrerrno = ZRE_SUDOERS_CONF;
        return -1;
    }
    // The lookup can be a replacement set by setConfSecurityOps_, so the text is terminated here
    // rather than relying on it.
    owner[sizeof owner - 1] = '\0';
    char admin[adminNameSize + 1] = "";
    if (securityOps.adminGroupName(admin) == 0 || admin[0] == '\0') {
        zrerrno = ZRE_SUDOERS_ROOT;
        return -1;
    }
    admin[adminNameSize] = '\0';
    // The owner may carry a domain or machine part. BUILTIN\Administrators matches the local name
    // Administrators through the text after the first backslash, and a bare name matches directly.
    // The comparison is case-sensitive.
    const char* slash = std::strchr(owner, '\\');
    if (std::strcmp(owner, admin) == 0 || (slash != nullptr && std::strcmp(slash + 1, admin) == 0))
        return 0;
    zrerrno = ZRE_SUDOERS_ROOT;
    return -1;
}

// The zrerrno of a failed open, after logging the cases that name the cause.
int openFailure(const char* path, bool sudoers, int err)
{
    static const char fname[] = "readfileconfenv";
    // The C library gives only an errno, so it is turned into a Windows code first, and the cases
    // below can then tell network causes from an ordinary failed open.
    const win::DWORD code = confOpenWinCode_(err);
    switch (code) {
    case 71:
        zr_syslog(LOG_ERR, confNoCalFormat, fname, path);
        return confOpenError_(code, ZRE_BAD_OPEN);
    case 1231:
    case 1232:
    case 53:
        if (sudoers)
            zr_syslog(LOG_ERR, "%s: The network location cannot be reached: %s", fname, path);
        else
            zr_syslog(LOG_ERR, "%s: The network location cannot be reached. <%s>", fname, path);
        return ZRE_NET_UNREACH;
    default:
        return sudoers ? ZRE_SUDOERS_CONF : ZRE_BAD_OPEN;
    }
}

}  // namespace

// ---- rows -------------------------------------------------------------------------

int setParamValue_(const char* name, const char* value, confParam* table)
{
    return putParamValue_(name, value, table, 1);
}

// Returns 0 only when memory runs out. An unknown name or a null table gives 1, so callers can
// offer the same pair to two tables without checking which one knows it.
int putParamValue_(const char* name, const char* value, confParam* table, int replace)
{
    if (name == nullptr || table == nullptr)
        return 1;
    auto put = [&](confParam* row) {
        if (row->value != nullptr && replace == 0)
            return true;
        // The copy is made before the old value is freed. A failure therefore leaves the row as it
        // was, and the new value may even point into the old one. A null value is stored as an
        // empty string.
        char* copy = strdup(value != nullptr ? value : "");
        if (copy == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return false;
        }
        std::free(row->value);
        row->value = copy;
        return true;
    };
    // The main table names each row once: its row comes from the index.
    if (table == confEnvParams) {
        const int r = confEnvRowOf_(name);
        return r < 0 || put(&table[r]) ? 1 : 0;
    }
    // The scan goes on after a match, so a table that names a row twice gets the value in both
    // places.
    for (confParam* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0 && !put(row))
            return 0;
    }
    return 1;
}

int setEnvParamValue_(const char* name, const char* value, confParam* table)
{
    // A null table means the main table here, whereas setParamValue_ treats null as nothing to do.
    return setParamValue_(name, value, table != nullptr ? table : confEnvParams);
}

int isConfParam_(const char* name, const confParam* table)
{
    if (name == nullptr || table == nullptr)
        return 0;
    if (table == confEnvParams)
        return confEnvRowOf_(name) >= 0 ? 1 : 0;
    for (const confParam* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0)
            return 1;
    }
    return 0;
}

int isVakOnlyParam_(const char* name)
{
    if (name == nullptr)
        return 0;
    for (const char* const* p = vakOnlyParams; *p != nullptr; ++p) {
        if (std::strcmp(*p, name) == 0)
            return 1;
    }
    return 0;
}

// Makes the pair equal, with b taking precedence: a=x and b=y give y in both, a=x and b=null give
// x in both, and two nulls stay null. A failed copy returns -1 with both rows unchanged and does
// not set zrerrno.
int mirrorParam_(char** a, char** b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    if (*b != nullptr) {
        char* copy = strdup(*b);
        if (copy == nullptr)
            return -1;
        std::free(*a);
        *a = copy;
    } else if (*a != nullptr) {
        char* copy = strdup(*a);
        if (copy == nullptr)
            return -1;
        *b = copy;
    }
    return 0;
}

// ---- readers ------------------------------------------------------------------------

int readConfEnv_(confParam* table, confParam* callerTable, const char* path)
{
    // The flag is good for one call. It is read and cleared before anything can return, so a later
    // direct call is not taken for one from initenv_.
    const int fromInitenv = getConfFromInitenv_();
    setConfFromInitenv_(0);
    // Both tables must arrive without values, since later sources simply replace earlier ones. An
    // earlier ZRE_NO_CAL is kept so that the refusal here does not hide it.
    if (tableHasValue(table) || tableHasValue(callerTable)) {
        if (zrerrno != ZRE_NO_CAL)
            zrerrno = ZRE_BAD_ARGS;
        return -1;
    }

    if (isSudoersPath(path)) {
        // The sudoers file is optional: its own failure is not passed on.
        readfileconfenv(table, callerTable, path, "VAK_");
        readRegistry(table, callerTable);
        return 0;
    }

    const char* zorConf = nullptr;
    char given[confPathSize];
    // Called from initenv_, the path is only one candidate directory in the search. Called
    // directly with a path, zor.conf is taken from that directory and ZOR_ENVDIR is not consulted.
    if (fromInitenv != 0 || path == nullptr) {
        if (findZorConf_(path, &zorConf) < 0)
            return -1;
    } else {
        confPath(given, path, "zor.conf");
        zorConf = given;
    }
    const int zorRc = readfileconfenv(table, callerTable, zorConf, nullptr);
    // Both codes are saved now because the calls before the failure test below may change them.
    const int zorErr = zrerrno;
    const int zorErrno = errno;

    if (getEnableVakProbe_() != 0) {
        // readEnableVak_ passes a table whose first row is ZOR_ENABLE_VAK, so the answer is read
        // from row 0 instead of the main table.
        if (table != nullptr && table[0].name != nullptr && isNo(table[0].value))
            vakModeFlags[0] = 0;
    } else if (isNo(mainValue(ZOR_ENABLE_VAK))) {
        vakModeFlags[0] = 0;
    }
    // This has to come after zor.conf and before vak.conf and the registry, whose VAK_ values must
    // stay.
    dropVakRows(table);
    dropVakRows(callerTable);

    // A VAK daemon may go on without zor.conf, but only when the file could not be opened. A
    // syntax or memory error ends the read for it too.
    if (zorRc < 0 && !(isVakDaemon_() && zorErr == ZRE_BAD_OPEN)) {
        if (zorErr == ZRE_BAD_OPEN) {
            std::snprintf(confErrFile, sizeof confErrFile, "%s", zorConf);
        }
        zrerrno = zorErr;
        errno = zorErrno;
        return -1;
    }

    if (vakModeFlags[0] != 0) {
        const char* vakConf = nullptr;
        // Only a daemon called directly takes vak.conf straight from the given directory; the
        // others go through the search of findVakConf_.
        if (fromInitenv == 0 && path != nullptr && isVakDaemon_()) {
            confPath(given, path, "vak.conf");
            vakConf = given;
        } else if (findVakConf_(path, &vakConf) < 0) {
            return -1;
        }
        // ZOR_ keys in vak.conf are skipped. Keys with neither prefix replace what zor.conf set,
        // because this file is read second.
        if (readfileconfenv(table, callerTable, vakConf, "ZOR_") < 0) {
            const int savedErrno = errno;
            if (zrerrno == ZRE_BAD_OPEN) {
                // The general codes are changed to their vak.conf counterparts so that the caller
                // can tell which file failed. Other codes, such as out of memory, pass unchanged.
                zrerrno = ZRE_VAK_BAD_OPEN;
                std::snprintf(confErrFile, sizeof confErrFile, "%s", vakConf);
            } else if (zrerrno == ZRE_BAD_ENV) {
                zrerrno = ZRE_VAK_BAD_ENV;
            } else if (zrerrno == ZRE_CONF_SYNTAX) {
                zrerrno = ZRE_VAK_CONF_SYNTAX;
            }
            errno = savedErrno;
            return -1;
        }
    }

    // Read after the files, so a registry value replaces the one from zor.conf or vak.conf.
    if (readRegistry(table, callerTable) < 0)
        return -1;

    if (isConfFromQev_() && mainValue(ZOR_SERVER_HOSTS) != nullptr)
        return fetchConfFromMaster_(table, callerTable, path);
    return 0;
}

int readfileconfenv(confParam* table, confParam* callerTable, const char* path,
                    const char* skipPrefix)
{
    if (path == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    const bool sudoers = isSudoersPath(path);
    if (sudoers && checkSudoersOwner(path) < 0)
        return -1;

    FILE* fp = std::fopen(path, "r");
    if (fp == nullptr) {
        // errno is kept across openFailure, which may write to the system log, so that the caller
        // sees the cause of the failed open.
        const int savedErrno = errno;
        zrerrno = openFailure(path, sudoers, savedErrno);
        errno = savedErrno;
        return -1;
    }

    confErrLine = 0;
    int lineNo = 0;
    int badErr = 0;
    for (;;) {
        // Cleared for each line because a null from getNextLineC_ means either the end of the file
        // or no memory, and only zrerrno tells them apart.
        zrerrno = 0;
        char* line = getNextLineC_(fp, &lineNo, 1);
        if (line == nullptr) {
            if (zrerrno == ZRE_NO_MEM) {
                std::fclose(fp);
                return -1;
            }
            break;
        }
        char* key = nullptr;
        char* value = nullptr;
        if (parseKeyValue_(line, &key, &value) < 0) {
            if (badErr == 0) {
                badErr = zrerrno;
                confErrLine = lineNo;
            }
            continue;
        }
        if (skipPrefix != nullptr && startsWith(key, skipPrefix))
            continue;
        // Keys that neither table knows are passed over without an error.
        if (!isConfParam_(key, table) && !isConfParam_(key, callerTable))
            continue;
        if (setParamValue_(key, value, table) == 0 || setParamValue_(key, value, callerTable) == 0) {
            std::fclose(fp);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
    }
    std::fclose(fp);
    if (badErr != 0) {
        // The loop cleared zrerrno for later lines, so the code of the first bad line is put back.
        zrerrno = badErr;
        return -1;
    }
    return 0;
}

// The results point into static buffers that the next call overwrites, so callers must copy them
// first, as setParamValue_ does. The two pointers are set only on success.
int parseKeyValue_(const char* line, char** key, char** value)
{
    static char keyBuf[keyValueMax + 1];
    static char valueBuf[keyValueMax + 1];
    if (line == nullptr || key == nullptr || value == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    if (std::strlen(line) >= static_cast<size_t>(keyValueMax)) {
        zrerrno = ZRE_BAD_ENV;
        return -1;
    }
    // The key: the first word up to its first '='; a blank before the '=' makes
    // the first word a key without '=' (a syntax error). The line is shorter than
    // a word buffer of the lexer, so its words are never cut.
    const char* word = skipBlanks(line);
    const char* eq = skipUntil(word, byteBlank | byteEnd | byteEquals);
    // The scan stopped at a blank or at the end of the text, as in "KEY =x" or "KEY".
    if (*eq != '=') {
        zrerrno = ZRE_CONF_SYNTAX;
        return -1;
    }
    const size_t keyLen = static_cast<size_t>(eq - word);
    std::memcpy(keyBuf, word, keyLen);
    keyBuf[keyLen] = '\0';

    // The value starts right after the line's first '='.
    const char* rest = eq + 1;
    // "KEY= x" is refused, while "KEY=" is accepted below as an empty value.
    if (*rest == ' ' || *rest == '\t') {
        zrerrno = ZRE_CONF_SYNTAX;
        return -1;
    }
    if (*rest == '\0') {
        valueBuf[0] = '\0';
    } else {
        // A value in double quotes goes through the lexer's enclosed-value scanner;
        // a plain value is the next word, taken in place.
        zrerrno = 0;
        const char* v = skipBlanks(rest);
        size_t vLen = 0;
        if (*v == '"') {
            char* cursor = const_cast<char*>(rest);
            v = getNextEnclosedValue_(&cursor, '"', '"');
            if (v == nullptr) {
                zrerrno = ZRE_CONF_SYNTAX;
                return -1;
            }
            vLen = std::strlen(v);
            rest = cursor;
        } else {
            if (*v == '\0') {
                zrerrno = ZRE_CONF_SYNTAX;
                return -1;
            }
            // An equals sign does not stop this scan, so in ZOR_TMPDIR=a=b the key has 10
            // characters and the value is a=b.
            rest = skipUntil(v, byteBlank | byteEnd);
            vLen = static_cast<size_t>(rest - v);
        }
        if (vLen > static_cast<size_t>(keyValueMax))
            vLen = keyValueMax;
        std::memcpy(valueBuf, v, vLen);
        valueBuf[vLen] = '\0';
        // Blanks may follow the value but nothing else may: "KEY=a " passes and "KEY=a b" is a
        // syntax error.
        if (*skipBlanks(rest) != '\0') {
            zrerrno = ZRE_CONF_SYNTAX;
            return -1;
        }
    }
    *key = keyBuf;
    *value = valueBuf;
    return 0;
}

int readEnvOverrides_(confParam* table)
{
    if (table == nullptr)
        return 0;
    const char* noPack = std::getenv("ZRQ_INTERNAL_DISABLE_PACK_ENV");
    // Any non-empty text switches the pack rows off, even "0".
    const bool skipPack = noPack != nullptr && noPack[0] != '\0';
    for (confParam* row = table; row->name != nullptr; ++row) {
        if (vakModeFlags[0] == 0 && startsWith(row->name, "VAK_"))
            continue;
        if (skipPack && (std::strcmp(row->name, "ZRQ_PACK_DQIPA") == 0 ||
                         std::strcmp(row->name, "ZRQ_MAX_PACK_JOBS") == 0 ||
                         std::strcmp(row->name, "ZRQ_PACK_SKIP_ERROR") == 0))
            continue;
        const char* env = std::getenv(row->name);
        // An unset variable leaves the row alone, while one set to empty text replaces the value
        // with an empty string.
        if (env == nullptr)
            continue;
        char* copy = strdup(env);
        if (copy == nullptr) {
            // Rows already replaced keep their environment values when the copy fails here.
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        std::free(row->value);
        row->value = copy;
    }
    return 0;
}

int readRegConfEnv_(confParam* table, confParam* callerTable, const char* subKey)
{
    if (tableHasValue(table) || tableHasValue(callerTable)) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, subKey, 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) {
        zrerrno = ZRE_REGISTRY_SYS;
        return -1;
    }
    int bad = 0;
    for (win::DWORD index = 0;; ++index) {
        char name[regDataSize];
        char data[regDataSize];
        // Both lengths are set again on each pass because RegEnumValueA overwrites them with the
        // sizes it returned.
        win::DWORD nameLen = sizeof name;
        win::DWORD dataLen = sizeof data - 1;
        win::DWORD type = 0;
        const win::LONG rc = win::RegEnumValueA(key, index, name, &nameLen, nullptr, &type,
                                                reinterpret_cast<win::BYTE*>(data), &dataLen);
        if (rc == win::ERROR_NO_MORE_ITEMS)
            break;
        if (rc != win::ERROR_SUCCESS || type != win::REG_SZ) {
            // Up to ten unreadable or non-text values are skipped, and the eleventh ends the scan.
            // Even one makes the result -1, but the good values read so far stay in the tables.
            if (++bad > 10)
                break;
            continue;
        }
        data[dataLen < sizeof data ? dataLen : sizeof data - 1] = '\0';
        if (isConfParam_(name, table) || isConfParam_(name, callerTable)) {
            if (setParamValue_(name, data, table) == 0 || setParamValue_(name, data, callerTable) == 0) {
                win::RegCloseKey(key);
                return -1;
            }
        }
    }
    win::RegCloseKey(key);
    if (bad != 0) {
        zrerrno = ZRE_REGISTRY_SYS;
        return -1;
    }
    return 0;
}

int readEnableVak_(confParam* callerTable, const char* dir)
{
    confParam probe[2] = {{"ZOR_ENABLE_VAK", nullptr}, {nullptr, nullptr}};
    // While the flag is set, readConfEnv_ takes the mode from this probe table. The answer is left
    // in vakModeFlags[0]; the return value tells only whether the read succeeded.
    setEnableVakProbe_(1);
    const int rc = readConfEnv_(probe, callerTable, dir);
    setEnableVakProbe_(0);
    std::free(probe[0].value);
    return rc;
}

int findZorConf_(const char* dir, const char** path)
{
    // Once a path is kept, later calls return it whatever directory they pass, until
    // freeConfPaths_.
    if (zorConfPath != nullptr) {
        *path = zorConfPath;
        return 0;
    }
    char buf[confPathSize];
    const char* envDir = std::getenv("ZOR_ENVDIR");
    if (envDir != nullptr) {
        confPath(buf, envDir, "zor.conf");
        if (fileExists(buf))
            return keepPath(&zorConfPath, buf, path);
    }
    if (dir != nullptr) {
        confPath(buf, dir, "zor.conf");
        if (fileExists(buf))
            return keepPath(&zorConfPath, buf, path);
    }
    // The last candidate is kept without checking that it exists, so a missing file shows up as a
    // failed open in readfileconfenv.
    confPath(buf, zr::getSystemRoot(), "zor.conf");
    return keepPath(&zorConfPath, buf, path);
}

int findVakConf_(const char* dir, const char** path)
{
    if (vakConfPath != nullptr) {
        *path = vakConfPath;
        return 0;
    }
    // The directories are tried in this order. ZOR_VAK_ENVDIR comes from the main table, so a
    // value from zor.conf counts only if that file was read into it before this search.
    const char* dirs[] = {std::getenv("VAK_ENVDIR"), std::getenv("VAK_CONFDIR"), mainValue(ZOR_VAK_ENVDIR), dir};
    char buf[confPathSize];
    for (const char* d : dirs) {
        if (d == nullptr)
            continue;
        confPath(buf, d, "vak.conf");
        if (fileExists(buf))
            return keepPath(&vakConfPath, buf, path);
    }
    confPath(buf, zr::getSystemRoot(), "vak.conf");
    return keepPath(&vakConfPath, buf, path);
}

const char* getTempDir_()
{
    // The first directory found lasts for the process, so later changes to ZOR_TMPDIR have no
    // effect.
    if (tempDirCache != nullptr)
        return tempDirCache;
    const char* dir = mainValue(ZOR_TMPDIR);
    if (dir != nullptr && dir[0] != '\0' && isDirectory(dir)) {
        tempDirCache = strdup(dir);
    } else {
        char buf[1024];
        const win::DWORD len = win::GetTempPathA(sizeof buf, buf);
        if (len > 0 && len < sizeof buf) {
            // The stand-in ends the path with '/'; the library joins with '/' itself.
            if (len > 1 && buf[len - 1] == '/')
                buf[len - 1] = '\0';
            tempDirCache = strdup(buf);
        } else if (len >= sizeof buf) {
            // When the buffer is too small, GetTempPathA returns the size it needs including the
            // NUL, so len is enough for the second call.
            char* big = static_cast<char*>(std::malloc(len));
            if (big != nullptr && win::GetTempPathA(len, big) > 0)
                tempDirCache = big;
            else
                std::free(big);
        }
    }
    // The fallback is a literal and is not cached, so the next call tries again. Callers must not
    // free the result.
    return tempDirCache != nullptr ? tempDirCache : "/tmp";
}

// The next lookups search the directories again. The temporary directory stays cached.
void freeConfPaths_()
{
    std::free(zorConfPath);
    zorConfPath = nullptr;
    std::free(vakConfPath);
    vakConfPath = nullptr;
}

// Names stay and values become null, which is the state readConfEnv_ demands before it will fill a
// table again.
void freeConfEnv_()
{
    for (confParam* row = confEnvParams; row->name != nullptr; ++row) {
        std::free(row->value);
        row->value = nullptr;
    }
    for (confParam* row = sudoersParams; row->name != nullptr; ++row) {
        std::free(row->value);
        row->value = nullptr;
    }
}

int vakConfErrFlag_()
{
    return vakConfErr;
}

void setConfSecurityOps_(const confSecurityOps* ops)
{
    // Each lookup falls back on its own, so a null record restores both defaults and a null member
    // restores just that one.
    securityOps.fileOwner = ops != nullptr && ops->fileOwner != nullptr ? ops->fileOwner : summaryFileOwner;
    securityOps.adminGroupName =
        ops != nullptr && ops->adminGroupName != nullptr ? ops->adminGroupName : getAdminGroupName_;
}

// ---- open failures of configuration files -----------------------------------------

uint32_t confOpenWinCode_(int err)
{
    // Both errno values are mapped here, ahead of the general table, so that openFailure reports
    // them as an unreachable network location.
    if (err == ENETUNREACH || err == EHOSTUNREACH)
        return 1231;
    return win::errnoToWinError(err);
}

int confOpenError_(uint32_t winCode, int otherErr)
{
    // Code 71 gives ZRE_NO_CAL whatever the caller passed; any other code gives the caller's own
    // error.
    return winCode == 71 ? ZRE_NO_CAL : otherErr;
}
