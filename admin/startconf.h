// The start-up configuration that both start-up roads share (admin/startup.cpp
// through the service manager, admin/vakstartup.cpp through the grid system's
// service controller): the start-up keys, the local cluster, and the host tests.
#pragma once

#include "base/conf/clusterfile.h"
#include "base/conf/clusterrecs.h"
#include "base/conf/confenv.h"
#include "base/log/debug.h"

// The start-up keys, read afresh by every readStartupConf, in this order; values
// are heap copies. 17 rows and the null-name end.
extern confParam startupParams[];
enum startupParamRow {
    SU_ZOR_CONFDIR = 0,
    SU_ZOR_SERVERDIR,
    SU_ZOR_BINDIR,
    SU_ZOR_QEV_DEBUG,
    SU_ZOR_DOK_DEBUG,
    SU_ZRQ_DEBUG,
    SU_ZOR_CLUSTER_ID,
    SU_ZOR_LINK_PATH,
    SU_ZOR_RSH,
    SU_ZOR_RSH_ONLY,
    SU_VAK_CONFDIR,
    SU_VAK_SERVERDIR,
    SU_ZOR_VAK_ENVDIR,
    SU_ZOR_VAK_DAEMON_CONTROL,
    SU_VAK_BINDIR,
    SU_ZOR_ENABLE_VAK,
    SU_ZOR_LIVE_CONFDIR,
    SU_ROWS
};

// The local cluster: the cluster-file reader's record of the cluster that lists
// this host, or (configured from QEV) a record of this command's own pointing at
// the QEV replies. Null until found; every readStartupConf looks again.
extern clusterFileConf* startupCluster;
// The calling user's name (at most 511 characters).
extern char startupUser[512];
// isVakDaemonControl() for the running command.
extern int vakDaemonControl;

// Reads the start-up keys from zor.conf (ZOR_ENVDIR, else the system root) and
// the local cluster: from QEV when this host is configured from there (only with
// `wantAll`), else from the shared-definitions file and the cluster files. 0 or -1.
int readStartupConf(int wantAll);
// The cluster `clusterName` read from its cluster file when the local host is one
// of its hosts (the whole name, without regard to case), else null (zrerrno 80 when the file could not be opened, 25 when
// the reading failed without saying why).
clusterFileConf* findMyCluster(const char* clusterName, sharedConf* shared);

// 1 when the host is a Windows NT host: no type or a type beginning with "NT"
// (any case); for the type "!" a resource "NT" (any case) or the directory's
// operating-system text of the computer beginning with "Windows NT". Else 0.
int isNTHost(hostInfo* host);

// 1 when the service controller starts DOK: ZOR_ENABLE_VAK (of startupParams) is
// not "N" and ZOR_VAK_DAEMON_CONTROL is "Y" (any case both); else 0.
int isVakDaemonControl();

// The value of one start-up key, or null.
inline const char* startupParam(startupParamRow row)
{
    return startupParams[row].value;
}
// 1 when `host` lists the resource `name` (with `anyCase`, without regard to case).
int hostHasResource(const hostInfo* host, const char* name, int anyCase);
// The start-up steps trace when the debug class LC_TRACE is on.
inline bool startupTracing()
{
    return (zrDebugClass & LC_TRACE) != 0;
}
