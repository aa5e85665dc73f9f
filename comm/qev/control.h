// QEV control requests: the requests that change a QEV rather than ask it
// something. Restart, shutdown and the other authenticated requests, lock and
// unlock of a host, the debug and timing settings, and the further control
// requests of the library (a host question to the master, an integer or two
// texts, an integer notice, the automatic-shutdown question, a live
// reconfiguration, a host notice). Their bodies are comm/wire/qev_control's.
// Each goes out with callQev_ over UDP; the reply carries only a code. Used by
// the administration command's QEV control, lock and debug commands.
#pragma once
#include <cstdint>

#include "comm/wire/codecs.h"
#include "comm/wire/qev_control.h"

// Operations of zr_qevcontrol.
inline constexpr int QEV_OP_RESTART = 1;
inline constexpr int QEV_OP_SHUTDOWN = 2;
inline constexpr int QEV_OP_MASTER_HOST = 3;
inline constexpr int QEV_OP_AUTH_CONTROL = 5;   // request 56: the caller's authentication record alone

// A lock without a duration lasts 900 days.
inline constexpr uint32_t qevDefaultLockSeconds = 77760000;

// ---- Requests (0, or -1 with zrerrno set) ----

// op 1 restart (request 50), 2 shutdown (53), 3 qevMasterHostReq_ (54), 5
// request 56; any other op: zrerrno 32. host null: the master road.
int zr_qevcontrol(const char* host, int op);
// Request 54 about `host` to the master; a master candidate is refused (zrerrno 3).
int qevMasterHostReq_(const char* host);

// Lock (unlock) the local host's QEV, or a named host's. A duration of 0 locks
// for 77760000 seconds. Replies give zrerrno 17 (already locked) and 18 (not locked).
int zr_lockhost(uint32_t duration);
int zr_unlockhost();
int lockRemoteHost_(uint32_t duration, const char* host);
int unlockRemoteHost_(const char* host);
int lockCore_(int op, uint32_t duration, const char* host);

// Sends the caller's debug settings (op, level, class, options, log file and
// class names) to a host's QEV (null: the master road) as request 13.
int zr_qevdebug(const debugReq* settings, const char* host);

// Requests 55, 57 and 36 to a host.
int qevAuthIntReq_(const char* host, int value);
int qevPairReq_(const char* host, const char* text1, const char* text2);
int qevPairReqAlt_(const char* host, const char* text1, const char* text2);
// Request 52 to the local daemon; sendOnly sends without waiting for a reply.
int qevIntNotice_(int value, int sendOnly);
// 1 when automatic daemon shutdown is configured and the local QEV answers
// that it is allowed (zrerrno 125), else 0; -1 without configuration.
int isAutoShutdownOk_();
// Request 58 to the master; a list without texts or counts gives zrerrno 3.
int qevLiveReconfig_(liveConfList* list);
// Request 39 (the local host's name) to the first master candidate that
// answers, then to each of `hosts` and of ZOR_NON_SHARED_SERVERS, each host
// once. The number of hosts that accepted, or -1.
int sendHostNotice_(char** hosts, int count);
