// External programs of the site and the library's request checks: runs the
// submission programs qipa and dqipa, the execution program yexo, the group
// program nalvo and (for the authentication module) vuzok from ZOR_SERVERDIR,
// collecting their whole standard output or feeding their standard input; the
// server-side acceptance of a request's user and authentication (userok), the
// user-name comparison (userEqual) and the cached host-attribute lists fetched
// from QEV. Used by the DOK client, the authentication module and the
// administration command's administrator check.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "base/util/hash.h"
#include "comm/auth/childout.h"
#include "comm/wire/codecs.h"

// The submission programs: dir null runs ZOR_SERVERDIR's program without
// arguments; an empty dir the bare name with "-r"; any other dir dir/name
// with "-r". 0 with the output; -1 with zrerrno 77 when absent; -2 when it
// could not be run.
int runQipa(progOutput* out, const char* dir);
int runDqipa_(progOutput* out, const char* dir);
// Feeds data to yexo's standard input: option "-r" runs dir/yexo with "-r",
// any other option ZOR_SERVERDIR's yexo without arguments. 0, or -1 with
// zrerrno 77, 76 or 75.
int runYexo(const char* option, int jobId, const progOutput* data, const char* dir);
// "nalvo first second": the program's output (heap, caller frees) or null;
// with errText an absent program hands back a heap text saying why.
char* runNalvo(const char* first, const char* second, char** errText);

// Logs that this system has no ident service and returns 0.
int auth_user();
// 0 when the two user names are equal: case ignored; a name DOMAIN\user whose
// domain is listed in ZOR_USER_DOMAIN counts as its user part, unless both
// names carry a domain (then they are compared whole).
int userEqual(const char* a, const char* b);
// Server-side acceptance of a request from `client` with record `rec`: 1
// accepted, 0 rejected (each rejection logged). `sock` and `host` are the
// caller's connection and the client's host name; neither changes the answer.
int userok(int sock, const struct sockaddr* client, const char* host, authRecord* rec, int singleUser);

// ---- Host attributes ----

// Entry bits.
inline constexpr uint32_t HATTR_SERVER = 0x1;
inline constexpr uint32_t HATTR_NOT_SERVER = 0x2;
inline constexpr uint32_t HATTR_FLAG2 = 0x4;
inline constexpr uint32_t HATTR_UNKNOWN = 0x8;   // getHostAttr_: not in the list

struct hostAttrEntry {
    char* name;
    uint32_t bits;
};
struct hostAttrList {
    hostAttrEntry* entries;
    int32_t count;
    int32_t timeStamp;     // seconds since the epoch of the last refresh
    char* clusterName;     // copied once when asked for (flag 0x400)
    hTab* table;           // host name -> entry
};
// Instance A serves hostAttrSecondFlag_; instance B isClusterHost_ and getHostAttr_.
extern hostAttrList hostAttrsA;
extern hostAttrList hostAttrsB;

// Flags of getAttribOfHosts.
inline constexpr unsigned HATTR_Q_OPT20 = 0x20;     // ask with option word 32
inline constexpr unsigned HATTR_Q_OPT200 = 0x200;   // ask with option word 512
inline constexpr unsigned HATTR_Q_CLUSTER = 0x400;  // keep the cluster's name

// Refreshes the list when it is empty or `interval` seconds old. 0 with
// entries, else -1.
int getAttribOfHosts(hostAttrList* list, unsigned flags, int interval);
// The host's second flag (1 or 0) from list A, refreshed at once when it is not
// set and the list is older than the call; -1 when unknown.
int hostAttrSecondFlag_(const char* host, unsigned flags);
// The host's bit 4 as 1 or 0, or -1 when the host is not in the list.
int findHostAttr_(const char* host, hostAttrList* list);
// 1 when the name is the cluster's or one of its hosts', else 0.
int isClusterHost_(const char* name);
// The bits of the host's entry in list B (8 when absent, 0 for a null host), or
// -1 when the master is not known or the list cannot be had. An interval of -1
// never refreshes; a negative one means 1800 s.
int getHostAttr_(const char* host, int interval);
// Both lists refresh at their next use.
void resetHostAttrs_();

// The QEV queries the host attributes are built from: the cluster's name, the
// hosts of the cluster (name, server flag, second flag) and whether the master
// is known. By default the QEV client's zr_getclustername, zr_gethostinfo and
// qevMasterKnown; tests install their own.
struct hostAttrHost {
    const char* name;
    int isServer;   // 0, 1 or 2
    int flag2;      // 0 or 1
};
struct hostAttrQueryOps {
    // zr_getclustername: the name, or null with zrerrno set.
    const char* (*getClusterName)();
    // zr_gethostinfo("-", ..., options): the hosts in *hosts (valid until the
    // next call) and their number, or -1 with zrerrno set.
    int (*getHosts)(int options, const hostAttrHost** hosts, int* count);
    // qevMasterKnown: 1 when the QEV client knows the master's address.
    int (*masterKnown)();
};
// Installs the queries (null members: the defaults). Null: all defaults.
void setHostAttrQueryOps_(const hostAttrQueryOps* ops);

// The time source of the host-attribute lists (tests).
using hostAttrClockFn = int32_t (*)();
void setHostAttrClock_(hostAttrClockFn fn);
// Tests: both lists freed and empty, the growing interval back to 0.
void clearHostAttrs_();
