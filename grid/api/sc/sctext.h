// Texts of VAK's service-controller client: its process-wide error number
// `vaksc_errno` with the error texts, and the names of service states, start
// types, instance states and control actions. Every text is static.
#pragma once

// The service-controller client's error number: 0 after a successful
// request, else a number of the table below (or a reply's status word).
// Process-wide and unguarded.
extern int vaksc_errno;

// Numbers the client itself sets.
enum vakscError {
    vakscErrArgs = 1,        // bad arguments
    vakscErrNoMem = 2,       // no memory
    vakscErrXdr = 3,         // XDR failure
    vakscErrNoService = 6,   // the controller's "Service does not exist"
    vakscErrNoAnswer = 8,    // connect, locate or exchange failed
    vakscErrLocArgs = 9,     // bad arguments to the locator
    vakscErrSystem = 9,      // the table's "System errors, use errno"; the client sets 9
                             // only as vakscErrLocArgs (an unreadable vak.conf gives 12)
    vakscErrSocket = 10,     // short write, short read, wrong reply
    vakscErrTimeout = 11,
    vakscErrKernel = 12,     // the kernel cannot be reached
    vakscErrAuth = 13,
    vakscErrSecInit = 16,    // the security library could not be set up
    vakscErrExpired = 17,
    vakscErrProtocol = 18,
    vakscErrClock = 20,
    vakscErrUser = 21,
    vakscErrThread = 26,
    vakscErrFlags = 28,      // conflicting control flags
    vakscErrSslPeer = 32,
    vakscErrSslConf = 33,
    vakscErrSsl = 34,
};

// The text of error `e`: the table's for 0 to 103 ("" for 0 and 100), else
// "Unknown VAK serivce controller error".
const char* vaksc_strerror(int e);

// Writes to standard error "<prefix>: " (when the prefix is non-empty), then
// the text of vaksc_errno and a newline for 0 to 103, else
// "Unknown VAK service controller error <n>" and a newline.
void vaksc_perror(const char* prefix);

// Service states 0 to 7, else "unknown state".
const char* vaksc_strstate(int state);
// Start types 0 and 1, else "unknown service start type".
const char* vaksc_strstarttype(int type);
// Instance states 0 to 8, else "unknown state".
const char* vaksc_strinstancestate(int state);
// Control actions 0 to 2 ("restart", ...; with the lowest bit of `done` set
// "restarted", ...), else "unknown state".
const char* vaksc_strcontrol(int action, unsigned done);
