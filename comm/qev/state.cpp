// QEV client state, reply-code mapping, port and family set-up, retry count,
// edition mode and the hand-over of the client's services to other layers.
#include "comm/qev/state.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>

#include "base/conf/clusterrecs.h"
#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/conf/tasks.h"
#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "base/util/libhooks.h"
#include "base/util/numutil.h"
#include "comm/net/channel.h"
#include "comm/wire/codecs.h"
#include "comm/qev/info.h"
#include "comm/qev/task.h"
#include "comm/qev/place.h"
#include "comm/net/socket.h"
#include "naming/sockaddr.h"
#include "comm/qev/pwregister.h"
#include "nt/usercontext.h"

// Holds the client's process-wide state and derives from the configuration what the transport
// needs before it can send. On the first call, callQev_ runs initQevPorts_, which resolves the UDP
// port, picks an address family and gives the four slots their starting addresses; the transport
// then opens channels when it needs them and rewrites addresses as it learns of a master. A static
// object registers the client's functions with the base library before main, so lower layers reach
// QEV through pointers.
int qevChans_[QEV_SLOTS] = {-1, -1, -1, -1};
int qevMasterKnown = 0;
// Values stand in field order and are repeated in resetQevClientState_, so a new field must be
// added in both places. firstCall 1 and retryNum -1 are what make the first use read the
// configuration.
qevClientState qevClient_ = {{}, {}, -1, 5, 20, 1, -1, nullptr, 0, 0, 0, 0, 0};

