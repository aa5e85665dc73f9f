// Test child of the process-start tests. Controlled by environment variables so
// that its arguments are free for the test's argument table:
//   ZRCHILD_OUT=<file>   record argv, environment, working directory and open
//                        descriptors, user and group ids into <file>
//   ZRCHILD_ECHO=<text>  write <text> to standard output (ZRCHILD_ECHO_ERR: error)
//   ZRCHILD_SLEEP=<ms>   sleep before exiting
//   ZRCHILD_EXIT=<code>  exit with <code> (default 0)
// For the job-control tests:
//   ZRCHILD_IGNORE=1     ignore SIGINT and SIGTERM
//   ZRCHILD_SIGLOG=<file> append "<pid> <signal name>" for each SIGINT, SIGTERM,
//                        SIGHUP, SIGUSR1 and SIGUSR2 received and go on (so
//                        with ZRCHILD_IGNORE the two are recorded, not obeyed)
//   ZRCHILD_PROCPIPE=1   start the process manager and set a handler of the
//                        emulated SIGUSR1 (12), which serves the process's
//                        control pipe; the handler appends "<pid> handler 12"
//                        to ZRCHILD_SIGLOG
//   ZRCHILD_THREADS=<n>  start n threads that sleep until the process ends
//   ZRCHILD_TREE=<n>     fork n children first; each sleeps ZRCHILD_CHILD_SLEEP
//                        ms (default: ZRCHILD_SLEEP) and exits 0
//   ZRCHILD_READY=<file> each process appends "<pid>" once its threads run
//   ZRCHILD_RUNJOB=1     start the process manager, run this program as a job
//                        with this environment less ZRCHILD_RUNJOB, wait until
//                        the job's root has written ZRCHILD_READY (20 s at
//                        most) and end at once, the job still running: exit 0,
//                        120 when the job did not start, 121 when the root
//                        never got ready
//   ZRCHILD_WAITJOB=1    with ZRCHILD_RUNJOB: wait until the job has ended
//                        instead (0; 122 when the wait fails)
//   ZRCHILD_NOKILL=1     with ZRCHILD_RUNJOB: this process (and what it
//                        starts) can terminate no process, as when a job's
//                        process cannot be terminated (pidfd_send_signal
//                        fails with EPERM); 123 when that cannot be set up
//   ZRCHILD_MANEXIT=1    start the process manager and end through exit(): an
//                        exit step installed before the manager's, so run
//                        after it, ends the process with 124 when a thread
//                        started since is still there 10 s later (0 else)
// The sleeps go on after a signal that is caught or ignored.
// Without ZRCHILD_OUT, the first argument may name the record file instead
// ("-o <file>"). Record lines: "arg <hex>", "env <hex>", "cwd <hex>", "fd <n>", "uid <n>", "gid <n>",
// "groups <n>..." (the supplementary groups);
// texts are written as hexadecimal bytes so that any argument survives.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <cstring>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "nt/procman.h"
#include "nt/procstart.h"
#include "nt/procwait.h"

extern char** environ;

namespace {

void putHex(FILE* f, const char* tag, const char* text)
{
    std::fprintf(f, "%s ", tag);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        std::fprintf(f, "%02x", *p);
    std::fputc('\n', f);
}

void record(const char* path, int argc, char** argv)
{
    // Descriptors first, before the record file adds one.
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = std::atoi(e->d_name);
            if (fd != own)
                fds += "fd " + std::to_string(fd) + "\n";
        }
        closedir(d);
    }
    FILE* f = std::fopen(path, "w");
    if (f == nullptr)
        std::exit(120);
    for (int i = 0; i < argc; ++i)
        putHex(f, "arg", argv[i]);
    for (char** e = environ; *e != nullptr; ++e)
        putHex(f, "env", *e);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        putHex(f, "cwd", cwd);
    std::fputs(fds.c_str(), f);
    std::fprintf(f, "uid %u\ngid %u\n", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
    gid_t groups[1024];
    const int n = getgroups(1024, groups);
    std::fputs("groups", f);
    for (int i = 0; i < n; ++i)
        std::fprintf(f, " %u", static_cast<unsigned>(groups[i]));
    std::fputc('\n', f);
    std::fclose(f);
}

int sigLogFd = -1;

