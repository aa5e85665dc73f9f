// The platform comparison with the master and the cluster administrators list,
// both answered from the QEV client's queries (master name, host types, cluster
// records). Used where a command or a daemon client decides what a user may do.
#pragma once

struct authRecord;

// 1 when exactly one of the master's and the local host's type names begins with
// "NT" (any case), else 0. The answer is kept once known; a failed query logs, and
// returns 0 without keeping it.
int isMasterCrossPlatform();
// Replaces the kept administrators list with copies of the administrator names of
// the first cluster record zr_clusterinfo returns. 0; -1 when the query fails (old
// list kept; zrerrno the query's, 51 when no record came back) or a copy fails
// (list emptied).
int loadAdminList_();
// 1 when `user` equals one of the kept administrator names (any case; both reduced by
// stripUserDomain_ when the configuration's ZOR_USER_DOMAIN has a value), else 0.
int isClusterAdmin_(const char* user);
// 1 for user id 0, else the administrators list is reloaded and the record's user
// name checked. 0 with zrerrno 3 for a null record.
int isAdminUser_(const authRecord* auth);
// Drops the kept administrators list and the kept platform answer (tests).
void resetAdminState_();