namespace {

struct replyRow {
    int code;
    int err;
};

// Reply codes of QEV and the library error each stands for.
const replyRow replyTable[] = {
    {2, ZRE_MASTR_UNKNW},      {3, ZRE_BAD_RESREQ},       {4, ZRE_NO_HOST},
    {5, ZRE_NO_ELHOST},        {6, ZRE_BAD_ARGS},         {7, ZRE_PROTOC_QEV},
    {8, ZRE_MASTR_UNKNW},      {9, ZRE_QEV_DENIED},       {10, ZRE_QEV_IGNORE},
    {11, ZRE_UNKWN_HOST},      {12, ZRE_UNKWN_MODEL},     {13, ZRE_HOST_LOCKED},
    {14, ZRE_HOST_UNLOCKED},   {15, ZRE_BAD_SERVID},      {16, ZRE_NOZOR_HOST},
    {17, ZRE_UNKWN_RESNAME},   {18, ZRE_UNKWN_RESVALUE},  {21, ZRE_QEV_NOMEM},
    {22, ZRE_BAD_FILE},        {24, ZRE_BAD_RESOURCE},    {25, ZRE_NO_RESOURCE},
    {26, ZRE_SLAVE_NOT_READY}, {28, ZRE_ADDHOST_DENIED},  {29, ZRE_BAD_PASSWD},
    {30, ZRE_NO_PASSWD_ENT},   {31, ZRE_NOT_WINHOST},     {32, ZRE_NOT_MASTER_CAND},
    {33, ZRE_BAD_ENV},         {34, ZRE_NO_FILE},         {35, ZRE_BAD_STRING},
    {37, ZRE_NOT_MASTER_LOCAL}, {38, ZRE_UNRESOLVABLE},   {39, ZRE_NOT_CONSUMABLE},
    {40, ZRE_LIVE_PERSIST},    {41, ZRE_LIVE_RECONFIG},   {44, ZRE_RM_CONTAINER},
    {45, 137},                 {46, 138},                 {47, ZRE_NOSPACE},
};

// Returns a reference so that callers can pass the address of the table's own pointer to
// mirrorParam_.
char*& row(int r)
{
    return confEnvParams[r].value;
}

// VAK keys win in VAK mode, ZOR keys otherwise.
void mirrorByMode(int zorRow, int vakRow)
{
    if (vakModeFlags[0] != 0)
        mirrorParam_(&row(zorRow), &row(vakRow));
    else
        mirrorParam_(&row(vakRow), &row(zorRow));
}

// The port of service "qev" for `proto` from the services database, in network
// byte order, or -1.
int servicePort(const char* proto)
{
    // The strings of `entry` lie in `area`, so nothing but the port number may leave this
    // function. A service that is not found gives return code 0 with a null `found`, hence both
    // tests.
    struct servent entry;
    struct servent* found = nullptr;
    char area[1024];
    if (::getservbyname_r("qev", proto, &entry, area, sizeof area, &found) != 0 || found == nullptr)
        return -1;
    // The mask keeps the 16 port bits, so a found port can't be mistaken for -1.
    return found->s_port & 0xFFFF;
}

// The QEV port in network byte order for `proto`, or -1 with zrerrno 26: the
// port key, 36000 when the QEV debug key is set, else the services database.
int resolvePort(const char* proto)
{
    mirrorByMode(ZOR_QEV_PORT, VAK_QEV_PORT);
    mirrorByMode(ZOR_QEV_DEBUG, VAK_QEV_DEBUG);
    // Both keys missing may just mean that the configuration was not read yet. After initenv_ no
    // second mirroring takes place, so the choice below looks at both rows, VAK first.
    if (row(VAK_QEV_PORT) == nullptr && row(ZOR_QEV_PORT) == nullptr) {
        if (initenv_(nullptr, nullptr) < 0)
            return -1;
    }
    const char* key = row(VAK_QEV_PORT) != nullptr ? row(VAK_QEV_PORT) : row(ZOR_QEV_PORT);
    if (key != nullptr) {
        const long value = std::strtol(key, nullptr, 10);
        const int port = static_cast<int>(static_cast<unsigned long>(value) & 0xFFFFu);
        // A key without a usable number, such as "abc", gives 0 and ends the search: neither the
        // debug port nor the services database is tried.
        if (port == 0) {
            zrerrno = ZRE_QEV_NOT_REG;
            return -1;
        }
        return htons(static_cast<uint16_t>(port));
    }
    // Only the presence of the debug key counts, not its text. On a little-endian machine 36000
    // (0x8CA0) is returned as 41100 (0xA08C).
    if (row(VAK_QEV_DEBUG) != nullptr || row(ZOR_QEV_DEBUG) != nullptr)
        return htons(36000);
    const int port = servicePort(proto);
    if (port < 0) {
        zrerrno = ZRE_QEV_NOT_REG;
        return -1;
    }
    return port;
}

// Takes `port` in network byte order. The family goes in right after the clearing because the two
// helpers learn the address layout from nothing else.
void setAddr(struct sockaddr_storage* ss, int family, int kind, int port)
{
    std::memset(ss, 0, sizeof *ss);
    ss->ss_family = static_cast<sa_family_t>(family);
    sockaddr_setspecial(reinterpret_cast<struct sockaddr*>(ss), kind);
    sockaddr_setport(reinterpret_cast<struct sockaddr*>(ss), port);
}

// ---- services handed to other layers ----

void freeQevInfoCacheHook() { freeQevInfoCache_(); }
void freeMasterHostListHook() { freeMasterHostList_(); }
void freePlacementCacheHook() { freePlacementCache_(); }

// ---- what the socket layer learns of the client (installed on its first port
// set-up, initQevPorts_) ----

int qevChanSockHook(win::SOCKET s) { return isQevChanSock_(static_cast<int>(s)); }

void installSockHooks()
{
    // Static because only its address is handed over, and the socket layer may use it after this
    // function has returned.
    static const qevSocketInfo info = {chooseAddrFamily_, qevChanSockHook, resetQevChans_};
    setQevSocketInfo_(&info);
}

// Zero before any constructor runs, so an early call from another static initialiser is
// remembered.
int installedOnce = 0;

// Runs before main in every program that links the QEV client; everything it
// touches is constant-initialised.
struct staticInstall {
    staticInstall() { installQevClient_(); }
} staticInstaller;

}  // namespace

