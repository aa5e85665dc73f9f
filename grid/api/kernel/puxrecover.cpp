#include "grid/api/kernel/puxrecover.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/puxclock.h"
#include "grid/api/kernel/puxlogon.h"
#include "grid/api/kernel/puxregister.h"
#include "grid/api/kernel/queryreq.h"
#include "grid/api/kernel/recoverdata.h"
#include "grid/api/kernel/reqpattern.h"
#include "grid/support/conf/vakconf.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/net/sockchan.h"
#include "grid/support/net/sslchan.h"
#include "grid/support/net/sslctx.h"
#include "grid/support/sys/threads.h"
#include "grid/support/xdr/msgxdr.h"
#include "naming/nsgrid.h"

namespace {

constexpr int kFailedPassesBeforeReread = 10;

// A pass that reached a kernel and failed after it (its log-on or its
// re-registration) starts the next pass at once when it took a second or more,
// else when that second is over: a kernel that closes each connection at once,
// or a read time-out of 0 under which a reply not yet there fails the pass at
// once, would otherwise have recovery open connections as fast as the machine
// can, for as long as it goes on.
constexpr int kShortestFailedPassMs = 1000;

void waitOutThePass(long long passEnds)
{
    if (const int left = chanMsLeft(passEnds); left > 0)
        puxSleep(left);
}

// The connection's freeing releases the backups through the recovery module's
// destroyers; installed before main.
struct backupDestroyInstaller {
    backupDestroyInstaller()
    {
        puxBackupDestroy[0] = freeAllocBackupEntry;
        puxBackupDestroy[1] = freeHostBackupEntry;
        puxBackupDestroy[2] = freeContainerBackupEntry;
    }
} installBackupDestroyers;

// All hosts: the empty selection and no attribute names.
int allHosts(puxHandle* h, hostInfoRow** rows, char*** names)
{
    const puxHostQuery query{"", nullptr};
    return getHostInfo(h, &query, rows, names);
}

std::atomic<recoverHostQueryFn> hostQuery{allHosts};

bool recoverDebug()
{
    return (logClassMask & LC_RECOVER) != 0;
}

// Whether a close or an unregister (from a callback too) has asked recovery
// to end (looked at under the lock). An unregister sets it before it frees
// the registration.
bool isClosing(puxHandle* h)
{
    threadMutexLock(&h->lock);
    const int closing = h->closing;
    threadMutexUnlock(&h->lock);
    return closing != 0;
}

// Closes the old socket (and SSL connection) under the lock and opens a new
// client socket for `family`: 1 done, 0 the connection is closing, -1 no socket.
int replaceSocket(puxHandle* h, int family)
{
    threadMutexLock(&h->lock);
    if (h->closing) {
        threadMutexUnlock(&h->lock);
        return 0;
    }
    if (h->ssl == 1 && h->sslConn != nullptr) {
        sslFree(h->sslConn);
        h->sslConn = nullptr;
    }
    if (h->sock != win::INVALID_SOCKET)
        win::closesocket(h->sock);
    h->sock = _chanClientSocket_(family, 0);
    // A new stream, in step, owing nothing and holding no registration yet.
    h->broken = 0;
    h->owedReply = 0;
    h->awaitingReply = 0;
    h->reRegistered = 0;
    const int ok = h->sock != win::INVALID_SOCKET ? 1 : -1;
    threadMutexUnlock(&h->lock);
    return ok;
}

// One walk over the master list: 1 connected, 0 no master accepted, 2 the
// connection is closing, -1 no socket. Each host is mapped through the proxy
// table with the configured port, as an open maps it.
int walkMasters(puxHandle* h, char* words, size_t size)
{
    char* cursor = h->conf->masterList;
    while (getNextWord(&cursor, words, size) != nullptr) {
        const char* host = words;
        int port = h->conf->port;
        char* proxyHost = nullptr;
        int proxyPort = 0;
        char* errText = nullptr;
        if (puxGetProxyInfo(words, h->conf->port, &proxyHost, &proxyPort, &errText) == 0 && proxyHost != nullptr) {
            host = proxyHost;
            port = proxyPort;
        }
        free(errText);
        struct addrinfo* ai = resolveMasterHost(host);
        if (ai == nullptr || ai->ai_addr == nullptr ||
            ai->ai_addrlen > static_cast<socklen_t>(puxPeerAddrSize)) {
            vakns::ns_freeAddrinfo_(ai);
            continue;
        }
        const int rc = replaceSocket(h, ai->ai_family);
        if (rc <= 0) {
            vakns::ns_freeAddrinfo_(ai);
            return rc == 0 ? 2 : -1;
        }
        memset(h->peerAddr, 0, puxPeerAddrSize);
        memcpy(h->peerAddr, ai->ai_addr, ai->ai_addrlen);
        if (h->peerAddr->sa_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(h->peerAddr)->sin6_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in*>(h->peerAddr)->sin_port = htons(static_cast<uint16_t>(port));
        vakns::ns_freeAddrinfo_(ai);
        if (chanConnect_(h->sock, h->peerAddr, h->conf->connectTimeout * 1000) == 0)
            return 1;
    }
    return 0;
}

// Reads VAK_MASTER_LIST again; a non-empty list replaces the configuration's and
// the word buffer grows to hold it. 0, 1 replaced, -1 no memory.
int rereadMasters(puxHandle* h, char** words, size_t* size)
{
    const char* path = h->openOpts != nullptr ? h->openOpts->confPath : nullptr;
    char* list = pux_getconfparam("VAK_MASTER_LIST", path);
    if (list == nullptr)
        return 0;
    strTrim(list);
    if (*list == '\0') {
        free(list);
        return 0;
    }
    const size_t need = strlen(list) + 1;
    if (need > *size) {
        auto* grown = static_cast<char*>(realloc(*words, need));
        if (grown == nullptr) {
            free(list);
            return -1;
        }
        *words = grown;
        *size = need;
    }
    threadMutexLock(&h->lock);
    free(h->conf->masterList);
    h->conf->masterList = list;
    threadMutexUnlock(&h->lock);
    return 1;
}

// Sends the connection's own registration again and decodes the reply into
// `reply`: 0 done, 1 try the next pass, or the result recovery gives up with.
int reRegister(puxHandle* h, registerReply* reply)
{
    static const char fname[] = "recover";
    registerReq* reg = h->registration;
    if (reg == nullptr)
        return 19;
    const int opcode = (h->regFlags & puxRegExtended) != 0 ? 129 : 4;
    const int32_t flags = reg->flags;
    reg->flags &= ~puxRegRecoverClear;
    char* buf = nullptr;
    int len = 0;
    xdrCall_<registerReq> call{xdr_registerReq, reg};
    const int built = puxEncodeRequest(opcode, registerReqXdrSize(reg), &call, &xdrCall_<registerReq>::run, &buf, &len);
    reg->flags = flags;
    if (built != 0)
        return pux_errno == 2 ? 2 : 3;
    msgHeader rhdr{};
    char* body = nullptr;
    const int blen = callpuxkd_helperUntil(h, buf, len, &rhdr, &body, 5, puxStraysFreed);
    free(buf);
    if (blen < 0) {
        // A reply that did not come in time may still register the client on
        // this connection, which the pass gives up: the request core has shut
        // it down (a late registration's connection keeps no socket open), so
        // that the kernel sees it end also when a close or an unregister ends
        // the passes here and no later pass replaces the socket.
        if (recoverDebug())
            logMessage(LOG_DEBUG, "%s: callpuxkd_helper failed", fname);
        return 1;
    }
    if (rhdr.status != 0) {
        free(body);
        pux_errno = rhdr.status;
        return 19;
    }
    *reply = registerReply{};
    reply->extended = opcode == 129 ? 1 : 0;
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(blen), XDR_DECODE);
    int ok = xdr_lenPrefixed(&xdrs, &reply->client, &rhdr, xdr_registerReq);
    if (!ok)
        logMessage(LOG_ERR, "%s: xdr error for register", fname);
    ok = ok && xdr_lenPrefixed(&xdrs, &reply->allocs, &rhdr, xdr_allocList);
    if (!ok && reply->client.name != nullptr)
        logMessage(LOG_ERR, "%s: xdr error for allocation info", fname);
    const bool allocsOk = ok;
    ok = ok && xdr_lenPrefixed(&xdrs, &reply->containers, &rhdr, xdr_containerList);
    if (!ok && allocsOk)
        logMessage(LOG_ERR, "%s: xdr error for container info", fname);
    xdr_destroy(&xdrs);
    free(body);
    if (!ok) {
        xdr_freeRecord(xdr_registerReply, reply, &rhdr);
        return 1;
    }
    // The echoed record is not needed; the host table is not read.
    xdr_freeRecord(xdr_registerReq, &reply->client, &rhdr);
    return 0;
}

}  // namespace

