// The kernel connection: settings, opens over the master list, close and free.
#include "grid/api/kernel/puxconn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxevent.h"
#include "grid/api/kernel/puxlogon.h"
#include "grid/support/conf/vakconf.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"
#include "grid/support/plugin/secctx.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/nsgrid.h"
#include "naming/proxy.h"
#include "naming/sockaddr.h"
#include "nt/posix.h"
#include "nt/pwcipher.h"
#include "win/iocp.h"
#include "win/tls.h"

// Destructors for the values of the three recovery backup tables, matched by index to the order
// freeConnection lists them: allocations, hosts, containers. A null entry is passed on to
// h_freeTab as it is.
void (*puxBackupDestroy[3])(void*) = {nullptr, nullptr, nullptr};

namespace {

constexpr int pathSize = 1024;
constexpr int masterCacheBuckets = 11;
constexpr int backupBuckets = 17;
constexpr int hostPartMax = 1023;

// The last-good-master cache and its lock.
hashTab* masterCache = nullptr;
win::CRITICAL_SECTION masterCacheLock;
int masterCacheLockInit = 0;

// Hands the lazily initialised lock to onceLockGuard. Each access to masterCache in pux_open2,
// freeMasterCache and masterCacheLookup_ happens while one of these is in scope.
struct cacheGuard : onceLockGuard {
    cacheGuard() : onceLockGuard(&masterCacheLockInit, &masterCacheLock) {}
};

// "<dir>/vak.conf" of the first of VAK_ENVDIR, VAK_CONFDIR that is set, into buf;
// false when neither is.
bool confPathFromEnv(char* buf, size_t size)
{
    const char* dir = getenv("VAK_ENVDIR");
    // Being set is what counts: an empty VAK_ENVDIR still wins over VAK_CONFDIR and gives
    // "/vak.conf".
    if (dir == nullptr) {
        dir = getenv("VAK_CONFDIR");
    }
    if (dir == nullptr) {
        return false;
    }
    snprintf(buf, size, "%s/vak.conf", dir);
    return true;
}

// The value of a decimal text as atoi reads it (leading blanks, a sign, leading
// digits), kept in `*out` only when it fits an int; false when it does not.
bool leadingInt(const char* text, long* out)
{
    // strtol reports overflow through errno but does not clear it on success, so a stale ERANGE
    // has to be removed first. The INT_MAX and INT_MIN checks catch values that fit a 64-bit long
    // but not an int.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        return false;
    }
    *out = end == text ? 0 : v;
    return true;
}

// A kernel port: 1..65535, else 0.
int32_t portValue(const char* text)
{
    long v = 0;
    // Zero doubles as the failure result, which callers test for. "6444x" gives 6444, because
    // trailing text is ignored; "70000" and "abc" both give 0.
    if (text == nullptr || !leadingInt(text, &v) || v <= 0 || v > 65535) {
        return 0;
    }
    return static_cast<int32_t>(v);
}

// A time-out in seconds: the value, or `dflt` when missing or negative.
int32_t timeoutValue(const char* text, int32_t dflt)
{
    long v = 0;
    // Zero is a valid value here and is kept. Text without digits also reads as 0 rather than as
    // the default, while "-5" or a number too large for an int gives the default.
    if (text == nullptr || !leadingInt(text, &v) || v < 0) {
        return dflt;
    }
    return static_cast<int32_t>(v);
}

bool markerExists(const char* path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as a marker even when its target
    // is gone.
    return lstat(path, &st) == 0;
}

// Creates an empty marker file: exclusively of links (O_NOFOLLOW), mode 0600, an
// existing file kept as it is.
void markerCreate(const char* host, int port)
{
    char path[pathSize];
    if (masterMarkerPath(host, port, path, sizeof path) != 0) {
        return;
    }
    // Without O_EXCL an existing marker simply opens, and without O_TRUNC its content stays. A
    // symbolic link in its place makes the open fail, which is logged and otherwise ignored: a
    // marker affects just the order in which hosts are tried.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        logMessage(LOG_DEBUG, "%s: open(%s) failed, %m.", "markerCreate", path);
        return;
    }
    close(fd);
}

void markerDelete(const char* host, int port)
{
    char path[pathSize];
    if (masterMarkerPath(host, port, path, sizeof path) == 0) {
        unlink(path);
    }
}