// The first matching row wins. Code 27 has no row, so it ends as 10027 when the transport could
// not settle the edition mode.
void mapQevReply_(int code)
{
    for (const replyRow& r : replyTable) {
        if (r.code == code) {
            zrerrno = r.err;
            return;
        }
    }
    zrerrno = code + 10000;
}

int initQevPorts_()
{
    installQevClient_();
    installSockHooks();
    // Port and family are settled before any slot is touched: a failure leaves channels and
    // addresses as they were, and the caller's first-call flag stays set for another try.
    const int port = resolvePort("udp");
    if (port < 0)
        return -1;
    const int family = chooseAddrFamily_();
    if (family < 0)
        return -1;
    qevClient_.family = family;
    closeQevChan_(QEV_TCP);
    // The wildcard address marks the TCP master as unknown; callQevTcp_ tests for it and runs the
    // discovery first.
    setAddr(&qevClient_.addr[QEV_TCP], family, 2, 0);
    for (int slot : {QEV_PRIMARY, QEV_MASTER, QEV_UNBOUND}) {
        closeQevChan_(slot);
        // The port set here outlives the loopback address: the transport keeps MASTER's port when
        // it adopts a master, and takes PRIMARY's port for named hosts.
        setAddr(&qevClient_.addr[slot], family, 1, port);
    }
    return 0;
}

int getQevTcpPort_()
{
    // Differs from the UDP port only when the services database is asked; a port key or the debug
    // key gives the same number for both.
    return resolvePort("tcp");
}

int chooseAddrFamily_()
{
    const bool v4 = isIPv4Available_() != 0;
    const bool v6 = isIPv6Available_() > 0;
    if (v4 && v6) {
        mirrorByMode(ZOR_DUALSTACK_PREFER_IPV6, VAK_DUALSTACK_PREFER_IPV6);
        const char* prefer = row(VAK_DUALSTACK_PREFER_IPV6);
        // Just "y" or "Y" selects IPv6; "yes" or an unset key gives IPv4.
        return prefer != nullptr && strcasecmp(prefer, "y") == 0 ? AF_INET6 : AF_INET;
    }
    if (v4)
        return AF_INET;
    if (v6)
        return AF_INET6;
    return -1;
}

// Does not call initenv_, so the configuration must be loaded before the first call: an unset row
// is cached as 1 too. Caching also keeps the error below from being logged on each call.
int getRetryNum()
{
    static const char fname[] = "getRetryNum";
    if (qevClient_.retryNum > 0)
        return qevClient_.retryNum;
    int tries = 1;
    const char* text = row(ZOR_QEV_API_NTRIES);
    if (text != nullptr) {
        long value = 0;
        // The length limit keeps strtol far from overflow. "99999" passes here and fails the range
        // test, while "000003" is refused for its six characters.
        if (isDigitString_(text) && std::strlen(text) <= 5)
            value = std::strtol(text, nullptr, 10);
        if (value >= 1 && value <= 65535) {
            tries = static_cast<int>(value);
        } else {
            zr_syslog(LOG_ERR,
                      "%s: The value you set for ZOR_QEV_API_NTRIES <%s> is not valid. Valid values are "
                      "between 1 and 65535. The default value of 1 is being applied instead",
                      fname, text);
        }
    }
    if ((zrDebugClass & (LC_TRACE | LC_COMM)) != 0)
        zr_syslog(LOG_DEBUG, "ZOR_QEV_API_NTRIES is %d", tries);
    qevClient_.retryNum = tries;
    return tries;
}

const char* getEditionMode_()
{
    const char* mode = runEnv_("ZOR_ISV_MODE");
    return mode != nullptr && mode[0] != '\0' ? mode : nullptr;
}

// The transport sets the header bit from this answer. When a request sent without it gets reply
// 27, the mode is fetched and the request built once more, and this function is asked again.
int isEditionModeReq_(int code)
{
    if (getEditionMode_() == nullptr)
        return 0;
    switch (code) {
    case QEV_PLACEMENT:
    case QEV_NO_FALLBACK_REQ:
    case QEV_CLUSTER_NAME:
    case QEV_MASTER_INFO:
    case QEV_HOST_INFO:
    case QEV_CLUSTER_CONF:
    case QEV_EDITION_REQ_15:
    case QEV_EDITION_REQ_16:
    case QEV_EDITION_REQ_102:
        return 1;
    default:
        return 0;
    }
}

