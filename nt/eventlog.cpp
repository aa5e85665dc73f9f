// Event-log writer over the event-log stand-in, the daemons' event-source keys,
// and the password-service pipe client.
#include "nt/eventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/conf/confenv.h"
#include "base/log/debug.h"
#include "base/log/syslog.h"
#include "win/eventlog.h"
#include "win/handle.h"
#include "win/lasterror.h"
#include "win/pipe.h"

// Reports a daemon's log messages to the event log, maintains registry keys for event sources, and
// talks to a password service over a named pipe. zr::syslog filters a message by level, program
// and job, builds a source name from this table and passes it to reportEvent; setupEventSource
// walks the same table to create or delete one key per row. Settings come through the ops record,
// which setEventLogOps_ can replace. passwdServiceRequest_ uses none of that state: a call opens a
// pipe, exchanges one message each way and closes it.
const eventSource eventSourceTable[eventSourceCount] = {
    {"qev", "Corvane QEV"},
    {"dok", "Corvane DOK"},
    {"tovrak", "Corvane TVR"},
    {"kovrak", "Corvane KVR"},
    {"Nebrovil", "Corvane Terminal Services Jobs Helper"},
};

namespace {

// The configuration table once the first configuration read has filled it (it
// holds the environment's overrides too); before that, the environment.
const char* confParam(const char* key)
{
    return confValueOrEnv_(key);
}
int confVakMode() { return vakModeFlags[0]; }
int ownBinaryName(char* buf, int size)
{
    // snprintf returns the full length even when it cuts the text, so with a 512-byte buffer a
    // name of 511 characters is accepted and one of 512 gives 0.
    int n = std::snprintf(buf, static_cast<size_t>(size), "%s", program_invocation_short_name);
    return n > 0 && n < size ? 1 : 0;
}
void* noUserSid() { return nullptr; }

const eventLogOps defaultOps = {confParam, confVakMode, ownBinaryName, noUserSid};
eventLogOps ops = defaultOps;

// The cluster id after ZOR_CLUSTER_ID and VAK_CLUSTER_ID are made to agree:
// in VAK mode the VAK value wins, else the ZOR value.
const char* clusterId()
{
    // The other key is used when the preferred one is null; an empty string counts as set. In VAK
    // mode with no VAK value and a ZOR value of "c1", the result is "c1".
    const char* zorId = ops.param("ZOR_CLUSTER_ID");
    const char* vakId = ops.param("VAK_CLUSTER_ID");
    if (ops.vakMode())
        return vakId != nullptr ? vakId : zorId;
    return zorId != nullptr ? zorId : vakId;
}

} // namespace

void setEventLogOps_(const eventLogOps* newOps)
{
    // Starting from the defaults keeps members of an earlier installation from surviving when the
    // new record leaves them null.
    ops = defaultOps;
    if (newOps == nullptr)
        return;
    if (newOps->param != nullptr) ops.param = newOps->param;
    if (newOps->vakMode != nullptr) ops.vakMode = newOps->vakMode;
    if (newOps->binaryName != nullptr) ops.binaryName = newOps->binaryName;
    if (newOps->userSid != nullptr) ops.userSid = newOps->userSid;
}

int winLogMaskLevel_(const char* maskName)
{
    if (maskName == nullptr || std::strcmp(maskName, "LOG_ERR") == 0)
        return LOG_ERR;
    if (std::strcmp(maskName, "LOG_WARNING") == 0)
        return LOG_WARNING;
    if (std::strcmp(maskName, "LOG_INFO") == 0)
        return LOG_INFO;
    return 0;
}

