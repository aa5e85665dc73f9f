// Password registration with the cluster over the load-information protocol:
// the master candidates, a Windows server host's check of a password text
// (request 28), its storage (31), fetch (27) and removal (29), and the
// interactive routine that obtains a user's password to show a job's session.
// Passwords travel only in their text forms (nt/pwcipher.h).
#pragma once

// The master candidates (process-wide, built once from VAK_MASTER_LIST, else
// ZOR_MASTER_LIST, split at blanks; not to be freed) with their count; null
// when neither key is set or the list names nobody (zrerrno 98 when out of
// memory).
char** getMasterCandHosts(int* count);

// 0 when a Windows server host accepts the password text, else the error
// number (also in zrerrno): 25, 3 (a text over 64 characters, or a requirement
// over its 1024-byte buffer), 98, 129, 118, 119, 10, 12, ...
int checkPassword(const char* user, const char* text);
// 0 when a master candidate stored the texts; else -1 or an error number
// (zrerrno 25, 3 for a text over 64 characters).
int updatePassword(const char* user, const char* text, const char* text2);
// The stored text (a 65-byte heap buffer the caller frees), or null with
// zrerrno set (119 when the user has no entry).
char* getPassword(const char* user);
// 0 when a master candidate deleted the user's entry; else -1.
int removePassword(const char* user);

// The user's clear password into `buf` (`len` bytes) for showing a job's
// session: the stored one when a server host accepts it, else asked on the
// terminal (three attempts, without echo) and registered. 0, or 1 after
// printing why not.
int getJobSessionPasswd_(char* buf, int len);

// A pause of 0 to 1000 ms between rounds of getPassword.
void randomPause_();
// The user name as requests carry it into a 64-byte field: a name holding '\'
// as it is, else DOMAIN\account from the identity operations, else the bare name.
void qualifyUserName_(const char* user, char* field);

// Test seam: the sleep of randomPause_ (milliseconds); null restores the default.
void setPasswdPauseFn_(void (*fn)(int ms));
// Tests: forget the master candidates.
void resetMasterCandHosts_();
