// Configuration environment start-up: initenv_, the mirroring of the ZOR_/VAK_
// twins, and the fetch of the configuration text from the master QEV.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/conf/master.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "base/util/units.h"
#include "naming/ipmask.h"
#include "naming/ns.h"
#include "nt/ntlib.h"
#include "win/files.h"
#include "win/system.h"

// Reads the process configuration once into confEnvParams and starts what depends on it. The first
// initenv_ call fills the table, applies environment overrides, checks the required directories,
// mirrors the ZOR_/VAK_ twins, adds defaults and then hands values to logging, IPv6 and host
// naming. onceFlag marks that read: until it is set, confValueOrEnv_ asks the environment,
// afterwards confValue_ finds rows through a hash index built at compile time.
// fetchConfFromMaster_ opens the log and passes on to readqevconfenv, which fetches the text
// through the registered service and stores its pairs. The table, flags and service are plain
// globals without locking.
preferredIPMaskList* zrPreferredIPMasks = nullptr;
char* zrStripDomainsCopy = nullptr;

namespace {

// Set once the first call has read the main table.
int onceFlag = 0;
// The failure of a first call that failed after the main table was read: later
// calls without a table report it again instead of success.
int firstFailure = 0;
// Retries of the fetch from the master; a positive VAK_GETCONF_MAX replaces it.
int fetchRetryLimit = 6;
// The retry message in readqevconfenv says "10 seconds" in words, so a change here needs a change
// there.
constexpr int fetchRetryPauseMs = 10000;

confFetchService fetchService = {};   // what the QEV client registered; empty without it
void realSleep(int ms)
{
    win::Sleep(static_cast<win::DWORD>(ms));
}
confSleepFn sleepFn = realSleep;

// Returns a reference so that callers can assign the row or pass its address to mirrorParam_. A
// row owns its heap string: free the old one before storing another, as clearMainTable and
// fetchConfFromMaster_ do.
char*& value(int row)
{
    return confEnvParams[row].value;
}

// Slot 0 is this host's mode. Slot 1 stands for the master's, and readqevconfenv refuses a
// configuration where the two differ.
bool isVakMode()
{
    return vakModeFlags[0] != 0;
}

// Both members are row numbers in confEnvParams. Twins need not share a name after the prefix:
// ZOR_HOST_NET_FILTER pairs with VAK_PREFERRED_IP_MASK, and ZOR_VAK_ENVDIR with VAK_CONFDIR.
struct twinPair {
    int zorRow;
    int vakRow;
};

// The ZOR_/VAK_ twins in mirroring order: the first 19 follow the mode, the next
// three let the ZOR value fill an unset or empty VAK value in VAK mode, and the
// last five are mirrored only outside VAK mode.
const twinPair twins[] = {
    {ZOR_CLUSTER_ID, VAK_CLUSTER_ID},
    {ZOR_DEBUG_QEV, VAK_DEBUG_QEV},
    {ZOR_DHCP_ENV, VAK_DHCP_ENV},
    {ZOR_DUALSTACK_PREFER_IPV6, VAK_DUALSTACK_PREFER_IPV6},
    {ZOR_GETCONF_MAX, VAK_GETCONF_MAX},
    {ZOR_GET_CONF, VAK_GET_CONF},
    {ZOR_HOST_CACHE_DISABLE, VAK_HOST_CACHE_DISABLE},
    {ZOR_HOST_CACHE_NTTL, VAK_HOST_CACHE_NTTL},
    {ZOR_HOST_CACHE_PTTL, VAK_HOST_CACHE_PTTL},
    {ZOR_API_CONNTIMEOUT, VAK_QEV_CONNTIMEOUT},
    {ZOR_API_RECVTIMEOUT, VAK_QEV_RECVTIMEOUT},
    {ZOR_MASTER_LIST, VAK_MASTER_LIST},
    {ZOR_HOST_NET_FILTER, VAK_PREFERRED_IP_MASK},
    {ZOR_RSH, VAK_RSH},
    {ZOR_TIME_QEV, VAK_TIME_QEV},
    {ZOR_QEV_DEBUG, VAK_QEV_DEBUG},
    {ZOR_QEV_PORT, VAK_QEV_PORT},
    {ZOR_STRIP_DOMAIN, VAK_STRIP_DOMAIN},
    {ZOR_ENABLE_SUPPORT_IPV6, VAK_ENABLE_SUPPORT_IPV6},
    {ZOR_LOG_MASK, VAK_LOG_MASK},
    {ZOR_LOGDIR, VAK_LOGDIR},
    {ZOR_TMPDIR, VAK_TMPDIR},
    {ZOR_VAK_ENVDIR, VAK_CONFDIR},
    {ZOR_SERVERDIR, VAK_SERVERDIR},
    {ZOR_CONFDIR, VAK_ZOR_CONFDIR},
    {ZOR_LOGDIR_USE_WIN_REG, VAK_LOGDIR_USE_WIN_REG},
    {ZOR_TMPDIR_USE_WIN_REG, VAK_TMPDIR_USE_WIN_REG},
};
// The position of a pair in twins selects its rule: indices 0 to 18 follow the mode, 19 to 21 are
// the conditional ones, 22 to 26 the rest. The assertion below notices an added or dropped pair,
// but not one moved across a boundary.
constexpr int modeTwins = 19;
constexpr int conditionalTwins = 3;
static_assert(sizeof twins / sizeof twins[0] == 27, "27 twin pairs");

// VAK wins in VAK mode, ZOR wins otherwise.
int mirrorByMode(int zorRow, int vakRow)
{
    if (isVakMode())
        return mirrorParam_(&value(zorRow), &value(vakRow));
    return mirrorParam_(&value(vakRow), &value(zorRow));
}

// Works in place and keeps the length: "h1 h2" in quotes becomes h1 h2 with a blank at either end,
// which a blank-separated scan skips. A null text is left alone.
void quotesToBlanks(char* text)
{
    if (text == nullptr)
        return;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '"')
            *p = ' ';
    }
}

