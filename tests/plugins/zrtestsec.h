// The test security plug-in (zrtestsec.so): what its parameter text sets, its
// token forms, and the statistics call the tests reach through the library's
// handle. The fake kernel and service controller check the same tokens.
//
// Parameter text: words "key=value" separated by ';' (none: the defaults):
//   rounds=N        rounds of the exchange (default 2)
//   fail=R:S        at round R the token step returns status S instead of a token
//   init=S          sec_plugin_initialize returns S (23, or any other code)
//   omit=N          slot N stays empty (may be given several times)
//   expired=1       an import finds the credential expired (18)
//   lasterror=S     the last-error query gives status S
//   destroyfail=S   the first destroy of each context returns S (it stays)
//   credfile=PATH   a context created without a user starts from the
//                   credential saved in PATH (its first line) when it is there
//                   and valid: imported, checked and exported unchanged
// Without omit the plug-in fills slots 0 to 11, 16, 17, 19, 22 and 24.
//
// Tokens (text, no NUL): round r of n for user U, with lifetime L (attribute 4,
// "" when not given):
//   "ZRSEC1 round=<r> of=<n> user=<U> lifetime=<L> proof=<hex>"
// proof = SHA-256 of "zrsec1|<U>|<password>|<r>" in lower-case hex. After an
// import the tokens carry proof = the credential's proof instead.
// The server's reply to round r: "ZRSEC1 ok round=<r>" (the last round: the
// exchange is finished, 9), "ZRSEC1 fail" or anything else: 11.
// Exported credential: "ZRSEC1CRED user=<U> expires=<epoch> proof=<hex>" with
// proof = SHA-256 of "zrsec1cred|<U>|<password>|<expires>", expires = now +
// lifetime (3600 when not given).
#pragma once

extern "C" {

struct zrtestsecStats {
    int liveContexts;   // contexts created and not yet destroyed
    int initCalls;      // sec_plugin_initialize calls
    int finalizeCalls;  // finalise calls
};

// Fills `out`; 0.
int zrtestsec_stats(zrtestsecStats* out);
}
