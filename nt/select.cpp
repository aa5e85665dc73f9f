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
#include "nt/ntlib.h"
#include "win/console.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/thread.h"

namespace {

// Delivers signal numbers through a local socket pair, so that a thread blocked in select wakes up
// and runs the handlers itself. sendSignalNumber_ writes a fixed-size message, and NTSelect adds
// the read end to the sets it waits on and dispatches what has arrived. consoleSelect_ builds on
// this for console handles, which Winsock cannot wait on: a watcher thread waits for them and
// sends number 0 to end the select. Caller and watcher then take turns through three events, and
// consoleSelectCleanup_ joins the thread before closing them.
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

// Stores the sockets only when both are ready, and leaves sigEnabled to the caller, which sets it
// afterwards. NTSelect therefore does not see the flag on before a socket exists.
bool setUpSignalSocket()
{
    win::SOCKET sv[2] = {win::INVALID_SOCKET, win::INVALID_SOCKET};
    if (zr::socketpair(1, 1, 0, sv) != 0)
        return false;
    unsigned long on = 1;
    // Only the read end is non-blocking: dispatchPending reads until nothing is left and would
    // otherwise hang there. The write end still blocks, so a sender waits when the buffer is full.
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
    // The limit covers the whole message and matters only once part of it has arrived.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got < ntSignalMessageSize) {
        // The pair is a byte stream without message borders, so recv may return less than a
        // message and the loop collects the rest.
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
        // Waits at most 0.1 seconds at a time, then tries recv and the deadline again. The set is
        // rebuilt each time because select changes it, and Winsock ignores the first argument.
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
    // The loop ends only when readMessage gives 0, so `*err` is always set on the way to the
    // return of 1. "Nothing pending" is the normal end, and callers compare for it.
    while (readMessage(s, msg, err)) {
        msg[ntSignalMessageSize] = '\0';
        int signo = std::atoi(msg);
        for (int i = 0; i < sigCount; ++i) {
            // All handlers of a number run in the order they were added, on the thread that called
            // select or drain. With entries 15, 2, 15 a message "15" runs the first and the third.
            // A non-zero result stops at once, and messages not yet read stay in the socket for
            // the next call.
            if (sigTable[i].signo == signo && sigTable[i].handler(signo) != 0)
                return 0;
        }
    }
    return 1;
}

} // namespace

// Opens the socket pair on first use, so a program without handlers pays nothing in NTSelect.
// Duplicates are not checked: a handler added twice for a number runs twice. The table has no
// lock, so add handlers from one thread.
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

// Sends the number as decimal text padded with zero bytes to the full message size, which lets the
// reader count bytes instead of looking for an end: 15 goes out as '1', '5' and zeros. errno
// receives Winsock codes here, not the C library's.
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
        // A short send leaves no Winsock error behind, so connection reset is reported in its
        // place.
        errno = sent < 0 ? win::WSAGetLastError() : static_cast<int>(win::WSAECONNRESET);
        zrerrno = ZRE_SIG_WRITE;
        return 0;
    }
    return 1;
}

// Runs pending handlers without a select. The result is 0 only when a handler failed; a read error
// or a missing socket still returns 1, so look at `*status`: -1 for trouble, or the would-block
// code (10035) when everything pending was read.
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

// Turns the flag off first so that later selects leave the socket out. The exchange hands each
// socket to one caller only, so repeated calls do not close it twice. The handler table is kept,
// and old handlers work again once the pair is reopened.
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

// When signals were handled, returns the number of the caller's own ready sockets with zrerrno
// ZRE_SIG_DELIVERED and errno WSAEINTR. A result of 0 may thus be a signal instead of a timeout.
// zrerrno is not reset on an ordinary return, so clear it before the call to tell the two apart.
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
    // Points to the set that holds the signal socket, or stays null when the socket is not watched
    // in this call.
    win::fd_set* sigSet = nullptr;
    if (enabled && sigSock != win::INVALID_SOCKET) {
        sigSet = readfds;
        if (sigSet == nullptr) {
            win::fdZero(&ownRead);
            sigSet = &ownRead;
        }
        // A caller's set that is already full is left alone. Signals then wait in the socket until
        // a later call has room for it.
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
    // After select a set holds only ready sockets, so membership here means that a message has
    // arrived.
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
        // The socket is not the caller's, so it is taken out of the set and of the count: 3 ready
        // with the signal socket among them gives 2.
        win::fdClr(sigSock, sigSet);
        return n - 1;
    }
    return n;
}

// ---- Console-aware select ----

