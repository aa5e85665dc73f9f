// The signal socket, its handler table and the select emulation over Winsock select.
#include "nt/select.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "win/lasterror.h"

namespace {

struct signalEntry {
    int signo;
    ntSignalHandler handler;
};

// Process-wide signal socket. The write end may be used from any thread; the
// handler table is filled before selects begin.
std::atomic<bool> sigEnabled{false};
std::atomic<win::SOCKET> sigWriteEnd{win::INVALID_SOCKET};
std::atomic<win::SOCKET> sigReadEnd{win::INVALID_SOCKET};
signalEntry sigTable[ntSignalHandlerMax];
int sigCount = 0;

bool setUpSignalSocket()
{
    win::SOCKET sv[2] = {win::INVALID_SOCKET, win::INVALID_SOCKET};
    if (zr::socketpair(1, 1, 0, sv) != 0)
        return false;
    unsigned long on = 1;
    if (win::ioctlsocket(sv[1], win::FIONBIO_, &on) != 0) {
        win::closesocket(sv[0]);
        win::closesocket(sv[1]);
        return false;
    }
    sigWriteEnd.store(sv[0]);
    sigReadEnd.store(sv[1]);
    return true;
}

// Reads one whole message. Returns 1 with the message, or 0 with `*err` the
// socket error that ended the reading (10035 when nothing was pending).
int readMessage(win::SOCKET s, char* msg, int* err)
{
    int got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got < ntSignalMessageSize) {
        int n = win::recv(s, msg + got, ntSignalMessageSize - got, 0);
        if (n > 0) {
            got += n;
            continue;
        }
        if (n == 0) {  // the write end is gone
            *err = static_cast<int>(win::WSAECONNRESET);
            return 0;
        }
        int e = win::WSAGetLastError();
        if (e != static_cast<int>(win::WSAEWOULDBLOCK)) {
            *err = e;
            return 0;
        }
        if (got == 0) {
            *err = e;
            return 0;
        }
        // The rest of a message already begun is on its way.
        if (std::chrono::steady_clock::now() > deadline) {
            *err = static_cast<int>(win::WSAETIMEDOUT);
            return 0;
        }
        win::fd_set rs;
        win::fdZero(&rs);
        win::fdSet(s, &rs);
        win::timeval tv{0, 100000};
        win::select(0, &rs, nullptr, nullptr, &tv);
    }
    return 1;
}

// Reads and dispatches every pending message. 1 with `*err` the error that
// ended the reading; 0 when a handler failed.
int dispatchPending(int* err)
{
    win::SOCKET s = sigReadEnd.load();
    char msg[ntSignalMessageSize + 1];
    while (readMessage(s, msg, err)) {
        msg[ntSignalMessageSize] = '\0';
        int signo = std::atoi(msg);
        for (int i = 0; i < sigCount; ++i) {
            if (sigTable[i].signo == signo && sigTable[i].handler(signo) != 0)
                return 0;
        }
    }
    return 1;
}

} // namespace

int addSignalHandler_(int signo, ntSignalHandler handler)
{
    if (handler == nullptr) {
        zrerrno = ZRE_SIG_SETUP;
        return 0;
    }
    if (sigCount + 1 > ntSignalHandlerMax) {
        zrerrno = ZRE_SIG_TOOMANY;
        return 0;
    }
    if (sigReadEnd.load() == win::INVALID_SOCKET) {
        if (!setUpSignalSocket()) {
            zrerrno = ZRE_SIG_SETUP;
            return 0;
        }
        sigEnabled.store(true);
    }
    sigTable[sigCount].signo = signo;
    sigTable[sigCount].handler = handler;
    ++sigCount;
    return 1;
}