void setRecoverHostQuery_(recoverHostQueryFn fn)
{
    hostQuery.store(fn != nullptr ? fn : allHosts);
}

int recover(puxHandle* h)
{
    static const char fname[] = "recover";
    if (h == nullptr || h->conf == nullptr || h->conf->masterList == nullptr)
        return 2;
    size_t size = strlen(h->conf->masterList) + 1;
    char* words = static_cast<char*>(logMalloc(size, fname));
    if (words == nullptr)
        return 2;
    int failedPasses = 0;
    int result = 0;
    for (;;) {
        if (isClosing(h))
            break;
        if (failedPasses >= kFailedPassesBeforeReread) {
            const int rc = rereadMasters(h, &words, &size);
            if (rc < 0) {
                result = 2;
                break;
            }
            if (rc > 0)
                failedPasses = 0;
        }
        const long long passEnds = chanDeadline(kShortestFailedPassMs);
        const int walked = walkMasters(h, words, size);
        if (walked == 2)
            break;
        if (walked < 0) {
            result = 26;
            break;
        }
        if (walked == 0) {
            if (recoverDebug())
                logMessage(LOG_DEBUG, "%s: retrying to connect to puxkd ...", fname);
            puxSleep(1000);
            ++failedPasses;
            continue;
        }
        // The open's set-up: the handshake and any receive that blocks are
        // bounded (also under a read time-out of 0).
        if (puxReadyConnection(h) != 0) {
            if (recoverDebug())
                logMessage(LOG_DEBUG, "%s: chanSSLConnect failed (%M), retrying to connect to puxkd ...", fname);
            puxSleep(1000);
            continue;
        }
        if (h->sec != nullptr) {
            const int rc = reLogon(h);
            if (rc == -2) {
                result = 43;
                break;
            }
            if (rc == -1) {
                waitOutThePass(passEnds);
                continue;
            }
        }
        // A registration the caller released while the pass ran is not
        // restored.
        if (isClosing(h))
            break;
        registerReply reply{};
        const int rc = reRegister(h, &reply);
        if (rc == 1) {
            waitOutThePass(passEnds);
            continue;
        }
        if (rc != 0) {
            result = rc;
            break;
        }
        h->reRegistered = 1;
        result = recoverEvents(h, &reply.allocs, &reply.containers);
        freeAllocList(&reply.allocs);
        freeContainerInfoArray(&reply.containers);
        // Recovery gives up here and the listener ends, but the kernel holds
        // the client's registration on this socket (and may owe it the host
        // query's reply): it is shut down, so that the kernel releases it.
        if (result != 0) {
            markConnectionBroken(h);
            break;
        }
        // A callback that unregistered or closed ends the passes: no owed
        // reply is waited for.
        if (isClosing(h))
            break;
        // Recovery puts up with a host query that gave nothing, but not with
        // the connection it left out of step: a reply that came late is read
        // and dropped (the listener's thread waits, up to the default bound),
        // and when it does not come the pass has failed and the next begins.
        // A connection is called recovered only when it works.
        if (dropOwedReply(h, chanBlockingLimitMs(0)) != 0) {
            if (recoverDebug())
                logMessage(LOG_DEBUG, "%s: the connection is out of step after the host query (%M)", fname);
            if (isClosing(h))
                break;
            waitOutThePass(passEnds);
            continue;
        }
        break;
    }
    free(words);
    return result;
}