// Frees every value of the main table: a failed first read leaves the process
// unread, so that the next call can start over.
void clearMainTable()
{
    // The table ends at a row with a null name. Pointers are reset after the free so that the next
    // attempt does not meet released strings.
    for (confParam* row = confEnvParams; row->name != nullptr; ++row) {
        std::free(row->value);
        row->value = nullptr;
    }
}

// The directory of the cluster hosts file: VAK_CONFDIR in VAK mode when it holds
// one, else ZOR_CONFDIR.
const char* hostsDirectory()
{
    // Outside VAK mode the directory is returned without looking for the hosts file. The result
    // points into the table and is not a copy.
    if (!isVakMode())
        return value(ZOR_CONFDIR);
    const char* dir = value(VAK_CONFDIR);
    if (dir != nullptr && dir[0] != '\0') {
        char path[4096];
        const int n = std::snprintf(path, sizeof path, "%s%s%s", dir, "/", "hosts");
        // A path that did not fit the buffer counts as a missing file, so a truncated name is
        // never looked up.
        if (n > 0 && n < static_cast<int>(sizeof path) &&
            win::GetFileAttributesA(path) != win::INVALID_FILE_ATTRIBUTES)
            return dir;
    }
    zr_syslog(LOG_NOTICE, "initenv_: could not find a hosts file in VAK_CONFDIR, using ZOR_CONFDIR.");
    return value(ZOR_CONFDIR);
}

// Reads mostly VAK_ rows whatever the mode, so it has to run after the mirroring has filled them.
// It also follows setIPv6FromConf_, because ipv6Enabled_ decides whether the dual-stack preference
// is passed on.
void startHostNameService()
{
    nsOptions opts {};
    opts.hostsDir = hostsDirectory();
    opts.hostCachePttl = value(VAK_HOST_CACHE_PTTL);
    opts.hostCacheNttl = value(VAK_HOST_CACHE_NTTL);
    opts.hostCacheDisable = value(VAK_HOST_CACHE_DISABLE);
    opts.dhcpEnv = value(VAK_DHCP_ENV);
    opts.stripDomains = value(VAK_STRIP_DOMAIN);
    opts.preferDualStack = ipv6Enabled_() ? value(VAK_DUALSTACK_PREFER_IPV6) : nullptr;
    opts.preferredIpMask = value(VAK_PREFERRED_IP_MASK);
    opts.logFn = nsLogCallback_;
    opts.debugFlags = static_cast<int32_t>(zrDebugClass);
    opts.workDir = value(ZRQ_SHAREDIR);
    opts.regHostsCache = value(ZOR_REG_HOSTCACHE);
    ns_init_(&opts);
    std::free(zrStripDomainsCopy);
    zrStripDomainsCopy = ns_getStripDomains_();
}

