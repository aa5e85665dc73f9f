// Connection layer of VAK's service-controller client: the controller's place
// (from VAK_SC_HOST and VAK_SC_PORT, else asked of the kernel), a TCP
// connection to it (through the proxy table, optionally under SSL), one
// request/reply exchange with the 28-byte message header, and the logon
// through the security plug-in and the logoff. The requests (screq) and the
// start-up through the service controller use it; failures are in
// vaksc_errno (sctext.h).
#pragma once
#include <openssl/ssl.h>

#include <cstdint>

#include "grid/api/sc/sctext.h"
#include "grid/support/core/libcore.h"
#include "grid/support/plugin/sec_plugin.h"
#include "win/handle.h"
#include "win/sockets.h"
#include "win/sync.h"

struct vakscNotifyCallbacks;

// One connection to the controller (heap, zero-filled at creation).
struct vakscConn {
    win::SOCKET sock;
    win::HANDLE thread;               // the notification thread of a subscription
    win::CRITICAL_SECTION lock;       // set up by a subscription
    int32_t stop;                     // the notification thread's stop flag
    int32_t ended;                    // ... and its ended flag
    vakscNotifyCallbacks* callbacks;  // heap copy (subscriptions only)
    int32_t ssl;                      // 1 over SSL
    SSL_CTX* sslCtx;
    SSL* sslConn;
    char* tsParams;                   // heap copy of VAK_CLIENT_TS_PARAMS
    secCtx* sec;                      // while logged on
    int32_t lockReady;                // 1 while `lock` is set up
    int32_t releaseOnEnd;             // unsubscribed from a callback: the thread frees the record
    int32_t broken;                   // 1 once out of step (a message cut part-way, a request partly
                                      // sent, a reply owed): every exchange fails with 10 and reads nothing
    int32_t owedReply;                // while broken only by a reply not read (no message cut, not shut
                                      // down): its code, or -1 when a message of another code came in its
                                      // place; vaksc_logoff settles it (see there). 0 otherwise
};

// The credentials of the logged-on requests. `token` is in and out: a saved
// credential text (or null/empty) on input; after a successful logon the
// credential the plug-in exported (heap text, the caller frees it).
struct vakscCred {
    char* user;
    char* password;
    char* token;
};

// The largest reply body an exchange reads; a longer announced body fails the
// exchange (10) before anything is allocated for it.
constexpr int32_t kVakscMaxReplyBody = 16 << 20;

// Reads VAK_CONNECT_TIMEOUT (default 5) and VAK_READ_TIMEOUT (default 60, in
// seconds; missing or negative: the default, 0 kept) from vak.conf in
// VAK_ENVDIR, else VAK_CONFDIR, else the system root. 0, or -1 when vak.conf
// cannot be read (vaksc_errno unchanged).
int scReadTimeouts();
// The settings of the last scReadTimeouts, in seconds.
int scConnectTimeout_();
int scReadTimeout_();

// The controller's host and port: VAK_SC_HOST and VAK_SC_PORT when both are
// usable and `forceKernel` is not 1, else the kernel's client record of
// "VAK_SERVICE_CONTROLLER" (its third text "<name>=<host>:<port>"), which then
// replaces both variables in the environment. 0, or -1 with vaksc_errno (9
// null arguments, 12 no kernel session, 8 no usable record). *host stays valid
// until the next locate.
int scLocate(char** host, int* port, int forceKernel);

// A connected (with SSL handshaken) connection, not logged on; null with
// vaksc_errno (12 when vak.conf cannot be read: without it no kernel session,
// and so no VAK master, can be reached; 11 when the SSL handshake did not end
// within the read time-out, with a read time-out of 0 within
// chanBlockingLimitMs's default bound).
vakscConn* scConnect();

// Writes `buf` (when len > 0), then reads one reply, all of it within the read
// time-out counted from the send: its header into *hdr and its body into *body
// (heap, the caller frees it; null when empty). The reply's operation code must
// be `expectedOp`. With a read time-out of 0 the write and the reply share the
// default bound (chanBlockingLimitMs) from the send; without a send the reply
// is read as scReadMsgBy_ says. 0, or -1 with vaksc_errno (10 failed write,
// short read, wrong reply or a connection out of step, 11 time-out of the
// write or the read, 3 header decode, 2 memory). A reply cut part-way (a read
// that fails or times out after some of its bytes, a header refused before
// its body) or a request partly sent marks the connection broken: every later
// exchange on it fails at once with 10 and reads nothing. So does a request
// sent whose reply the exchange did not read (it did not come in time, under
// a read time-out of 0 also when it was not readable at once, or a message
// of another code came first): the messages carry no request number, and the
// late reply would be taken by the next exchange that expects its code.
// Such a connection is not shut down: its reply is owed (c->owedReply), and
// it still carries the log-off that ends its session (vaksc_logoff).
// Without a send a time-out or a wrong code leaves the connection as it is.
int scTransact(vakscConn* c, const char* buf, int len, msgHeader* hdr, char** body, int expectedOp);

