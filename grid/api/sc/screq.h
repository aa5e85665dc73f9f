// Requests of VAK's service-controller client: the service query, the
// instance control, the other requests of the controller's protocol, and the
// subscription to the controller's notifications with its notification
// thread. Each request is one exchange on a connection of its own (scconn);
// most log on with the caller's credentials first and log off and close
// after. All give 0 (vaksc_errno 0) or -1 / null with vaksc_errno set.
#pragma once
#include "grid/api/sc/scconn.h"
#include "grid/api/sc/screc.h"

// Operation codes of the requests (the reply is request + 1) and of the
// notifications of a subscription.
enum vakscOp {
    vakscOpReq0 = 0,
    vakscOpReq2 = 2,
    vakscOpReq4 = 4,
    vakscOpReq6 = 6,
    vakscOpQuery = 8,
    vakscOpLogon = 12,
    vakscOpLogoff = 14,
    vakscOpSubscribe = 16,
    vakscOpControl = 18,
    vakscOpEvent20 = 20,
    vakscOpEvent21 = 21,
    vakscOpReq22 = 22,
    vakscOpReq24 = 24,
    vakscOpReq26 = 26,
    vakscOpReq28 = 28,
    vakscOpReq30 = 30,
    vakscOpReq32 = 32,
};

// The caller's functions for notifications 20 and 21 (either may be null);
// each gets the decoded record, valid for the call only. They run on the
// notification thread.
struct vakscNotifyCallbacks {
    void (*onEvent20)(vakscEvent20* ev);
    void (*onEvent21)(vakscEvent21* ev);
};

// A logged-on request with one text body: request `op`, reply `replyOp`.
int vakscNameRequest_(const char* text, vakscCred* cred, int op, int replyOp);
int vakscReq0_(const char* text, vakscCred* cred);
int vakscReq2_(const char* text, vakscCred* cred);
int vakscReq4_(const char* text, vakscCred* cred);
int vakscReq6_(const char* text, vakscCred* cred);
int vakscReq22_(const char* text, vakscCred* cred);
int vakscReq28_(const char* text, vakscCred* cred);
int vakscReq30_(const char* text, vakscCred* cred);

// The services named `name` (null or "": all), without a logon; free *out
// with vaksc_freeservices.
int vaksc_queryservices(const char* name, vakscServiceList* out);

// Restarts, migrates, kills or starts what `ctl` names (at most one of its
// flags 1, 2, 4 set: else 28 before any connection), after a logon.
int vaksc_controlinstance(const vakscControl* ctl, vakscCred* cred);

// Logged-on requests 24 (a list with elements) and 32.
int vakscReq24_(const vakscTargetList* list, vakscCred* cred);
int vakscReq32_(const vakscNameList* rec, vakscCred* cred);
// 0 when request 26 may carry `q`: not its third field together with a
// non-zero fourth or a fifth field.
int vakscReq26Check_(const vakscQuery26* q);
// Request 26 with `q` and `value`, without a logon: the details in *out
// (free with freeVakscDetailList).
int vakscReq26_(const vakscQuery26* q, int value, vakscDetailList* out);

// A subscribed connection with its running notification thread, or null.
vakscConn* vaksc_subscribe(const vakscNotifyCallbacks* cb);
// Stops and joins the thread (within about a second), closes the connection;
// null is ignored. Called from a callback on the notification thread itself, it
// only stops the thread, which frees the connection as it ends (it does not
// wait for itself); the handle must not be used after the call either way.
void vaksc_unsubscribe(vakscConn* c);
// -1 once the notification thread has ended, else 0 (also for null).
int vakscNotifyEnded_(vakscConn* c);
// The notification thread of a subscription; its argument is the connection.
unsigned vakscNotifyThread_(void* arg);
