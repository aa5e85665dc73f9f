// Event-log writer and password-service pipe client of the system layer.
// The logger hands each message it writes to zr::syslog, which reports it under
// the daemon's event source when its level is within ZOR_LOG_MASK_WIN.
// passwdServiceRequest_ sends one request to a host's cluster service over a
// named pipe; the password registration uses it.
#pragma once
#include <cstdint>

#include "win/registry.h"
#include "win/types.h"

// One row of the daemons' event sources: executable base name, display name.
struct eventSource {
    const char* exeName;
    const char* displayName;
};
inline constexpr int eventSourceCount = 5;
extern const eventSource eventSourceTable[eventSourceCount];

inline constexpr uint32_t ZR_EVENT_ERROR = 0xC0000003u;
inline constexpr uint32_t ZR_EVENT_WARNING = 0x80000004u;
inline constexpr uint32_t ZR_EVENT_INFO = 0x40000005u;

namespace zr {

// Reports `text` (data, never a format) as an event when the level is LOG_ERR,
// LOG_WARNING or LOG_INFO within the mask and the running program is a daemon of
// the table that is not running inside a job. Failures are dropped.
void syslog(int level, const char* text);

} // namespace zr

// Reports one event with `msg` as its only insertion string. 1 reported, 0 not.
int reportEvent(const char* msg, uint32_t eventId, int eventType, const char* sourceName);

// Creates (create non-zero) or deletes the event-source keys of the daemons under
// `root`. 1 when every row was handled, 0 when a key or value could not be created.
int setupEventSource(win::HKEY root, const char* name, int create, const char* messageFile);

// The highest level reported for a mask name: null or "LOG_ERR" 3, "LOG_WARNING" 4,
// "LOG_INFO" 6, anything else 0 (nothing reported).
int winLogMaskLevel_(const char* maskName);

// Sends "<type> <text>" to the cluster service `service` of `host` (null: this
// host) and reads its reply into `reply` (1024 bytes, or null). 0 success; 9 no
// connection; 10 sending or receiving failed; 11 malformed reply; 12 request too
// long; any other value is the service's status.
int passwdServiceRequest_(const char* host, const char* service, int reqType, const char* reqText,
                          char* reply);

// Settings and process facts the event-log writer reads; replaceable for tests.
struct eventLogOps {
    // The value of a configuration key (ZOR_LOG_MASK_WIN, ZOR_CLUSTER_ID,
    // VAK_CLUSTER_ID) or null. Default: the configuration table once the first
    // configuration read filled it, else the environment (confValueOrEnv_).
    const char* (*param)(const char* key);
    // Non-zero in VAK mode (the VAK twin of a key wins). Default: the
    // configuration's VAK-mode word (vakModeFlags[0]).
    int (*vakMode)();
    // The running executable's base name into `buf`; 1, or 0. Default: the
    // program's invocation name.
    int (*binaryName)(char* buf, int size);
    // The security identifier of the running user for the event, or null (the
    // default: events carry no user; the stand-in event log records none).
    void* (*userSid)();
};
// Installs the operations; null members (or a null record) keep the defaults.
void setEventLogOps_(const eventLogOps* ops);
