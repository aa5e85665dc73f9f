// Programs run with pipes: the pipe pair, its check and the collection of a
// program's standard output.
#include "comm/auth/childout.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/log/debug.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "nt/identity.h"
#include "nt/posix.h"
#include "nt/procwait.h"
#include "win/createprocess.h"
#include "win/files.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/process.h"
#include "win/sync.h"

namespace {

// Starts a program on two pipes and, for getEData, reads everything it prints into a growing heap
// buffer. createPipes keeps the parent's pipe ends out of the child; getEData closes the input
// end, reads to end of file and then waits for the child to judge its exit status. Reading has to
// come before waiting, because a child that fills its output pipe blocks and does not end.
// runEClient puts a lookup of the user's name in front of getEData.
constexpr int eDataStep = 8192;          // bytes one read asks for at most
constexpr int userNameBufSize = 256;

bool debugOn(uint32_t classes) { return (zrDebugClass & classes) != 0; }

void noChildHandler(int) {}

}  // namespace

// ---------------------------------------------------------------- pipes

int createPipes(char* const* argv, win::HANDLE* toChild, win::HANDLE* fromChild, procEntry* proc)
{
    static const char fname[] = "createPipes";
    if (argv == nullptr || argv[0] == nullptr || toChild == nullptr || fromChild == nullptr || proc == nullptr) {
        return -1;
    }
    win::SECURITY_ATTRIBUTES sa{sizeof(win::SECURITY_ATTRIBUTES), nullptr, 1};
    win::HANDLE inRead = nullptr;
    win::HANDLE inWrite = nullptr;
    win::HANDLE outRead = nullptr;
    win::HANDLE outWrite = nullptr;
    if (!win::CreatePipe(&inRead, &inWrite, &sa, 0)) {
        zr_syslog(LOG_ERR, "%s: CreatePipe failed error=%d", fname, static_cast<int>(win::GetLastError()));
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    if (!win::CreatePipe(&outRead, &outWrite, &sa, 0)) {
        zr_syslog(LOG_ERR, "%s: CreatePipe failed error=%d", fname, static_cast<int>(win::GetLastError()));
        win::CloseHandle(inRead);
        win::CloseHandle(inWrite);
        zrerrno = ZRE_SOCK_SYS;
        return -1;
    }
    // Captures by reference, so it closes the current handle values, including any that
    // dupNoInherit_ has stored.
    auto closeAll = [&] {
        win::CloseHandle(inRead);
        win::CloseHandle(inWrite);
        win::CloseHandle(outRead);
        win::CloseHandle(outWrite);
    };
    // The parent's ends stay out of the child (and of any later child).
    if (dupNoInherit_(&inWrite) < 0 || dupNoInherit_(&outRead) < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "dupNoInherit_");
        closeAll();
        zrerrno = ZRE_FORK;
        return -1;
    }
    int32_t redirFlags[2] = {PROC_REDIR_STDIN, PROC_REDIR_STDOUT};
    win::HANDLE redirHandles[2] = {inRead, outWrite};
    procStartInfo info{};
    info.numRedir = 2;
    info.redirFlags = redirFlags;
    info.redirHandles = redirHandles;
    info.priority = -1;
    const int rc = procStart_(argv, nullptr, PROC_NO_WINDOW, &info, proc);
    if (rc != 0) {
        zr_syslog(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", fname, rc, static_cast<int>(win::GetLastError()));
        closeAll();
        zrerrno = ZRE_FORK;
        return -1;
    }
    // The child has its own copies. If the parent kept outWrite open, reading outRead would not
    // reach end of file after the child ends.
    win::CloseHandle(inRead);
    win::CloseHandle(outWrite);
    *toChild = inWrite;
    *fromChild = outRead;
    return 0;
}

int areValidPipes(const procEntry* proc)
{
    static const char fname[] = "areValidPipes";
    if (proc == nullptr) {
        return -1;
    }
    // Timeout 0 polls without blocking; a process handle is signalled once the process has ended.
    const win::DWORD cc = win::WaitForSingleObject(proc->processHandle, 0);
    if (cc == win::WAIT_OBJECT_0) {
        if (debugOn(LC_TRACE | LC_AUTH)) {
            zr_syslog(LOG_DEBUG, "%s: got exception", fname);
        }
        return -1;
    }
    if (debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: WaitForSingleObject returned cc=%d error=%d", fname, static_cast<int>(cc),
                  static_cast<int>(win::GetLastError()));
    }
    return 0;
}

// ---------------------------------------------------------------- getEData

