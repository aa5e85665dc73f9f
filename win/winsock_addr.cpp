// Numeric address text in the Windows forms, over inet_ntop/inet_pton.
#include "win/winsock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "win/lasterror.h"

namespace win {

namespace {

// Longest text: '[' + 45 address characters + '%' + 10 scope digits + "]:" + 5 port
// digits, and the NUL.
constexpr size_t maxAddrText = 1 + 45 + 1 + 10 + 2 + 5 + 1;

int fail(DWORD code)
{
    SetLastError(code);
    return SOCKET_ERROR;
}

// Reads a decimal number of at most `maxValue` from `p`; advances `p`.
bool readDecimal(const char*& p, unsigned long maxValue, unsigned long* value)
{
    // At least one digit is required, so empty text, a sign or a leading space fails.
    if (*p < '0' || *p > '9')
        return false;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so a long run of digits stops early instead of wrapping. With
        // a maximum of 65535, "65536" passes at 6553 and fails on the last digit. On failure
        // *value is left unwritten, though p may have moved.
        if (v > maxValue)
            return false;
        ++p;
    }
    *value = v;
    return true;
}

// An optional ":port" (at most 65535) into *port, which must end the text.
bool portSuffix(const char* p, unsigned long* port)
{
    // Without a colon *port is not written, so callers set it to 0 beforehand. A colon with no
    // digits after it fails.
    if (*p == ':') {
        ++p;
        if (!readDecimal(p, 65535, port))
            return false;
    }
    return *p == '\0';
}

// One part of an IPv4 text: decimal, octal with a leading 0, hex with 0x.
bool readIPv4Part(const char*& p, unsigned long* value)
{
    unsigned long v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        int digits = 0;
        for (;; ++p, ++digits) {
            int d;
            if (*p >= '0' && *p <= '9') d = *p - '0';
            else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
            else break;
            v = v * 16 + static_cast<unsigned long>(d);
            if (v > 0xFFFFFFFFul)
                return false;
        }
        // "0x" alone is refused.
        if (digits == 0)
            return false;
    } else if (p[0] == '0') {
        // A lone "0" also comes here and gives 0; "010" gives 8.
        for (; *p >= '0' && *p <= '7'; ++p) {
            v = v * 8 + static_cast<unsigned long>(*p - '0');
            if (v > 0xFFFFFFFFul)
                return false;
        }
        // "08" is refused, not taken as decimal.
        if (*p == '8' || *p == '9')
            return false;
    } else if (!readDecimal(p, 0xFFFFFFFFul, &v)) {
        return false;
    }
    *value = v;
    return true;
}

// "a", "a.b", "a.b.c" or "a.b.c.d", each optionally followed by ":port".
bool parseIPv4(const char* p, in_addr* addr, unsigned long* port)
{
    unsigned long parts[4];
    int n = 0;
    for (;;) {
        if (!readIPv4Part(p, &parts[n]))
            return false;
        ++n;
        if (*p != '.')
            break;
        // A dot after the fourth part is refused here, before a fifth part could be stored past
        // the end of parts.
        if (n == 4)
            return false;
        ++p;
    }
    // The last part fills all the bytes that the earlier parts leave, so its limit depends on n.
    // Parts 10 and 258 give 0x0A000000 | 0x102 = 0x0A000102. A single part needs no test here
    // because readIPv4Part already limits it to 32 bits.
    unsigned long v;
    switch (n) {
    case 1: v = parts[0]; break;
    case 2:
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return false;
        v = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return false;
        v = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    default:
        for (int i = 0; i < 4; ++i)
            if (parts[i] > 0xFF) return false;
        v = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
        break;
    }
    *port = 0;
    // The suffix check also rejects leftover text, and it comes before the store, so *addr is
    // written only when the whole text is valid.
    if (!portSuffix(p, port))
        return false;
    addr->s_addr = htonl(static_cast<uint32_t>(v));
    return true;
}

// "addr", "addr%scope", "[addr]", "[addr%scope]", and the bracket forms with ":port".
bool parseIPv6(const char* p, in6_addr* addr, unsigned long* scope, unsigned long* port)
{
    // begin and end enclose the address with its scope, without brackets or port. A port is looked
    // for only after ']', because without brackets a colon belongs to the address.
    const char* begin = p;
    const char* end;
    *port = 0;
    if (*p == '[') {
        begin = p + 1;
        end = std::strchr(begin, ']');
        if (end == nullptr)
            return false;
        if (!portSuffix(end + 1, port))
            return false;
    } else {
        end = begin + std::strlen(begin);
    }
    *scope = 0;
    const char* pct = static_cast<const char*>(std::memchr(begin, '%', static_cast<size_t>(end - begin)));
    if (pct != nullptr) {
        const char* s = pct + 1;
        // The scope must be digits up to `end`, so an interface name, an empty scope or trailing
        // characters fail.
        if (!readDecimal(s, 0xFFFFFFFFul, scope) || s != end)
            return false;
        // Cuts the scope off, so inet_pton sees the address alone.
        end = pct;
    }
    size_t len = static_cast<size_t>(end - begin);
    // inet_pton needs a NUL-terminated string, and the address may be followed by '%' or ']' in
    // the input, so it is copied. Text of 46 or more characters cannot fit with its NUL and is
    // refused.
    char text[INET6_ADDRSTRLEN];
    if (len == 0 || len >= sizeof text)
        return false;
    std::memcpy(text, begin, len);
    text[len] = '\0';
    return inet_pton(AF_INET6, text, addr) == 1;
}

} // namespace