int recoverEvents(puxHandle* h, allocList* allocs, containerList* containers)
{
    static const char fname[] = "recoverEvents";
    if (h == nullptr || h->registration == nullptr)
        return 0;
    // The release events carry the client's name. A callback may unregister
    // and so free the registration, name and all, while recovery goes on:
    // the events use a copy of their own.
    char* client = strdup(h->registration->name != nullptr ? h->registration->name : "");
    if (client == nullptr)
        return 2;
    recoverTables t = connectionBackups(h);
    hostInfoRow* rows = nullptr;
    char** names = nullptr;
    const int rowCount = hostQuery.load()(h, &rows, &names);
    if (rowCount <= 0 && (logClassMask & LC_RECOVER) != 0)
        logMessage(LOG_ERR, "%s: getHostInfo return %d", fname, rowCount);
    const bool extended = (h->regFlags & puxRegExtended) != 0;
    recoverDiff d;
    int rc = recoverTablesDiff(&t, allocs, containers, rowCount > 0 ? rows : nullptr, rowCount > 0 ? rowCount : 0,
                               client, extended, &d);
    // Each event goes out only while the registration is the caller's: once
    // a callback has unregistered or closed the connection, recovery
    // delivers nothing more.
    bool delivering = rc == 0;
    auto deliver = [h, &delivering](int32_t type, void* payload) {
        delivering = delivering && !isClosing(h);
        if (delivering) {
            puxEvent e{type, payload};
            dispatchEvent(h, &e);
        }
        return delivering;
    };
    for (size_t i = 0; delivering && i < d.hostStates.size(); ++i)
        deliver(puxEvHost, &d.hostStates[i]);
    for (size_t i = 0; delivering && i < d.containerStates.size(); ++i)
        deliver(puxEvContainer, &d.containerStates[i]);
    if (delivering && extended && !d.released2.empty()) {
        std::vector<allocHosts2*> ptrs;
        try {
            for (auto& e : d.released2)
                ptrs.push_back(&e);
        } catch (const std::bad_alloc&) {
            rc = 2;
        }
        allocEvent2 ev{static_cast<int32_t>(ptrs.size()), ptrs.data(), client, 0};
        // The released parts leave the backups as the kernel no longer holds them.
        if (rc == 0 && deliver(puxEvAlloc2, &ev))
            recoverTablesRelease(&t, ev.count, nullptr, ptrs.data());
    } else if (delivering && !extended && !d.released.empty()) {
        allocEvent ev{static_cast<int32_t>(d.released.size()), d.released.data(), client, 0};
        if (deliver(puxEvAlloc, &ev))
            recoverTablesRelease(&t, ev.count, d.released.data(), nullptr);
    }
    for (size_t i = 0; delivering && i < d.grants.size(); ++i)
        deliver(puxEvGrant, &d.grants[i]);
    if (rowCount > 0)
        pux_freehostinfo(rows, rowCount, names);
    free(client);
    return rc;
}

