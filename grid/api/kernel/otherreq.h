// The other kernel requests of VAK's client: queries answered by one record
// decoded into the caller's storage, queries returning a text, an int, four
// ints, name pairs, doubles or msg221 records, and commands that carry a text,
// a text list or a record and expect only a status. Library surface of the
// kernel API.
//
// Results and pux_errno as for the record administration requests
// (grid/api/kernel/recadmin.h): 1 a missing argument, 2 memory, 3 encoding or
// decoding, the reply's status, and after a failed exchange the core's number
// or 25 as each line says; "reset" lines set pux_errno to 0 on success.
#pragma once
#include "grid/api/kernel/puxconn.h"
#include "grid/support/xdr/adminrec.h"
#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/hostrec.h"
#include "grid/support/xdr/smallrec.h"
#include "grid/support/xdr/svcrec.h"

// ---- queries decoded into the caller's record ---------------------------------

int pux_request37(puxHandle* h, msg38* out);             // core's
int pux_request39(puxHandle* h, puxStringList* out);     // core's
int pux_request41(puxHandle* h, msg42* out);             // core's; reset
int pux_request213(puxHandle* h, namePairGroup* group, namePairList* out);  // 25; reset
int pux_request215(puxHandle* h, int number, msg215* out);                  // 25
// The msg227's first text must not be empty. 25; reset.
int pux_request227(puxHandle* h, msg227* rec, msg228* out);

// ---- queries returning a value (25 after a failed exchange) ---------------------

// The reply's text in *out (the caller frees it).
int pux_request67(puxHandle* h, int* number, char** out);
int pux_request102(puxHandle* h, const char* text, char** out);
int pux_request111(puxHandle* h, char** text, char** out);
// The reply's int; one below 0 gives pux_errno 3 and -1.
int pux_request219(puxHandle* h, const char* text);
// Sends {first, second (may be NULL)} in a body as long as its estimate
// (textPairXdrSize), zero bytes behind the texts; the reply's four ints into
// *out, zeroed first. A NULL first text or out buffer: 3.
int pux_request123(puxHandle* h, const char* first, const char* second, fourInts* out);
// Waits for a reply of opcode 192 (the request's own): *count pairs in *out
// (non-NULL even for none; free each pair's texts, then the array). Reset.
int pux_request192(puxHandle* h, int* count, namePair** out);
// The array of *count msg221 records (non-NULL even for none; freeMsg221 each,
// then free the array), or NULL with *count 0. Core's.
msg221** pux_request221(puxHandle* h, int* count);
// One double per pair of the msg229, in request order, in *out (free); the
// number of pairs. Reset.
int pux_request229(puxHandle* h, msg229* rec, double** out);

// ---- commands --------------------------------------------------------------------

int pux_request43(puxHandle* h, msg43* rec);        // first text required; core's
// `texts` NULL-terminated. Core's.
int pux_request59(puxHandle* h, const char* text, char** texts);
int pux_request61(puxHandle* h, const char* text);  // core's
int pux_request63(puxHandle* h, const char* first, const char* second);  // second may be NULL; core's
int pux_request65(puxHandle* h, const char* text);  // core's
int pux_request96(puxHandle* h, msg96* rec);        // core's
// `texts` NULL-terminated or NULL (0 texts sent). 25; reset.
int pux_request98(puxHandle* h, char** texts);
int pux_request121(puxHandle* h, const char* text);  // 25; reset
// 125 and 208 (reply opcode + 1). 25; reset.
int namePairArraysCommand(puxHandle* h, namePairArrays* rec, int op, int replyOp);
int pux_request125(puxHandle* h, namePairArrays* rec);
int pux_request208(puxHandle* h, namePairArrays* rec);
int pux_request127(puxHandle* h, msg127* rec);          // first text required; core's
int pux_request211(puxHandle* h, namePairGroup* group);  // 25; reset
// The kind (`number`) 1, 2 or 3 and at least one of the two lists, checked
// before anything else. Core's.
int pux_request223(puxHandle* h, msg223* rec);