int sendSignalNumber_(int signo)
{
    char msg[ntSignalMessageSize] = {0};
    win::SOCKET s = sigWriteEnd.load();
    // A number whose text does not fit the message would arrive as another number.
    int n = std::snprintf(msg, sizeof msg, "%d", signo);
    if (n < 0 || n >= ntSignalMessageSize) {
        errno = static_cast<int>(win::WSAEINVAL);
        zrerrno = ZRE_SIG_WRITE;
        return 0;
    }
    if (s == win::INVALID_SOCKET) {
        errno = static_cast<int>(win::WSAENOTSOCK);
        zrerrno = ZRE_SIG_WRITE;
        return 0;
    }
    int sent = win::send(s, msg, ntSignalMessageSize, 0);
    if (sent != ntSignalMessageSize) {
        errno = sent < 0 ? win::WSAGetLastError() : static_cast<int>(win::WSAECONNRESET);
        zrerrno = ZRE_SIG_WRITE;
        return 0;
    }
    return 1;
}

int drainSignalSocket_(int* status)
{
    int err = 0;
    if (sigReadEnd.load() == win::INVALID_SOCKET) {
        if (status != nullptr)
            *status = -1;
        zrerrno = ZRE_SIG_READ;
        return 1;
    }
    if (!dispatchPending(&err)) {
        if (status != nullptr)
            *status = -1;
        zrerrno = ZRE_SIG_HANDLER;
        return 0;
    }
    if (err != static_cast<int>(win::WSAEWOULDBLOCK)) {
        err = -1;
        zrerrno = ZRE_SIG_READ;
    }
    if (status != nullptr)
        *status = err;
    return 1;
}

void closeSignalSockets_()
{
    sigEnabled.store(false);
    win::SOCKET w = sigWriteEnd.exchange(win::INVALID_SOCKET);
    win::SOCKET r = sigReadEnd.exchange(win::INVALID_SOCKET);
    if (w != win::INVALID_SOCKET)
        win::closesocket(w);
    if (r != win::INVALID_SOCKET)
        win::closesocket(r);
}

int NTSelect(int nfds, win::fd_set* readfds, win::fd_set* writefds, win::fd_set* exceptfds,
             const win::timeval* timeout)
{
    const bool enabled = sigEnabled.load();
    const win::SOCKET sigSock = sigReadEnd.load();
    if (enabled && readfds == nullptr && writefds == nullptr && exceptfds == nullptr) {
        errno = 0;
        zrerrno = ZRE_SELECT_NOSET;
        return -1;
    }
    // The signal socket is watched for reading only: when the caller gives no
    // read set, a private one holds it (in a write set it would always be ready).
    win::fd_set ownRead;
    win::fd_set* sigSet = nullptr;
    if (enabled && sigSock != win::INVALID_SOCKET) {
        sigSet = readfds;
        if (sigSet == nullptr) {
            win::fdZero(&ownRead);
            sigSet = &ownRead;
        }
        if (sigSet->fd_count < win::fdSetCapacity)
            win::fdSet(sigSock, sigSet);
        else
            sigSet = nullptr;
    }
    win::fd_set* rd = sigSet == &ownRead ? &ownRead : readfds;

    int n = win::select(nfds, rd, writefds, exceptfds, timeout);
    if (n < 0) {
        errno = win::WSAGetLastError();
        zrerrno = ZRE_SELECT_FAILED;
        return -1;
    }
    if (n > 0 && sigSet != nullptr && win::fdIsSet(sigSock, sigSet)) {
        int err = 0;
        if (!dispatchPending(&err)) {
            zrerrno = ZRE_SIG_HANDLER;
            return -1;
        }
        if (err != static_cast<int>(win::WSAEWOULDBLOCK)) {
            errno = err;
            zrerrno = ZRE_SIG_READ;
            return -1;
        }
        zrerrno = ZRE_SIG_DELIVERED;
        errno = static_cast<int>(win::WSAEINTR);
        win::fdClr(sigSock, sigSet);
        return n - 1;
    }
    return n;
}

namespace zr {

int socketpair(int, int type, int, win::SOCKET sv[2])
{
    static const char fname[] = "socketpair";
    if (type != 1 || sv == nullptr) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    if (win::localSocketPair_(sv) != 0) {
        errno = win::WSAGetLastError();
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "socketpair");
        sv[0] = sv[1] = win::INVALID_SOCKET;
        return -1;
    }
    return 0;
}

} // namespace zr