// One open's walk over the master list: hosts without a marker file in list
// order, then the deferred ones (with a marker) in list order.
struct masterWalk {
    std::string list;
    // Points into the buffer of `list`, so a walk must not be copied or moved. `list` has to stay
    // declared before it, because members are initialised in declaration order.
    char* cursor;
    int port;
    std::deque<std::string> deferred;

    masterWalk(const char* masters, int p) : list(masters), cursor(list.data()), port(p) {}

    // The next host into `host`; `isDeferred` tells where it came from. False when
    // no host is left.
    bool next(std::string* host, bool* isDeferred)
    {
        char word[hostPartMax + 1];
        // Marked hosts met on the way are queued, not returned. With the list "a b c" and a marker
        // for a, the calls give b, c, then a. When no marker path can be built, as with TEMP
        // unset, the host is returned in its plain list order.
        while (getNextWord(&cursor, word, sizeof word) != nullptr) {
            char path[pathSize];
            if (masterMarkerPath(word, port, path, sizeof path) == 0 && markerExists(path)) {
                deferred.emplace_back(word);
                continue;
            }
            *host = word;
            *isDeferred = false;
            return true;
        }
        if (deferred.empty()) {
            return false;
        }
        *host = deferred.front();
        // Taking the host off the queue means that each deferred host is offered once, so the walk
        // ends even if none of them answers.
        deferred.pop_front();
        *isDeferred = true;
        return true;
    }
};

// The copy of `conf` that pux_openlist opens (null with pux_errno 2).
puxConf* copyListConf(const puxConf* src)
{
    // Zeroed memory lets freePuxConf release a copy that was only partly filled when an allocation
    // failed.
    auto* c = static_cast<puxConf*>(calloc(1, sizeof(puxConf)));
    if (c == nullptr) {
        pux_errno = 2;
        return nullptr;
    }
    c->masterList = strdup(src->masterList);
    c->name = src->name != nullptr ? strdup(src->name) : nullptr;
    c->port = src->port;
    // A time-out of 0 is replaced by the default here, unlike in readPuxConf, which keeps a
    // configured 0.
    c->connectTimeout = src->connectTimeout > 0 ? src->connectTimeout : 5;
    c->readTimeout = src->readTimeout > 0 ? src->readTimeout : 60;
    bool ok = c->masterList != nullptr && (src->name == nullptr || c->name != nullptr);
    // Below this version the two security fields of the caller's record are not read, and the copy
    // keeps them zero, which means a plain connection.
    if (ok && puxPeerVersion >= 0x10200) {
        c->ssl = src->ssl;
        if (src->sslParams != nullptr) {
            c->sslParams = strdup(src->sslParams);
            ok = c->sslParams != nullptr;
        }
    }
    if (!ok) {
        freePuxConf(c);
        pux_errno = 2;
        return nullptr;
    }
    return c;
}

// The socket receive time-out of chanBlockingLimitMs. The request core never
// blocks in a receive (its reads poll by their own deadlines), so this bounds
// only receives that block.
void setReadPieceTimeout(puxHandle* h)
{
    // The limit is split for timeval: 2500 ms becomes 2 seconds and 500000 microseconds.
    const int ms = chanBlockingLimitMs(h->conf->readTimeout);
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (win::setsockopt(h->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        logMessage(LOG_DEBUG, "%s: setsockopt(SO_RCVTIMEO) failed, %n.", "puxReadyConnection");
    }
}

// The log host resolver: the local name's official name through the grid
// client's host-name service.
int logHostFromCache(const char* name, char* buf, int size)
{
    return vakns::ns_getHostNameByName_(name, buf, size) != nullptr ? 0 : -1;
}

// The constructor of this static object registers the resolver during static initialisation, so no
// explicit set-up call is needed.
struct installLogHostResolver {
    installLogHostResolver() { setLogHostResolver(&logHostFromCache); }
} installLogHostResolverOnce;

} // namespace

