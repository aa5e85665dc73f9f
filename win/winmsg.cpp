// Registered messages named after signals, delivered as Linux signals.
#include "win/winmsg.h"

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include "win/lasterror.h"
#include "win/procscan.h"

namespace win {

namespace {

// Gives message names numbers and, when a number is posted, finds its name again and sends the
// Linux signal of that name. RegisterWindowMessageA fills two maps, name to number and number to
// name, and signalOf reads the second, so a name must be registered in this process before
// PostThreadMessageA can deliver its signal. Other names can be registered too, but posting them
// fails because signalNames has no entry for them.
struct signalName {
    const char* name;
    int sig;
};
// The emulated signals that a job can be sent, by name.
const signalName signalNames[] = {
    {"SIGABRT", SIGABRT}, {"SIGALRM", SIGALRM}, {"SIGFPE", SIGFPE},   {"SIGHUP", SIGHUP},
    {"SIGILL", SIGILL},   {"SIGINT", SIGINT},   {"SIGPIPE", SIGPIPE}, {"SIGQUIT", SIGQUIT},
    {"SIGSEGV", SIGSEGV}, {"SIGTERM", SIGTERM}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},
    {"SIGCHLD", SIGCHLD}, {"SIGTSTP", SIGTSTP}, {"SIGTTIN", SIGTTIN}, {"SIGTTOU", SIGTTOU},
};

constexpr UINT firstMessage = 0xC000;
constexpr UINT lastMessage = 0xFFFF;

// Guards both maps. byName and byNumber do not lock, so their callers must hold it.
std::mutex msgLock;
std::map<std::string, UINT>& byName()
{
    // Allocated once and never deleted, so the map stays usable while other static objects are
    // destroyed at exit.
    static auto* m = new std::map<std::string, UINT>();
    return *m;
}
std::map<UINT, std::string>& byNumber()
{
    static auto* m = new std::map<UINT, std::string>();
    return *m;
}

std::string upper(const char* s)
{
    // Changes ASCII letters only, whatever the locale. The stored names are therefore in the same
    // case as signalNames, and "sigint" registers as "SIGINT", which signalOf can match exactly.
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// The Linux signal of a registered message, or 0.
int signalOf(UINT msg)
{
    std::lock_guard<std::mutex> g(msgLock);
    auto it = byNumber().find(msg);
    if (it == byNumber().end())
        return 0;
    for (const auto& s : signalNames)
        if (it->second == s.name)
            return s.sig;
    return 0;
}

} // namespace

UINT RegisterWindowMessageA(LPCSTR name)
{
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        std::string key = upper(name);
        std::lock_guard<std::mutex> g(msgLock);
        auto it = byName().find(key);
        if (it != byName().end())
            return it->second;
        // Entries are never removed, so the map's size gives the next free number: the first name
        // gets 0xC000, the third 0xC002.
        UINT next = firstMessage + static_cast<UINT>(byName().size());
        if (next > lastMessage) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        byName()[key] = next;
        byNumber()[next] = key;
        return next;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM, LPARAM)
{
    const int sig = signalOf(msg);
    // Only a main thread has a queue: its id is the id of a live process.
    if (sig == 0 || tid == 0 || threadOwner_(tid) != tid) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE_;
    }
    if (::kill(static_cast<pid_t>(tid), sig) != 0) {
        // The process can end between the threadOwner_ check and kill, so ESRCH is reported like a
        // thread that was not there.
        SetLastError(errno == ESRCH ? ERROR_INVALID_THREAD_ID : errnoToWinError(errno));
        return FALSE_;
    }
    return TRUE_;
}

} // namespace win
