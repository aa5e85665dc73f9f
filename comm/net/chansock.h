// Channel sockets: server channels that listen or receive datagrams, client
// channels bound to a local port (reserved when required), accepting, connecting
// with a time-out, opening non-blocking TCP connections, and datagrams with a
// time-out. Each operation has a family-aware form (name ending in Ext_, IPv4 and
// IPv6 addresses in socket-address records of up to 128 bytes) and an IPv4 form.
// The QEV client uses chanClientSockExt_, chanConnectExt_, chanSendDgramExt_ and
// chanRcvDgramExt_. Failures set zrerrno (or chanErrno where stated) and leave
// the Winsock error of a failed socket call in errno.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "comm/net/channel.h"
#include "win/sockets.h"

// Option bits.
inline constexpr int CHAN_OPT_RESERVED = 0x1;    // client: bind a reserved local port
inline constexpr int CHAN_OPT_NOQUEUES = 0x4;    // adopt: no queues
inline constexpr int CHAN_OPT_NONBLOCK = 0x10;   // adopt: make the socket non-blocking first
inline constexpr int CHAN_OPT_EXCLUSIVE = 0x40;  // server: exclusive (Ext_) or reusable (IPv4) address

// A listening (stream) or receiving (datagram) server channel on `port`: the
// channel, -1, or -3 when listen failed. Backlog 0: no listen.
int chanServSocketExt_(int socketType, int port, int backlog, int options);
// A CH_CREATED client channel bound to the family's wildcard address and a local
// port (reserved with CHAN_OPT_RESERVED unless non-privileged ports are
// configured and not overridden). Datagram channels report a port-unreachable
// answer as a refused peer. -1 with zrerrno 83 (family), 81 (no channel) or 7.
int chanClientSockExt_(int family, int socketType, int protocol, int options);
// Accepts on a listening channel into a non-blocking, buffered, connected
// channel; the peer's address into `peer` (128 bytes) when not null.
int chanAcceptExt_(int listenChannel, struct sockaddr* peer);
// Connects a CH_CREATED channel. Datagram: fixes the peer. Stream with
// timeoutMs 0: a blocking connect; otherwise a non-blocking connect that waits
// at most timeoutMs (zrerrno 12 on time-out: the channel stays CH_CREATED with
// its socket, for the caller to close). `flags` is 0. 0, or -1 with zrerrno
// 83, 70, 71 or 12.
int chanConnectExt_(int chan, const struct sockaddr* address, int timeoutMs, int flags = 0);
// Sends a datagram (to the connected peer, else to `address`). -1 with zrerrno 83 or 2.
int chanSendDgramExt_(int chan, const char* data, int length, const struct sockaddr* address);
// Receives one datagram into buf (size bytes) within timeoutMs (0: no limit,
// negative: at once, without waiting for readiness); the sender's address into
// `from` (128 bytes) when not null, the datagram's length into `*received`
// when not null. A datagram larger than the buffer fails (zrerrno 2). 0, or -1
// with zrerrno 83, 12, 71, 5 (the peer's port is closed: the daemon is down) or 2.
int chanRcvDgramExt_(int chan, char* buf, int size, struct sockaddr* from, int timeoutMs,
                     int* received = nullptr);
// A TCP connection from a (reserved) local port without waiting: port in network
// byte order; options bit 0 forces a reserved port. A channel that is connected
// (with queues) or connecting; -1 with chanErrno 4, 5 or 3 (or zrerrno 23).
int chanOpenExt_(const struct sockaddr* address, int port, int options);
// Connects an existing CH_CREATED channel without waiting: the channel number
// (connected at once), 0 (under way), or -1.
int chanOpen2Ext_(int chan, const struct sockaddr* address);
// Puts an existing connected stream socket into a channel (CH_CONNECTED).
int chanAdoptSock_(win::SOCKET s, int options);
// Puts an existing listening or datagram server socket into a channel (CH_LISTENING).
int chanAdoptServSock_(win::SOCKET s, int socketType, uint32_t familyFlags);

// IPv4 forms. chanServSocket_ returns -2 when bind failed.
int chanServSocket_(int socketType, int port, int backlog, int options);
int chanClientSock(int family, int socketType, int options);
int chanAccept_(int listenChannel, struct sockaddr_in* peer);
int chanConnect_(int chan, const struct sockaddr_in* address, int timeoutMs);
int chanSendDgram_(int chan, const char* data, int length, const struct sockaddr_in* address);
int chanRcvDgram_(int chan, char* buf, int size, struct sockaddr_in* from, int timeoutMs,
                  int* received = nullptr);
// `address` is an IPv4 address in network byte order; port likewise.
int chanOpen(const struct in_addr* address, int port, int options);

// Test seam: sets the reserved-port counter of chanClientSockExt_ (0) or
// chanClientSock (1) and marks it seeded (a value outside 512..1023: unseeded).
void setChanPortCounter_(int which, int value);
