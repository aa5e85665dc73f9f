// Socket layer below and beside the channel table: socket creation, reserved
// local ports (512-1023) found by a descending search, the pool of reserved
// sockets for remote-execution connections, listening sockets, accept and a
// timed connect. Transfers and waits on these sockets are in comm/net/sockio.h.
// Used by the channel table, the channel sockets and the QEV and DOK clients.
//
// Sockets are the process's socket descriptors as win::SOCKET values
// (INVALID_SOCKET is -1). A failing socket call leaves its Winsock error in
// errno and in WSAGetLastError.
#pragma once
#include <sys/socket.h>
#include <netdb.h>
#include <cstdint>

#include "comm/net/commconf.h"
#include "win/sockets.h"
#include "win/types.h"

// ---- The QEV client's sockets ----

// How the QEV client, which sits above this layer, tells it about itself: the
// address family of the daemon clients' sockets, which sockets are its
// channels', and the reset of its channel slots once every channel is closed.
// The QEV client installs it (installSockHooks in comm/qev/state.cpp) on its
// first port set-up (initQevPorts_), before it makes a socket; a program
// without the QEV client keeps the defaults. A null member keeps its default.
struct qevSocketInfo {
    // The daemon clients' address family (chooseAddrFamily_). Default: AF_INET.
    int (*chooseAddrFamily)();
    // 1 when the socket is that of one of the QEV client's channels. Default: 0.
    int (*isQevChanSock)(win::SOCKET s);
    // Sets the QEV client's channel slots to -1 (resetQevChans_; called after
    // all channels closed). Default: nothing.
    void (*resetQevChans)();
};
// Replaces the QEV client's part (null: all defaults).
void setQevSocketInfo_(const qevSocketInfo* info);
// The QEV client's part in force (defaults filled in).
const qevSocketInfo* qevSocketInfo_();

// ---- The DOK client's sockets ----

// How the DOK client, above this layer, tells which sockets belong to its
// connections (either socket word of a connection), for isLibSock_. The DOK
// client installs it when it makes its connection table (zr_initrex); null
// restores the default (no socket is one).
void setDokSocketCheck_(int (*isDokConnSock)(win::SOCKET s));


// ---- Socket creation ----

// Socket-creation flags word (0 at start). Bit 0: Socket_ leaves the open type
// alone; bit 1: CreateSock_ binds a reserved port even when ZOR_AUTH is set.
inline constexpr int SOCKF_KEEP_OPENTYPE = 0x1;
inline constexpr int SOCKF_FORCE_RESV = 0x2;
// Stores a new flags word and returns the old one.
int setSockFlags_(int value);

// A new socket of `family` (AF_INET whenever the IPv6 switch is off); the socket
// does not pass to child programs. INVALID_SOCKET with errno on failure.
win::SOCKET Socket_(int family, int socketType, int protocol);
// A socket bound to the family's wildcard address and, when required, to a
// reserved port found by a descending search. INVALID_SOCKET with zrerrno 3
// (family) or 7.
win::SOCKET CreateSock_(int family, int socketType);
win::SOCKET CreateSockVuzok_(int family, int socketType);
// A reserved-port counter with its first-use switch. The first value is
// 1023 - ((time in seconds OR process id) AND 511); each bind attempt takes the
// value and lowers it by one; below 512 it goes back to 1023.
struct resvPortCounter {
    int value;
    int seeded;
};
// Seeds the counter on first use and brings it back to 1023 when below 512.
void resvPortPrepare_(resvPortCounter* c);
// The counter's value; the counter is then lowered (wrapping to 1023).
int resvPortTake_(resvPortCounter* c);
// Binds `s` to the wildcard address of `family`: with a counter, up to 512
// reserved ports from the counter downward (ports in use or unavailable are
// skipped; when all are, a second search with SO_REUSEADDR takes ports left in
// TIME_WAIT; a reserved port bound is marked SO_REUSEADDR), else port 0. 0 when
// bound; -1 when a bind failed otherwise (or without a counter); -2 when both
// searches were in vain. errno holds the last bind error. The second search
// may also take a port that a live connection of another socket holds (its
// socket carries SO_REUSEADDR too): resvConnect_ moves on from such a port.
int resvBindSearch_(win::SOCKET s, int family, resvPortCounter* c);
// connect(2) for the sockets of this layer, with its result and errno. A
// stream socket bound to a reserved port whose connect fails with
// EADDRNOTAVAIL (the port is that of a live connection to the same peer) is
// replaced on the same descriptor, with its blocking mode, close-on-exec flag
// and buffer sizes, by one bound to the next reserved port the search finds,
// and connects again; at most once for each other reserved port.
int resvConnect_(win::SOCKET s, const struct sockaddr* address, socklen_t length);