int WSAAddressToStringA(sockaddr* address, DWORD addressLength, WSAPROTOCOL_INFOA* protocolInfo,
                        LPSTR text, DWORD* textLength)
{
    if (protocolInfo != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (address == nullptr || textLength == nullptr)
        return fail(WSAEFAULT);

    char out[maxAddrText];
    if (address->sa_family == AF_INET) {
        if (addressLength < sizeof(sockaddr_in))
            return fail(WSAEFAULT);
        // Copied into a local record, so the caller's bytes need not be aligned for sockaddr_in.
        sockaddr_in sin;
        std::memcpy(&sin, address, sizeof sin);
        char a[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin.sin_addr, a, sizeof a) == nullptr)
            return fail(WSAEINVAL);
        if (sin.sin_port != 0)
            std::snprintf(out, sizeof out, "%s:%u", a, static_cast<unsigned>(ntohs(sin.sin_port)));
        else
            std::snprintf(out, sizeof out, "%s", a);
    } else if (address->sa_family == AF_INET6) {
        if (addressLength < sizeof(sockaddr_in6))
            return fail(WSAEFAULT);
        sockaddr_in6 sin6;
        std::memcpy(&sin6, address, sizeof sin6);
        char a[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &sin6.sin6_addr, a, sizeof a) == nullptr)
            return fail(WSAEINVAL);
        // The 11 extra characters hold '%' and up to ten scope digits; INET6_ADDRSTRLEN already
        // has room for the NUL.
        char scoped[INET6_ADDRSTRLEN + 11];
        if (sin6.sin6_scope_id != 0)
            std::snprintf(scoped, sizeof scoped, "%s%%%u", a, static_cast<unsigned>(sin6.sin6_scope_id));
        else
            std::snprintf(scoped, sizeof scoped, "%s", a);
        // Brackets appear only with a port, to keep its colon apart from those of the address:
        // "::1" with port 80 becomes "[::1]:80".
        if (sin6.sin6_port != 0)
            std::snprintf(out, sizeof out, "[%s]:%u", scoped, static_cast<unsigned>(ntohs(sin6.sin6_port)));
        else
            std::snprintf(out, sizeof out, "%s", scoped);
    } else {
        return fail(WSAEINVAL);
    }

    // Counts the NUL, so the 8 characters of "[::1]:80" need 9.
    DWORD needed = static_cast<DWORD>(std::strlen(out) + 1);
    // A null text acts as a size query whatever *textLength holds, and nothing is copied when the
    // buffer is short.
    if (text == nullptr || *textLength < needed) {
        *textLength = needed;
        return fail(WSAEFAULT);
    }
    std::memcpy(text, out, needed);
    *textLength = needed;
    return 0;
}

int WSAStringToAddressA(LPSTR text, int family, WSAPROTOCOL_INFOA* protocolInfo,
                        sockaddr* address, int* addressLength)
{
    if (protocolInfo != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (address == nullptr || addressLength == nullptr)
        return fail(WSAEFAULT);
    if (text == nullptr)
        return fail(WSAEINVAL);

    if (family == AF_INET) {
        // The size is cast to int to keep the comparison signed, so a negative length also counts
        // as too small.
        if (*addressLength < static_cast<int>(sizeof(sockaddr_in))) {
            *addressLength = static_cast<int>(sizeof(sockaddr_in));
            return fail(WSAEFAULT);
        }
        // Parsed into a zeroed local record and copied only on success, so text that is no address
        // leaves the caller's record unchanged.
        sockaddr_in sin{};
        unsigned long port;
        if (!parseIPv4(text, &sin.sin_addr, &port))
            return fail(WSAEINVAL);
        sin.sin_family = AF_INET;
        // portSuffix limits the port to 65535, so the cast loses nothing; 0 means the text had no
        // port or gave 0.
        sin.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(address, &sin, sizeof sin);
        *addressLength = static_cast<int>(sizeof sin);
        return 0;
    }
    if (family == AF_INET6) {
        if (*addressLength < static_cast<int>(sizeof(sockaddr_in6))) {
            *addressLength = static_cast<int>(sizeof(sockaddr_in6));
            return fail(WSAEFAULT);
        }
        // The flow information is not part of the text and stays 0.
        sockaddr_in6 sin6{};
        unsigned long scope, port;
        if (!parseIPv6(text, &sin6.sin6_addr, &scope, &port))
            return fail(WSAEINVAL);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(static_cast<uint16_t>(port));
        sin6.sin6_scope_id = static_cast<uint32_t>(scope);
        std::memcpy(address, &sin6, sizeof sin6);
        *addressLength = static_cast<int>(sizeof sin6);
        return 0;
    }
    // Reached for other families, after the null checks and without reading the text or changing
    // *addressLength.
    return fail(WSAEINVAL);
}

} // namespace win
