// The DOK client's connection table and socket-to-host list.
#include "comm/dok/hostconn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/hash.h"
#include "naming/ns.h"
#include "win/sockets.h"

namespace {

// Keeps the DOK connections in a hash table keyed by official host name, with a separate list that
// leads from a socket back to its host. hostConnInit_ has to run first; until then lookups find
// nothing and hostConnSet_ fails. Lookups by host resolve the name through the naming layer before
// they touch the table. List nodes and the name array borrow the table's key strings, so they are
// dropped when the entries they point into go.
constexpr int officialNameSize = 1024;

hTab connTab{};
bool tabReady = false;

struct hostSockNode {
    int32_t sock;
    const char* host;   // the table's copy of the key
    hostSockNode* next;
};
hostSockNode* hostSocks = nullptr;   // newest first

hostConnInfo listTable[hostConnListMax];
std::vector<char*> hostNames;

// The record of a host's official name; null when the name does not resolve
// or has no record.
hEnt* entryOf(const char* host)
{
    if (!tabReady || host == nullptr) {
        return nullptr;
    }
    char official[officialNameSize];
    if (ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
        return nullptr;
    }
    return h_getEnt_(&connTab, official);
}

hostConn* recOf(hEnt* e)
{
    return e != nullptr ? static_cast<hostConn*>(e->hData) : nullptr;
}

} // namespace

int hostConnInit_()
{
    if (h_initTab_(&connTab, 0) != 0) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    tabReady = true;
    return 0;
}

void hostSockClear_()
{
    while (hostSocks != nullptr) {
        hostSockNode* n = hostSocks;
        hostSocks = n->next;
        free(n);
    }
}

void hostConnFreeAll_()
{
    hostSockClear_();
    if (!tabReady) {
        return;
    }
    hWalk walk;
    for (hEnt* e = h_firstEnt_(&connTab, &walk); e != nullptr; e = h_nextEnt_(&walk)) {
        const hostConn* c = recOf(e);
        if (c == nullptr) {
            continue;
        }
        if (c->sock >= 0) {
            win::closesocket(static_cast<win::SOCKET>(c->sock));
        }
        if (c->sock2 >= 0) {
            win::closesocket(static_cast<win::SOCKET>(c->sock2));
        }
    }
    h_freeTab_(&connTab, nullptr);
    tabReady = false;
    hostNames.clear();
}

