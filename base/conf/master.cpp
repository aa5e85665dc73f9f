// Master candidates, port switches, the IPv6 switch, the reader's switches and
// single-parameter access over confEnvParams.
#include "base/conf/master.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/numutil.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"
#include "nt/posix.h"

namespace {

// The master-candidate list: one slot per word of the configured list, of which
// the first `count` are used.
struct masterList {
    // Set at the end of a successful build, after which initMasterList_ returns 0 at once.
    // Failures and an unset list leave it false, so the next call starts over.
    bool built = false;
    // The array and its strdup'd names are owned here. freeMasterListHost_ can leave a slot null,
    // which is why masterListIndex_ tests a slot before comparing it.
    char** hosts = nullptr;
    int count = 0;
    int localCand = 0;
};
masterList masters;

int privPortOverrideSwitch = 0;  // switch A
int privPortForceSwitch = 0;     // switch B
// Once this is 0 (privileged) or 1 (non-privileged), later changes of the parameters no longer
// affect nonPrivilegedPorts.
int nonPrivAnswer = -1;          // -1 until decided
int ipv6Switch = 0;
// 0 can stand for "not cached" because accepted ports start at 1.
uint16_t qevPort = 0;            // network order; 0 until a valid port was seen

int vakDaemonSwitch = 0;
int confFromInitenvSwitch = 0;
int enableVakProbeSwitch = 0;
int confFromQevAllowed = 1;

// Returns a reference to the stored pointer, so callers can both read a parameter and replace it,
// as in value(row) = copy. The row number is not checked.
char*& value(int row)
{
    return confEnvParams[row].value;
}

int vakMode()
{
    return vakModeFlags[0] != 0;
}

// Makes a ZOR_/VAK_ pair agree: the VAK value wins in VAK mode, the ZOR value
// otherwise.
void mirrorPair(int zorRow, int vakRow)
{
    if (vakMode())
        mirrorParam_(&value(zorRow), &value(vakRow));
    else
        mirrorParam_(&value(vakRow), &value(zorRow));
}

// Works in place and keeps the length, so the stored pointer stays valid. A second pass over the
// same list changes nothing, which lets initMasterList_ and isFirstMasterCand_ both run it.
void quotesToBlanks(char* text)
{
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '"')
            *p = ' ';
    }
}

bool isYes(const char* text)
{
    return text != nullptr && strcasecmp(text, "y") == 0;
}

bool isNo(const char* text)
{
    return text != nullptr && strcasecmp(text, "n") == 0;
}

// The table ends at the row with a null name. Names are compared with case, and the first match
// wins.
confParam* findRow(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (confParam* row = confEnvParams; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0)
            return row;
    }
    return nullptr;
}

// Drops every stored entry again after a failure.
void freeMasterSlots(char** hosts, int slots)
{
    // The array is released even when slots is 0; the path of initMasterList_ that keeps no
    // candidate relies on that.
    for (int i = 0; i < slots; ++i)
        std::free(hosts[i]);
    std::free(hosts);
}

}  // namespace