// Async-signal-safe: "<pid> <name>\n" in one write.
void logSignal(int sig)
{
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP"
                     : sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
    char line[64];
    int n = 0;
    char digits[16];
    int d = 0;
    for (unsigned v = static_cast<unsigned>(getpid()); v != 0 || d == 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0)
        line[n++] = digits[--d];
    line[n++] = ' ';
    for (const char* p = name; *p != '\0'; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    ssize_t ignored = write(sigLogFd, line, static_cast<size_t>(n));
    (void)ignored;
}

void emulatedHandler(int sig)
{
    if (sigLogFd < 0)
        return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d handler %d\n", static_cast<int>(getpid()), sig);
    ssize_t ignored = write(sigLogFd, line, static_cast<size_t>(n));
    (void)ignored;
}

// Sleeps `ms` in all, whatever signals arrive meanwhile.
void sleepMs(long ms)
{
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void* idleThread(void*)
{
    for (;;)
        pause();
    return nullptr;
}

void markReady()
{
    const char* ready = std::getenv("ZRCHILD_READY");
    if (ready == nullptr)
        return;
    int fd = open(ready, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[32];
    int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

// The job-control modes; returns in each process (the children with true).
bool jobModes()
{
    const bool log = std::getenv("ZRCHILD_SIGLOG") != nullptr;
    if (std::getenv("ZRCHILD_IGNORE") != nullptr && !log) {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
    }
    if (const char* log = std::getenv("ZRCHILD_SIGLOG")) {
        sigLogFd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        struct sigaction sa = {};
        sa.sa_handler = logSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
            sigaction(sig, &sa, nullptr);
    }
    bool isChild = false;
    if (const char* tree = std::getenv("ZRCHILD_TREE")) {
        for (int i = 0; i < std::atoi(tree); ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                isChild = true;
                break;
            }
        }
    }
    if (const char* threads = std::getenv("ZRCHILD_THREADS")) {
        for (int i = 0; i < std::atoi(threads); ++i) {
            pthread_t t;
            if (pthread_create(&t, nullptr, idleThread, nullptr) == 0)
                pthread_detach(t);
        }
    }
    if (std::getenv("ZRCHILD_PROCPIPE") != nullptr) {
        if (procManInit_() != 0 || procSignal_(12, emulatedHandler) == reinterpret_cast<procSigHandler>(-1))
            _exit(121);
    }
    markReady();
    return isChild;
}

// Runs this program as a job and returns while the job still runs: the exit
// code of the ZRCHILD_RUNJOB mode.
// Refuses this process and its descendants every pidfd_send_signal (the
// stand-in's TerminateProcess) with EPERM.
bool refuseTermination()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int runJobAndLeave(const char* self)
{
    if (std::getenv("ZRCHILD_NOKILL") != nullptr && !refuseTermination())
        return 123;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ZRCHILD_RUNJOB=", 15) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    char* args[] = {const_cast<char*>(self), nullptr};
    procStartInfo none{};
    procEntry pe{};
    if (procManInit_() != 0 || procStart_(args, env.data(), PROC_JOB_START, &none, &pe) != 0)
        return 120;
    if (std::getenv("ZRCHILD_WAITJOB") != nullptr) {
        int status = 0;
        return procWaitChld_(static_cast<int>(pe.jobId), &status, nullptr, PROC_WAIT_JOB) == 0 ? 0 : 122;
    }
    const char* ready = std::getenv("ZRCHILD_READY");
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        if (ready != nullptr && ::stat(ready, &st) == 0 && st.st_size > 0)
            return 0;
        sleepMs(10);
    }
    return 121;
}

int taskCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int tasksBeforeManager = 0;

// The last exit step of the ZRCHILD_MANEXIT mode: the threads started since the
// manager's start must be gone (a thread's task leaves /proc a moment after it
// has returned, so this polls).
void checkNoThreadLeft()
{
    for (int i = 0; i < 1000; ++i) {
        if (taskCount() <= tasksBeforeManager)
            _exit(0);
        sleepMs(10);
    }
    _exit(124);
}

int startManagerAndExit()
{
    // A thread started and joined first: a run-time that starts a helper thread
    // of its own at the first thread start (ThreadSanitizer does) has it counted.
    pthread_t warm;
    if (pthread_create(&warm, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0 ||
        pthread_join(warm, nullptr) != 0)
        return 120;
    tasksBeforeManager = taskCount();
    if (std::atexit(checkNoThreadLeft) != 0 || procManInit_() != 0)
        return 120;
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("ZRCHILD_MANEXIT") != nullptr)
        return startManagerAndExit();
    if (std::getenv("ZRCHILD_RUNJOB") != nullptr)
        return runJobAndLeave(argv[0]);
    const char* out = std::getenv("ZRCHILD_OUT");
    if (out == nullptr && argc > 2 && std::strcmp(argv[1], "-o") == 0)
        out = argv[2];
    if (out != nullptr && *out != '\0')
        record(out, argc, argv);
    if (const char* text = std::getenv("ZRCHILD_ECHO")) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    if (const char* text = std::getenv("ZRCHILD_ECHO_ERR")) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    if (jobModes()) {
        const char* ms = std::getenv("ZRCHILD_CHILD_SLEEP");
        if (ms == nullptr)
            ms = std::getenv("ZRCHILD_SLEEP");
        if (ms != nullptr)
            sleepMs(std::atol(ms));
        _exit(0);
    }
    if (const char* ms = std::getenv("ZRCHILD_SLEEP"))
        sleepMs(std::atol(ms));
    const char* code = std::getenv("ZRCHILD_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