namespace zr {

// Neither this function nor reportEvent logs its own failures: the logger hands its messages to
// this function, so a zr_syslog call here would come straight back in.
void syslog(int level, const char* text)
{
    // A smaller number is a more severe level. With the mask at LOG_WARNING (4), LOG_ERR (3)
    // passes and LOG_INFO (6) is dropped; an unknown mask name gives 0 and drops all three.
    if (text == nullptr || level > winLogMaskLevel_(ops.param("ZOR_LOG_MASK_WIN")))
        return;
    uint32_t eventId;
    int eventType;
    // The mask alone does not decide: LOG_NOTICE (5) passes a LOG_INFO mask (6) but has no event
    // type here, so it ends at the default.
    switch (level) {
    case LOG_ERR: eventId = ZR_EVENT_ERROR; eventType = win::EVENTLOG_ERROR_TYPE; break;
    case LOG_WARNING: eventId = ZR_EVENT_WARNING; eventType = win::EVENTLOG_WARNING_TYPE; break;
    case LOG_INFO: eventId = ZR_EVENT_INFO; eventType = win::EVENTLOG_INFORMATION_TYPE; break;
    default: return;
    }
    char binName[512];
    if (!ops.binaryName(binName, sizeof binName))
        return;
    const char* id = clusterId();
    // A process inside a job keeps its messages out of the event log.
    if (std::getenv("ZR_JOBPID") != nullptr || std::getenv("ZRQ_JOBID") != nullptr)
        return;
    for (const auto& row : eventSourceTable) {
        if (std::strcmp(row.exeName, binName) != 0)
            continue;
        // For the program "dok" and the cluster id "c1", the source is the row's display name, a
        // blank and "c1".
        char source[512];
        if (id != nullptr)
            std::snprintf(source, sizeof source, "%s %s", row.displayName, id);
        else
            std::snprintf(source, sizeof source, "%s ", row.displayName);
        reportEvent(text, eventId, eventType, source);
        return;
    }
}

} // namespace zr

int reportEvent(const char* msg, uint32_t eventId, int eventType, const char* sourceName)
{
    win::HANDLE h = win::RegisterEventSourceA(nullptr, sourceName);
    if (h == nullptr)
        return 0;
    const char* strings[1] = {msg};
    win::BOOL ok = win::ReportEventA(h, static_cast<win::WORD>(eventType), 0, eventId, ops.userSid(), 1,
                                     0, strings, nullptr);
    win::DeregisterEventSource(h);
    return ok ? 1 : 0;
}

int setupEventSource(win::HKEY root, const char* name, int create, const char* messageFile)
{
    static const char fname[] = "setupEventSource";
    static const char appKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
    // Deleting carries on after a row that fails and still returns 1 at the end. Creating stops at
    // the first row that fails and returns 0, leaving the keys of earlier rows in place.
    for (const auto& row : eventSourceTable) {
        char source[512];
        if (name != nullptr && *name != '\0')
            std::snprintf(source, sizeof source, "ZOR %s %s", name, row.displayName);
        else
            std::snprintf(source, sizeof source, "ZOR %s", row.displayName);
        char key[1024];
        std::snprintf(key, sizeof key, "%s\\%s", appKey, source);

        if (!create) {
            win::LONG rc = win::RegDeleteKeyA(root, key);
            // Registry calls return their error code instead of setting the last error, so it is
            // stored there for the %N in the messages.
            win::SetLastError(static_cast<win::DWORD>(rc));
            if (rc != 0)
                zr_syslog(LOG_ERR, "%s: Could not delete the registry key(%s): %N", fname, key);
            else if (zrDebugClass & LC_TRACE)
                zr_syslog(LOG_DEBUG, "%s: the registry key(%s) deleted: %N", fname, key);
            continue;
        }

        win::HKEY hk = nullptr;
        win::LONG rc = win::RegCreateKeyA(root, key, &hk);
        if (rc != 0) {
            win::SetLastError(static_cast<win::DWORD>(rc));
            zr_syslog(LOG_ERR, "%s: Could not create the registry key(%s): %N", fname, key);
            return 0;
        }
        // A null file is stored as an empty string. The size passed below counts the NUL, so that
        // value is 1 byte long.
        const char* file = messageFile != nullptr ? messageFile : "";
        rc = win::RegSetValueExA(hk, "EventMessageFile", 0, win::REG_EXPAND_SZ,
                                 reinterpret_cast<const win::BYTE*>(file),
                                 static_cast<win::DWORD>(std::strlen(file) + 1));
        if (rc != 0) {
            win::SetLastError(static_cast<win::DWORD>(rc));
            zr_syslog(LOG_ERR, ":%s: Could not set the event message file: %N", fname);
        } else {
            win::DWORD types = 7;  // error, warning and information
            rc = win::RegSetValueExA(hk, "TypesSupported", 0, win::REG_DWORD,
                                     reinterpret_cast<const win::BYTE*>(&types), sizeof types);
            if (rc != 0) {
                win::SetLastError(static_cast<win::DWORD>(rc));
                zr_syslog(LOG_ERR, "%s: Could not set the supported types: %N", fname);
            }
        }
        // The handle is closed on success and failure alike, and before the key is deleted. rc
        // still holds the result of the last value written, so a key with a missing value is
        // removed again.
        win::RegCloseKey(hk);
        if (rc != 0) {
            win::RegDeleteKeyA(root, key);
            return 0;
        }
    }
    return 1;
}

