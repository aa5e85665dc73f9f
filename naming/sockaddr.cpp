// Socket-address helpers over the native AF_INET / AF_INET6 records.
#include "naming/sockaddr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win/lasterror.h"
#include "win/winsock_addr.h"

namespace {

// While this is 0, look-ups are held to IPv4, sockaddr_pton refuses IPv6 text and isIPv6Available_
// answers 0.
int ipv6Enabled = 0;
// Kept answers of the two probes: -1 not settled yet, 0 not available, 1 available.
int ipv4Probe = -1;
int ipv6Probe = -1;

int defaultIPv6ProbeLookup(const char* host, addrinfo** result)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    return getaddrinfo(host, nullptr, &hints, result);
}

ipv6ProbeLookupFn ipv6ProbeLookup = defaultIPv6ProbeLookup;

const in_addr* v4Addr(const sockaddr* sa)
{
    return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
}

const in6_addr* v6Addr(const sockaddr* sa)
{
    return &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
}

// Mapped means an IPv4 address carried inside IPv6, such as ::ffff:10.0.0.1.
bool isMapped(const sockaddr* sa)
{
    return sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(v6Addr(sa));
}

} // namespace

void setIPv6Enabled_(int on)
{
    ipv6Enabled = on;
}

int my_getaddrinfo_(const char* node, int port, int flags, int family, int sockType, addrinfo** result)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    // With IPv6 switched off the caller's family is ignored, even when it asked for AF_INET6.
    hints.ai_family = ipv6Enabled ? family : AF_INET;
    hints.ai_socktype = sockType;
    char service[16];
    const char* serv = nullptr;
    // A negative port means no service at all, while 0 is passed on as "0". Sixteen bytes hold any
    // non-negative int.
    if (port >= 0) {
        std::snprintf(service, sizeof service, "%d", port);
        serv = service;
    }
    int rc = getaddrinfo(node, serv, &hints, result);
    // On failure the caller gets a null list and a Winsock error number, not the EAI code of
    // getaddrinfo. `result` is written without a check, so it must not be null.
    if (rc == 0)
        return 0;
    *result = nullptr;
    return static_cast<int>(win::eaiToWsaError(rc));
}

int sockaddr_isspecial(const sockaddr* sa, int kind)
{
    if (sa == nullptr)
        return 0;
    if (sa->sa_family == AF_INET) {
        // Converted first because the INADDR constants are in host order.
        uint32_t a = ntohl(v4Addr(sa)->s_addr);
        if (kind == SOCKADDR_WILDCARD)
            return a == INADDR_ANY ? 1 : 0;
        if (kind == SOCKADDR_LOOPBACK)
            return a == INADDR_LOOPBACK ? 1 : 0;
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr* a = v6Addr(sa);
        if (kind == SOCKADDR_WILDCARD)
            return IN6_IS_ADDR_UNSPECIFIED(a) ? 1 : 0;
        if (kind == SOCKADDR_LOOPBACK) {
            if (IN6_IS_ADDR_LOOPBACK(a))
                return 1;
            static const uint8_t loop4[4] = {127, 0, 0, 1};
            return IN6_IS_ADDR_V4MAPPED(a) && std::memcmp(a->s6_addr + 12, loop4, 4) == 0 ? 1 : 0;
        }
    }
    return 0;
}

// Changes the address only. The family must already be set, since it selects the record layout,
// and the port stays as it was.
int sockaddr_setspecial(sockaddr* sa, int kind)
{
    if (sa == nullptr || (kind != SOCKADDR_LOOPBACK && kind != SOCKADDR_WILDCARD))
        return -1;
    if (sa->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(sa);
        sin->sin_addr.s_addr = htonl(kind == SOCKADDR_LOOPBACK ? INADDR_LOOPBACK : INADDR_ANY);
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(sa);
        sin6->sin6_addr = kind == SOCKADDR_LOOPBACK ? in6addr_loopback : in6addr_any;
        return 0;
    }
    return -1;
}

// 0 means equal addresses; ports are not looked at. A null argument or differing families also
// give a non-zero value, -1, so the sign must not be used for sorting.
int sockaddr_cmpaddr(const sockaddr* a, const sockaddr* b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return -1;
    if (a->sa_family == AF_INET)
        return std::memcmp(v4Addr(a), v4Addr(b), 4);
    if (a->sa_family == AF_INET6)
        return std::memcmp(v6Addr(a), v6Addr(b), 16);
    return -1;
}

