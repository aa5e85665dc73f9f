// Request authentication: fills the authentication record that opens every
// control request to QEV and DOK (user, ids, kind from ZOR_AUTH and, for the
// external program, its credential), runs the authentication program vuzok in
// client mode, and verifies credentials through a persistent vuzok server child.
// Also the environment settings through which callers tell vuzok who asks and
// which daemon is the target. Used by the QEV control requests, the DOK client
// and the request check userok.
#pragma once
#include <sys/socket.h>

#include <cstdio>

#include "comm/wire/codecs.h"
#include "nt/procman.h"
#include "win/types.h"

// Authentication kinds of authRecord.kind.
inline constexpr int32_t AUTH_NONE = 0;
inline constexpr int32_t AUTH_IDENT = 1;
inline constexpr int32_t AUTH_VUZOK = 3;

// The program's file name in ZOR_SERVERDIR.
inline constexpr const char vuzokProgName[] = "vuzok";
inline constexpr int vuzokPathSize = 1024;
// The request line written to the server child; longer lines are refused.
inline constexpr int vuzokHeaderSize = 4096;

// The persistent server child (process-wide). Its pipe ends are runtime
// streams: the write end feeds the child's standard input, the read end its
// standard output.
struct vuzokChildRec {
    procEntry proc;
    FILE* toChild;
    FILE* fromChild;
    int connected;   // 0 until a child runs
};
extern vuzokChildRec vuzokChild;

// Fills uid, gid, the user name and the kind; for kind 3 also the credential
// (heap data the caller frees). 0, or -1 with zrerrno 29 (no user name) or 79.
int getAuth(authRecord* rec, const char* host);
// The same for the user already named in rec; the uid comes from that name.
// A name without a uid gives -1 without a new zrerrno.
int getAuthUser_(authRecord* rec, const char* host);
// Runs "vuzok -c host" and makes its whole standard output the credential
// (zero-terminated heap copy; the length does not count the zero). 0, or -1
// with zrerrno 79 when the program failed or printed nothing.
int runVuzok(countedData* cred, const char* host);
// Hands the record's credential to the server child: 0 accepted, -1 rejected
// or failed. In start mode "VUZOK_NO_DATA" the child's input and output
// descriptors are stored in rec's uid and gid words and 0 is returned.
int verifyVuzok(authRecord* rec, const struct sockaddr* client);

// The program's environment: a null value sets the empty text. 0 or -1.
int setVuzokClient_(const char* value);
int setVuzokServer_(const char* value);
int setVuzokStartMode_(const char* value);
int setVuzokAuxData_(const char* value);
int setVuzokAuxStatus_(const char* value);

// Every blank becomes '|' (every '|' a blank), in place, stepping over
// double-byte characters.
void blankToBar_(char* text);
void barToBlank_(char* text);
// The value of ZOR_AUTH, or null.
const char* authMethod_();
// The kind ZOR_AUTH gives (exact, case-sensitive): 1 "ident", 3 "vuzok", else 0.
int32_t authKind_();

// Builds the request line for the server child into buf: uid, gid, the user
// (domain rule applied, blanks as '|'), client address and port, credential
// length and the four ZOR_VUZOK_ values ("NULL" when unset). 0, or -1 when it
// does not fit.
int vuzokHeaderLine_(const authRecord* rec, const struct sockaddr* client, char* buf, int size);
// Releases a record's credential data.
void freeAuthCred_(authRecord* rec);

// Tests: ends the server child's pipes and forgets it.
void resetVuzokChild_();
