// The kernel connection of VAK's client library: the kernel settings read from
// vak.conf, the connection record, the opens (a master walk over the master list
// with the last-good-master cache and the connection-failure marker files, over
// TCP or SSL), the close and the freeing of a connection, and the master host's
// resolution through the grid client's host-name service and proxy table. Every
// kernel request, the logon, the listener and the service-controller client use it.
#pragma once
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <cstdint>
#include <ctime>

#include "grid/support/core/hashtab.h"
#include "grid/support/core/libcore.h"
#include "grid/support/core/link.h"
#include "grid/support/plugin/sec_plugin.h"
#include "grid/support/xdr/allocgrant.h"
#include "win/handle.h"
#include "win/sockets.h"
#include "win/sync.h"
#include "win/types.h"

// The kernel settings; owned by the connection once handed to pux_open2.
struct puxConf {
    char* masterList;        // blank-separated master candidates, trimmed, never empty
    int32_t port;            // the kernel daemon's port (its SSL port with SSL); > 0
    int32_t connectTimeout;  // seconds of each TCP connect; 0 a blocking connect
    int32_t readTimeout;     // seconds of every wait for a reply and of the handshake
    char* name;              // optional client text (pux_openlist copies it), or null
    int32_t ssl;             // 1 with SSL, else 0
    char* sslParams;         // transport-security parameter text, or null
};

// The argument of pux_openconf, copied into the connection.
struct puxOpenOpts {
    char* confPath;  // the vak.conf to read, or null for the default search
    int32_t flags;
};

// What recovery needs to rebuild a connection: the backups of allocations, hosts
// and containers (17 buckets each) and the user name and password of the last
// successful logon (heap texts, wiped before they are freed).
struct puxRecovery {
    hashTab* allocBackup;
    hashTab* hostBackup;
    hashTab* containerBackup;
    char* user;
    char* password;
};

// Size of the peer address buffer.
inline constexpr int puxPeerAddrSize = 128;

// One kernel connection; the caller's between an open and pux_close.
struct puxHandle {
    win::SOCKET sock;             // the connected socket, or INVALID_SOCKET
    struct sockaddr* peerAddr;    // puxPeerAddrSize bytes: the connected master's address
    puxConf* conf;                // owned
    puxOpenOpts* openOpts;        // copy of pux_openconf's argument, or null
    registerReq* registration;    // owned; null until registered
    link_t* events;               // queue of puxEvent*, owned
    win::CRITICAL_SECTION lock;   // serialises all traffic on the connection
    int lockInit;                 // 1 once `lock` is initialised
    win::HANDLE listener;         // the listener thread of a registered connection, or null
    int closing;                  // set by pux_close under the lock
    int freeOnListenerExit;       // set by pux_close on the listener thread: the listener frees the handle as it ends
    secCtx* sec;                  // the logged-on user's security context, or null
    link_t* retiredSec;           // replaced contexts the plug-in refused to destroy (tried again at the free), or null
    puxRecovery* recovery;        // allocated with the connection
    volatile int recovering;      // non-zero while recovery re-establishes the connection
    time_t lastTraffic;           // time of the last completed send or receive
    int awaitingReply;            // 1 from a sent request until its whole reply (or error reply) is read
    int broken;                   // 1 once a message was cut part-way, a request partly sent or an owed
                                  // reply did not come in time: out of step, every call fails with 26
                                  // until recovery gives a new socket
    int owedReply;                // while broken only because a reply did not come in time (no message
                                  // cut): that reply's opcode, which the step ending the session (a
                                  // log-off) or recovery reads and drops first; else 0
    int reRegistered;             // 1 while the kernel holds the registration that recovery restored on
                                  // the current socket: cleared when the socket is replaced or shut down
                                  // (markConnectionBroken), so an earlier outage's never counts
    int ssl;                      // copy of the configuration's SSL field
    SSL_CTX* sslCtx;              // the connection's client SSL context
    SSL* sslConn;                 // the SSL connection on the socket
    char* sslParams;              // heap copy of the configuration's SSL parameters
    int32_t credLifetime;         // the lifetime handed to the plug-in at logon
    char credLifetimeText[16];    // its attribute text ("480" when not above 0)
    int32_t regFlags;             // bit value 2: registered in the extended form
    win::DWORD chunkKey;          // thread-local slot of the request chunks
    int chunkFlag;                // 1 when chunkKey exists
};

// Holds a lock made through initLockOnce for one scope (when the thread-safe
// switch says to lock).
class onceLockGuard {
public:
    onceLockGuard(int* flag, win::CRITICAL_SECTION* lock) : lock_(lock), locked_(initLockOnce(flag, lock))
    {
        if (locked_) {
            win::EnterCriticalSection(lock_);
        }
    }
    ~onceLockGuard()
    {
        if (locked_) {
            win::LeaveCriticalSection(lock_);
        }
    }
    onceLockGuard(const onceLockGuard&) = delete;
    onceLockGuard& operator=(const onceLockGuard&) = delete;

private:
    win::CRITICAL_SECTION* lock_;
    int locked_;
};

