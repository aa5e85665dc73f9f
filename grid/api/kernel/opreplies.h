// Reply bodies of the kernel requests that the request operations decode
// themselves (the {int, text} and text lists of requests 84 and 86, the name
// pairs of 192, the msg221 records of 221, the doubles of 229), the path-totals
// roll-up of request 72 with its path order, and the size estimate of the
// two-text body of request 123. The path-node, record administration and other
// kernel requests call them on the reply stream of the request pattern; they
// need no connection, so the fuzz target and the tests reach them directly.
#pragma once
#include <cstdint>

#include "grid/support/xdr/allocreq.h"
#include "grid/support/xdr/smallrec.h"
#include "grid/support/xdr/svcrec.h"

// Each decoder reads the reply body from the decode stream `xdrs` (its end
// is the body's end) as a reply of a peer whose header is `hdr`. A failure sets pux_errno
// (3 for bytes that do not decode, a negative count among them; 2 for memory),
// leaves nothing allocated and stores nothing in the outputs.

// A count, then that many intString records, each in a length-prefixed frame.
// Count 0: 0 and *out stays NULL; otherwise the count and a new array.
int decodeIntStringsReply_(XDR* xdrs, msgHeader* hdr, intString** out);
// A count, then that many texts. Count 0: 0 and *out stays NULL.
int decodeTextsReply_(XDR* xdrs, msgHeader* hdr, char*** out);
// A count, then that many pairs of texts. 0 with *count and a new array
// (non-NULL even for a count of 0), or -1.
int decodeNamePairsReply_(XDR* xdrs, msgHeader* hdr, int* count, namePair** out);
// A count, then that many msg221 records, each in a length-prefixed frame. The
// new array of record pointers (non-NULL even for a count of 0) with *count,
// or NULL with *count 0.
msg221** decodeMsg221Reply_(XDR* xdrs, msgHeader* hdr, int* count);
// `n` doubles, each in a length-prefixed frame, without a count. 0 and a new
// array in *out (NULL for n 0), or -1 with *out NULL.
int decodeDoublesReply_(XDR* xdrs, msgHeader* hdr, int n, double** out);

// Orders two paths component by component (a component runs from the first
// character or a '/' up to the next '/'): a path sorts before its
// descendants, /a/c before /ab, the empty path (or NULL) before every other.
int comparePaths(const char* a, const char* b);

// Totals request 72's reply records into every ancestor path up to `root`
// (NULL or "" for the first component): sorts `recs` by path, then gives
// each path met one pathTotals record {path, names, total per name} of its
// whole subtree, in path order. Returns the number of records with a new
// array in *out (NULL for none), or -1 with pux_errno 2 (memory) or 3 (a
// total that does not fit an int); `recs` stay the caller's.
int rollUpPathTotals(msg73Item* recs, int count, const char* root, pathTotals** out);

// The estimate of request 123's body: 0 when `first` is NULL, else the
// nullable-string estimate of both texts.
int textPairXdrSize(const char* first, const char* second);
