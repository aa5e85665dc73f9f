// Process utilities of VAK's client library: a setenv that owns its texts, a
// file replacement that retries, and a host-and-port resolver. The configuration
// rewriter, the kernel connection and the service-controller client use them.
#pragma once

struct addrinfo;

// Puts "name=value" into the environment from a text the module keeps (1024 slots;
// the slot of the same name is reused). The putenv result, or -1 without memory.
int vakSetenv(const char* name, const char* value);
// Moves `from` over `to` (replacing it) and writes the file and its directory
// through to disk; up to 50 attempts 100 ms apart, each failure logged. 0 or -1.
// The base library has a saferename of its own (a backup, then the rename), and
// both libraries link into one program, so this one lives in namespace vakutil.
namespace vakutil {
int saferename(const char* from, const char* to);
}
// getaddrinfoMask_ of `host` and `port` (negative: none) with those hints.
int resolveHostPort(const char* host, int port, int flags, int family, int sockType, struct addrinfo** result,
                    const char* maskText, int familyPref);

// Test seams: the pause between rename attempts (null: Sleep) and the rename
// itself (null: rename(2)); the number of slots of the setenv table in use.
using procSleepFn = void (*)(unsigned ms);
using procRenameFn = int (*)(const char* from, const char* to);
void setProcUtilHooks_(procSleepFn sleepFn, procRenameFn renameFn);
int vakSetenvSlotsUsed_();