char* pux_getconfparam(const char* key, const char* path)
{
    if (key == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    char file[pathSize];
    if (path != nullptr) {
        snprintf(file, sizeof file, "%s", path);
    } else if (!confPathFromEnv(file, sizeof file)) {
        snprintf(file, sizeof file, "%s/vak.conf", zr::getSystemRoot());
    }
    vakConfParam tab[] = {{key, nullptr}, {nullptr, nullptr}};
    readVakConf(file, tab);
    if (tab[0].value == nullptr) {
        pux_errno = 48;
        return nullptr;
    }
    return tab[0].value;
}

puxConf* readPuxConf(const char* path)
{
    // These are the indexes into `tab` below, so both lists must keep the same order; kEnd stands
    // for the terminating null entry.
    enum { kMaster, kPort, kConnect, kRead, kTsPort, kTs, kTsParams, kMasterWex, kEnd };
    vakConfParam tab[] = {
        {"VAK_MASTER_LIST", nullptr},        {"VAK_KD_PORT", nullptr},
        {"VAK_CONNECT_TIMEOUT", nullptr},    {"VAK_READ_TIMEOUT", nullptr},
        {"VAK_KD_TS_PORT", nullptr},         {"VAK_TRANSPORT_SECURITY", nullptr},
        {"VAK_CLIENT_TS_PARAMS", nullptr},   {"VAK_MASTER_LIST_WEX", nullptr},
        {nullptr, nullptr},
    };
    char file[pathSize];
    // Stays null when there is neither an argument nor an environment directory; unlike
    // pux_getconfparam, this function does not build the system root path itself.
    const char* use = path;
    if (use == nullptr && confPathFromEnv(file, sizeof file)) {
        use = file;
    }
    readVakConf(use, tab);

    puxConf* conf = nullptr;
    int err = 0;
    // The second key serves as a fallback and is ignored when VAK_MASTER_LIST has a value.
    const char* masters = tab[kMaster].value != nullptr ? tab[kMaster].value : tab[kMasterWex].value;
    // Each condition of this chain does one step of the work, and the first failure sets `err` and
    // skips the rest: 42 for a missing or bad setting, 2 for failed memory.
    if (masters == nullptr || tab[kPort].value == nullptr) {
        err = 42;
    } else if ((conf = static_cast<puxConf*>(calloc(1, sizeof(puxConf)))) == nullptr) {
        err = 2;
    } else if ((conf->port = portValue(tab[kPort].value)) == 0) {
        err = 42;
    } else if ((conf->masterList = strdup(masters)) == nullptr) {
        err = 2;
    } else if (*strTrim(conf->masterList) == '\0') {
        err = 42;
    } else {
        conf->connectTimeout = timeoutValue(tab[kConnect].value, 5);
        conf->readTimeout = timeoutValue(tab[kRead].value, 60);
        // Any value other than "SSL", in whatever case, is an error rather than a plain
        // connection. The security port replaces the port stored above, yet VAK_KD_PORT must still
        // be present and valid for the chain to get this far.
        if (tab[kTs].value != nullptr) {
            if (strcasecmp(tab[kTs].value, "SSL") != 0 || tab[kTsPort].value == nullptr ||
                (conf->port = portValue(tab[kTsPort].value)) == 0) {
                err = 42;
            } else {
                conf->ssl = 1;
            }
        }
        if (err == 0 && tab[kTsParams].value != nullptr &&
            (conf->sslParams = strdup(tab[kTsParams].value)) == nullptr) {
            err = 2;
        }
    }
    // The record holds its own copies of the texts, so the table can go before either return.
    freeParamTab(tab);
    if (err != 0) {
        // The record is null if the chain stopped before its allocation, which freePuxConf
        // accepts. pux_errno is set after the release so that nothing done there can replace it.
        freePuxConf(conf);
        pux_errno = err;
        return nullptr;
    }
    return conf;
}

void freePuxConf(puxConf* conf)
{
    if (conf == nullptr) {
        return;
    }
    free(conf->masterList);
    free(conf->name);
    free(conf->sslParams);
    free(conf);
}

// Builds the marker's name from TEMP, the host's first label in lower case, and the port. With
// TEMP "/tmp", host "Node1.grid" and port 6444 the result is "/tmp/VAKCONN_node1_6444"; hosts with
// the same first label and port therefore share a marker.
int masterMarkerPath(const char* host, int port, char* buf, int size)
{
    const char* temp = getenv("TEMP");
    if (temp == nullptr || host == nullptr || buf == nullptr || size <= 0) {
        return -1;
    }
    char part[hostPartMax + 1];
    int n = 0;
    for (; host[n] != '\0' && host[n] != '.' && n < hostPartMax; ++n) {
        const char c = host[n];
        // A '/' would leave the temporary directory; the part is a file name.
        part[n] = c == '/' ? '_' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    part[n] = '\0';
    const int len = snprintf(buf, static_cast<size_t>(size), "%s/VAKCONN_%s_%d", temp, part, port);
    // snprintf returns the length it needed, so a value of at least `size` means the path was cut.
    // It is refused, since a shortened name could belong to another host.
    return (len < 0 || len >= size) ? -1 : 0;
}

int puxGetProxyInfo(const char* host, int port, char** proxyHost, int* proxyPort, char** errText)
{
    return getProxyInfo_(host, port, proxyHost, proxyPort, errText);
}

void puxGetProxyError(char** text)
{
    getProxyError_(text);
}

// Sets up the name service on the first call, whichever thread makes it; call_once holds other
// callers until that is done. A successful result is released by the caller with ns_freeAddrinfo_.
struct addrinfo* resolveMasterHost(const char* host)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The service keeps the texts it is given: they stay for the process.
        static char* hostsDir = pux_getconfparam("VAK_CONFDIR", nullptr);
        static char* mask = pux_getconfparam("VAK_PREFERRED_IP_MASK", nullptr);
        nsOptions opts{};
        opts.hostsDir = hostsDir;
        opts.preferredIpMask = mask;
        vakns::ns_init_(&opts);
    });
    return vakns::ns_getAddrinfoByName_(host);
}