// Makes two passes over the list: the first counts words to size the array, the second resolves
// and stores names. They gather in a local array, and masters is filled only after the last step
// that can fail. For "hostA localhost hostA", three slots are allocated and at most one is used.
int initMasterList_()
{
    char* list = vakMode() ? value(VAK_MASTER_LIST) : value(ZOR_MASTER_LIST);
    if (masters.built)
        return 0;
    // This outcome is not marked as built, so a list that is configured later is still picked up
    // by the next call.
    if (list == nullptr) {
        masters.localCand = 1;
        return 0;
    }

    quotesToBlanks(list);
    int words = 0;
    {
        char* cursor = list;
        while (getNextWord_(&cursor) != nullptr)
            ++words;
    }
    if (words == 0) {
        zrerrno = ZRE_NO_HOST;
        return -1;
    }
    char** hosts = static_cast<char**>(std::calloc(static_cast<size_t>(words), sizeof(char*)));
    if (hosts == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }

    // Each word resolves to its official name; a name that is the local loopback
    // name, does not resolve, or repeats an earlier candidate is dropped.
    int count = 0;
    char* cursor = list;
    for (char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor)) {
        if (sameHostName_(word, "localhost")) {
            zrerrno = ZRE_QEV_IGNORE;
            continue;
        }
        addrinfo* ai = ns_getAddrinfoByName_(word);
        if (ai == nullptr) {
            zrerrno = ZRE_QEV_IGNORE;
            continue;
        }
        const char* official = ai->ai_canonname != nullptr ? ai->ai_canonname : word;
        bool duplicate = false;
        for (int i = 0; i < count && !duplicate; ++i)
            duplicate = hosts[i] != nullptr && sameHostName_(hosts[i], official);
        if (duplicate) {
            zrerrno = ZRE_QEV_IGNORE;
            ns_freeAddrinfo_(ai);
            continue;
        }
        // official can point into ai, so the copy must be made before ns_freeAddrinfo_ releases
        // it.
        char* copy = strdup(official);
        ns_freeAddrinfo_(ai);
        if (copy == nullptr) {
            freeMasterSlots(hosts, count);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        hosts[count++] = copy;
    }
    if (count == 0) {
        freeMasterSlots(hosts, count);
        zrerrno = ZRE_NO_HOST;
        return -1;
    }

    const char* myName = zr_getmyhostname2();
    if (myName == nullptr) {
        freeMasterSlots(hosts, count);
        zrerrno = ZRE_NO_HOST;
        return -1;
    }
    // isMasterListHost_ searches masters, so hosts and count must be in place before the local
    // host is looked up.
    masters.hosts = hosts;
    masters.count = count;
    masters.built = true;
    masters.localCand = isMasterListHost_(myName);
    return 0;
}

int16_t masterListIndex_(const char* host)
{
    if (host == nullptr)
        return -1;
    // While no list is built the count is 0, so the loop does not run and the answer is -1.
    for (int i = 0; i < masters.count; ++i) {
        if (masters.hosts[i] != nullptr && sameHostName_(masters.hosts[i], host))
            return static_cast<int16_t>(i);
    }
    return -1;
}

int isMasterListHost_(const char* host)
{
    return masterListIndex_(host) >= 0 ? 1 : 0;
}

char* masterListHost_(int index)
{
    if (index < 0 || index >= masters.count)
        return nullptr;
    return masters.hosts[index];
}

int masterListCount_()
{
    return masters.count;
}

int isLocalMasterCand_()
{
    return masters.localCand;
}

void freeMasterListHost_(int index)
{
    if (index < 0 || index >= masters.count)
        return;
    std::free(masters.hosts[index]);
    // A null slot keeps the indexes of the other entries stable, so entries can be dropped during
    // a walk. Freeing the same index twice is harmless, as free accepts null.
    masters.hosts[index] = nullptr;
}

// Reads the configured text and not the built list, so it works before initMasterList_. The first
// word is compared as written: it is not resolved here, and "localhost" is not dropped.
int isFirstMasterCand_(const char* host)
{
    char* list = vakMode() ? value(VAK_MASTER_LIST) : value(ZOR_MASTER_LIST);
    if (host == nullptr || list == nullptr)
        return 0;
    quotesToBlanks(list);
    char* cursor = list;
    const char* first = getNextWord_(&cursor);
    return first != nullptr && sameHostName_(first, host) ? 1 : 0;
}

int isConfFromQev_()
{
    // The pair is made to agree on each call, so testing the VAK row alone is enough in both
    // modes.
    mirrorPair(ZOR_GET_CONF, VAK_GET_CONF);
    const char* conf = value(VAK_GET_CONF);
    return conf != nullptr && strcasecmp(conf, "QEV") == 0 && confFromQevAllowed != 0 ? 1 : 0;
}

void setConfFromQevAllowed_(int allowed)
{
    confFromQevAllowed = allowed;
}

void setPrivPortOverride_()
{
    privPortOverrideSwitch = 1;
}

int privPortOverride_()
{
    // The user id is read on each call, not when the switch is set, so a process that changes its
    // user id gets a new answer.
    return privPortOverrideSwitch != 0 && zr::getuid() == 0 ? 1 : 0;
}

void setPrivPortForce_()
{
    privPortForceSwitch = 1;
}

int privPortForce_()
{
    return privPortForceSwitch != 0 && zr::getuid() == 0 ? 1 : 0;
}