namespace {

// Shared by the caller of consoleSelect_ and the watcher thread; kept in step by
// the three events: event0 ends the watcher's wait, threadEvent says the watcher
// has updated the handle set and the ready flag, eventX starts its next round.
win::HANDLE csEvent0 = nullptr;
win::HANDLE csThreadEvent = nullptr;
win::HANDLE csEventX = nullptr;
win::HANDLE csThread = nullptr;
// The caller's own set, not a copy. The watcher reads and shortens it, so it must stay valid until
// consoleSelect_ returns; after that the watcher rests on eventX and does not touch it.
win::fd_set* csHandles = nullptr;
std::atomic<bool> csSelectRunning{false};
std::atomic<bool> csWatcherError{false};
std::atomic<bool> csQuit{false};
std::atomic<int> csConsoleReady{0};

win::HANDLE handleAt(const win::fd_set* set, unsigned i)
{
    return reinterpret_cast<win::HANDLE>(set->fd_array[i]);
}

// Moves the remaining handles down one place, keeping their order. Null and empty sets are left as
// they are.
void removeFirstHandle(win::fd_set* set)
{
    if (set == nullptr || set->fd_count == 0)
        return;
    for (unsigned j = 1; j < set->fd_count; ++j)
        set->fd_array[j - 1] = set->fd_array[j];
    --set->fd_count;
}

// The order matters: the flag is up before the caller is woken, so whether it sits in NTSelect or
// waits for threadEvent, it finds the error when it looks.
win::DWORD giveUp()
{
    csWatcherError.store(true);
    sendSignalNumber_(0);
    win::SetEvent(csThreadEvent);  // a caller waiting for this round is released
    return static_cast<win::DWORD>(-1);
}

win::DWORD watcherRounds();

void watcherThread(void*)
{
    watcherRounds();
}

win::DWORD watcherRounds()
{
    for (;;) {
        win::HANDLE wait[win::MAXIMUM_WAIT_OBJECTS];
        win::fd_set* set = csHandles;
        unsigned count = set != nullptr ? set->fd_count : 0;
        for (unsigned i = 0; i < count; ++i)
            wait[i] = handleAt(set, i);
        // event0 takes the last slot. consoleSelect_ limits the caller to one handle fewer than
        // the array holds, which keeps this index in range.
        wait[count] = csEvent0;
        win::DWORD rc = win::WaitForMultipleObjects(count + 1, wait, win::FALSE_, win::INFINITE);
        // Clean-up sets the flag before it signals the events, so a watcher woken for that reason
        // always sees it here.
        if (csQuit.load())
            return 1;
        int ready = 0;
        if (rc == win::WAIT_FAILED) {
            win::DWORD err = win::GetLastError();
            if (err != win::ERROR_INVALID_HANDLE) {
                std::fprintf(stderr, "WaitForMultipleObjects error %ld\n", static_cast<long>(err));
                return giveUp();
            }
            std::fprintf(stderr, "You should not see this line.\n");
            std::fprintf(stderr,
                         "numHdl=%d, gR2->fd_count=%d, gHEvent0=%p, gR2->fd_array[0]=%p, handle[0]=%p, "
                         "handle[1]=%p.\n",
                         static_cast<int>(count + 1), static_cast<int>(count), csEvent0,
                         count > 0 ? handleAt(set, 0) : nullptr, wait[0], count > 0 ? wait[1] : nullptr);
        } else {
            // With no handles, WAIT_OBJECT_0 means event0 itself, hence the test of `count`. The
            // message is sent only while the caller may still be inside select.
            if (count > 0 && rc == win::WAIT_OBJECT_0 && csSelectRunning.load())
                sendSignalNumber_(0);
            if (count > 0) {
                win::HANDLE first = handleAt(set, 0);
                // The wait may have ended through event0, so the first handle is polled again
                // without waiting. A time-out simply means not ready.
                win::DWORD st = win::WaitForSingleObject(first, 0);
                if (st == win::WAIT_OBJECT_0) {
                    win::DWORD events = 0;
                    // A console is signalled by any input record, mouse and focus events included,
                    // so it counts as ready only when a real key press is waiting.
                    if (win::GetNumberOfConsoleInputEvents(first, &events))
                        ready = isRealKeyEvent(first);
                    else if (win::GetLastError() == win::ERROR_INVALID_HANDLE)
                        ready = 1;  // a handle that is no console: ready when signalled
                    else {
                        std::fprintf(stderr, "GetNumberOfConsoleInputEvents error %ld\n",
                                     static_cast<long>(win::GetLastError()));
                        return giveUp();
                    }
                } else if (st != win::WAIT_TIMEOUT) {
                    std::fprintf(stderr, "WaitForSingleObject stdin in thread error %ld\n",
                                 static_cast<long>(win::GetLastError()));
                    return giveUp();
                }
            }
        }
        // Flag and handle set must be final before threadEvent is signalled, because the caller
        // reads both straight after it. Dropping a handle that is not ready follows select, which
        // leaves only ready ones in a set.
        csConsoleReady.store(ready);
        if (ready == 0)
            removeFirstHandle(set);
        if (!win::SetEvent(csThreadEvent)) {
            std::fprintf(stderr, "SetEvent threadEvent in thread error %ld\n",
                         static_cast<long>(win::GetLastError()));
            return giveUp();
        }
        // Rests here between two calls of consoleSelect_. The next call stores its handle set
        // before it signals eventX, so the new round picks up the new pointer.
        if (win::WaitForSingleObject(csEventX, win::INFINITE) != win::WAIT_OBJECT_0) {
            std::fprintf(stderr, "WaitForSingleObject eventX in thread error %ld\n",
                         static_cast<long>(win::GetLastError()));
            return giveUp();
        }
        if (csQuit.load())
            return 1;
        // The events need a manual reset; left signalled, eventX would let the next rest fall
        // straight through.
        if (!win::ResetEvent(csEventX)) {
            std::fprintf(stderr, "ResetEvent eventX in thread error %ld\n",
                         static_cast<long>(win::GetLastError()));
            return giveUp();
        }
    }
}

// Sets the caller's variable to null, so clean-up can run again, or after a half-finished start,
// without closing a handle twice.
void closeEvent(win::HANDLE& h)
{
    if (h != nullptr)
        win::CloseHandle(h);
    h = nullptr;
}

// Creates the events and starts the watcher; false after printing the failure.
bool startWatcher()
{
    const int pid = static_cast<int>(win::GetCurrentProcessId());
    // The process id in the names keeps two programs from sharing the same named event. If a later
    // one fails, those already created stay open for consoleSelectCleanup_, which the caller runs
    // on false.
    struct { win::HANDLE* h; const char* form; const char* what; } evs[] = {
        {&csEvent0, "event0-%d", "event0"},
        {&csThreadEvent, "threadEvent-%d", "threadEvent"},
        {&csEventX, "eventX-%d", "eventX"},
    };
    for (auto& e : evs) {
        char name[64];
        std::snprintf(name, sizeof name, e.form, pid);
        *e.h = win::CreateEventA(nullptr, win::TRUE_, win::FALSE_, name);
        if (*e.h == nullptr) {
            std::fprintf(stderr, "CreateEvent %s error %ld\n", e.what, static_cast<long>(win::GetLastError()));
            return false;
        }
    }
    // An earlier clean-up leaves csQuit true, and a new watcher would end in its first round, so
    // both flags are reset before the thread starts.
    csWatcherError.store(false);
    csQuit.store(false);
    thrdInfo info{};
    if (thrdStart_(watcherThread, nullptr, 0, nullptr, &info) != 0) {
        std::fprintf(stderr, "thrdStart_ error %d, %ld\n", zrerrno, static_cast<long>(win::GetLastError()));
        return false;
    }
    csThread = info.handle;
    return true;
}

} // namespace