int sockaddr_cmpaddr46(const sockaddr* a, const sockaddr* b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    if (isMapped(a) && b->sa_family == AF_INET)
        return sockaddr_cmpaddr(sockaddr_mappedtov4(a), b);
    if (a->sa_family == AF_INET && isMapped(b))
        return sockaddr_cmpaddr(a, sockaddr_mappedtov4(b));
    return sockaddr_cmpaddr(a, b);
}

int sockaddr_cmpport(const sockaddr* a, const sockaddr* b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return -1;
    if (a->sa_family != AF_INET && a->sa_family != AF_INET6)
        return -1;
    // Both ports are in the same byte order, so they can be tested for equality without
    // conversion.
    return sockaddr_getport(a) == sockaddr_getport(b) ? 0 : 1;
}

// The port is stored as given, so the caller passes it in network byte order.
int sockaddr_setport(sockaddr* sa, int port)
{
    if (sa == nullptr || port < 0)
        return -1;
    if (sa->sa_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = static_cast<in_port_t>(port);
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = static_cast<in_port_t>(port);
        return 0;
    }
    return -1;
}

// Returns the port in network byte order: on a little-endian machine port 80 comes back as 20480
// (0x5000). sockaddr_ntop applies ntohs before printing it.
int sockaddr_getport(const sockaddr* sa)
{
    if (sa == nullptr)
        return -1;
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
    if (sa->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
    return -1;
}

int sockaddr_len(const sockaddr* sa)
{
    if (sa == nullptr)
        return -1;
    if (sa->sa_family == AF_INET)
        return static_cast<int>(sizeof(sockaddr_in));
    if (sa->sa_family == AF_INET6)
        return static_cast<int>(sizeof(sockaddr_in6));
    return -1;
}

// Formats the full address into a local text, then copies out the part without brackets and port.
char* addrToNumericText_(int family, const sockaddr* sa, char* buf, unsigned size)
{
    if (sa == nullptr || buf == nullptr || size == 0 || sa->sa_family != family)
        return nullptr;
    int len = sockaddr_len(sa);
    if (len < 0)
        return nullptr;
    // Room for the longest form: "[" + 45 + "%" + 10 scope digits + "]:" + 5 port digits.
    char text[80];
    win::DWORD textLen = sizeof text;
    if (win::WSAAddressToStringA(const_cast<sockaddr*>(sa), static_cast<win::DWORD>(len), nullptr,
                                 text, &textLen) != 0)
        return nullptr;
    size_t n = std::strlen(text);
    if (n >= size)
        return nullptr;

    const char* start = text;
    size_t outLen = n;
    // Text that begins with digits (and blanks) up to a '.' is dotted IPv4 text.
    const char* p = text;
    while ((*p >= '0' && *p <= '9') || *p == ' ')
        ++p;
    // Decides how the port is cut off. Cutting an IPv6 text at its last colon, as is done for
    // dotted text, would take away its last group when there are no brackets.
    bool dotted = *p == '.';
    if (family == AF_INET6 && !dotted) {
        const char* lb = std::strchr(text, '[');
        const char* rb = lb != nullptr ? std::strchr(lb + 1, ']') : nullptr;
        if (lb != nullptr && rb != nullptr && rb > lb + 1) {
            // "[fe80::1%2]:80" becomes "fe80::1%2", scope included. An IPv6 text without brackets
            // is copied whole.
            start = lb + 1;
            outLen = static_cast<size_t>(rb - start);
        }
    } else {
        const char* colon = std::strrchr(text, ':');
        if (colon != nullptr)
            outLen = static_cast<size_t>(colon - text);
    }
    std::memcpy(buf, start, outLen);
    buf[outLen] = '\0';
    return buf;
}

int numericTextToAddr_(int family, const char* text, sockaddr* area)
{
    // The parser is told that `area` has room for a sockaddr_storage, so callers must supply that
    // much even for an IPv4 address.
    int len = static_cast<int>(sizeof(sockaddr_storage));
    if (win::WSAStringToAddressA(const_cast<char*>(text), family, nullptr, area, &len) == 0)
        return 1;
    // errno receives a Winsock number here, which is why callers that only want to test a text
    // save errno and put it back.
    errno = win::WSAGetLastError();
    return -1;
}

char* sockaddr_ntop(const sockaddr* sa, char* buf, int size, int withPort)
{
    if (sa == nullptr || buf == nullptr || size <= 0)
        return nullptr;
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)
        return nullptr;
    if (addrToNumericText_(sa->sa_family, sa, buf, static_cast<unsigned>(size)) == nullptr)
        return nullptr;
    int port = sockaddr_getport(sa);
    // Only the value 1 asks for the port, and port 0 is left out.
    if (withPort == 1 && port != 0) {
        // Large enough for ":65535" and its terminator.
        char tail[8];
        std::snprintf(tail, sizeof tail, ":%d", ntohs(static_cast<uint16_t>(port)));
        size_t len = std::strlen(buf);
        // If the port does not fit, the address alone is returned and the call still succeeds.
        if (len + std::strlen(tail) < static_cast<size_t>(size))
            std::memcpy(buf + len, tail, std::strlen(tail) + 1);
    }
    return buf;
}