int setISVMode(const char* mode)
{
    static const char fname[] = "setISVMode";
    if (putEnv("ZOR_ISV_MODE", mode) != 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "putenv");
        return 0;
    }
    if ((zrDebugClass & (LC_TRACE | LC_COMM)) != 0)
        zr_syslog(LOG_DEBUG2, "%s: set ISV mode <%s>", fname, mode != nullptr ? mode : "");
    return 1;
}

void setQevListFromFirst_(int on) { qevClient_.listFromFirst = on; }
void setQevRediscover_(int on) { qevClient_.rediscover = on; }
int getQevRediscover_() { return qevClient_.rediscover; }
// qevDiscoverMaster_ sets this to 1 around a rediscovery and to 0 afterwards, so a value set
// earlier does not survive one.
void setQevWalkMaster_(int on) { qevClient_.walkMaster = on; }
int getQevWalkMaster_() { return qevClient_.walkMaster; }

void resetQevChans_()
{
    for (int& chan : qevChans_)
        chan = -1;
}

// Pointers obtained from the rotated list are invalid afterwards. Clearing rotatedBuilt lets the
// next walk build it again from the current master list.
int freeMasterHostList_()
{
    std::free(qevClient_.rotatedMasterList);
    qevClient_.rotatedMasterList = nullptr;
    qevClient_.rotatedBuilt = 0;
    return 0;
}

void closeQevChan_(int slot)
{
    if (slot < 0 || slot >= QEV_SLOTS)
        return;
    if (qevChans_[slot] >= 0)
        chanClose_(qevChans_[slot]);
    // The address stays, so the next send on this slot opens a fresh channel to the same peer.
    qevChans_[slot] = -1;
}

int isQevChanSock_(int s)
{
    // An invalid socket is -1 as an int, so a negative `s` must not reach the comparison.
    if (s < 0)
        return 0;
    for (int chan : qevChans_) {
        if (chan >= 0 && static_cast<int>(chanSock_(chan)) == s)
            return 1;
    }
    return 0;
}

void installQevClient_()
{
    if (installedOnce != 0)
        return;
    // Set before the registrations, so a call made from within one of them returns at once.
    installedOnce = 1;
    // The base library's two registration points: the messaging layer's start-up
    // and clean-up steps, and the configuration text from the master.
    const messagingSteps steps = {
        .chanInit = chanInit_,
        .chanFreeTable = [] { (void)chanFreeTable_(); },
        .freeQevInfoCache = freeQevInfoCacheHook,
        .freeMasterHostList = freeMasterHostListHook,
        .freePlacementCache = freePlacementCacheHook,
    };
    registerMessagingSteps_(&steps);
    const confFetchService fetch = {qevFetchConfText_};
    registerConfFetch_(&fetch);
    // The task lists' request to QEV and the cluster name of their task file.
    const taskQevService tasks = {sendQevTask_, zr_getclustername};
    registerTaskQev_(&tasks);
    // The cluster's stored passwords for the user switching.
    const passwordFetchService passwords = {getPassword};
    // getPassword returns a heap buffer, which whoever calls through this registration has to
    // free.
    registerPasswordFetch_(&passwords);
}

void resetQevClientState_()
{
    resetQevChans_();
    // Must come before the state is overwritten below, or the list's pointer would be lost
    // unfreed.
    freeMasterHostList_();
    qevMasterKnown = 0;
    qevMasterDown = 0;
    // firstCall is 1 again, so the next callQev_ repeats the port set-up and reads the time-outs
    // anew. The registrations stay, as installedOnce is not cleared.
    qevClient_ = qevClientState{{}, {}, -1, 5, 20, 1, -1, nullptr, 0, 0, 0, 0, 0};
}
