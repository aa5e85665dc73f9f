// Socket bind.
#include "base/util/netutil.h"

#include <cerrno>

#include "win/lasterror.h"

// Calls the system bind and, on failure, converts errno into the Windows Sockets error.
int zrBind_(int sock, const struct sockaddr* addr, socklen_t len)
{
    if (::bind(sock, addr, len) != 0) {
        win::setWsaErrorFromErrno(errno);
        return -1;
    }
    return 0;
}