// Switches a socket to non-blocking (blocking) mode: 0, or -1 with errno.
int io_nonblock_(win::SOCKET s);
int io_block_(win::SOCKET s);

// Result of the listening-socket creators when listen failed.
inline constexpr win::SOCKET SOCK_LISTEN_FAILED = static_cast<win::SOCKET>(-3);
// A listening TCP socket on a port of low..high (any port when low > high or
// both are 0): the socket, INVALID_SOCKET or SOCK_LISTEN_FAILED.
win::SOCKET createSock2PortRange(int family, int low, int high);
// An unbound stream socket, or with `listen` a listening one on `port`.
win::SOCKET TcpCreate_(int family, int listen, int port);

// A listening server socket record.
struct svrsock {
    win::SOCKET sock;
    int32_t port;            // host byte order
    struct sockaddr* addr;   // 128-byte address buffer
    int32_t backlog;
    int32_t userWord;
};
svrsock* svrsockCreate_(int port, int backlog, const struct sockaddr* address, int userWord);
win::SOCKET svrsockAccept_(svrsock* ss);
// Heap text "<official host name>:<port>"; null with zrerrno 3 or 23, or when
// the host name is unknown.
char* svrsockName_(const svrsock* ss);
void svrsockClose_(svrsock* ss);

// accept; the accepted socket does not pass to child programs. INVALID_SOCKET
// with errno on failure.
win::SOCKET Accept_(win::SOCKET s, struct sockaddr* address, int* length);
int plainConnect_(win::SOCKET s, const struct sockaddr* address, int length);
// A connected non-blocking stream socket to host:port (port in host byte order),
// the host looked up by the host-name service (cluster hosts file, caches,
// resolver), waiting at most `timeout` (null: no limit). INVALID_SOCKET with zrerrno 46,
// 7, 86, 70, 71 or 12.
win::SOCKET tcpConnectTimed_(const char* host, int port, const win::timeval* timeout);

// ---- Reserved sockets and identity ----

inline constexpr int resvPoolSize = 256;
inline constexpr int resvPoolBase = 20;   // positions run from 20 to 275
struct reservedSockPoolRec {
    win::SOCKET socks[resvPoolSize];  // position p is socks[p - resvPoolBase]
    int count;                        // sockets in the pool
    int cursor;                       // next position to hand out
};
extern reservedSockPoolRec reservedSockPool;
// Fills the pool with num reserved stream sockets (1..256, else 15): the number
// made, or -1 when not even one could be made.
int opensocks_(int num);
// 1 when the socket is one of the library's own (a QEV client's channel, a DOK
// connection's socket, or a pool socket not yet handed out), else 0.
int isLibSock_(win::SOCKET s);

// One of zr::setuid, zr::seteuid, zr::setreuid, passed as a plain function pointer.
using zorXUidOp = void (*)();
// Calls the operation with uid, euid or (uid, euid); -1 for any other operation.
int zorSetXUid(int ignored1, int32_t uid, int32_t euid, int ignored2, zorXUidOp operation);
// When ZOR_MLS_LOG begins with 'y'/'Y': writes the cluster user name
// (getZORUser_) and the command to the event log.
void zorExecLog(const char* command);

// ---- Test seams ----

// Sets a reserved-port counter (0: CreateSock_, 1: CreateSockVuzok_) and marks
// it seeded; a value outside 512..1023 marks it unseeded.
void setResvPortCounter_(int which, int value);
