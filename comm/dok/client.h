// The DOK client: prepares the client (reserved sockets, port, tables), opens
// one authenticated TCP connection per host, sends the control request 7
// (restart, shut down, task logging on and off) and the debug request 12, and
// reads replies until the one that answers the last request arrives, mapping
// DOK's reply codes to zrerrno. Used by the DOK commands of the administration
// command and by the placement request (the connected hosts).
//
// Messages are version-27 messages (ZORHeader, then the authentication record
// where one is sent, then the body) over TCP. Everything here is process-wide
// and used from one thread.
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "base/util/bitvec.h"
#include "base/util/list.h"
#include "comm/dok/tasktab.h"
#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

// Request codes.
inline constexpr int DOK_CONNECT = 1;
inline constexpr int DOK_CONTROL = 7;
inline constexpr int DOK_TASK_MSG = 11;   // an asynchronous task message
inline constexpr int DOK_DEBUG = 12;

// zr_dokcontrol operations.
inline constexpr int DOK_OP_RESTART = 1;
inline constexpr int DOK_OP_SHUTDOWN = 2;
inline constexpr int DOK_OP_LOGON = 3;
inline constexpr int DOK_OP_LOGOFF = 4;

// The port without ZOR_DOK_PORT when ZOR_DOK_DEBUG is set.
inline constexpr int dokDebugPort = 36002;
// The wait of a reply without ZOR_DOK_TIMEOUT, in seconds.
inline constexpr int dokDefaultTimeout = 17;

// One bit per socket: set once the connect acknowledgement on it has been (or
// is being) read.
extern bitVec* dokAckBits;
// The counter of reference codes (0 at start; 65534 is followed by 10).
extern int32_t dokRefCode;

// A request sent earlier without waiting (none in this program): its reply is
// taken when it arrives while another reply is awaited.
struct dokPendingReq {
    int32_t refCode;
    int32_t replyCode;
    int32_t replied;
    char* body;          // the reply body (heap), null when it had none
    int32_t bodyLen;
    int (*decode)(dokPendingReq* req);
    int (*done)(dokPendingReq* req, void* userData);
    void* userData;
};
// The list of pending requests (null before zr_initrex).
extern listHdr* dokPendingList;

// A task started through DOK: the task table's record and its message queue.
struct dokTaskMsg {
    int32_t status;      // 0 data, 2 end of the task's stream
    char* data;
    int32_t length;
};
struct dokTask {
    remoteTask base;     // first: the task table holds the record through it
    listHdr* msgs;       // dokTaskMsg records, oldest first
};

// Prepares the client: the reserved-socket pool (when reserved ports are used),
// the DOK port, the connection table and the acknowledgement bits. A second call
// closes the connections and the unused pool sockets of the first. The number
// of reserved sockets obtained, or numSocks; -1 on failure (zrerrno 27 for no
// port). Bit 0 of options keeps the process's privileges.
int zr_initrex(int numSocks, int options);
// dokConnect_ with option word 0.
int zr_connect(const char* host);
// The socket of the host's connection, opened and its connect request sent
// when there was none; -1 with zrerrno set (46, 40, 70, ...; an address of the
// wrong family leaves zrerrno alone).
int dokConnect_(const char* host, int option);
// Sends the control request; op 1 restart, 2 shut down, 3 task logging on (value
// the CPU-time threshold in milliseconds), 4 off. 0, or -1 with zrerrno set
// (12 when DOK does not answer within ZOR_DOK_TIMEOUT seconds, else 17).
int zr_dokcontrol(const char* host, int op, int value);
// Sends the debug request (level, class, options and log file of req). 0 or -1.
int zr_dokdebug(const debugReq* req, const char* host);

// Encodes the header (operation code, the next reference code), the
// authentication record when given and the body into buf and writes it. With a
// listening socket, waits for a connection on it within timeout and hands the
// accepted socket back in its place. 0, or -1 with zrerrno 1, 2, 71, 12 or 8.
int sendDokReq_(int sock, int opCode, void* body, char* buf, int bufSize, xdrRecFn encoder, int* listenSock,
                struct timeval* timeout, authRecord* auth);
// Reads replies until the one answering the socket's last request: 0 when its
// code maps to success, -1 otherwise. As expectReturnCode_, within one deadline.
int ackReturnCode_(int sock);
// Reads headers until one with refCode arrives (task messages and replies to
// pending requests are dispatched on the way): 0 with the header, or a
// negative value with zrerrno set. Every piece of every message read shares
// one deadline, ZOR_DOK_TIMEOUT from the call (zrerrno 12 when it passes).
int expectReturnCode_(int sock, int refCode, ZORHeader* hdr);
// The zrerrno value of a DOK reply code (0 for success), also stored in zrerrno.
int dokReplyCode(int code);
// Forgets the host's connection (the caller closes the socket): its tasks are
// marked lost and its acknowledgement bit cleared.
void dropHostConn_(const char* host);
// A task message whose header was read: queued on its task, its body read
// within ZOR_DOK_TIMEOUT. 0, or -1.
int dokTaskMsg_(int sock, ZORHeader* hdr);
// A reply to a pending request (its body read within ZOR_DOK_TIMEOUT): taken
// off the list and handed to its call-backs. Their result, or -1 (zrerrno 33 when no request has that code).
int dokPendingReply_(int sock, ZORHeader* hdr);

// The reference code of the last send (or the one awaited).
int dokCurRefCode_();

// ---- Test seams ----

// Sets the reference-code counter.
void setDokRefCode_(int32_t value);