puxHandle* pux_openconf(const puxOpenOpts* opts)
{
    if (netStartup() != 0) {
        pux_errno = 26;
        return nullptr;
    }
    puxConf* conf = readPuxConf(opts != nullptr ? opts->confPath : nullptr);
    if (conf == nullptr) {
        return nullptr;
    }
    // pux_open2 owns the configuration from here on, also when it fails, so it must not be freed
    // in this function.
    puxHandle* h = pux_open2(conf);
    if (h == nullptr || opts == nullptr) {
        return h;
    }
    // The handle keeps its own copy of the options, so the caller's record need not outlive this
    // call.
    h->openOpts = static_cast<puxOpenOpts*>(calloc(1, sizeof(puxOpenOpts)));
    if (h->openOpts != nullptr) {
        h->openOpts->flags = opts->flags;
        if (opts->confPath != nullptr && (h->openOpts->confPath = strdup(opts->confPath)) == nullptr) {
            free(h->openOpts);
            // Clearing the pointer sends a failed path copy through the same failure branch as a
            // failed record allocation.
            h->openOpts = nullptr;
        }
    }
    if (h->openOpts == nullptr) {
        freeConnection(h);
        pux_errno = 2;
        return nullptr;
    }
    return h;
}

// Tries the configurations in order and returns the first connection that opens. If none does,
// pux_errno is what the last attempt left.
puxHandle* pux_openlist(int count, const puxConf* confs)
{
    if (netStartup() != 0) {
        pux_errno = 26;
        return nullptr;
    }
    if (count <= 0 || confs == nullptr) {
        pux_errno = 1;
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // An invalid entry ends the whole call, even if later entries are good; entries before it
        // have already been tried by then.
        if (confs[i].masterList == nullptr || confs[i].port <= 0) {
            pux_errno = 1;
            return nullptr;
        }
        // pux_open2 consumes its argument, so it gets a copy and the caller's array stays intact.
        puxConf* c = copyListConf(&confs[i]);
        if (c == nullptr) {
            return nullptr;
        }
        puxHandle* h = pux_open2(c);
        if (h != nullptr) {
            return h;
        }
    }
    return nullptr;
}

