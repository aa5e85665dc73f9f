// Process creation by posix_spawn (fork and exec where it cannot serve),
// descriptor handles, and the process queries.
#include "win/createprocess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "win/filehandle.h"
#include "win/handle.h"
#include "win/jqm.h"
#include "win/lasterror.h"
#include "win/procscan.h"

// Starts child processes and keeps the handle layer around them. CreateProcessA splits the command
// line, finds the program, gathers everything the child needs in a childPlan and passes it to
// spawnChild or forkChild; the resulting pid is then wrapped in process handles. Pipes, standard
// streams and duplicates are descriptorObject entries in the handle table, and handleDescriptor_
// turns a handle back into a descriptor, also accepting a plain descriptor number that is not in
// the table. The process queries turn a handle into a pid and read /proc, getrusage or
// getpriority. State shared between threads is the standard handle array, under stdLock, and the
// preset memory figures, under fixedMemoryLock; the identity for a child travels in a thread-local
// pointer.
extern char** environ;

namespace win {

namespace {

// A marker value, not a table entry: the functions here compare against it before they ask
// GetProcessId, so it needs no opening or closing.
HANDLE const currentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Returns FALSE_ so that a BOOL function can record the error and leave in one statement.
BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE_;
}

// A descriptor owned by a handle (pipe ends, duplicates); the standard handles
// borrow descriptors 0 to 2 and never close them.
struct descriptorObject : ioObject {
    descriptorObject(int f, bool own) : ioObject(f, own) {}
};

// Guards stdHandles and stdMade.
std::mutex stdLock;
HANDLE stdHandles[3] = {nullptr, nullptr, nullptr};
bool stdMade = false;

int stdIndex(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
    }
}

// Call with stdLock held. Fills the three slots on first use; a slot whose allocation fails stays
// null and is not tried again, because stdMade is set either way.
void makeStdHandles()
{
    if (stdMade)
        return;
    for (int i = 0; i < 3; ++i) {
        try {
            stdHandles[i] = insertHandle_(std::make_shared<descriptorObject>(i, false));
        } catch (const std::bad_alloc&) {
            stdHandles[i] = nullptr;
        }
    }
    stdMade = true;
}

// A real handle that was opened on our own pid counts as well as the pseudo handle.
bool isCurrentProcess(HANDLE h)
{
    return h == currentProcessPseudo || (h != nullptr && GetProcessId(h) == GetCurrentProcessId());
}

// The pid of a process handle (the pseudo handle gives our own), or 0.
pid_t processPid(HANDLE h)
{
    if (h == currentProcessPseudo)
        return getpid();
    return static_cast<pid_t>(GetProcessId(h));
}

// Gives the start-related errno values their process-creation meaning; the others take the general
// mapping.
DWORD execErrorCode(int err)
{
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    default: return errnoToWinError(err);
    }
}