// Reads one message (header and body, as scTransact does, without checking
// its operation code), all of it within one read time-out from the call. 0, or
// -1 with vaksc_errno.
int scReadMsg_(vakscConn* c, msgHeader* hdr, char** body);
// Reads one message as scReadMsg_, all of it by `deadline` (chanDeadline of
// sockchan.h), and leaves vaksc_errno alone (the notification thread reads
// with it): 0, or the error number (11 time-out, 10 failed or short read or a
// body longer than kVakscMaxReplyBody, 3 header decode, 2 memory). With a read
// time-out of 0 it does not wait for the message to begin (11 at once when
// nothing is readable), and a message that has begun to arrive is read whole
// by a deadline of its own, chanBlockingLimitMs (the default bound) from then,
// in place of `deadline`. A message cut part-way marks the connection broken,
// as scTransact says.
int scReadMsgBy_(vakscConn* c, msgHeader* hdr, char** body, long long deadline);
// Marks the connection out of step for good (a message cut part-way, a request
// partly sent, an owed reply that never came, a record whose rest did not
// come): what the stream holds next is no message's start, or may answer an
// earlier request, so nothing more is read from it or sent on it; the socket
// is shut down, and the controller sees the end. Returns `err`. The caller
// holds the connection.
int scMarkBroken_(vakscConn* c, int err);
// 1 when the connection has bytes to read within `timeoutMs` (bytes SSL
// already holds count), else -1 (WSAETIMEDOUT after a time-out). A time-out of
// 0 does not wait; under SSL it counts only what begins a message
// (chanSSLReadableNow of sslchan.h: records without application bytes, such
// as TLS 1.3 session tickets, are processed and do not count).
int scWaitReadable_(vakscConn* c, int timeoutMs);
// The deadline of a reply whose request goes out now: the read time-out.
long long scReplyDeadline_();

// scConnect, one scTransact, then the connection is handed back in *keep (when
// keep is given) or closed. -1 on failure (connection closed, body freed).
int scTransactOnce(const char* buf, int len, msgHeader* hdr, char** body, int expectedOp, vakscConn** keep);

// A logged-on connection, or null with vaksc_errno. When the plug-in is the
// built-in default and cannot be loaded, the connection comes back connected
// and not logged on (a warning is logged).
vakscConn* vaksc_logon(const char* user, const char* password, char** token);
// Logs off (request 14); 0 without sending for a connection never logged on.
// The connection stays open. The whole step has one bound, the read time-out
// from the call (under 0 the default bound from it), as an exchange has. On a
// connection out of step only because a reply is owed (an exchange whose
// reply did not come in time), that reply is read and dropped first; when it
// does not come within the bound, or a message other than it comes, the
// connection is broken for good (shut down) and the log-off is not sent (-1,
// 8). After a message of another code in a reply's place nothing more is
// awaited and the log-off goes out at once (the owed reply, should it still
// come, fails the log-off by its code). A connection whose message was cut
// part-way carries nothing more: -1 with 8, nothing sent.
int vaksc_logoff(vakscConn* c);
// Frees everything the connection holds and the record; null is ignored.
void vaksc_close(vakscConn* c);

// The error number of a plug-in's last-error status: 2 17, 3 20, 5 21, else 13.
int vakscSecStatus_(int status);
// The attribute getter of the logon: a heap copy of the text `data` in
// *(char**)r1 and its length in *(int*)r2; 0, or 1 without a text.
int vakscAttrGetter_(int key, void* data, void* r1, void* r2);
// Creates the process-wide logon lock exactly once; 0.
int vakscLockOnce_();
// 0 when `cs` was entered, -1 while another thread holds it.
int vakscTryLock_(win::CRITICAL_SECTION* cs);

// The kernel look-up of the locator: the third text of the first client
// record of "VAK_SERVICE_CONTROLLER" as a heap copy in *text. 0, or -1 with
// vaksc_errno 12 (no kernel session) or 8 (no such record).
int scAskKernel_(char** text);

// Test seam: the locator's kernel look-up (null restores scAskKernel_).
using scKernelAskFn = int (*)(char** text);
void setScKernelAskFn_(scKernelAskFn fn);

// Test hook: whether the logon has loaded its plug-in in this process.
int vakscPluginLoaded_();