// Takes ownership of `conf` on every path: it is freed directly until the handle holds it, and by
// freeConnection afterwards. Success means a connected socket, a finished handshake where SSL is
// on, and a ready lock and recovery tables.
puxHandle* pux_open2(puxConf* conf)
{
    static const char fname[] = "pux_open2";
    if (conf == nullptr || conf->masterList == nullptr) {
        freePuxConf(conf);
        pux_errno = 1;
        return nullptr;
    }
    auto* h = static_cast<puxHandle*>(calloc(1, sizeof(puxHandle)));
    if (h == nullptr) {
        freePuxConf(conf);
        pux_errno = 2;
        return nullptr;
    }
    // Must come before the first freeConnection: the zero left by calloc would be taken for an
    // open socket and closed.
    h->sock = win::INVALID_SOCKET;
    h->conf = conf;
    h->ssl = conf->ssl;
    h->peerAddr = static_cast<struct sockaddr*>(calloc(1, puxPeerAddrSize));
    if (h->peerAddr == nullptr) {
        freeConnection(h);
        pux_errno = 2;
        return nullptr;
    }
    if (h->ssl == 1) {
        if (conf->sslParams != nullptr && (h->sslParams = strdup(conf->sslParams)) == nullptr) {
            freeConnection(h);
            pux_errno = 2;
            return nullptr;
        }
        h->sslCtx = sslCtxCreate(h->sslParams, 0);
        if (h->sslCtx == nullptr) {
            // The error is saved because the clean-up calls may change pux_errno.
            const int err = pux_errno;
            freeConnection(h);
            pux_errno = err;
            return nullptr;
        }
    }

    char key[pathSize + 16];
    // The key joins list and port, as in "a b:6444". masterCacheLookup_ builds it with the same
    // format and buffer size, and the two must stay alike for its lookups to match.
    snprintf(key, sizeof key, "%s:%d", conf->masterList, conf->port);
    std::string cached;
    bool haveCached = false;
    {
        // The lock covers just the lookup, not the connection attempts. The name is copied into a
        // string because another open may free the stored text once the lock is released.
        cacheGuard g;
        if (masterCache == nullptr && (masterCache = h_createTab(masterCacheBuckets)) == nullptr) {
            freeConnection(h);
            pux_errno = 2;
            return nullptr;
        }
        if (const auto* v = static_cast<const char*>(h_getEnt(masterCache, key))) {
            cached = v;
            haveCached = true;
        }
    }

    masterWalk walk(conf->masterList, conf->port);
    std::string host;
    bool connected = false;
    bool fromCache = false;
    // The cached host goes first and does not use up its place in the list. If it refuses, it gets
    // a marker before the walk starts: with list "a b" and a cached, the order becomes a, b, then
    // a once more.
    for (;;) {
        bool deferred = false;
        if (haveCached) {
            host = cached;
            fromCache = true;
        } else {
            fromCache = false;
            if (!walk.next(&host, &deferred)) {
                break;
            }
        }
        char* proxyHost = nullptr;
        int proxyPort = 0;
        char* proxyErr = nullptr;
        const char* target = host.c_str();
        int port = conf->port;
        // The mapping affects the address connected to, and nothing else: markers and the cache
        // keep using the listed host and the configured port.
        if (getProxyInfo_(host.c_str(), conf->port, &proxyHost, &proxyPort, &proxyErr) == 0 &&
            proxyHost != nullptr) {
            target = proxyHost;
            port = proxyPort;
        }
        free(proxyErr);
        const std::string targetHost = target;
        struct addrinfo* ai = resolveMasterHost(targetHost.c_str());
        if (ai == nullptr) {
            logMessage(LOG_DEBUG, "%s: cannot resolve master host %s", fname, targetHost.c_str());
            haveCached = false;  // a cached host that does not resolve is dropped
            continue;
        }
        h->sock = _chanClientSocket_(ai->ai_family, 0);
        // Failing to create a socket is a local problem, not one of this host, so the open ends
        // with 26 instead of moving on.
        if (h->sock == win::INVALID_SOCKET) {
            vakns::ns_freeAddrinfo_(ai);
            freeConnection(h);
            pux_errno = 26;
            return nullptr;
        }
        // An address too large for the buffer gets length 0. The connect is then skipped and the
        // host handled like one that refused.
        const size_t alen = ai->ai_addrlen <= static_cast<socklen_t>(puxPeerAddrSize) ? ai->ai_addrlen : 0;
        memset(h->peerAddr, 0, puxPeerAddrSize);
        memcpy(h->peerAddr, ai->ai_addr, alen);
        vakns::ns_freeAddrinfo_(ai);
        sockaddr_setport(h->peerAddr, htons(static_cast<uint16_t>(port)));
        // The configured time-out is in seconds and the connect takes milliseconds, so 5 becomes
        // 5000.
        if (alen != 0 && chanConnect_(h->sock, h->peerAddr, conf->connectTimeout * 1000) == 0) {
            if (deferred) {
                markerDelete(host.c_str(), conf->port);
            }
            connected = true;
            break;
        }
        logMessage(LOG_DEBUG, "%s: connect to %s:%d failed, %n.", fname, targetHost.c_str(), port);
        win::closesocket(h->sock);
        // Without this reset, freeConnection would close the same descriptor again when no further
        // host is left.
        h->sock = win::INVALID_SOCKET;
        markerCreate(host.c_str(), conf->port);
        haveCached = false;
    }
    if (!connected) {
        freeConnection(h);
        pux_errno = 25;
        return nullptr;
    }
    if (!fromCache) {
        // The listed host is cached, before the proxy mapping: the next open maps it
        // once, as this one did.
        cacheGuard g;
        // Another open may have stored a host under this key meanwhile, so the old entry is
        // removed and its text freed before the new one goes in. If the copy fails, the key stays
        // uncached and the open still succeeds.
        free(h_delEnt(masterCache, key));
        char* copy = strdup(host.c_str());
        if (copy != nullptr) {
            h_addEnt(masterCache, key, copy);
        }
    }

    h->events = linkCreate();
    if (h->events == nullptr) {
        freeConnection(h);
        pux_errno = 2;
        return nullptr;
    }
    if (puxReadyConnection(h) != 0) {
        const int err = pux_errno;
        freeConnection(h);
        pux_errno = err;
        return nullptr;
    }
    threadMutexInit(&h->lock);
    // Tells pux_close and freeConnection that the mutex exists; handles that fail earlier are
    // released without touching it.
    h->lockInit = 1;
    h->listener = nullptr;
    h->closing = 0;
    h->freeOnListenerExit = 0;
    h->recovery = static_cast<puxRecovery*>(calloc(1, sizeof(puxRecovery)));
    // Creation stops at the first table that fails. The others are still null from calloc, and
    // freeConnection skips them.
    if (h->recovery == nullptr || (h->recovery->allocBackup = h_createTab(backupBuckets)) == nullptr ||
        (h->recovery->hostBackup = h_createTab(backupBuckets)) == nullptr ||
        (h->recovery->containerBackup = h_createTab(backupBuckets)) == nullptr) {
        freeConnection(h);
        pux_errno = 2;
        return nullptr;
    }
    return h;
}