// Safe to repeat, since it passes over whatever is already closed, but not to be called on the
// watcher thread, which would wait for itself. It also closes the signal sockets, so handlers from
// addSignalHandler_ receive nothing until the pair is opened again.
void consoleSelectCleanup_()
{
    closeSignalSockets_();
    if (csThread != nullptr) {
        // The watcher is told to end and released from its waits, then joined.
        csQuit.store(true);
        // The watcher may be in either of its two waits, so both events are signalled. If it has
        // already given up, the join returns at once.
        win::SetEvent(csEvent0);
        win::SetEvent(csEventX);
        win::WaitForSingleObject(csThread, win::INFINITE);
        win::CloseHandle(csThread);
        csThread = nullptr;
    }
    closeEvent(csEvent0);
    closeEvent(csThreadEvent);
    closeEvent(csEventX);
}

// Looks through the waiting records without blocking. Records in front of the first real key press
// are removed, but the key press itself stays for whoever reads the console. With a mouse move,
// Shift down and 'a' down waiting, the first two are dropped and the result is 1. Any console
// error gives 0.
int isRealKeyEvent(win::HANDLE console)
{
    win::DWORD count = 0;
    if (!win::GetNumberOfConsoleInputEvents(console, &count)) {
        std::fprintf(stderr, "isRealKeyEvent: GetNumberOfConsoleInputEvents error %ld.\n",
                     static_cast<long>(win::GetLastError()));
        return 0;
    }
    for (win::DWORD i = 0; i < count; ++i) {
        win::INPUT_RECORD rec{};
        win::DWORD n = 0;
        if (!win::PeekConsoleInputA(console, &rec, 1, &n)) {
            std::fprintf(stderr, "isRealKeyEvent: PeekConsoleInput error %ld\n",
                         static_cast<long>(win::GetLastError()));
            return 0;
        }
        // ReadConsoleInput blocks on an empty buffer, so the loop stops here if another reader has
        // emptied it.
        if (n == 0)
            return 0;
        // Key releases do not count, nor do keys without a character, such as Shift or the arrows,
        // whose character is 0.
        if (rec.EventType == win::KEY_EVENT && rec.Event.KeyEvent.bKeyDown && rec.Event.KeyEvent.uChar.AsciiChar != 0)
            return 1;
        if (!win::ReadConsoleInputA(console, &rec, 1, &n)) {
            std::fprintf(stderr, "isRealKeyEvent:ReadConsoleInput error %ld\n",
                         static_cast<long>(win::GetLastError()));
            return 0;
        }
    }
    return 0;
}

