// Host and address text utilities.
#include "naming/hosttext.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/log/syslog.h"

namespace {
// Getportbyhost_ calls through this pointer without testing it, so it must never hold null.
hostTextLogFn hostTextLog = zr_syslog;
}

void setHostTextLog_(hostTextLogFn fn)
{
    hostTextLog = fn != nullptr ? fn : zr_syslog;
}

void cutAtFirstDot_(char* text)
{
    if (text == nullptr)
        return;
    char* dot = std::strchr(text, '.');
    if (dot != nullptr)
        *dot = '\0';
}

const char* sockAddrToStr_(const sockaddr_in* sa)
{
    // "255.255.255.255:65535" and its NUL.
    static char text[32];
    if (sa == nullptr) {
        text[0] = '\0';
        return text;
    }
    char addr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sa->sin_addr, addr, sizeof addr) == nullptr)
        addr[0] = '\0';
    std::snprintf(text, sizeof text, "%s:%d", addr, static_cast<int>(ntohs(sa->sin_port)));
    return text;
}

int Getportbyhost_(const char* text, unsigned int id)
{
    static const char fname[] = "Getportbyhost_()";
    if (text == nullptr)
        return -1;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return -1;

    // Read as atoi does, but saturate instead of overflowing.
    const char* p = colon + 1;
    // isspace is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once value reaches INT_MAX further digits are skipped, so it stays at or below
        // 2147483646 * 10 + 9, which long long holds; the clamp after the loop then brings it down
        // to INT_MAX.
        if (value < INT_MAX)
            value = value * 10 + (*p - '0');
    }
    if (value > INT_MAX)
        value = INT_MAX;
    if (negative)
        value = -value;

    // "host:27015" with id 2 gives 27017. The sum is made in long long, so INT_MAX plus 3 is
    // clamped instead of overflowing int.
    if (id <= 3) {
        value += id;
        if (value > INT_MAX)
            value = INT_MAX;
    } else {
        hostTextLog(LOG_ERR, "%s: Invalid service ID %d", fname, static_cast<int>(id));
    }
    return static_cast<int>(value);
}
