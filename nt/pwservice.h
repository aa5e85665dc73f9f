// Password registration through a host's cluster service: the password pipe
// requests that query the stored password (type 30) and register a new one
// (type 3), their messages, and the small helpers of the registration (the
// service's name, the current cluster user, the configuration reads of
// ZOR_CLUSTER_ID and of the cipher switch). Used by the password commands and
// by the password registration with the cluster (comm/qev/pwregister.h).
#pragma once

inline constexpr int pwServiceTextSize = 128;
inline constexpr int pwServiceReplySize = 1024;

// The record of one synchronisation: the service's name, the host that
// answered (empty: this host), the cluster user name, the stored password text
// of the reply and a second text (left empty here).
struct passwdServiceRecord {
    char service[pwServiceTextSize];
    char host[pwServiceTextSize];
    char user[pwServiceTextSize];
    char stored[pwServiceTextSize];
    char second[pwServiceTextSize];
};

// "qev", or "qev-<ZOR_CLUSTER_ID>" when the key is set (static).
const char* passwdServiceName_();
// The calling user's cluster user name into `buf` after emptying it: 0, or -1
// for a null buffer, a length below 1, or a failed look-up.
int getCurrentZorUser_(char* buf, int len);
// Reads ZOR_CLUSTER_ID from the configuration in the directory of the
// environment's ZOR_ENVDIR (kept for passwdServiceName_). 0, or -1 when the
// variable is unset or the read fails.
int readClusterIdEnv_();
// readPasswdCipher_ of the directory in ZOR_ENVDIR; -1 when unset or failing.
int readPasswdCipherEnv_();
// The stored text of a pipe reply "%d %d %s" whose status (the second number)
// is 8: its third word into `out` (`size` bytes); else the empty text.
void passwdReplyStoredText_(const char* reply, char* out, int size);
// The message of a failed password-pipe request into `buf` (`size` bytes).
void passwdServiceErrorText_(int result, const char* reply, char* buf, int size);

// Registers a new password (of at most 31 characters, so that its text fits
// the stored field) through the password pipe of this host or, failing that,
// of the first host of ZOR_SERVER_HOSTS that answers. 0, or -1 with a message
// in `msg` (zrerrno 3 for a password that is too long).
int setPasswdViaService_(const char* user, const char* newPasswd, char* msg, int size);
// Sends the stored password text again through the service that holds it:
// 0, or -1 with a message.
int syncPasswdViaService_(const char* user, char* msg, int size);
// The query of a synchronisation (type 30 with rec->user): 0 with rec->host
// and rec->stored set, or -1 with a message.
int queryPasswdService_(passwdServiceRecord* rec, char* msg, int size);
// The resend of a synchronisation (type 3 to rec->host): 0, or -1 with a message.
int resendPasswdService_(passwdServiceRecord* rec, char* msg, int size);

// Tests: forget the cluster id read.
void resetPasswdService_();