// The program to run: `name` itself when it holds a '/', else the first
// executable file of that name in PATH. Empty when none is found.
std::string findProgram(const char* name, int* err)
{
    *err = ENOENT;
    if (name == nullptr || *name == '\0')
        return {};
    // A name with a slash is taken as it is, without a check; if the file is missing, the exec
    // step reports it.
    if (std::strchr(name, '/') != nullptr) {
        *err = 0;
        return name;
    }
    // This is the caller's PATH, even when CreateProcessA is given a separate environment block
    // for the child.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH element means the current directory: "/usr/bin::/opt" is searched as
        // /usr/bin, then ".", then /opt.
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        // Directories usually carry the execute bit too, so access alone would accept one; the
        // S_ISREG test keeps them out.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // A file that exists but may not be executed does not end the search, since a later
            // directory can still hold a usable one. If none does, the caller gets EACCES instead
            // of ENOENT.
            if (::access(cand.c_str(), X_OK) == 0) {
                *err = 0;
                return cand;
            }
            *err = EACCES;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// What the child does between fork and exec; only async-signal-safe calls.
struct childPlan {
    // The pointers in the plan are borrowed from CreateProcessA's locals and arguments, so these
    // must stay alive until the start function returns.
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    // Element i is the caller's descriptor that becomes the child's descriptor i. The same number
    // may appear more than once, as with a shared /dev/null.
    int stdFds[3];
    bool newGroup;
    bool setNice;
    // Read only when setNice is true.
    int nice;
    bool closeOthers;
    // Write end of forkChild's error pipe; the spawn path does not use it.
    int errPipe;
    const childIds* ids;  // identity the child takes before exec (null: the caller's)
};

// Identity for the next CreateProcessA of this thread (createProcessAs_).
thread_local const childIds* nextChildIds = nullptr;

// Runs in the forked child and does not return. Each step is taken only while err is 0, so the
// first failure is the one sent through errPipe before the child exits with 127.
[[noreturn]] void childRun(const childPlan& p)
{
    // Ignored signals and the signal mask survive an exec. Without this reset the new program
    // would start with whatever the caller had ignored or blocked.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    // setpgid(0, 0) makes the child the leader of a new group whose id is its own pid.
    if (p.newGroup && ::setpgid(0, 0) != 0)
        err = errno;
    // Done before the identity change below, while the caller's privileges still apply to raising
    // the priority.
    if (err == 0 && p.setNice) {
        // Lowering always works; raising needs the privilege and is skipped without it.
        ::setpriority(PRIO_PROCESS, 0, p.nice);
    }
    // First move the three sources out of the way, so that a source that is one
    // of 0 to 2 is not overwritten before it is used.
    int tmp[3] = {-1, -1, -1};
    for (int i = 0; err == 0 && i < 3; ++i) {
        // The lower bound 3 keeps the copies clear of the targets, and close-on-exec makes them
        // disappear at the exec. With sources {1, 0, 2} the copies might be 5, 6 and 7; dup2(5, 0)
        // and dup2(6, 1) then swap the two streams correctly.
        tmp[i] = ::fcntl(p.stdFds[i], F_DUPFD_CLOEXEC, 3);
        if (tmp[i] < 0)
            err = errno;
    }
    for (int i = 0; err == 0 && i < 3; ++i) {
        // dup2 leaves close-on-exec off on the new descriptor, so 0 to 2 survive the exec.
        if (::dup2(tmp[i], i) < 0)
            err = errno;
    }
    if (err == 0 && p.closeOthers) {
        // The descriptors are marked, not closed: errPipe is among them and must still work if a
        // later step fails.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Fallback for a kernel that refuses close_range: the same marking one descriptor at a
            // time, stopping at 65536 so that a huge limit does not stall the start.
            long max = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < max && fd < 65536; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // The order matters: once setuid has given up the privilege, setgroups and setgid would be
    // refused.
    if (err == 0 && p.ids != nullptr) {
        if (::setgroups(p.ids->groups.size(), reinterpret_cast<const gid_t*>(p.ids->groups.data())) != 0 ||
            ::setgid(p.ids->gid) != 0 || ::setuid(p.ids->uid) != 0)
            err = errno;
    }
    // Comes after the identity change, so the directory is entered with the child's rights. The
    // value -1 keeps a missing directory apart from a missing program, which would also be ENOENT;
    // startErrorCode tells them apart.
    if (err == 0 && p.cwd != nullptr && ::chdir(p.cwd) != 0)
        err = errno == ENOENT || errno == ENOTDIR ? -1 : errno;
    if (err == 0) {
        ::execve(p.program, p.argv, p.envp);
        // Reached only when execve fails, since a successful one does not return.
        err = errno;
    }
    // If this write fails there is nobody left to tell, so its result is dropped. _exit skips the
    // exit handlers and the stdio buffers copied from the parent, which would otherwise run or be
    // flushed twice.
    ssize_t ignored = ::write(p.errPipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Whether posix_spawn can make the child: it has an action for every step of
// childRun but the nice value and the identity (the C library's set-id calls
// broadcast to every thread of the process, which a child sharing the caller's
// memory must not do). Those starts fork.
bool spawnable(const childPlan& p)
{
    return !p.setNice && p.ids == nullptr;
}

// The error of a failed start step as CreateProcessA reports it.
DWORD startErrorCode(int err)
{
    return err == -1 ? static_cast<DWORD>(ERROR_DIRECTORY) : execErrorCode(err);
}

// The start by posix_spawn: the C library's child shares the caller's memory
// until its exec, so the start costs the same in a large process as in a small
// one (a fork copies the caller's page tables first). The steps are childRun's,
// as spawn actions: the working directory is opened here so that a missing one
// is told from a missing program. 0 with the child's pid, or the errno of the
// step that failed (-1: no such directory).
int spawnChild(const childPlan& p, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The posix_spawn functions return the error number instead of setting errno, so rc carries it
    // through every step; the later steps are skipped once it is non-zero.
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return rc;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    int moved[3] = {-1, -1, -1};
    int dirFd = -1;
    int rc = 0;
    if (p.cwd != nullptr) {
        // O_PATH is enough for a change of directory and needs no read permission on it. The
        // change is the first action added, so the descriptor has been used before the dup2
        // actions can replace anything in 0 to 2.
        dirFd = ::open(p.cwd, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            rc = errno == ENOENT || errno == ENOTDIR ? -1 : errno;
        else
            rc = posix_spawn_file_actions_addfchdir_np(&actions, dirFd);
    }
    // A source that is one of 0 to 2 but not its own place is moved out of the way
    // first, so that no source is overwritten before it is used.
    for (int i = 0; rc == 0 && i < 3; ++i) {
        // A source of 3 or more cannot be hit by a dup2 onto 0 to 2. For {1, 0, 2} the first two
        // are moved, say to 7 and 8, and the actions become 7 to 0, 8 to 1 and 2 to 2.
        if (p.stdFds[i] < 3 && p.stdFds[i] != i) {
            moved[i] = ::fcntl(p.stdFds[i], F_DUPFD_CLOEXEC, 3);
            if (moved[i] < 0)
                rc = errno;
        }
    }
    // A descriptor given its own place loses its close-on-exec flag (the C library
    // does so for an action with equal descriptors).
    for (int i = 0; rc == 0 && i < 3; ++i)
        rc = posix_spawn_file_actions_adddup2(&actions, moved[i] >= 0 ? moved[i] : p.stdFds[i], i);
    // Actions run in the order they were added. This one has to follow the dup2 actions, because
    // it closes the moved copies and every source of 3 or more.
    if (rc == 0 && p.closeOthers)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigemptyset(&none);
    // An attribute takes effect only if its flag is set here; the setter calls below merely supply
    // the values.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (p.newGroup)
        flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 stands for the child's own pid, as with setpgid(0, 0) in childRun.
    if (rc == 0 && p.newGroup)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawn(pid, p.program, &actions, &attr, p.argv, p.envp);
    // Reached on success and failure alike. The child works on its own copy of the descriptor
    // table, so closing the temporary ones here does not disturb it.
    for (int fd : moved)
        if (fd >= 0)
            ::close(fd);
    if (dirFd >= 0)
        ::close(dirFd);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// The start by fork, then childRun: 0 with the child's pid, or the errno of the
// step that failed (-1: no such directory).
int forkChild(childPlan& p, pid_t* pid)
{
    // Both ends are close-on-exec, which makes the pipe a success signal: a successful exec closes
    // the child's write end and the read below returns 0 bytes, while a failed step delivers an
    // int.
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return errno;
    p.errPipe = errPipe[1];
    const pid_t child = ::fork();
    if (child == 0)
        childRun(p);
    // Saved before close can change errno. The parent must close its write end too, or the read
    // would never see the end of the pipe.
    const int forkErr = errno;
    ::close(errPipe[1]);
    if (child < 0) {
        ::close(errPipe[0]);
        return forkErr;
    }
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(errPipe[0]);
    // The child has reported a failure and is exiting. It is reaped here, since the caller gets no
    // pid to wait for.
    if (got > 0) {
        ::waitpid(child, nullptr, 0);
        return childErr;
    }
    *pid = child;
    return 0;
}

} // namespace

// 100 lies outside the nice range of -20 to 19 and means "not exactly one known class"; callers
// must test for it before using the result.
int priorityClassNice_(DWORD priorityClass)
{
    switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case NORMAL_PRIORITY_CLASS: return 0;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return 100;
    }
}

// The bands are chosen so that each value from priorityClassNice_ maps back to its own class: 10
// lies in 5 to 14, 0 in -2 to 4, -5 in -7 to -3 and -10 in -14 to -8. A nice value set by other
// means lands in the nearest band.
DWORD nicePriorityClass_(int nice)
{
    if (nice >= 15)
        return IDLE_PRIORITY_CLASS;
    if (nice >= 5)
        return BELOW_NORMAL_PRIORITY_CLASS;
    if (nice > -3)
        return NORMAL_PRIORITY_CLASS;
    if (nice > -8)
        return ABOVE_NORMAL_PRIORITY_CLASS;
    if (nice > -15)
        return HIGH_PRIORITY_CLASS;
    return REALTIME_PRIORITY_CLASS;
}

// Returns the null-terminated vector and its strings in a single malloc block, so one free
// releases everything. argc may be null. On failure the result is null and the last error is set.
char** commandLineToArgv_(LPCSTR commandLine, int* argc)
{
    if (commandLine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::string> args;
    try {
        const char* p = commandLine;
        // The program name: no escapes.
        std::string prog;
        // A quoted program name ends at the next quote, and text directly behind that quote starts
        // a new argument: "a"b gives a and b. An empty command line still yields one argument, the
        // empty program name.
        if (*p == '"') {
            ++p;
            while (*p != '\0' && *p != '"')
                prog += *p++;
            if (*p == '"')
                ++p;
        } else {
            while (*p != '\0' && *p != ' ' && *p != '\t')
                prog += *p++;
        }
        args.push_back(prog);
        for (;;) {
            while (*p == ' ' || *p == '\t')
                ++p;
            if (*p == '\0')
                break;
            std::string arg;
            // Quotes only switch whether blanks separate, so they may open and close inside one
            // argument. A lone "" yields an empty argument, and a quote that is never closed runs
            // to the end of the text.
            bool quoted = false;
            while (*p != '\0') {
                if (!quoted && (*p == ' ' || *p == '\t'))
                    break;
                if (*p == '\\') {
                    // Backslashes are special only in front of a quote, where each pair stands for
                    // one. Three and a quote give one backslash and a literal quote; two and a
                    // quote give one backslash, and the quote is left for the next turn as a
                    // delimiter. In C:\dir\f they are all kept.
                    size_t n = 0;
                    while (*p == '\\') {
                        ++n;
                        ++p;
                    }
                    if (*p == '"') {
                        arg.append(n / 2, '\\');
                        if (n % 2 == 1) {
                            arg += '"';
                            ++p;
                        }
                    } else {
                        arg.append(n, '\\');
                    }
                    continue;
                }
                if (*p == '"') {
                    // Inside quotes a doubled quote is one literal quote and the quoting goes on:
                    // "a""b" gives a"b.
                    if (quoted && p[1] == '"') {
                        arg += '"';
                        p += 2;
                    } else {
                        quoted = !quoted;
                        ++p;
                    }
                    continue;
                }
                arg += *p++;
            }
            args.push_back(arg);
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // One extra pointer holds the closing null. For the arguments a and bc with 8-byte pointers
    // this makes 3 * 8 + 2 + 3 = 29 bytes.
    size_t bytes = (args.size() + 1) * sizeof(char*);
    for (const auto& a : args)
        bytes += a.size() + 1;
    auto** vec = static_cast<char**>(std::malloc(bytes));
    if (vec == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The strings follow the pointers, so the pointers get malloc's alignment and the characters
    // need none.
    char* text = reinterpret_cast<char*>(vec + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        vec[i] = text;
        std::memcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    vec[args.size()] = nullptr;
    if (argc != nullptr)
        *argc = static_cast<int>(args.size());
    return vec;
}

// Checks the arguments, resolves the program, builds the plan, starts the child and opens handles
// on it. The security attributes are not used. pi is written only after both handles exist, so a
// failed call leaves it untouched.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* pi)
{
    constexpr DWORD priorityMask = NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                                   REALTIME_PRIORITY_CLASS | BELOW_NORMAL_PRIORITY_CLASS |
                                   ABOVE_NORMAL_PRIORITY_CLASS;
    // The console, window and job breakaway flags are accepted so that callers can pass them, but
    // they change nothing in the start below.
    constexpr DWORD accepted = priorityMask | DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP |
                               CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW | DEBUG_PROCESS;
    // Tested before the general check, so that these known flags give ERROR_NOT_SUPPORTED and
    // unknown bits give ERROR_INVALID_PARAMETER.
    constexpr DWORD unsupported = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (pi == nullptr || startupInfo == nullptr || (applicationName == nullptr && commandLine == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    if ((creationFlags & unsupported) != 0)
        return fail(ERROR_NOT_SUPPORTED);
    if ((creationFlags & ~accepted) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD prio = creationFlags & priorityMask;
    if (prio != 0 && priorityClassNice_(prio) == 100)
        return fail(ERROR_INVALID_PARAMETER);  // two classes at once

    // The parser copies the text, so the caller's buffer is not modified. The block must outlive
    // the start, because plan.argv points into it.
    std::unique_ptr<char*, decltype(&std::free)> argv(
        commandLineToArgv_(commandLine != nullptr ? commandLine : applicationName, nullptr), &std::free);
    if (!argv)
        return FALSE_;
    int lookupErr = 0;
    std::string program;
    std::vector<char*> envp;
    try {
        // applicationName decides which file runs, while argv[0] remains the first word of the
        // command line when one is given.
        program = findProgram(applicationName != nullptr ? applicationName : argv.get()[0], &lookupErr);
        if (environment != nullptr) {
            // The block is a run of zero-terminated strings closed by an empty one: "A=1\0B=2\0\0"
            // gives two pointers and then the null. The pointers refer to the caller's block,
            // which is not copied.
            for (char* s = static_cast<char*>(environment); *s != '\0'; s += std::strlen(s) + 1)
                envp.push_back(s);
            envp.push_back(nullptr);
        }
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (program.empty())
        return fail(execErrorCode(lookupErr));

    // The child's standard descriptors.
    int nullFd = -1;
    childPlan plan{};
    HANDLE src[3];
    if ((startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        src[0] = startupInfo->hStdInput;
        src[1] = startupInfo->hStdOutput;
        src[2] = startupInfo->hStdError;
    } else {
        src[0] = GetStdHandle(STD_INPUT_HANDLE);
        src[1] = GetStdHandle(STD_OUTPUT_HANDLE);
        src[2] = GetStdHandle(STD_ERROR_HANDLE);
    }
    for (int i = 0; i < 3; ++i) {
        // Null is sorted out first, since handleDescriptor_ could otherwise read the value 0 as
        // descriptor 0.
        int fd = src[i] != nullptr && src[i] != INVALID_HANDLE_VALUE ? handleDescriptor_(src[i]) : -1;
        // A stream without a usable descriptor gets /dev/null, so the child does not start with 0
        // to 2 closed and have its first opened file land there. One descriptor serves all such
        // streams.
        if (fd < 0) {
            if (nullFd < 0)
                nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (nullFd < 0)
                return fail(setLastErrorFromErrno(errno));
            fd = nullFd;
        }
        plan.stdFds[i] = fd;
    }

    plan.program = program.c_str();
    plan.argv = argv.get();
    plan.envp = environment != nullptr ? envp.data() : environ;
    plan.cwd = currentDirectory;
    plan.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    // A class that the caller's own nice value already falls in keeps that value
    // (the child of a caller at nice 3 asked for "normal" stays at 3).
    plan.setNice = prio != 0 && GetPriorityClass(currentProcessPseudo) != prio;
    plan.nice = prio != 0 ? priorityClassNice_(prio) : 0;
    // When handles are inherited, the descriptors still follow their own close-on-exec flags;
    // CreatePipe and SetHandleInformation set those.
    plan.closeOthers = !inheritHandles;
    plan.errPipe = -1;
    plan.ids = nextChildIds;

    pid_t pid = -1;
    const int startErr = spawnable(plan) ? spawnChild(plan, &pid) : forkChild(plan, &pid);
    // The child has its own copy by now, whether the start succeeded or not.
    if (nullFd >= 0)
        ::close(nullFd);
    if (startErr != 0)
        return fail(startErrorCode(startErr));
    // Callers close hProcess and hThread separately, so each gets its own handle, although both
    // are opened on the same pid.
    HANDLE hp = OpenProcess(PROCESS_ALL_ACCESS, FALSE_, static_cast<DWORD>(pid));
    HANDLE ht = hp != nullptr ? OpenProcess(PROCESS_ALL_ACCESS, FALSE_, static_cast<DWORD>(pid)) : nullptr;
    if (ht == nullptr) {
        // Read before the cleanup calls, which may set an error of their own.
        DWORD err = GetLastError();
        if (hp != nullptr) {
            TerminateProcess(hp, 1);
            CloseHandle(hp);
        } else {
            ::kill(pid, SIGKILL);  // it could not be watched: do not leave it behind
            ::waitpid(pid, nullptr, 0);
        }
        return fail(err);
    }
    pi->hProcess = hp;
    pi->hThread = ht;
    // On Linux the main thread's id equals the pid, so one number serves for both.
    pi->dwProcessId = static_cast<DWORD>(pid);
    pi->dwThreadId = static_cast<DWORD>(pid);
    if ((creationFlags & DEBUG_PROCESS) != 0)
        registerDebuggee_(static_cast<DWORD>(pid));  // this thread's debug events (win/jqm)
    return TRUE_;
}

HANDLE GetCurrentProcess() { return currentProcessPseudo; }

HANDLE GetStdHandle(DWORD which)
{
    int i = stdIndex(which);
    if (i < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> g(stdLock);
    makeStdHandles();
    return stdHandles[i];
}

// Replaces only the stored handle: descriptors 0 to 2 of this process stay as they are and the
// previous handle is not closed. Later GetStdHandle calls, and children started without
// STARTF_USESTDHANDLES, see the new one.
BOOL SetStdHandle(DWORD which, HANDLE h)
{
    int i = stdIndex(which);
    if (i < 0)
        return fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(stdLock);
    // The defaults must be made first; otherwise the next call would make them and overwrite the
    // handle stored here.
    makeStdHandles();
    stdHandles[i] = h;
    return TRUE_;
}

// The requested buffer size is ignored. The output pointers are written only when both handles
// exist.
BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD)
{
    if (readPipe == nullptr || writePipe == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    int fds[2];
    // Created close-on-exec and opened up afterwards if asked, so that the default is a pipe that
    // children do not inherit.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(setLastErrorFromErrno(errno));
    if (attributes != nullptr && attributes->bInheritHandle) {
        ::fcntl(fds[0], F_SETFD, 0);
        ::fcntl(fds[1], F_SETFD, 0);
    }
    HANDLE r = descriptorHandle_(fds[0]);
    if (r == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        return FALSE_;
    }
    HANDLE w = descriptorHandle_(fds[1]);
    // The read end already belongs to r, so it goes with CloseHandle, not with a direct close.
    if (w == nullptr) {
        ::close(fds[1]);
        CloseHandle(r);
        return FALSE_;
    }
    *readPipe = r;
    *writePipe = w;
    return TRUE_;
}

// Accepts two kinds of value: a table handle with a descriptorObject, and a bare descriptor
// number, which is how sockets are passed. The result is borrowed and must not be closed by the
// caller.
int handleDescriptor_(HANDLE h)
{
    // A miss in the table is normal for a bare descriptor, so the error it may leave is undone.
    const DWORD saved = GetLastError();
    auto obj = lookupHandle_(h);
    SetLastError(saved);
    if (obj) {
        // A table object of another kind has no descriptor, and its value must not be tried as a
        // number below.
        auto d = std::dynamic_pointer_cast<descriptorObject>(obj);
        if (d)
            return d->fd;
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // The range check comes first because the cast to int would cut a larger value down to some
    // unrelated descriptor. F_GETFD then tests that the number is open.
    if (v > static_cast<uintptr_t>(INT_MAX) || ::fcntl(static_cast<int>(v), F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return static_cast<int>(v);
}

// On success the handle owns fd and closes it with the object, so the caller must not close it as
// well.
HANDLE descriptorHandle_(int fd)
{
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    try {
        return insertHandle_(std::make_shared<descriptorObject>(fd, true));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// The caller keeps ownership and has to keep fd open while the handle is in use.
HANDLE borrowDescriptorHandle_(int fd)
{
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    try {
        return insertHandle_(std::make_shared<descriptorObject>(fd, false));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

int _open_osfhandle(intptr_t handle, int)
{
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    auto d = std::dynamic_pointer_cast<descriptorObject>(lookupHandle_(h));
    // A borrowed descriptor is refused, because its ownership is not the handle's to give away.
    if (!d || !d->owned) {
        errno = EBADF;
        return -1;
    }
    int fd = d->fd;
    // Must be cleared before CloseHandle, or the descriptor would be closed together with the
    // handle. Afterwards h is no longer usable and the caller closes the returned descriptor.
    d->owned = false;  // the runtime descriptor owns it now
    CloseHandle(h);
    return fd;
}

FILE* _fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }

int _close(int fd) { return ::close(fd); }

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags)
{
    if ((mask & ~HANDLE_FLAG_INHERIT) != 0)
        return fail(ERROR_NOT_SUPPORTED);
    if (mask == 0)
        return TRUE_;
    const bool inherit = (flags & HANDLE_FLAG_INHERIT) != 0;
    const DWORD saved = GetLastError();
    auto obj = lookupHandle_(h);
    SetLastError(saved);
    // Other table objects cannot be inherited, so switching inheritance off is already fulfilled
    // and only switching it on fails.
    if (obj && !std::dynamic_pointer_cast<descriptorObject>(obj))
        return inherit ? fail(ERROR_NOT_SUPPORTED) : TRUE_;
    int fd = handleDescriptor_(h);
    if (fd < 0)
        return FALSE_;
    int cur = ::fcntl(fd, F_GETFD);
    // Inheritance is the reverse of close-on-exec. The other descriptor flags are read and written
    // back unchanged.
    if (cur < 0 || ::fcntl(fd, F_SETFD, inherit ? (cur & ~FD_CLOEXEC) : (cur | FD_CLOEXEC)) < 0)
        return fail(setLastErrorFromErrno(errno));
    return TRUE_;
}

BOOL GetHandleInformation(HANDLE h, DWORD* flags)
{
    if (flags == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD saved = GetLastError();
    auto obj = lookupHandle_(h);
    SetLastError(saved);
    // Agrees with SetHandleInformation: such an object is reported as not inheritable.
    if (obj && !std::dynamic_pointer_cast<descriptorObject>(obj)) {
        *flags = 0;
        return TRUE_;
    }
    int fd = handleDescriptor_(h);
    if (fd < 0)
        return FALSE_;
    int cur = ::fcntl(fd, F_GETFD);
    if (cur < 0)
        return fail(setLastErrorFromErrno(errno));
    *flags = (cur & FD_CLOEXEC) != 0 ? 0 : HANDLE_FLAG_INHERIT;
    return TRUE_;
}

// Works within this process only and requires DUPLICATE_SAME_ACCESS, so the access argument is not
// looked at.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD, BOOL inheritHandle, DWORD options)
{
    if (target == nullptr || (options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    if ((options & DUPLICATE_SAME_ACCESS) == 0)
        return fail(ERROR_NOT_SUPPORTED);
    if (!isCurrentProcess(sourceProcess) || !isCurrentProcess(targetProcess))
        return fail(ERROR_NOT_SUPPORTED);
    const DWORD saved = GetLastError();
    auto obj = lookupHandle_(source);
    SetLastError(saved);
    HANDLE made = nullptr;
    if (obj && !std::dynamic_pointer_cast<descriptorObject>(obj)) {
        // Other objects are shared: both handles refer to the same object. A descriptor is
        // duplicated instead, so each handle can close its own.
        made = insertHandle_(obj);
        if (made == nullptr)
            return FALSE_;
    } else {
        int fd = handleDescriptor_(source);
        if (fd < 0)
            return FALSE_;
        // The lower bound 3 keeps the copy out of the standard descriptors even when one of them
        // is closed.
        int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (nfd < 0)
            return fail(setLastErrorFromErrno(errno));
        if (inheritHandle)
            ::fcntl(nfd, F_SETFD, 0);
        // The copy has the same form as the source: a table handle gives a table handle, a bare
        // descriptor gives a bare descriptor.
        if (obj) {
            made = descriptorHandle_(nfd);
            if (made == nullptr) {
                ::close(nfd);
                return FALSE_;
            }
        } else {
            made = reinterpret_cast<HANDLE>(static_cast<intptr_t>(nfd));  // a socket stays a descriptor
        }
    }
    // The source is closed only after the copy exists, so the failure returns above leave it open.
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0) {
        if (obj)
            CloseHandle(source);
        else
            ::close(static_cast<int>(reinterpret_cast<intptr_t>(source)));
    }
    *target = made;
    return TRUE_;
}

namespace {

// Fields 14 (utime) and 15 (stime) of /proc/<pid>/stat, in clock ticks.
bool procStatTimes(pid_t pid, unsigned long long* utime, unsigned long long* stime)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    char buf[1024];
    // One byte is held back for the terminator, since fread does not add one.
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name in parentheses may hold blanks: fields follow the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr)
        return false;
    unsigned long long u = 0, s = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &u, &s) != 2)
        return false;
    *utime = u;
    *stime = s;
    return true;
}

// Splits a 64-bit count into the two halves; a null target means that the caller does not want
// this value.
void toFileTime(FILETIME* ft, uint64_t v)
{
    if (ft == nullptr)
        return;
    ft->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

} // namespace

// Times are in units of 100 ns. Creation and exit are reported as 0; only kernel and user time are
// measured.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user)
{
    uint64_t k = 0, u = 0;
    if (process == currentProcessPseudo) {
        struct rusage ru;
        if (::getrusage(RUSAGE_SELF, &ru) != 0)
            return fail(setLastErrorFromErrno(errno));
        // A second is 10000000 units and a microsecond 10, so 2 s and 500000 us give 25000000.
        u = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 10000000u + static_cast<uint64_t>(ru.ru_utime.tv_usec) * 10u;
        k = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 10000000u + static_cast<uint64_t>(ru.ru_stime.tv_usec) * 10u;
    } else {
        pid_t pid = processPid(process);
        if (pid == 0)
            return FALSE_;
        unsigned long long ut = 0, st = 0;
        procSample last;
        if (procStatTimes(pid, &ut, &st)) {
            long hz = ::sysconf(_SC_CLK_TCK);
            if (hz <= 0)
                hz = 100;
            // At 100 ticks a second one tick is 100000 units, so 250 ticks give 25000000, which is
            // 2.5 s.
            u = ut * (10000000u / static_cast<uint64_t>(hz));
            k = st * (10000000u / static_cast<uint64_t>(hz));
        } else if (lastSampleOf_(static_cast<DWORD>(pid), &last)) {
            // An ended process that the job scanner followed: its last sample.
            u = last.utime;
            k = last.stime;
        } else {
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    toFileTime(creation, 0);
    toFileTime(exit, 0);
    toFileTime(kernel, k);
    toFileTime(user, u);
    return TRUE_;
}

namespace {

std::mutex fixedMemoryLock;
std::map<DWORD, std::pair<uint64_t, uint64_t>> fixedMemory;  // pid -> working set, page file

// One stored figure fills both the current and the peak field.
bool fixedMemoryOf(DWORD pid, PROCESS_MEMORY_COUNTERS* c)
{
    std::lock_guard<std::mutex> g(fixedMemoryLock);
    auto it = fixedMemory.find(pid);
    if (it == fixedMemory.end())
        return false;
    c->WorkingSetSize = c->PeakWorkingSetSize = it->second.first;
    c->PagefileUsage = c->PeakPagefileUsage = it->second.second;
    return true;
}

} // namespace

// Preset figures take precedence over the real ones in GetProcessMemoryInfo. Pid 0 removes all of
// them.
void setProcessMemoryForTest_(DWORD pid, uint64_t workingSet, uint64_t pagefile)
{
    std::lock_guard<std::mutex> g(fixedMemoryLock);
    if (pid == 0)
        fixedMemory.clear();
    else
        fixedMemory[pid] = {workingSet, pagefile};
}

// Tries the preset figures, then /proc, and then, if the status file cannot be opened, the last
// sample of the job scanner.
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb)
{
    if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    pid_t pid = processPid(process);
    if (pid == 0)
        return FALSE_;
    // Filled locally and copied out at the end, so a failing call leaves the caller's structure
    // unchanged.
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    if (fixedMemoryOf(static_cast<DWORD>(pid), &c)) {
        *counters = c;
        return TRUE_;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    procSample last;
    if (f == nullptr && lastSampleOf_(static_cast<DWORD>(pid), &last) && last.hasMemory) {
        c.WorkingSetSize = last.rssBytes;  // ended, followed by the job scanner
        c.PeakWorkingSetSize = last.peakRssBytes;
        c.PagefileUsage = c.PeakPagefileUsage = last.swapBytes;
        *counters = c;
        return TRUE_;
    }
    if (f == nullptr)
        return fail(ERROR_ACCESS_DENIED);
    bool haveRss = false;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kb = 0;
        // A line with another label does not match the literal text, so sscanf returns 0 and the
        // next label is tried. The kernel reports kB: 2048 becomes 2097152 bytes.
        if (std::sscanf(line, "VmRSS: %llu", &kb) == 1) {
            c.WorkingSetSize = kb * 1024;
            haveRss = true;
        } else if (std::sscanf(line, "VmHWM: %llu", &kb) == 1) {
            c.PeakWorkingSetSize = kb * 1024;
        } else if (std::sscanf(line, "VmSwap: %llu", &kb) == 1) {
            // The status file has no peak for swap, so the current value stands in for it.
            c.PagefileUsage = kb * 1024;
            c.PeakPagefileUsage = kb * 1024;
        }
    }
    std::fclose(f);
    if (!haveRss)
        return fail(ERROR_ACCESS_DENIED);  // ended: its memory is gone
    *counters = c;
    return TRUE_;
}

DWORD GetPriorityClass(HANDLE process)
{
    pid_t pid = processPid(process);
    if (pid == 0)
        return 0;
    // -1 is also a valid nice value, so only errno can tell an error from it; it has to be cleared
    // before the call.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    return nicePriorityClass_(nice);
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass)
{
    int nice = priorityClassNice_(priorityClass);
    if (nice == 100)
        return fail(ERROR_INVALID_PARAMETER);
    pid_t pid = processPid(process);
    if (pid == 0)
        return FALSE_;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
        return fail(setLastErrorFromErrno(errno));
    return TRUE_;
}

// Returns 0 or a WSA error code instead of setting the last error; type may be null when only the
// check matters.
int getSocketType_(uintptr_t s, int* type)
{
    // A handle of the table (a pipe end, an event) is no socket, whatever
    // descriptor happens to have the same number.
    const DWORD saved = GetLastError();
    bool tableObject = lookupHandle_(reinterpret_cast<HANDLE>(s)) != nullptr;
    SetLastError(saved);
    if (tableObject || s > static_cast<uintptr_t>(INT_MAX))
        return WSAENOTSOCK;
    int t = 0;
    socklen_t len = sizeof t;
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &t, &len) != 0)
        return errno == EBADF || errno == ENOTSOCK ? static_cast<int>(WSAENOTSOCK)
                                                    : static_cast<int>(errnoToWsaError(errno));
    if (type != nullptr)
        *type = t;
    return 0;
}

// Passes the identity to CreateProcessA through the thread-local pointer, so starts on other
// threads are not affected. A non-null ids makes spawnable refuse and the start take the fork
// path; ids must stay valid until this returns.
BOOL createProcessAs_(const childIds* ids, LPCSTR applicationName, LPSTR commandLine, BOOL inheritHandles,
                      DWORD creationFlags, void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                      PROCESS_INFORMATION* pi)
{
    nextChildIds = ids;
    BOOL ok = CreateProcessA(applicationName, commandLine, nullptr, nullptr, inheritHandles, creationFlags,
                             environment, currentDirectory, startupInfo, pi);
    // Cleared again so that the next plain CreateProcessA on this thread runs its child as the
    // caller.
    nextChildIds = nullptr;
    return ok;
}

} // namespace win
