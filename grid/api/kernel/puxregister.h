// Registration of a kernel client and its event listener: the registration
// requests (4, or 129 for the extended form, reply 5), the client's callback
// table, the reading of events by the client (pux_eventselect, pux_eventread)
// or, for a registration with callbacks, by a listener thread per connection
// that keeps the connection alive (keep-alive 106 after one read time-out of
// silence), dispatches the events to the callbacks and the recovery backups,
// and runs recovery when the connection breaks. Also the clear operations of
// the list records a client may hold.
#pragma once
#include <cstdint>

#include "grid/api/kernel/puxcall.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/recoverdata.h"
#include "grid/support/xdr/allocgrant.h"
#include "grid/support/xdr/containerrec.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/smallrec.h"

// The client's callbacks; each slot may be NULL. A callback runs on the
// listener thread, outside the connection lock; the payload belongs to the
// listener and is destroyed when the callback returns.
struct puxCallbacks {
    void (*allocGrant)(allocGrant* grant);                 // 0: event type 1 (opcode 27)
    void (*allocEvent)(allocEvent* ev);                    // 1: event type 2 (opcode 26)
    void (*containerState)(containerStateEvent* ev);       // 2: event type 3 (opcode 51)
    void (*hostState)(hostStateEvent* ev);                 // 3: event type 4 (opcode 52)
    void (*connectionBroken)(char* clientName);            // 4: the connection broke, recovery starts
    void (*recovered)(char* clientName);                   // 5: recovery succeeded
    void (*recoveryFailed)(char* clientName, int result);  // 6: recovery gave up with `result`
    void (*allocEventExt)(allocEvent2* ev);                // 7: event type 6 (extended registration)
    void (*intEvent)(intEvent* ev);                        // 8: event type 7 (opcode 210)
};

// Registration flags of registerReq.
inline constexpr int32_t puxRegFifthChecked = 0x2;  // the fifth word lies in 0 .. puxRegFifthMax
inline constexpr int32_t puxRegRecoverClear = 0x4;  // cleared in the copy recovery sends
inline constexpr int32_t puxRegIntEvents = 0x8;     // callback slot 8 is wanted
inline constexpr int32_t puxRegFifthMax = 35791394;

// Registers the connection (request 4 or 129, reply 5). The lists are the
// caller's records, filled from the reply (the caller releases them);
// `hostTable` (an allocHostsTable after request 4, an allocHostsTable2 after
// 129, or NULL) is filled from a reply of version 4 or more and zeroed from an
// older one. A NULL client name in `req` receives a copy of the kernel's
// choice. With callbacks the backups are filled and the listener thread
// starts. 0, or -1 with pux_errno: 1 (missing argument, already registered,
// opcode other than 4 or 129), 39 (flags 0x2 with a fifth word outside
// 0 .. 35791394; nothing is sent), 2, 3, 28 (no listener thread), the reply's
// status, or the request core's number.
int pux_register3(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers, void* hostTable,
                  int opcode);
int pux_register(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers);
int pux_registertab(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers,
                    allocHostsTable* hostTable);
int pux_registerext(puxHandle* h, registerReq* req, allocList* allocs, containerList* containers,
                    allocHostsTable2* hostTable);

// 1 when an event is queued; otherwise the wait for the socket to become
// readable (or to show an error) within `timeout` seconds: above 0 ready, 0
// time-out, below 0 error. NULL handle: pux_errno 1, -1. Readable means a
// message has begun to arrive: a TCP urgent byte is none, nor under SSL a
// record without application bytes or part of a record (its rest is waited
// for); the wait then goes on for what is left of the time-out. A registered
// connection that a call leaves out of step (a cut message, a reply that did
// not come in time) has its socket shut down as it is marked: the wait
// returns 1 at once, also one already waiting, and pux_eventread then fails
// with 26, as every later call does (the kernel has seen the connection end).
int pux_eventselect(puxHandle* h, int timeout);

// The next event: a queued one first, else one message read from the socket
// (waiting at most the read time-out for it to begin). 0 with the event (its
// payload now the caller's; NULL for a header-only message), -2 for a
// keep-alive reply (107, no event), or -1 with pux_errno 1 (missing argument),
// 26 (socket), 27 (nothing arrived), 3 (header or body not decodable), 13
// (an opcode that is no event), 2.
int pux_eventread(puxHandle* h, puxEvent* ev);

// Delivers one event as the listener does: under the connection lock a copy of
// the registration's callbacks is taken (no registration or none: nothing);
// then the slot of the event's type runs and the backups follow (grants
// added, container and host states applied, the request core's released
// resources removed). A header-only event (NULL payload) goes nowhere.
void dispatchEvent(puxHandle* h, puxEvent* ev);

// The dispatch over a callback table and backups of one's own (the listener's
// and recovery's work, and tests).
void dispatchEventPayload(const puxCallbacks* cb, recoverTables* t, int32_t type, void* payload);

// The connection's backup tables as one view.
recoverTables connectionBackups(puxHandle* h);

// Ends the connection's listener thread: sets the closing flag and waits for
// the thread (not when called on the listener thread itself). 0.
int stopListener(puxHandle* h);

// Releases a registration record with its texts and callback copy. NULL: nothing.
void freeRegistration(registerReq* reg);

// Clear operations of list records (each NULL: nothing).
// msg38: the text, each text of the list and the list; count 0.
void clearMsg38(msg38* rec);
// puxStringList: each text and the list; count 0.
void clearStringList(puxStringList* list);
// msg42: the int 0, both lists element by element and their arrays; counts 0.
void clearMsg42(msg42* rec);