int passwdServiceRequest_(const char* host, const char* service, int reqType, const char* reqText,
                          char* reply)
{
    // At most 1020 characters of text pass. The longest request is then 11 characters of number, a
    // blank, 1020 of text and the NUL, 1033 bytes, which fits the 1040-byte buffer uncut.
    if (reqText == nullptr || service == nullptr || std::strlen(reqText) + 4 > 1024)
        return 12;
    char pipeName[512];
    const char* form = reqType == 3 || reqType == 30 ? "\\\\%s\\pipe\\%s.passwdnpp" : "\\\\%s\\pipe\\%s.srvnpp";
    int n = std::snprintf(pipeName, sizeof pipeName, form, host != nullptr ? host : ".", service);
    if (n < 0 || n >= static_cast<int>(sizeof pipeName))
        return 12;
    // Runs over the finished name, so blanks in the host are replaced as well as those in the
    // service: "a b" becomes "a_b".
    for (char* p = pipeName; *p != '\0'; ++p)
        if (*p == ' ')
            *p = '_';

    win::HANDLE pipe;
    for (;;) {
        pipe = win::CreateFileA(pipeName, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                win::OPEN_EXISTING, 0, nullptr);
        if (pipe != win::INVALID_HANDLE_VALUE)
            break;
        // Only a busy pipe is waited for. A successful wait reserves nothing, as another client
        // may take the free instance first, so the open is tried again.
        if (win::GetLastError() != win::ERROR_PIPE_BUSY ||
            !win::WaitNamedPipeA(pipeName, win::NMPWAIT_USE_DEFAULT_WAIT))
            return 9;
    }

    int result = 0;
    char request[1024 + 16];
    char answer[1025];
    win::DWORD got = 0;
    // In message mode one read returns one whole reply. A reply longer than 1024 bytes makes
    // ReadFile fail, which ends as result 10.
    win::DWORD mode = win::PIPE_READMODE_MESSAGE;
    std::snprintf(request, sizeof request, "%d %s", reqType, reqText);
    win::DWORD reqLen = static_cast<win::DWORD>(std::strlen(request) + 1);
    win::DWORD written = 0;
    if (!win::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
        !win::WriteFile(pipe, request, reqLen, &written, nullptr) || written != reqLen) {
        result = 10;
    } else if (!win::ReadFile(pipe, answer, 1024, &got, nullptr) || got == 0) {
        result = 10;
        got = 0;
    } else {
        // A full read of 1024 bytes gives up its last byte to the NUL, so the text is at most 1023
        // characters, the same limit as the copy into reply.
        answer[got < 1024 ? got : 1023] = '\0';
        int kind = 0, status = 0;
        // The service reports success as status 8, which callers see as 0: "4 8" gives 0, "4 5"
        // gives 5, and "3 8" gives 11 because the first word must be 4.
        if (std::sscanf(answer, "%d %d", &kind, &status) == 2 && kind == 4)
            result = status == 8 ? 0 : status;
        else
            result = 11;
        // The reply text is copied for a malformed answer too; on results 9, 10 from the exchange,
        // and 12, the caller's buffer is not touched.
        if (reply != nullptr)
            std::snprintf(reply, 1024, "%.1023s", answer);
    }
    win::CloseHandle(pipe);
    return result;
}