namespace {

// 1 when `text` is a numeric address of `family`, else 0; errno is left as it was.
int isNumericText(int family, const char* text)
{
    if (text == nullptr)
        return 0;
    sockaddr_storage ss;
    int saved = errno;
    int rc = numericTextToAddr_(family, text, reinterpret_cast<sockaddr*>(&ss));
    errno = saved;
    return rc == 1 ? 1 : 0;
}

} // namespace

int isIPv4Text_(const char* text) { return isNumericText(AF_INET, text); }

int isIPv6Text_(const char* text) { return isNumericText(AF_INET6, text); }

namespace {

// The common form of an IPv4 text, a plain dotted quad: four decimal parts of 0 to
// 255 without leading zeros, nothing before, between or after them but the three
// dots. True with the address (host order) in *addr. Every other text (octal or hex
// parts, fewer parts, a port, anything trailing) is left to the full parse, which
// reads a plain dotted quad to the same address.
bool plainDottedQuad(const char* p, uint32_t* addr)
{
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9')
            return false;
        uint32_t n = static_cast<uint32_t>(*p++ - '0');
        // A leading 0 stands alone ("0."); "01" is octal text for the full parse.
        for (int more = 0; n != 0 && more < 2 && *p >= '0' && *p <= '9'; ++more)
            n = n * 10 + static_cast<uint32_t>(*p++ - '0');
        // Three digits at most were read, so "256" fails on its value and "1234" because a digit
        // stands where the dot should be. The last part must be followed by the end of the text.
        if (n > 255 || *p != (part < 3 ? '.' : '\0'))
            return false;
        ++p;
        v = v << 8 | n;
    }
    *addr = v;
    return true;
}

} // namespace

int sockaddr_pton(sockaddr* area, const char* text)
{
    if (area == nullptr || text == nullptr)
        return -1;
    // A plain dotted quad (nearly every hosts-file line) is written as the full
    // parse writes it, the whole 16-byte address, without that parse.
    uint32_t quad;
    if (plainDottedQuad(text, &quad)) {
        // The zeroed record clears the port and the padding in `area` as well.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(quad);
        std::memcpy(area, &sin, sizeof sin);
        return 0;
    }
    // One parse for any other IPv4 text (the test and the conversion are the
    // same parse); errno stays as it was when the text is none.
    const int saved = errno;
    if (numericTextToAddr_(AF_INET, text, area) == 1) {
        area->sa_family = AF_INET;
        return 0;
    }
    errno = saved;
    // The test parses into its own storage and leaves errno alone; the text is then parsed again
    // into `area`. With IPv6 switched off, a valid IPv6 text is refused like any other.
    if (isIPv6Text_(text) && ipv6Enabled) {
        if (numericTextToAddr_(AF_INET6, text, area) != 1)
            return -1;
        area->sa_family = AF_INET6;
        return 0;
    }
    return -1;
}

int isIPv4Available_()
{
    if (ipv4Probe == -1) {
        // Being able to create a socket is the whole test. Only EAFNOSUPPORT counts as a "no";
        // after another error, such as no free descriptors, the answer stays -1 and the next call
        // tries again.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            int saved = errno;
            close(s);
            errno = saved;
            ipv4Probe = 1;
        } else if (errno == EAFNOSUPPORT) {
            ipv4Probe = 0;
        }
    }
    return ipv4Probe;
}

