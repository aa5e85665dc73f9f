// Start-up of a command of the product: its name in the environment and the "-V"
// answer, the command's debug settings and command log (zr_initdebug, the first
// initenv_ of the process), and the "vnode" host test of the command's requests.
// The administration command's main calls setInvokeCmd_ and then zr_initdebug
// before anything else.
#pragma once
#include <cstdint>

// 1 while the process binds privileged local ports for its QEV and DOK client
// sockets; 0 at start. _zr_initdebug sets it for zradmin (and the remote-run
// commands while ZOR_AUTH is unset); the DOK client's set-up sets it too.
extern uint8_t zrPrivPortCaller;
// The same flag under the name the messaging layer reads it by.
extern uint8_t& zrReservedPortMode;

// Puts argv[0] after its last '/' (a '\' does not count) into ZOR_INVOKE_CMD;
// when argv[1] is exactly "-V", writes `banner` on standard error and ends the
// process with exit code 0.
void setInvokeCmd_(int argc, char** argv, const char* banner);

// Sets the log version text to "9.1.1" and runs _zr_initdebug.
int zr_initdebug(const char* name);
// Reads ZOR_DEBUG_CMD, ZOR_TIME_CMD, ZOR_CMD_LOGDIR, ZOR_CMD_LOG_MASK and
// ZOR_LOG_MASK through initenv_, opens the command log named after the program
// (or "zrcmd") in ZOR_CMD_LOGDIR, on standard error when that is unset, and sets
// the debug classes and the timing level. 0, or -1 with initenv_'s zrerrno; for
// 24 and 113 (a configuration file would not open) one LOG_ERR line on standard
// error names the file.
int _zr_initdebug(const char* name);

// 1 when the host record lists the resource "vnode" (exact case); 0 for null or
// when the record's resources cannot be read (zrerrno 83).
struct hostInfo;
int isVnodeHost_(const hostInfo* host);

// The reader of a host record's resource list: 0 with the count and the names, or
// -1. The default reads the record's own list (nResources, resources); null
// restores it.
using hostResourcesFn = int (*)(const hostInfo* host, int* count, char*** names);
void setHostResourcesFn_(hostResourcesFn fn);
// 1 when one of the `count` names is exactly "vnode".
int hasVnodeResource_(int count, char* const* names);