int hostConnSet_(const char* host, int sock, int sock2, int lastRefCode)
{
    if (!tabReady || host == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    char official[officialNameSize];
    if (ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
        zrerrno = ZRE_BAD_HOST;
        return -1;
    }
    int isNew = 0;
    hEnt* e = h_addEnt_(&connTab, official, &isNew);
    if (e == nullptr) {
        return -1;
    }
    // An entry without a record is a new host; it starts with all three words at -1, so words not
    // passed in read as unset.
    if (e->hData == nullptr) {
        auto* c = static_cast<hostConn*>(malloc(sizeof(hostConn)));
        if (c == nullptr) {
            // Takes the entry back out, so that no host is left in the table without a record.
            h_rmEnt_(&connTab, e);
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        *c = hostConn{-1, -1, -1};
        e->hData = c;
    }
    hostConn* c = recOf(e);
    // Only the words given are changed: hostConnSet_(host, -1, -1, 12) on a known host sets the
    // reference code to 12 and leaves both sockets.
    if (sock != -1) {
        c->sock = sock;
        // The node keeps this pointer, so it gets the table's key and not the local buffer, which
        // ends with the call.
        hostIndex_(e->keyname, sock);
    }
    if (sock2 != -1) {
        c->sock2 = sock2;
    }
    if (lastRefCode >= 0) {
        c->lastRefCode = lastRefCode;
    }
    return 0;
}

hostConn* hostConnGet_(const char* host)
{
    return recOf(entryOf(host));
}

int hostConnSock_(const char* host, int* sock, int* sock2)
{
    const hostConn* c = hostConnGet_(host);
    if (c == nullptr) {
        return 0;
    }
    if (sock != nullptr) {
        *sock = c->sock;
    }
    if (sock2 != nullptr) {
        *sock2 = c->sock2;
    }
    return 1;
}

int hostConnRefCode_(const char* host)
{
    const hostConn* c = hostConnGet_(host);
    return c != nullptr ? c->lastRefCode : -1;
}

void hostConnSetRefCode_(const char* host, int refCode)
{
    hostConn* c = hostConnGet_(host);
    if (c != nullptr) {
        c->lastRefCode = refCode;
    }
}

int hostConnExists_(const char* host)
{
    return hostConnGet_(host) != nullptr ? 1 : 0;
}

int hostConnRemove_(const char* host)
{
    hEnt* e = entryOf(host);
    if (e == nullptr) {
        return -1;
    }
    const hostConn* c = recOf(e);
    // Copied before the entry is deleted, as the record may not be read after that. An entry whose
    // socket was unset returns -1, the same as no entry.
    const int sock = c != nullptr ? c->sock : -1;
    if (sock >= 0) {
        hostSockRemove_(sock);
    }
    h_delEnt_(&connTab, e);
    hostNames.clear();
    return sock;
}

int hostConnList_(hostConnInfo** table)
{
    int n = 0;
    if (tabReady) {
        hWalk walk;
        // With 300 connections the walk stops at n == 256, before listTable would overflow.
        for (hEnt* e = h_firstEnt_(&connTab, &walk); e != nullptr && n < hostConnListMax; e = h_nextEnt_(&walk)) {
            const hostConn* c = recOf(e);
            listTable[n++] = hostConnInfo{e->keyname, c != nullptr ? c->sock : -1, c != nullptr ? c->sock2 : -1};
        }
    }
    if (table != nullptr) {
        *table = listTable;
    }
    return n;
}

char** hostConnHosts_()
{
    // Rebuilt on each call, which invalidates the array returned by the previous one.
    hostNames.clear();
    if (tabReady) {
        hWalk walk;
        for (hEnt* e = h_firstEnt_(&connTab, &walk); e != nullptr; e = h_nextEnt_(&walk)) {
            hostNames.push_back(e->keyname);
        }
    }
    // The terminator is added even without a table, so the caller gets an array to walk and not a
    // null pointer.
    hostNames.push_back(nullptr);
    return hostNames.data();
}

void hostIndex_(const char* name, int sock)
{
    auto* n = static_cast<hostSockNode*>(malloc(sizeof(hostSockNode)));
    if (n == nullptr) {
        zr_syslog(LOG_ERR, "hostIndex_ : malloc HostSock failed");
        exit(-1);
    }
    *n = hostSockNode{sock, name, hostSocks};
    hostSocks = n;
}

int hostSockRemove_(int sock)
{
    // p points at the link that leads to the node, so the head and a later node are unlinked the
    // same way.
    for (hostSockNode** p = &hostSocks; *p != nullptr; p = &(*p)->next) {
        if ((*p)->sock == sock) {
            hostSockNode* n = *p;
            *p = n->next;
            free(n);
            return 0;
        }
    }
    return -1;
}

int sockHostName_(int sock, char* buf, int size)
{
    const char* name = hostSockNone;
    int rc = -1;
    // Nodes are newest first, so a socket number listed twice gives the host recorded last.
    for (const hostSockNode* n = hostSocks; n != nullptr; n = n->next) {
        if (n->sock == sock) {
            name = n->host;
            rc = 0;
            break;
        }
    }
    if (buf != nullptr && size > 0) {
        snprintf(buf, static_cast<size_t>(size), "%s", name);
    }
    return rc;
}

int isHostConnSock_(int sock)
{
    // Without the test for negative numbers, -1 would match a record whose sock2 is unset.
    if (!tabReady || sock < 0) {
        return 0;
    }
    hWalk walk;
    for (hEnt* e = h_firstEnt_(&connTab, &walk); e != nullptr; e = h_nextEnt_(&walk)) {
        const hostConn* c = recOf(e);
        if (c != nullptr && (c->sock == sock || c->sock2 == sock)) {
            return 1;
        }
    }
    return 0;
}