int nonPrivilegedPorts()
{
    static const char who[] = "nonPrivilegedPorts()";
    if (nonPrivAnswer >= 0)
        return nonPrivAnswer;

    // The default is stored first: an unset, invalid or "Y" setting keeps 1, and only "N" below
    // turns it to 0.
    nonPrivAnswer = 1;
    // Tested first, so "Y" here wins over ZOR_NON_PRIVILEGED_PORTS set to "N".
    if (isYes(value(VAK_SIMPLIFIED_WEM))) {
        if (zrDebugClass & LC_TRACE)
            zr_syslog(LOG_DEBUG, "%s: ZOR will use non-privileged ports to communicate", who);
        return nonPrivAnswer;
    }
    const char* setting = value(ZOR_NON_PRIVILEGED_PORTS);
    if (setting == nullptr)
        return nonPrivAnswer;
    if (isYes(setting)) {
        if (zrDebugClass & LC_COMM)
            zr_syslog(LOG_DEBUG, "%s: ZOR will use non-privileged ports to communicate", who);
    } else if (isNo(setting)) {
        nonPrivAnswer = 0;
        if (zrDebugClass & LC_COMM)
            zr_syslog(LOG_DEBUG, "%s: ZOR will use privileged ports to communicate", who);
    } else {
        zr_syslog(LOG_WARNING, "%s: ZOR_NON_PRIVILEGED_PORTS has invalid value.", who);
    }
    return nonPrivAnswer;
}

uint16_t getQevPort_()
{
    mirrorPair(ZOR_QEV_PORT, VAK_QEV_PORT);
    const char* text = value(VAK_QEV_PORT);
    if (qevPort == 0 && text != nullptr) {
        // A port that is not a number in 1..65535 is not taken, so a later valid
        // setting still is.
        const int port = getIntInRange_(text, 65536, 0);
        // INT_MAX marks refused text. The limits 65536 and 0 are themselves excluded, so 1 and
        // 65535 are the outermost accepted values and the cast loses nothing.
        if (port != INT_MAX)
            qevPort = htons(static_cast<uint16_t>(port));
    }
    return qevPort;
}

void setVakQevPort_(const char* text)
{
    char* copy = nullptr;
    // The copy comes before the free, so a failed strdup keeps the old value. A port that
    // getQevPort_ has already cached is not changed by a new text.
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return;
    std::free(value(VAK_QEV_PORT));
    value(VAK_QEV_PORT) = copy;
}

int ipv6Enabled_()
{
    return ipv6Switch;
}

void setIPv6FromConf_(const char* text)
{
    // Only the first character counts, unlike in isYes: "Yes" gives 1, while " y" with a leading
    // blank gives 0.
    ipv6Switch = text != nullptr && (text[0] == 'y' || text[0] == 'Y') ? 1 : 0;
    setIPv6Enabled_(ipv6Switch);
}

namespace {

// Replaces a row's value with a copy of a non-null text; a failed copy keeps the
// old value.
void replaceValue(int row, const char* text)
{
    if (text == nullptr)
        return;
    // Copying before the free also allows text to be the row's current value.
    char* copy = strdup(text);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return;
    }
    std::free(value(row));
    value(row) = copy;
}

}  // namespace

const char* setUserDomain_(const char* text)
{
    replaceValue(ZOR_USER_DOMAIN, text);
    return value(ZOR_USER_DOMAIN);
}

void setStrictChecking_(const char* text)
{
    replaceValue(ZOR_STRICT_CHECKING, text);
}

const char* getDcConfDir_()
{
    return value(ZOR_DC_CONFDIR);
}

const char* getKelmarInstallDir_()
{
    return value(ZOR_KELMAR_INSTALL_DIR);
}

int isDcConfigured_()
{
    return value(ZOR_DC_CONFDIR) != nullptr || value(ZOR_KELMAR_INSTALL_DIR) != nullptr ? 1 : 0;
}

int getDcTimeout_()
{
    const char* text = value(ZOR_DC_TIMEOUT);
    // atoi gives 0 for text that is not a number, which would pass as a timeout of 0; the check
    // sends such text to the default. "-3" also ends at 5.
    if (text != nullptr && isInteger_(text)) {
        const int timeout = std::atoi(text);
        if (timeout >= 0)
            return timeout;
    }
    return 5;
}

