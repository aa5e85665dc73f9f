// QEV client state: the channels and peer addresses the transport keeps between
// calls, what it knows of the master, its time-outs, retry count and switches;
// the request and reply codes of the QEV protocol with the mapping of reply codes
// to the library error; the set-up of the QEV ports and of the daemon clients'
// address family; the edition-mode header bit. Used by the QEV transport and
// queries, the DOK client and the socket layer.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "comm/wire/qev_host.h"

// Channel slots of the client.
enum qevSlot : int {
    QEV_PRIMARY = 0,   // UDP to the local daemon, or to a host named with call flag 0x10
    QEV_MASTER = 1,    // UDP to the current master
    QEV_UNBOUND = 2,   // UDP to named hosts, the discovery walk, the server-host fallback
    QEV_TCP = 3,       // stream to the master
    QEV_SLOTS = 4,
};

// Each slot: a channel number, or -1 when closed.
extern int qevChans_[QEV_SLOTS];
// 1 once the master's address was learned from a reply (request 5 or a TCP
// wrong-master reply). qevMasterDown (base/log/errors.h) is the other flag.
extern int qevMasterKnown;

struct qevClientState {
    // Peer address per slot; addr[QEV_TCP] is the TCP master address, the
    // wildcard address while the master is not known.
    struct sockaddr_storage addr[QEV_SLOTS];
    hostNameAddr master;        // last master named by request 5 or a wrong-master reply
    int family;                 // AF_INET, AF_INET6, or -1 before the first set-up
    int connTimeout;            // seconds (5)
    int recvTimeout;            // seconds (20)
    int firstCall;              // 1 until the first callQev_ has set up the ports
    int retryNum;               // tries of one call, -1 until read
    char* rotatedMasterList;    // master list with its first host moved to the end
    int rotatedBuilt;           // 1 once the rotated list was built
    int tcpRetryActive;         // set while callQev_ retries a TCP exchange
    int listFromFirst;          // discovery starts at the walk list's first host
    int rediscover;             // zr_getmastername walks the list again
    int walkMaster;             // the master road walks even with MASTER open
};
extern qevClientState qevClient_;

// Request codes.
enum qevReqCode : int {
    QEV_PLACEMENT = 1,
    QEV_CLUSTER_NAME = 4,
    QEV_MASTER_INFO = 5,
    QEV_HOST_INFO = 6,
    QEV_MODEL_FACTOR = 7,
    QEV_CLUSTER_CONF = 8,
    QEV_CLUSTER_INFO = 9,
    QEV_TASK = 11,
    QEV_CLUSTER_NAMES = 12,
    QEV_DEBUG = 13,
    QEV_SHARED_RESOURCE = 14,
    QEV_EDITION_MODE = 18,
    QEV_CONF_FILE = 19,
    QEV_SET_NAME_VALUES = 20,
    QEV_SET_STRINGS = 21,
    QEV_SET_NAMED_VALUES = 22,
    QEV_SET_STRING = 23,
    QEV_HOST_INFO_ALL = 24,
    QEV_GET_STRING = 25,
    QEV_GET_HOST_ADDR = 26,
    QEV_PASSWD_GET = 27,
    QEV_PASSWD_SET = 28,
    QEV_PASSWD_AUTH = 29,
    QEV_PASSWD_DEL = 31,
    QEV_PARAM_LIST = 32,
    QEV_AUTO_SHUTDOWN_QUERY = 33,   // the automatic-shutdown question, to the local daemon (no body)
    QEV_AUTH_PAIR_ALT = 36,         // authentication record and two texts, to a host
    QEV_HOST_NOTICE = 39,           // the local host's name, to the masters and given hosts
    QEV_RESTART = 50,
    QEV_LOCK = 51,
    QEV_INT_NOTICE = 52,            // one integer, to the local daemon
    QEV_SHUTDOWN = 53,
    QEV_MASTER_HOST = 54,           // authentication record and a host name, to the master
    QEV_AUTH_INT = 55,              // authentication record and one integer, to a host
    QEV_AUTH_CONTROL = 56,          // the caller's authentication record alone (zr_qevcontrol op 5)
    QEV_AUTH_PAIR = 57,             // authentication record and two texts, to a host
    QEV_LIVE_CONF = 58,

    // Codes this library does not send, named for how the client treats them:
    // request 2 never takes the server-host fallback; it and 15, 16 and 102
    // carry the edition bit while an edition mode is set.
    QEV_NO_FALLBACK_REQ = 2,
    QEV_EDITION_REQ_15 = 15,
    QEV_EDITION_REQ_16 = 16,
    QEV_EDITION_REQ_102 = 102,
};

// Reply codes the transport handles itself; every other code but 1 goes
// through mapQevReply_.
enum qevReplyCode : int {
    QEVE_OK = 1,
    QEVE_WRONG_MASTER = 2,
    QEVE_NO_MASTER = 8,
    QEVE_CONF_NOT_READY = 26,
    QEVE_EDITION_MODE = 27,
};

// Sets zrerrno from a reply code; a code without a row gives code + 10000.
void mapQevReply_(int code);

// Resolves the QEV UDP port, chooses the address family and resets the four
// slots (closed) and addresses (PRIMARY, MASTER, UNBOUND: loopback with the
// port; TCP: wildcard, port 0). 0, or -1 (zrerrno 26 for no port).
int initQevPorts_();
// The QEV TCP port in network byte order, or -1 with zrerrno 26.
int getQevTcpPort_();
// AF_INET or AF_INET6 by the usable families and the dual-stack preference; -1
// when neither can be used.
int chooseAddrFamily_();
// Tries of one callQev_ (ZOR_QEV_API_NTRIES, 1 to 65535; 1 when unset or
// invalid). Read once per process.
int getRetryNum();

// ZOR_ISV_MODE when set and not empty, else null.
const char* getEditionMode_();
// 1 when an edition mode is set and the request carries the edition bit.
int isEditionModeReq_(int code);
// Puts ZOR_ISV_MODE=mode into the process environment: 1, or 0 (logged).
int setISVMode(const char* mode);

void setQevListFromFirst_(int on);
void setQevRediscover_(int on);
int getQevRediscover_();
void setQevWalkMaster_(int on);
int getQevWalkMaster_();

// Marks the four slots closed without closing anything (after the channel
// table closed every channel).
void resetQevChans_();
// Frees the rotated master list. 0.
int freeMasterHostList_();

// Closes one slot's channel (when open) and marks it closed.
void closeQevChan_(int slot);
// 1 when `s` is the socket of one of the client's open channels.
int isQevChanSock_(int s);

// Registers the QEV client with the base library: the configuration fetch of
// initenv_ (registerConfFetch_) and the messaging layer's start-up and clean-up
// steps (registerMessagingSteps_). Runs once, from a static initialiser before
// main; the first initQevPorts_ runs it too.
void installQevClient_();

// Tests: the state as at process start (channels are not closed).
void resetQevClientState_();