// Registration flag of an extended (request 129) registration.
inline constexpr int32_t puxRegExtended = 0x2;

// The value of one vak.conf key (the environment overrides the file) as a heap
// copy the caller frees; null with pux_errno 1 (null key) or 48 (not configured).
// `path` null: "<dir>/vak.conf" of VAK_ENVDIR, else VAK_CONFDIR, else the system root.
char* pux_getconfparam(const char* key, const char* path);

// The kernel settings of `path` (null: VAK_ENVDIR's, VAK_CONFDIR's or the default
// vak.conf); null with pux_errno 2 or 42 (no master list or port, a port outside
// 1..65535, an empty list, a transport security other than "SSL", SSL without a
// valid VAK_KD_TS_PORT).
puxConf* readPuxConf(const char* path);
// Frees the record and its texts; null does nothing.
void freePuxConf(puxConf* conf);

// Starts the socket library, reads the settings of opts->confPath and opens the
// connection, which keeps a copy of `opts`. Null with pux_errno on failure.
puxHandle* pux_openconf(const puxOpenOpts* opts);
// Tries the `count` records of `confs` in order (each copied) and returns the
// first connection that opens; null with pux_errno 1 (bad arguments or record),
// 2, or the last attempt's number.
puxHandle* pux_openlist(int count, const puxConf* confs);
// Opens the connection over the master list of `conf`, which belongs to the handle
// from then on (freed with it, also when the open fails). Null with pux_errno 2,
// 25 (no master accepted a connection), 26 (no socket), or the SSL set-up's number.
puxHandle* pux_open2(puxConf* conf);
// Readies the freshly connected socket of `h`, as the open and the recovery
// do: TCP_NODELAY, and the limit of the steps that block
// (chanBlockingLimitMs of sockchan.h for the read time-out: with a read
// time-out of 0 the default bound) as the socket receive time-out and, under
// SSL, as the limit of the client handshake. 0, or -1 with pux_errno of the
// handshake (chanSSLConnect of sslchan.h: 27 when it timed out).
int puxReadyConnection(puxHandle* h);
// Logs off, sets the closing flag under the lock, waits for the listener thread and
// frees the connection. Called from a callback on the connection's own listener
// thread, it returns at once and the listener frees the connection as it ends
// (it still reads the handle after the callback returns). Null does nothing.
void pux_close(puxHandle* h);
// The listener thread of `h` marks itself with listenerThreadOf(h) when it starts;
// onListenerThread tells whether the calling thread is the listener of `h` (an
// unregister or close called from a callback must not wait for its own thread).
void listenerThreadOf(const puxHandle* h);
bool onListenerThread(const puxHandle* h);
// Destroys a security context the connection no longer uses. One the plug-in
// refuses to destroy is kept on the connection's retired list and destroyed
// again when the connection is freed (overwritten, it would leak with whatever
// the plug-in holds for it). Null does nothing.
void retireSecContext(puxHandle* h, secCtx* old);
// The listener's last step: frees the connection when pux_close was called on
// the listener thread (and lets go of the thread's handle), else nothing.
void listenerEnds(puxHandle* h);
// Releases everything the connection holds, then the record (every failed open and
// pux_close end here). Null does nothing.
void freeConnection(puxHandle* h);

// Destroyers of the values of the three backup tables (allocations, hosts,
// containers), which freeConnection passes each value to; the recovery module
// sets them. While one is null the values of that table are freed with free().
extern void (*puxBackupDestroy[3])(void*);

// The library's forms of the proxy table's look-ups (naming/proxy.h), arguments
// and results unchanged.
int puxGetProxyInfo(const char* host, int port, char** proxyHost, int* proxyPort, char** errText);
void puxGetProxyError(char** text);

// Resolves a master host through the grid client's host-name service, set up on the
// process's first call with VAK_CONFDIR as hosts directory and VAK_PREFERRED_IP_MASK
// as preferred-address mask. The list is the caller's (vakns::ns_freeAddrinfo_).
struct addrinfo* resolveMasterHost(const char* host);

// The marker file path of `host` on `port` under $TEMP into `buf` (`size` bytes):
// "<TEMP>/VAKCONN_<short host>_<port>", the short host in lower case and cut at its
// first '.', '/' replaced by '_'. 0, or -1 without TEMP or when it does not fit.
int masterMarkerPath(const char* host, int port, char* buf, int size);

// Frees the last-good-master cache (the library clean-up); a later open makes a new one.
void freeMasterCache();
// Test hook: the cached host of the key "<master list>:<port>" copied into `buf`;
// 0, or -1 when none is cached.
int masterCacheLookup_(const char* masterList, int port, char* buf, int size);