int puxReadyConnection(puxHandle* h)
{
    // The receive time-out is set before the handshake so that it also bounds blocking receives
    // made during it. On failure the socket stays open and belongs to the caller.
    sockNoDelay(h->sock);
    setReadPieceTimeout(h);
    if (h->ssl == 1 && chanSSLConnect(h->sslCtx, &h->sslConn, h->sslParams, "puxkd", h->conf->masterList, h->sock,
                                      chanBlockingLimitMs(h->conf->readTimeout)) != 0) {
        return -1;
    }
    return 0;
}

void pux_close(puxHandle* h)
{
    if (h == nullptr) {
        return;
    }
    // Runs first, while the socket and the listener still exist and before the closing flag is
    // set.
    pux_logoff(h);
    if (h->lockInit) {
        threadMutexLock(&h->lock);
    }
    h->closing = 1;
    // A callback may close its own connection. The listener cannot join itself, so the release is
    // left to listenerEnds, which reads freeOnListenerExit under this same lock. The caller must
    // not use the handle after this returns.
    const bool fromListener = h->listener != nullptr && onListenerThread(h);
    if (fromListener) {
        h->freeOnListenerExit = 1;
    }
    if (h->lockInit) {
        threadMutexUnlock(&h->lock);
    }
    if (fromListener) {
        return;
    }
    if (h->listener != nullptr) {
        // The lock must be free by now: the listener takes it in listenerEnds, and joining while
        // holding it would block both threads for good.
        threadJoin(h->listener, nullptr);
        h->listener = nullptr;
    }
    freeConnection(h);
}

namespace {
// The connection whose listener runs on this thread, if any.
thread_local const puxHandle* listenerOf = nullptr;
}  // namespace

void listenerThreadOf(const puxHandle* h)
{
    listenerOf = h;
}

// The variable is per thread, so no lock is needed. The null test matters because threads that are
// not listeners hold a null there too.
bool onListenerThread(const puxHandle* h)
{
    return h != nullptr && listenerOf == h;
}

// Has to be the listener's last use of the handle, because a close made from a callback leaves the
// release to this function.
void listenerEnds(puxHandle* h)
{
    listenerOf = nullptr;
    threadMutexLock(&h->lock);
    // The flag is copied so that the mutex can be unlocked before freeConnection destroys it.
    const int mine = h->freeOnListenerExit;
    threadMutexUnlock(&h->lock);
    if (!mine) {
        return;
    }
    // pux_close returned to the callback without waiting: nobody joins this
    // thread, so its handle is let go here and the thread's end frees the rest.
    const win::HANDLE self = h->listener;
    h->listener = nullptr;
    freeConnection(h);
    // Uses the local copy of the thread handle, as `h` no longer exists at this point.
    threadDetach(self);
}

