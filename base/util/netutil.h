// The library's bind call for its sockets, with the Windows Sockets last error set
// on failure, as the channel layer and the socket-pair emulation expect.
#pragma once
#include <sys/socket.h>

// Binds `sock` to `addr`; 0, or -1 with the Windows Sockets last error set.
int zrBind_(int sock, const struct sockaddr* addr, socklen_t len);