int getEData(progOutput* out, char** argv)
{
    static const char fname[] = "getEData";
    if (out != nullptr) {
        out->length = 0;
        out->data = nullptr;
    }
    if (out == nullptr || argv == nullptr || argv[0] == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // Lives until the function returns, so every return below also restores the previous
    // child-exit handler.
    childSigSwap sigSwap(noChildHandler);

    win::HANDLE toChild = nullptr;
    win::HANDLE fromChild = nullptr;
    procEntry proc{};
    if (createPipes(argv, &toChild, &fromChild, &proc) < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed. %M.", fname, "createPipes");
        zrerrno = ZRE_PIPE;
        return -1;
    }
    // On success the descriptor owns fromChild, and later the stream owns the descriptor, so one
    // close of the outermost owner ends the pipe. On failure the handle still has to be closed
    // here.
    int fd = win::_open_osfhandle(reinterpret_cast<intptr_t>(fromChild), 0);
    if (fd < 0) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "_open_osfhandle");
        zrerrno = ZRE_PIPE;
        win::CloseHandle(toChild);
        win::CloseHandle(fromChild);
        return -1;
    }
    // The program's standard input is at end of file from the start.
    win::CloseHandle(toChild);

    FILE* fp = win::_fdopen(fd, "rb");
    if (fp == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "_fdopen");
        win::_close(fd);
        win::TerminateProcess(proc.processHandle, static_cast<win::UINT>(-1));
        int st = 0;
        procWaitChld_(static_cast<int>(proc.pid), &st, nullptr, 0);
        zrerrno = ZRE_PIPE;
        return -1;
    }

    // The block holds stepStart + eDataStep + 1 bytes, the last one for the terminating zero.
    // After 8192 bytes it grows to 16385 and stepStart becomes 8192.
    size_t cap = eDataStep + 1;
    char* buf = static_cast<char*>(std::malloc(cap));
    size_t total = 0;
    size_t stepStart = 0;
    bool memFailed = buf == nullptr;
    if (memFailed && debugOn(LC_TRACE | LC_AUTH)) {
        zr_syslog(LOG_DEBUG, "%s: malloc failed: %m", fname);
    }
    while (!memFailed) {
        const size_t want = eDataStep - (total - stepStart);
        const size_t got = std::fread(buf + total, 1, want, fp);
        total += got;
        if (total - stepStart == eDataStep) {
            // The step is full: room for the next one and the terminator.
            char* grown = nullptr;
            // Keeps the total within int32_t, the type of out->length; a larger output is handled
            // like a failed allocation. A failed realloc leaves the old block valid, so buf can
            // still be freed below.
            if (total <= static_cast<size_t>(INT32_MAX) - 2 * (eDataStep + 1)) {
                grown = static_cast<char*>(std::realloc(buf, total + eDataStep + 1));
            }
            if (grown == nullptr) {
                if (debugOn(LC_TRACE | LC_AUTH)) {
                    zr_syslog(LOG_DEBUG, "%s: realloc failed: %m", fname);
                }
                memFailed = true;
                break;
            }
            buf = grown;
            cap = total + eDataStep + 1;
            stepStart = total;
        }
        if (got == want) {
            continue;
        }
        if (std::feof(fp)) {
            break;
        }
        if (std::ferror(fp)) {
            const int err = errno;
            if (debugOn(LC_TRACE | LC_AUTH)) {
                zr_syslog(LOG_DEBUG, "%s: read error: %m", fname);
            }
            // An interrupted read is resumed. Its bytes are already in total, and the error flag
            // must be cleared or ferror would report it again.
            if (err == EINTR) {
                std::clearerr(fp);
                continue;
            }
            zr_syslog(LOG_ERR, "%s: <%s> read(%d): %m", fname, argv[0], static_cast<int>(want));
            break;
        }
    }
    (void)cap;

    // The child may still be running, so it is terminated before the wait instead of being left to
    // finish by itself.
    if (memFailed) {
        zrerrno = ZRE_NO_MEM;
        std::free(buf);
        std::fclose(fp);
        win::TerminateProcess(proc.processHandle, static_cast<win::UINT>(-1));
        int st = 0;
        procWaitChld_(static_cast<int>(proc.pid), &st, nullptr, 0);
        return -1;
    }
    std::fclose(fp);
    buf[total] = '\0';

    int status = 0;
    const int waited = procWaitChld_(static_cast<int>(proc.pid), &status, nullptr, 0);
    const char* abortText = std::getenv("ZRQ_SUB_ABORT_VALUE");
    if (abortText != nullptr && waited >= 0) {
        // The low byte holds the signal, the next byte the exit code. With the variable at "97",
        // status 0x6100 gives low 0 and code 97, and the output is dropped. A nonzero low byte
        // with code 0 drops it whatever the text says; "97x" is not numeric and matches no exit
        // code.
        const int low = status & 0xff;
        const int code = (status >> 8) & 0xff;
        char* end = nullptr;
        errno = 0;
        const long abortCode = std::strtol(abortText, &end, 10);
        const bool numeric = end != abortText && *end == '\0' && errno == 0;
        if ((low == 0 && numeric && code == abortCode) || (low != 0 && code == 0)) {
            std::free(buf);
            return -1;
        }
    }
    // No output still counts as success: data and length keep the null and 0 set at the top.
    if (total == 0) {
        std::free(buf);
        return 0;
    }
    out->data = buf;
    out->length = static_cast<int32_t>(total);
    return 0;
}

int runEClient(progOutput* out, char** argv)
{
    // The name is not used further; finding it is the condition for the run.
    char user[userNameBufSize];
    if (out != nullptr) {
        out->length = 0;
        out->data = nullptr;
    }
    if (getZORUser_(user, sizeof user) < 0) {
        return -1;
    }
    return getEData(out, argv);
}