int initRecoverData(puxHandle* h, allocList* allocs, containerList* containers)
{
    recoverTables t = connectionBackups(h);
    if (recoverTablesInit(&t, allocs, containers) != 0) {
        pux_errno = 2;
        return -1;
    }
    return 0;
}

int addAllocBackup(puxHandle* h, allocGrant* grant)
{
    recoverTables t = connectionBackups(h);
    return recoverTablesAddGrant(&t, grant);
}

void releaseAllocBackup(puxHandle* h, int type, puxReleasedPayload* payload)
{
    if (payload == nullptr)
        return;
    recoverTables t = connectionBackups(h);
    if (type == puxEvReleased)
        recoverTablesRelease(&t, payload->count, static_cast<allocHosts*>(payload->element), nullptr);
    else if (type == puxEvReleased2)
        recoverTablesRelease(&t, payload->count, nullptr, static_cast<allocHosts2**>(payload->element));
}

int containerStateChgBackup(puxHandle* h, containerStateEvent* ev)
{
    recoverTables t = connectionBackups(h);
    return recoverTablesContainerState(&t, ev);
}

int hostStateChgBackup(puxHandle* h, hostStateEvent* ev)
{
    recoverTables t = connectionBackups(h);
    return recoverTablesHostState(&t, ev);
}
