// Record administration requests of VAK's kernel client: the five-text records
// (76 to 83), the {int, text} records (84 to 91), the name pairs with their
// dependent records (130 to 149) and the msg75Detail records (74, 117, 119).
// The client only checks the arguments and decodes the replies; what the
// records hold is the kernel daemon's. Library surface of the kernel API.
//
// Every operation returns 0 (or the count / value its line names) or -1 with
// pux_errno: 1 a missing argument, 2 memory, 3 a body that does not encode or
// a reply that does not decode, the reply's status, or after a failed exchange
// the core's number or 25 as its line says. Every out array except that of
// pux_request74 is set to NULL before the exchange; nothing is stored in one
// on failure.
#pragma once
#include "grid/api/kernel/puxconn.h"
#include "grid/support/xdr/adminrec.h"
#include "grid/support/xdr/smallrec.h"
#include "grid/support/xdr/svcrec.h"

// ---- five-text records -------------------------------------------------------

// 76: first and second texts non-empty. Core's number; pux_errno unchanged.
int pux_request76(puxHandle* h, fiveStrings* rec);
// 78: the first text non-empty. Core's number; unchanged.
int pux_request78(puxHandle* h, fiveStrings* rec);
// 80: sends the text. Core's number; unchanged.
int pux_request80(puxHandle* h, const char* text);
// 82: the count, *out the records (freeOp82EntryList). 25; unchanged.
int pux_request82(puxHandle* h, fiveStrings** out);

// ---- {int, text} records -------------------------------------------------------

// 84: the count, *out a new intString array (pux_freeintstrings); NULL for a
// count of 0. 25; unchanged.
int pux_request84(puxHandle* h, const char* text, intString** out);
// 86: sends {number, text (may be NULL)}; the count, *out the texts
// (pux_freetexts); NULL for a count of 0. 25; unchanged.
int pux_request86(puxHandle* h, int number, const char* text, char*** out);
// 88 and 90: send {name, n, {number, text (may be NULL)}}. 25; unchanged.
int intStringCommand(puxHandle* h, int number, const char* text, int n, const char* name, int second);
int pux_request88(puxHandle* h, int number, const char* text, int n, const char* name);
int pux_request90(puxHandle* h, int number, const char* text, int n, const char* name);

// ---- name pairs ------------------------------------------------------------------

// 130: a NULL pair fails to encode (3). The count, *out the items
// (freeOp130EntryList). 25; unchanged.
int pux_request130(puxHandle* h, namePair* pair, msg131Item** out);
// 132: the pair's first text and both texts required. The reply's int (which
// may be 0 or negative), pux_errno 0. 25.
int pux_request132(puxHandle* h, namePair* pair, const char* text1, const char* text2);
// 134 and 136: send the msg135. 25; pux_errno 0.
int msg135Command(puxHandle* h, msg135* rec, int set);
int pux_request134(puxHandle* h, msg135* rec);
int pux_request136(puxHandle* h, msg135* rec);
// 138: sends the text. 25; pux_errno 0.
int pux_request138(puxHandle* h, const char* text);
// 140 and 142: send the pair (no body when it is NULL). The count, *out the
// records (freeOp134EntryList). 25; unchanged.
int namePairListQuery(puxHandle* h, namePair* pair, msg135** out, int set);
int pux_request140(puxHandle* h, namePair* pair, msg135** out);
int pux_request142(puxHandle* h, namePair* pair, msg135** out);
// 144: the pair's first text required. The count, *out the texts
// (freeStringVector). 25; unchanged.
int pux_request144(puxHandle* h, namePair* pair, char*** out);
// 146 and 148: send {pair, texts, n}; the pair's first text and the list
// required. 25; pux_errno 0.
int namePairTextsCommand(puxHandle* h, namePair* pair, puxStringList* texts, int n, int set);
int pux_request146(puxHandle* h, namePair* pair, puxStringList* texts, int n);
int pux_request148(puxHandle* h, namePair* pair, puxStringList* texts, int n);

// ---- msg75Detail records ---------------------------------------------------------

// 74: sends *text (may be NULL). The count, *out the items
// (freeOp74EntryArray); core's number; pux_errno 0.
int pux_request74(puxHandle* h, char** text, msg75Item** out);
// 117 and 119 (any other opcode: 1). 25; pux_errno 0.
int msg75DetailCommand(puxHandle* h, msg75Detail* rec, int op);
int pux_request117(puxHandle* h, msg75Detail* rec);
int pux_request119(puxHandle* h, msg75Detail* rec);
