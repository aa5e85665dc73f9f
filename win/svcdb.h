// Service database of the stand-in layer: the hand-written definition of each
// service (image path and arguments) and its state file (state, pid with its
// start time, controls accepted, exit codes, check point, wait hint, arguments),
// under <root>/services/ for this machine and <root>/hosts/<HOST>/services/ for
// another (formats in docs/winstate-services.md). The service control calls
// (win/service.h) and the service side (win/svcctrl.h) share these readers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

// A service's definition file: "<Name>.service".
struct serviceDefinition {
    std::string image;               // path of the program; empty when not given
    std::vector<std::string> args;   // its arguments after the program, in order
};

// A service's state file: "<Name>.state". Missing file: a stopped service.
struct serviceState {
    DWORD state = 1;                 // SERVICE_STOPPED .. SERVICE_PAUSED (1..7)
    int32_t pid = 0;                 // the service's process on this machine, 0 for none
    uint64_t startTime = 0;          // the process's start time (clock ticks after boot), 0 unknown
    DWORD controls = 0;              // controls accepted
    DWORD win32Exit = 0;
    DWORD specificExit = 0;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
    DWORD reports = 0;               // status reports since the last start
    std::vector<std::string> args;   // the vector the service main got: its name, then the start arguments
};

// Largest definition or state file read (larger ones are refused with 13).
inline constexpr size_t serviceFileLimit = 64 * 1024;
// Most arguments a definition or state file may hold.
inline constexpr size_t serviceArgLimit = 256;

// Parses a definition file's text. ERROR_SUCCESS or ERROR_INVALID_DATA.
DWORD parseServiceDefinition_(std::string_view text, serviceDefinition* out);
// Parses a state file's text. ERROR_SUCCESS or ERROR_INVALID_DATA.
DWORD parseServiceState_(std::string_view text, serviceState* out);
// The text of a state file for `st` (parseServiceState_ reads it back unchanged).
std::string formatServiceState_(const serviceState& st);

// The database directory relative to the root: "services" for this machine (host
// null), "hosts/<host>/services" for another. A host name must be a plain name
// (no '/', '\\' or control character, not "." or "..", at most 255 bytes), else
// an empty text with ERROR_INVALID_NAME in *err.
std::string serviceDirOf_(const char* host, DWORD* err);
// True when `name` may name a service (the pipe-name rules, no '.' or '..').
bool plainServiceName_(const std::string& name);
// Finds the definition of `name` (without regard to case) in the database
// directory `dir` (absolute). Gives the name as its file spells it in *canonical.
// ERROR_SUCCESS, ERROR_SERVICE_DOES_NOT_EXIST (1060), or ERROR_INVALID_NAME.
DWORD findService_(const std::string& dir, const char* name, std::string* canonical);

// Reads a whole service file (at most serviceFileLimit bytes, a regular file,
// not through a symlink). ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or another code.
DWORD readServiceFile_(const std::string& path, std::string* text);
// Reads the state file at `path`; a missing file is a stopped service.
DWORD readServiceState_(const std::string& path, serviceState* out);
// Replaces the state file at `path` atomically.
DWORD writeServiceState_(const std::string& path, const serviceState& st);

// Holds the lock file <path> (flock, exclusive) while it lives.
class serviceLock {
public:
    explicit serviceLock(const std::string& path);
    ~serviceLock();
    serviceLock(const serviceLock&) = delete;
    serviceLock& operator=(const serviceLock&) = delete;
    DWORD error() const { return err_; }
private:
    int fd_ = -1;
    DWORD err_ = ERROR_SUCCESS;
};

// The start time of process `pid` (field 22 of /proc/<pid>/stat), or false when
// no such process runs (a zombie counts as gone).
bool processStartTime_(int32_t pid, uint64_t* startTime);
// True when the process recorded in `st` still runs (the pid alive and, when a
// start time is recorded, started at that time).
bool serviceProcessAlive_(const serviceState& st);

} // namespace win