// At least one of the three socket sets must be given, because NTSelect refuses a call without any
// once signals are enabled. Every failure after the watcher is involved ends in
// consoleSelectCleanup_, and the next call starts it anew. The result can be 0 before the
// time-out, for example when only a mouse event woke the console.
int consoleSelect_(int nfds, win::fd_set* handles, win::fd_set* readfds, win::fd_set* writefds,
                   win::fd_set* exceptfds, const win::timeval* timeout)
{
    if (handles != nullptr && handles->fd_count > win::MAXIMUM_WAIT_OBJECTS - 1) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // The watcher wakes the select through the signal socket.
    if (sigReadEnd.load() == win::INVALID_SOCKET) {
        if (!setUpSignalSocket()) {
            zrerrno = ZRE_SIG_SETUP;
            return -1;
        }
        sigEnabled.store(true);
    }
    // Set before the watcher begins its round; otherwise input already waiting would not wake the
    // select below.
    csSelectRunning.store(true);
    csHandles = handles;
    if (csThread == nullptr) {
        if (!startWatcher()) {
            csSelectRunning.store(false);
            consoleSelectCleanup_();
            return -1;
        }
    } else {
        const char* failed = nullptr;
        // event0 and threadEvent must be cleared before eventX releases the watcher. A leftover
        // event0 would end its wait at once, and a leftover threadEvent would pass off the last
        // round's answer as this one's.
        if (!win::ResetEvent(csEvent0))
            failed = "ResetEvent event0";
        else if (!win::ResetEvent(csThreadEvent))
            failed = "ResetEvent threadEvent";
        else if (!win::SetEvent(csEventX))
            failed = "SetEvent eventX";
        if (failed != nullptr) {
            std::fprintf(stderr, "%s error %ld\n", failed, static_cast<long>(win::GetLastError()));
            csSelectRunning.store(false);
            consoleSelectCleanup_();
            return -1;
        }
    }

    int n = NTSelect(nfds, readfds, writefds, exceptfds, timeout);
    if (n == -1) {
        std::fprintf(stderr, "NTSelect failed, LastErr=%ld, errno=%ld, zrerrno=%ld\n",
                     static_cast<long>(win::GetLastError()), static_cast<long>(errno), static_cast<long>(zrerrno));
        csSelectRunning.store(false);
        consoleSelectCleanup_();
        return -1;
    }
    // Cleared before event0 ends the round, so the watcher does not send a wake-up that would only
    // disturb the next select.
    csSelectRunning.store(false);
    if (!win::SetEvent(csEvent0)) {
        std::fprintf(stderr, "SetEvent event0 error %ld\n", static_cast<long>(win::GetLastError()));
        consoleSelectCleanup_();
        return -1;
    }
    // The wait has no limit, which works because the watcher signals threadEvent at the end of a
    // round and also when it gives up.
    if (!csWatcherError.load() && win::WaitForSingleObject(csThreadEvent, win::INFINITE) != win::WAIT_OBJECT_0) {
        std::fprintf(stderr, "WaitForSingleObject threadEvent error %ld\n", static_cast<long>(win::GetLastError()));
        consoleSelectCleanup_();
        return -1;
    }
    // Tested again because the watcher may have given up during the wait.
    if (csWatcherError.load()) {
        consoleSelectCleanup_();
        return -1;
    }
    // The watcher's share is 0 or 1: two ready sockets and a waiting key press give 3.
    return n + csConsoleReady.load();
}

namespace zr {

// Supports stream pairs only (type 1) and ignores the other two numbers. When creation fails, both
// entries are set to the invalid value, so a caller can test them before closing.
int socketpair(int, int type, int, win::SOCKET sv[2])
{
    static const char fname[] = "socketpair";
    if (type != 1 || sv == nullptr) {
        errno = static_cast<int>(win::WSAEINVAL);
        return -1;
    }
    if (win::localSocketPair_(sv) != 0) {
        // Winsock keeps its error apart from errno; it is copied before the log call because %m
        // prints errno and callers read it too.
        errno = win::WSAGetLastError();
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "socketpair");
        sv[0] = sv[1] = win::INVALID_SOCKET;
        return -1;
    }
    return 0;
}

} // namespace zr