// Tries to destroy a context that is no longer in use. When the plug-in refuses, the context is
// kept on the handle's list, and freeConnection tries it again.
void retireSecContext(puxHandle* h, secCtx* old)
{
    if (old == nullptr || secCtxDestroy(&old) == 0) {
        return;
    }
    if (h->retiredSec == nullptr) {
        h->retiredSec = linkCreate();
    }
    if (linkPush(h->retiredSec, old) != 0) {
        logMessage(LOG_ERR, "%s: a replaced security context could not be kept for its destruction",
                   "retireSecContext");
    }
}

// Releases a handle at any stage of its opening, relying on zeroed fields and an invalid socket
// for what was not reached. It takes no lock, so no other thread may still be using the handle.
void freeConnection(puxHandle* h)
{
    if (h == nullptr) {
        return;
    }
    // The SSL connection goes before the context it was made from, and both go before the socket
    // beneath them is closed.
    if (h->ssl == 1) {
        sslFree(h->sslConn);
        sslCtxFree(h->sslCtx);
        free(h->sslParams);
    }
    if (h->sock != win::INVALID_SOCKET) {
        win::closesocket(h->sock);
    }
    free(h->peerAddr);
    if (h->openOpts != nullptr) {
        free(h->openOpts->confPath);
        free(h->openOpts);
    }
    if (h->registration != nullptr) {
        free(h->registration->name);
        free(h->registration->text2);
        free(h->registration->callbacks);
        free(h->registration);
    }
    freePuxConf(h->conf);
    if (h->events != nullptr) {
        // The queue is emptied first so that each event still waiting is released by freeEvent.
        while (auto* ev = static_cast<puxEvent*>(linkPop(h->events))) {
            freeEvent(ev);
        }
        linkFree(h->events);
    }
    if (h->recovery != nullptr) {
        // This order must match the indexes of puxBackupDestroy, or a table's values would go to
        // the wrong destructor.
        hashTab* tabs[3] = {h->recovery->allocBackup, h->recovery->hostBackup, h->recovery->containerBackup};
        for (int i = 0; i < 3; ++i) {
            if (tabs[i] != nullptr) {
                h_freeTab(tabs[i], puxBackupDestroy[i]);
            }
        }
        freeClearPasswd_(h->recovery->user);
        freeClearPasswd_(h->recovery->password);
        free(h->recovery);
    }
    if (h->chunkFlag) {
        threadKeyDelete(h->chunkKey);
    }
    if (h->lockInit) {
        threadMutexDestroy(&h->lock);
    }
    // The current context too gets a second try when the plug-in refuses once.
    secCtx* current = h->sec;
    // The pointer is cleared and the context passed through retireSecContext, so a refusal puts it
    // on the list that the loop below works through.
    h->sec = nullptr;
    retireSecContext(h, current);
    if (h->retiredSec != nullptr) {
        while (auto* old = static_cast<secCtx*>(linkPop(h->retiredSec))) {
            // A second refusal is logged and the context let go, so a stubborn plug-in cannot keep
            // the handle from being freed.
            if (secCtxDestroy(&old) != 0) {
                logMessage(LOG_ERR, "%s: the security plug-in refused to destroy a replaced context", "pux_close");
            }
        }
        linkFree(h->retiredSec);
    }
    free(h);
}

void freeMasterCache()
{
    cacheGuard g;
    if (masterCache != nullptr) {
        h_freeTab(masterCache, nullptr);
        // With the pointer null, the next pux_open2 creates a new table, so the cache may be
        // dropped between opens.
        masterCache = nullptr;
    }
}

// Reads the cache without creating it. The name is copied out while the lock is held, because
// another open may replace the entry afterwards; on -1 the buffer is left untouched.
int masterCacheLookup_(const char* masterList, int port, char* buf, int size)
{
    char key[pathSize + 16];
    snprintf(key, sizeof key, "%s:%d", masterList, port);
    cacheGuard g;
    const char* v = masterCache != nullptr ? static_cast<const char*>(h_getEnt(masterCache, key)) : nullptr;
    if (v == nullptr) {
        return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", v);
    return 0;
}
