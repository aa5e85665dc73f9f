// Minimal logger until the full one lands: writes enabled levels to standard error.
#include "base/log/syslog.h"

#include <cstdarg>
#include <cstdio>

int zrLogMask = 31;
int zrLogState = 0;

namespace {
int logTo(int level, const char* fmt, va_list ap)
{
    if (level < 0 || level > 31 || (zrLogMask & (1 << level)) == 0)
        return 0;
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    return 0;
}
} // namespace

int zr_syslog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = logTo(level, fmt, ap);
    va_end(ap);
    return rc;
}

int zr_perflog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = logTo(level, fmt, ap);
    va_end(ap);
    return rc;
}

int zr_querylog(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = logTo(level, fmt, ap);
    va_end(ap);
    return rc;
}

int logLevelEnabled_(int level)
{
    return zrLogMask >= (1 << (level + 1)) - 1 ? 1 : 0;
}
