// A network namespace of the case's own, for the socket-layer and channel cases
// that search the reserved ports: there every port is free whatever other
// programs of the machine hold (a who daemon's UDP 513) or other cases left in
// TIME_WAIT, so the ports a search finds are known exactly.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace netns {

// Moves the calling thread into a network namespace of its own with the
// loopback up, so that a case that counts on free reserved ports, or takes
// every one, neither meets other programs' ports nor keeps them from theirs.
// False where the system refuses; the case then runs among the machine's ports.
inline bool ownNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

}  // namespace netns