// Gives 1 or 0, or -1 while the question could not be settled, so a non-zero result alone does not
// mean that IPv6 is available.
int isIPv6Available_()
{
    // Asked before the kept answer, so switching IPv6 off takes effect at once while the probe
    // result survives for later.
    if (!ipv6Enabled)
        return 0;
    if (ipv6Probe != -1)
        return ipv6Probe;

    char host[1025];
    if (gethostname(host, sizeof host) != 0)
        return ipv6Probe;
    // gethostname need not terminate a name that it had to cut.
    host[sizeof host - 1] = '\0';
    addrinfo* answers = nullptr;
    if (ipv6ProbeLookup(host, &answers) != 0) {
        // A failed look-up of the own name is kept as a "no" and not tried again.
        ipv6Probe = 0;
        return ipv6Probe;
    }
    int saved = errno;
    bool complete = true;
    for (addrinfo* ai = answers; ai != nullptr; ai = ai->ai_next) {
        // Loopback and link-local addresses can exist on a host without usable IPv6, so they prove
        // nothing here.
        if (ai->ai_addr == nullptr || !isGlobalIPv6Addr_(ai->ai_addr))
            continue;
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            // A family the kernel lacks is an answer; running out of descriptors is not.
            if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)
                complete = false;
            continue;
        }
        // The look-up asks for no service, so the default answers carry port 0 and bind takes any
        // free port. Success shows that the address belongs to this machine; one such address is
        // enough.
        int rc = bind(s, ai->ai_addr, ai->ai_addrlen);
        close(s);
        if (rc == 0) {
            ipv6Probe = 1;
            break;
        }
    }
    errno = saved;
    freeaddrinfo(answers);
    // A complete probe that bound nothing is not repeated on every call.
    if (ipv6Probe == -1 && complete)
        ipv6Probe = 0;
    return ipv6Probe;
}

int isGlobalIPv6Addr_(const sockaddr* sa)
{
    if (sa == nullptr || sa->sa_family != AF_INET6)
        return 0;
    const in6_addr* a = v6Addr(sa);
    // The mapped and compatible forms are left out because they carry IPv4 addresses. Unique local
    // addresses such as fd00::1 match none of these tests and count as global.
    if (IN6_IS_ADDR_UNSPECIFIED(a) || IN6_IS_ADDR_LOOPBACK(a) || IN6_IS_ADDR_MULTICAST(a) ||
        IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_SITELOCAL(a) || IN6_IS_ADDR_V4MAPPED(a) ||
        IN6_IS_ADDR_V4COMPAT(a))
        return 0;
    return 1;
}

// The result is one static record that the next call overwrites, so copy it to keep it. The
// ::ffff: prefix is not checked: for any other IPv6 address the last four bytes are taken just the
// same, so test for a mapped address first.
sockaddr* sockaddr_mappedtov4(const sockaddr* sa)
{
    static sockaddr_in v4;
    if (sa == nullptr || sa->sa_family != AF_INET6)
        return nullptr;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memset(&v4, 0, sizeof v4);
    v4.sin_family = AF_INET;
    // Copied without conversion, since both records hold the port in network order.
    v4.sin_port = sin6->sin6_port;
    std::memcpy(&v4.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
    return reinterpret_cast<sockaddr*>(&v4);
}

// Like sockaddr_mappedtov4, this returns a static record that the next call overwrites.
sockaddr* sockaddr_v4tomapped(const sockaddr* sa)
{
    static sockaddr_in6 v6;
    if (sa == nullptr || sa->sa_family != AF_INET)
        return nullptr;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memset(&v6, 0, sizeof v6);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = sin->sin_port;
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(v6.sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
    return reinterpret_cast<sockaddr*>(&v6);
}

// Passing -1 makes the next call probe again; 0 or 1 fixes the answer. isIPv6Available_ still
// answers 0 while IPv6 is switched off.
void setIPProbesForTest_(int ipv4, int ipv6)
{
    ipv4Probe = ipv4;
    ipv6Probe = ipv6;
}

void setIPv6ProbeLookup_(ipv6ProbeLookupFn fn)
{
    // Null brings back the default look-up. An answer already kept in ipv6Probe stays, so clear it
    // as well for the new function to be asked.
    ipv6ProbeLookup = fn != nullptr ? fn : defaultIPv6ProbeLookup;
}
