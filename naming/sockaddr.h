// Socket-address helpers: IPv4 and IPv6 socket addresses handled alike (the IPv6
// switch, a getaddrinfo wrapper, special addresses, comparison, ports, numeric text,
// and probes for usable IPv4 and IPv6). Used by the host-name service, the channel
// and daemon-client code and the socket-pair emulation.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Kinds of special address for sockaddr_isspecial and sockaddr_setspecial.
enum : int { SOCKADDR_LOOPBACK = 1, SOCKADDR_WILDCARD = 2 };

// The process-wide IPv6 switch (initially off). While off, text never converts to
// IPv6, my_getaddrinfo_ asks for IPv4 only and isIPv6Available_ answers 0.
void setIPv6Enabled_(int on);

// getaddrinfo for `node` with the service "%d" of `port` (none when negative), the
// given flags and socket type, and `family` (AF_INET while the IPv6 switch is off).
// Returns 0 or the Windows Sockets code of the failure (11001 no such host, 11002
// try again, 11003 no recovery, 11004 no data, ...); free the list with freeaddrinfo.
int my_getaddrinfo_(const char* node, int port, int flags, int family, int sockType,
                    struct addrinfo** result);

// 1 when the address is the loopback (kind 1: 127.0.0.1, ::1, ::ffff:127.0.0.1) or
// wildcard (kind 2: 0.0.0.0, ::) address of its family, else 0.
int sockaddr_isspecial(const struct sockaddr* sa, int kind);
// Writes the loopback or wildcard address into the address part; the port and the
// other fields stay. 0, or -1 for a null address, another family or another kind.
int sockaddr_setspecial(struct sockaddr* sa, int kind);

// Compares the 4 or 16 address bytes (not ports, flow or scope): 0 when equal, the
// byte comparison's sign otherwise; -1 for a null, mixed or unknown family.
int sockaddr_cmpaddr(const struct sockaddr* a, const struct sockaddr* b);
// As sockaddr_cmpaddr, but an IPv4 address equals its mapped IPv6 form ::ffff:a.b.c.d.
int sockaddr_cmpaddr46(const struct sockaddr* a, const struct sockaddr* b);
// 0 same port, 1 different, -1 for a null, mixed or unknown family.
int sockaddr_cmpport(const struct sockaddr* a, const struct sockaddr* b);

// Ports are in network byte order and pass through unchanged.
int sockaddr_setport(struct sockaddr* sa, int port);
int sockaddr_getport(const struct sockaddr* sa);

// The numeric address text in `buf` (IPv6 without brackets); with `withPort` 1 and a
// port that is not 0, ":port" is appended when the whole still fits. The address's
// full system text (with its port) must fit `size`, else the result is null.
char* sockaddr_ntop(const struct sockaddr* sa, char* buf, int size, int withPort);
// Fills `area` (at least 128 bytes) from numeric text, IPv6 only while the IPv6
// switch is on; a port in the text ("a.b.c.d:port", "[addr]:port") lands in the area.
// 0, or -1 when the text is no numeric address.
int sockaddr_pton(struct sockaddr* area, const char* text);
// 16 for IPv4, 28 for IPv6, -1 otherwise.
int sockaddr_len(const struct sockaddr* sa);

// 1 when the text converts as an IPv4 (IPv6) address, else 0.
int isIPv4Text_(const char* text);
int isIPv6Text_(const char* text);

// Probes: 1 usable, 0 not usable, -1 not known (tried again on the next call).
// IPv4: an AF_INET stream socket can be created. IPv6: the IPv6 switch is on and a
// global IPv6 address of the local host name can be bound. A complete IPv6 probe
// that bound nothing is remembered as 0 for the process.
int isIPv4Available_();
int isIPv6Available_();
// 1 when the IPv6 address is none of ::, ::1, multicast, link-local, site-local,
// IPv4-mapped or IPv4-compatible; 0 otherwise and for a null or non-IPv6 address.
int isGlobalIPv6Addr_(const struct sockaddr* sa);

// The IPv4 address of the last four bytes of an IPv6 address (with its port), or the
// IPv6 address ::ffff:a.b.c.d of an IPv4 address. Static storage, valid until the
// next call of the same helper; null for the wrong family.
struct sockaddr* sockaddr_mappedtov4(const struct sockaddr* sa);
struct sockaddr* sockaddr_v4tomapped(const struct sockaddr* sa);

// The numeric text of the address without port and brackets, or null when the
// address's system text (with its port) does not fit `size` or `family` is not the
// address's family.
char* addrToNumericText_(int family, const struct sockaddr* sa, char* buf, unsigned size);
// Converts text of `family` into `area` (128 bytes). 1, or -1 with the Windows
// Sockets error in errno.
int numericTextToAddr_(int family, const char* text, struct sockaddr* area);

// Test seams. Forces the probe answers (-1 makes a probe run again on next use).
void setIPProbesForTest_(int ipv4, int ipv6);
// Replaces the IPv6 probe's look-up of the local host name; the list it returns is
// freed with freeaddrinfo. Null restores getaddrinfo for AF_INET6.
using ipv6ProbeLookupFn = int (*)(const char* host, struct addrinfo** result);
void setIPv6ProbeLookup_(ipv6ProbeLookupFn fn);