// A failure after the once-flag was set: kept for later calls without a table.
int failStarted(int err)
{
    firstFailure = err;
    zrerrno = err;
    return -1;
}

}  // namespace

int initenv_(confParam* table, const char* dir)
{
    if (ntLibInit_() < 0)
        return -1;

    // Later calls never reread the main table: without a table they repeat the outcome of the
    // first start, with one they fill only the caller's rows.
    if (onceFlag != 0) {
        if (table == nullptr) {
            if (firstFailure != 0) {
                zrerrno = firstFailure;
                return -1;
            }
            return 0;
        }
        setConfFromInitenv_(1);
        if (readConfEnv_(nullptr, table, dir) < 0 || readEnvOverrides_(table) < 0)
            return -1;
        return 0;
    }

    setConfFromInitenv_(1);
    if (readConfEnv_(confEnvParams, table, dir) < 0) {
        // The clean-up calls free, which may change errno, so both codes are saved around it.
        // onceFlag is still 0 here, hence the next call starts from the beginning.
        const int err = zrerrno;
        const int savedErrno = errno;
        clearMainTable();
        zrerrno = err;
        errno = savedErrno;
        return -1;
    }
    if (readEnvOverrides_(confEnvParams) < 0) {
        clearMainTable();
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    onceFlag = 1;   // from here on confValue_ answers from the table

    // An override failure in the caller's table does not stop the start-up. It is reported at the
    // end and not kept in firstFailure, so a later call without a table still returns 0.
    int callerErr = 0;
    if (table != nullptr && readEnvOverrides_(table) < 0)
        callerErr = zrerrno;

    // This check comes before the mirroring, so a directory set only under the twin's name does
    // not satisfy it. Only null fails; an empty value passes.
    if (isVakDaemon_()) {
        if (value(VAK_CONFDIR) == nullptr || value(VAK_SERVERDIR) == nullptr)
            return failStarted(ZRE_VAK_BAD_ENV);
    } else if (value(ZOR_CONFDIR) == nullptr || value(ZOR_SERVERDIR) == nullptr) {
        return failStarted(vakConfErrFlag_() != 0 ? ZRE_VAK_BAD_ENV : ZRE_BAD_ENV);
    }

    // Has to precede the mirroring, since mirrorVakToZor_ merges the user lists read here. The
    // result is ignored, so a failed read does not end the start-up.
    if (value(ZOR_SECUREDIR) != nullptr) {
        char path[256];
        std::snprintf(path, sizeof path, "%s/zor.sudoers", value(ZOR_SECUREDIR));
        readConfEnv_(sudoersParams, nullptr, path);
    }

    if (isVakMode())
        mirrorVakToZor_();
    else
        mirrorZorToVak_();

    // setParamValue_ signals failure with 0, unlike the readers above, which return a negative
    // number. Defaults go only into null rows; a value set to empty stays empty.
    if (value(ZOR_KRB_SERVICE) == nullptr && setParamValue_("ZOR_KRB_SERVICE", "zord", confEnvParams) == 0)
        return failStarted(ZRE_NO_MEM);
    if (value(ZOR_KRB_SRVTAB_FILE) == nullptr &&
        setParamValue_("ZOR_KRB_SRVTAB_FILE", "/etc/krb-srvtab", confEnvParams) == 0)
        return failStarted(ZRE_NO_MEM);

    quotesToBlanks(value(ZOR_SERVER_HOSTS));
    quotesToBlanks(value(ZOR_MASTER_LIST));

    if (parsePreferredIPMaskList_(value(VAK_PREFERRED_IP_MASK), &zrPreferredIPMasks) < 0)
        return failStarted(ZRE_NO_MEM);

    setLogFallbackDir_(getTempDir_());

    if (value(ZOR_SHIFT_JIS_INPUT) != nullptr && strcasecmp(value(ZOR_SHIFT_JIS_INPUT), "y") == 0)
        setMultiByteMode_(1);

    setIPv6FromConf_(value(VAK_ENABLE_SUPPORT_IPV6));

    startHostNameService();

    setUnitForLimits_(value(ZOR_UNIT_FOR_LIMITS));
    if (callerErr != 0) {
        zrerrno = callerErr;
        return -1;
    }
    // Clears codes left by steps whose failure was tolerated, such as the sudoers read.
    zrerrno = 0;
    return 0;
}

// Applies all the pairs, including the last five that VAK mode leaves alone. A failed pair does
// not stop the others; it only turns the result into -1.
int mirrorZorToVak_()
{
    int rc = 0;
    for (const twinPair& t : twins) {
        if (mirrorParam_(&value(t.vakRow), &value(t.zorRow)) < 0)
            rc = -1;
    }
    return rc;
}

// VAK users come first in the merged list: "root" and "op" give "root op". The old string is freed
// only once the new one exists, because it is a source of the merge and must survive a failed
// allocation. A second call would append the ZOR users again.
int mirrorVakToZor_()
{
    int rc = 0;
    char*& vakUsers = sudoersParams[VAK_STARTUP_USERS].value;
    const char* zorUsers = sudoersParams[ZOR_STARTUP_USERS].value;
    if (zorUsers != nullptr) {
        char* merged = nullptr;
        if (vakUsers != nullptr) {
            const size_t len = std::strlen(vakUsers) + 1 + std::strlen(zorUsers) + 1;
            merged = static_cast<char*>(std::malloc(len));
            if (merged != nullptr)
                std::snprintf(merged, len, "%s %s", vakUsers, zorUsers);
        } else {
            merged = strdup(zorUsers);
        }
        if (merged != nullptr) {
            std::free(vakUsers);
            vakUsers = merged;
        } else {
            rc = -1;
        }
    }
    for (int i = 0; i < modeTwins; ++i) {
        if (mirrorParam_(&value(twins[i].zorRow), &value(twins[i].vakRow)) < 0)
            rc = -1;
    }
    // Here the copy runs the other way, from ZOR to VAK, and a VAK value that is already set is
    // kept.
    for (int i = modeTwins; i < modeTwins + conditionalTwins; ++i) {
        const char* vak = value(twins[i].vakRow);
        if (vak == nullptr || vak[0] == '\0') {
            if (mirrorParam_(&value(twins[i].vakRow), &value(twins[i].zorRow)) < 0)
                rc = -1;
        }
    }
    return rc;
}

void nsLogCallback_(int level, const char* text)
{
    if (text == nullptr)
        return;
    // The text goes through "%s" so that percent signs in it are printed rather than taken as
    // conversions.
    zr_syslog(level, "%s", text);
}

namespace {

// The rows of confEnvParams by name: an open-addressed table of row numbers that
// the compiler makes from the same list as confEnvParams, so that a look-up is one
// hash of the key and (nearly always) one comparison instead of a scan of the 135
// names, at no start-up cost.
constexpr const char* confRowNames[] = {
#define ZR_CONF_ROW_NAME(name) #name,
    ZR_CONF_ENV_ROWS(ZR_CONF_ROW_NAME)
#undef ZR_CONF_ROW_NAME
};
// The free slots end the probe for an unknown key, so the number of rows must stay below this
// size. Masking with confRowSlots - 1 is a valid remainder only for a power of two.
constexpr uint32_t confRowSlots = 512;  // a power of two, under a third full

// Used both for building the index and for searching it, so the two cannot disagree. The cast to
// unsigned char keeps the result independent of the signedness of char, and the multiplication
// wraps modulo 2^32 by design.
constexpr uint32_t confNameHash(const char* s)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *s != '\0'; ++s)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

// Written out because std::strcmp cannot be relied on in a constant expression. "AB" and "ABC"
// stop at NUL against 'C' and compare unequal.
constexpr bool sameName(const char* a, const char* b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

struct confRowIndex {
    int16_t row[confRowSlots];
};

// Colliding rows move to the next free slot, wrapping from 511 to 0. Empty slots hold -1 because 0
// is a valid row number.
constexpr confRowIndex makeConfRowIndex()
{
    confRowIndex ix{};
    for (auto& r : ix.row)
        r = -1;
    for (int r = 0; r < CONF_ENV_ROWS; ++r) {
        uint32_t slot = confNameHash(confRowNames[r]) & (confRowSlots - 1);
        while (ix.row[slot] >= 0)
            slot = (slot + 1) & (confRowSlots - 1);
        ix.row[slot] = static_cast<int16_t>(r);
    }
    return ix;
}

constexpr bool confRowNamesDiffer()
{
    for (int a = 0; a < CONF_ENV_ROWS; ++a)
        for (int b = a + 1; b < CONF_ENV_ROWS; ++b)
            if (sameName(confRowNames[a], confRowNames[b]))
                return false;
    return true;
}
// With unique names the first row of a name, which the scan found, is its only row.
static_assert(confRowNamesDiffer(), "confEnvParams names each row once");

constexpr confRowIndex confRows = makeConfRowIndex();

// The row of confEnvParams named `key`, or -1.
int confRowOf(const char* key)
{
    // Must probe in the same order as makeConfRowIndex. Rows are never removed from the index, so
    // the first empty slot proves that the key is absent. The comparison is case-sensitive.
    for (uint32_t slot = confNameHash(key) & (confRowSlots - 1);; slot = (slot + 1) & (confRowSlots - 1)) {
        const int row = confRows.row[slot];
        if (row < 0 || std::strcmp(confEnvParams[row].name, key) == 0)
            return row;
    }
}

} // namespace

// Does not look at onceFlag, so it also works before the first read, when confValue_ still returns
// null.
int confEnvRowOf_(const char* key) { return key != nullptr ? confRowOf(key) : -1; }

// Null can mean not read yet, an unknown key or an unset row. The pointer belongs to the table and
// lasts only until that row is replaced.
const char* confValue_(const char* key)
{
    if (onceFlag == 0 || key == nullptr)
        return nullptr;
    const int row = confRowOf(key);
    return row >= 0 ? confEnvParams[row].value : nullptr;
}

// onceFlag is still 0 while the first read is running, so a look-up made during it gets the
// environment value. Afterwards the environment is not consulted, even for names the table lacks.
const char* confValueOrEnv_(const char* key)
{
    if (onceFlag != 0)
        return confValue_(key);
    return key != nullptr ? std::getenv(key) : nullptr;
}

// The struct is copied, so the caller's need not outlive the call. Null unregisters the client,
// after which readqevconfenv fails without waiting.
void registerConfFetch_(const confFetchService* service)
{
    fetchService = service != nullptr ? *service : confFetchService{};
}

void setConfSleepFn_(confSleepFn fn)
{
    sleepFn = fn != nullptr ? fn : realSleep;
}

int fetchConfFromMaster_(confParam* table, confParam* callerTable, const char* path)
{
    const bool daemon = isVakDaemon_() != 0;
    const char* envLogDir = std::getenv(daemon ? "VAK_LOGDIR" : "ZOR_LOGDIR");

    // The settings are mirrored first because setDebugClasses_ and the stderr choice below read
    // only the VAK_ rows, and initenv_ does its full mirroring later.
    mirrorByMode(ZOR_DEBUG_QEV, VAK_DEBUG_QEV);
    mirrorByMode(ZOR_TIME_QEV, VAK_TIME_QEV);
    mirrorByMode(ZOR_QEV_DEBUG, VAK_QEV_DEBUG);
    setDebugClasses_(value(VAK_DEBUG_QEV), value(VAK_TIME_QEV));

    const int logRow = daemon ? VAK_LOGDIR : ZOR_LOGDIR;
    const char* mask = value(daemon ? VAK_LOG_MASK : ZOR_LOG_MASK);
    // A log directory from the environment takes precedence and replaces the table's value. The
    // row gets its own copy, since the table frees its strings and must not own memory of the
    // environment.
    if (envLogDir != nullptr) {
        char* copy = strdup(envLogDir);
        if (copy != nullptr) {
            std::free(value(logRow));
            value(logRow) = copy;
        }
        const char* qevDebug = value(VAK_QEV_DEBUG);
        const bool toStderr = qevDebug != nullptr && std::strtol(qevDebug, nullptr, 10) == 2;
        zr_openlog("qev", envLogDir, toStderr ? 1 : 0, mask);
    } else {
        zr_openlog("qev", value(logRow), 1, mask);
    }
    return readqevconfenv(table, callerTable, path);
}

int readqevconfenv(confParam* table, confParam* callerTable, const char* /*path*/)
{
    static const char fname[] = "readqevconfenv";
    const bool daemon = isVakDaemon_() != 0;
    const int fetchErr = daemon ? ZRE_VAK_MASTER_LIST : ZRE_SERVER_HOSTS;
    auto nonEmpty = [](const char* v) { return v != nullptr && v[0] != '\0'; };
    // An empty value counts as unset. Without any host list the call fails here, before a fetch or
    // a pause.
    if (!nonEmpty(value(ZOR_MASTER_LIST)) && !nonEmpty(value(VAK_MASTER_LIST)) &&
        !nonEmpty(value(ZOR_SERVER_HOSTS))) {
        zrerrno = fetchErr;
        return -1;
    }

    const char* fileName = isVakMode() ? "vak.conf" : "zor.conf";
    char* text = nullptr;
    int rc = -1;
    if (fetchService.fetchConfText != nullptr) {
        rc = fetchService.fetchConfText(fileName, &text);
    } else {
        // No QEV client is linked in: nothing to retry.
        zrerrno = ZRE_MASTR_UNKNW;
    }

    mirrorByMode(ZOR_GETCONF_MAX, VAK_GETCONF_MAX);
    if (value(VAK_GETCONF_MAX) != nullptr) {
        char* end = nullptr;
        // strtol reports overflow through errno and does not clear it. The whole value must be a
        // number from 1 to 1000000: "3" is taken, while "0" and "5x" leave the limit as it was.
        // The new limit stays in force for later calls.
        errno = 0;
        const long limit = std::strtol(value(VAK_GETCONF_MAX), &end, 10);
        if (errno == 0 && end != value(VAK_GETCONF_MAX) && *end == '\0' && limit > 0 && limit <= 1000000)
            fetchRetryLimit = static_cast<int>(limit);
    }

    // The first attempt has already been made, so the limit counts only repeats: with 6, a silent
    // master costs seven calls and 60 seconds of pauses. Without a client the loop is not entered.
    for (int retries = 0; fetchService.fetchConfText != nullptr && rc < 0 && retries < fetchRetryLimit;
         ++retries) {
        if ((zrDebugClass & (LC_TRACE | LC_COMM)) != 0)
            zr_syslog(LOG_DEBUG, "%s: fails to get conf from master: retry in 10 seconds", fname);
        sleepFn(fetchRetryPauseMs);
        std::free(text);
        text = nullptr;
        rc = fetchService.fetchConfText(fileName, &text);
    }
    if (rc < 0) {
        std::free(text);
        zrerrno = fetchErr;
        return -1;
    }
    if (text == nullptr) {
        zrerrno = ZRE_INTERNAL;
        return -1;
    }

    confErrLine = 0;
    int lineNo = 0;
    int badErr = 0;
    // The reader advances cursor, while text keeps the start of the block for the free on each way
    // out.
    char* cursor = text;
    for (;;) {
        zrerrno = 0;
        char* line = getNextTextLine_(&cursor, &lineNo, 1);
        // Null means either the end of the text or no memory, and zrerrno tells which. A returned
        // line sits in the lexer's shared buffer and is overwritten by the next call.
        if (line == nullptr) {
            if (zrerrno == ZRE_NO_MEM) {
                std::free(text);
                return -1;
            }
            break;
        }
        char* key = nullptr;
        char* val = nullptr;
        if (parseKeyValue_(line, &key, &val) < 0) {
            if (badErr == 0) {
                badErr = zrerrno;
                confErrLine = lineNo;
            }
            continue;
        }
        // Only "n" or "N" changes the master's flag. Any other value, or no such line, leaves it
        // as it was before the fetch.
        if (std::strcmp(key, "ZOR_ENABLE_VAK") == 0 && strcasecmp(val, "n") == 0)
            vakModeFlags[1] = 0;
        if (putParamValue_(key, val, table, 0) == 0 || putParamValue_(key, val, callerTable, 0) == 0) {
            std::free(text);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
    }
    std::free(text);
    if (badErr != 0) {
        zrerrno = badErr;
        return -1;
    }

    // Compared as truth values, so different non-zero flags still agree. With slot 0 set and
    // ZOR_ENABLE_VAK=N from the master, the message says "disabled" and "enable", and the call
    // fails although the pairs are already stored.
    if ((vakModeFlags[0] != 0) != (vakModeFlags[1] != 0)) {
        const bool master = vakModeFlags[1] != 0;
        zr_syslog(LOG_ERR,
                  "%s(): The administrator has %s VAK for this cluster. You cannot %s VAK on a compute host "
                  "only. Modify ZOR_ENABLE_VAK in zor.conf on this host to match what is set on the master "
                  "host for this cluster (ZOR_ENABLE_VAK=%s).",
                  fname, master ? "enabled" : "disabled", vakModeFlags[0] != 0 ? "enable" : "disable",
                  master ? "Y" : "N");
        zrerrno = fetchErr;
        return -1;
    }
    return 0;
}