int setParamByName_(const char* name, const char* value)
{
    confParam* row = findRow(name);
    if (row == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    char* copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // The parameter named value hides the helper value() here, so the row is reached directly. The
    // old text is freed only once the copy exists.
    std::free(row->value);
    row->value = copy;
    return 0;
}

int getParamByName_(const char* name, char* buf, int size)
{
    if (buf == nullptr || size < 1)
        return 0;
    const confParam* row = findRow(name);
    if (row == nullptr)
        return 0;
    buf[0] = '\0';
    if (row->value != nullptr) {
        const size_t len = std::strlen(row->value);
        // The strict comparison leaves room for the terminator: a value of 7 characters needs a
        // size of 8. With size 7 the buffer stays empty and the result is still 1.
        if (len < static_cast<size_t>(size))
            std::memcpy(buf, row->value, len + 1);
    }
    return 1;
}

int isVakDaemon_()
{
    // VAK mode is tested when the switch is read, so the order in which the two are turned on does
    // not matter.
    return vakDaemonSwitch != 0 && vakMode() ? 1 : 0;
}

void setVakDaemon_()
{
    vakDaemonSwitch = 1;
}

void clearVakDaemon_()
{
    vakDaemonSwitch = 0;
}

int getConfFromInitenv_()
{
    return confFromInitenvSwitch;
}

void setConfFromInitenv_(int on)
{
    confFromInitenvSwitch = on;
}

int getEnableVakProbe_()
{
    return enableVakProbeSwitch;
}

void setEnableVakProbe_(int on)
{
    enableVakProbeSwitch = on;
}

// Starts from 0x8000 and ORs in one bit per known word. "SHORT_PIDLIST TASK_MEMLIMIT" gives 0x8000
// | 0x1 | 0x400 = 0x8401; adding NO_HOST_RUSAGE makes it 0x401.
int optionWordsToBits_(const char* text)
{
    static const struct {
        const char* word;
        int bit;
    } options[] = {
        {"SHORT_PIDLIST", 0x1},           {"SHORT_EVENTFILE", 0x2},
        {"TV_SGIPAM", 0x4},               {"CUMULATIVE_RUSAGE", 0x8},
        {"DISP_RES_USAGE_LIMITS", 0x10},  {"RESERVE_BY_STARTTIME", 0x20},
        {"BRUN_WITH_TOPOLOGY", 0x40},     {"ZRQ_POE_AUTHENTICATION", 0x80},
        {"ZRQ_POE_ALLOCATION", 0x100},    {"TASK_SWAPLIMIT", 0x200},
        {"TASK_MEMLIMIT", 0x400},         {"SCH_SERIAL_JOB_SAME", 0x800},
        {"ZRQ_HCLOSE_BY_DOK", 0x1000},    {"PAM_REQUEUE_SELECT_TIMEOUT", 0x2000},
        {"PAM_DOK_PING_ENH", 0x4000},
    };
    constexpr int hostRusage = 0x8000;
    if (text == nullptr)
        return hostRusage;

    // getNextWord_ only moves the cursor; the text is not written.
    int bits = hostRusage;
    char* cursor = const_cast<char*>(text);
    for (const char* word = getNextWord_(&cursor); word != nullptr; word = getNextWord_(&cursor)) {
        // No table entry carries 0x8000, so nothing sets the bit again and the word works at any
        // position.
        if (strcasecmp(word, "NO_HOST_RUSAGE") == 0) {
            bits &= ~hostRusage;
            continue;
        }
        // A word that is not in the table matches nothing and is ignored without a message.
        for (const auto& option : options) {
            if (strcasecmp(word, option.word) == 0)
                bits |= option.bit;
        }
    }
    return bits;
}

namespace {

// Malformed ZOR_HOST_NET_FILTER components; nothing in this system records any.
int badNetFilterCount = 0;
const char* const* badNetFilters = nullptr;

}  // namespace

void logBadZorHostNetFIlters(const char* caller, const char* msg)
{
    const char* name = caller != nullptr ? caller : "logBadZorHostNetFIlters";
    if (badNetFilterCount <= 0)
        return;
    if (msg != nullptr)
        zr_syslog(LOG_WARNING, "%s: %s", name, msg);
    for (int i = 0; i < badNetFilterCount; ++i) {
        // A missing array or entry is logged as "NULL", so no null pointer reaches the %s.
        const char* component = badNetFilters != nullptr && badNetFilters[i] != nullptr ? badNetFilters[i] : "NULL";
        zr_syslog(LOG_WARNING, "%s: a component of ZOR_HOST_NET_FILTER has an incorrect format, <%s>", name,
                  component);
    }
}
