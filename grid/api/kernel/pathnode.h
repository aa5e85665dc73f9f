// Path-node requests of VAK's kernel client: the kernel's tree of named node
// records addressed by slash-separated paths from '/' (add, modify in two record
// versions, remove, a path sent with a text, the node list) and the name totals
// per path, which the client rolls up into every ancestor path. Library
// surface of the kernel API.
#pragma once
#include "grid/api/kernel/opreplies.h"
#include "grid/api/kernel/puxconn.h"
#include "grid/support/xdr/adminrec.h"

// The four node-record requests: 53 (add under the parent `path`) and 57
// (modify the node at `path`) with a msg72Item; 150 and 152 the same with a
// msg72Item2 (`rec` then points to one). Refuses with pux_errno 1, before
// anything is sent: a null handle, record, path or name, a path not beginning
// with '/', the root alone for 57, an empty or null text in the first or
// second list, an empty single text, for 57 and 152 a name other than the text
// after the path's last '/', any other opcode. 0 with pux_errno 0, or -1
// (a failed exchange gives 25).
int pathNodeRequest(puxHandle* h, msg72Item* rec, const char* path, int op);
int pux_addnode(puxHandle* h, msg72Item* rec, const char* parent);
int pux_modifynode(puxHandle* h, msg72Item* rec, const char* path);
int pux_addnode2(puxHandle* h, msg72Item2* rec, const char* parent);
int pux_modifynode2(puxHandle* h, msg72Item2* rec, const char* path);

// Request 55: removes the node at `path` (not the root). 0 with pux_errno 0.
int pux_removenode(puxHandle* h, const char* path);

// Request 104: sends {path, text}. First removes one trailing '/' from the
// caller's path in place, then refuses (1) a path of one character or less,
// so "/a/" goes as "/a" and stays "/a" in the caller's text.
int pux_request104(puxHandle* h, char* path, const char* text);

// Request 225: the node records selected by *number, decoded into *out
// (released with freeOp225EntryList). 0.
int pux_querynodes(puxHandle* h, int* number, msg226* out);

// Request 72: the name totals of every path below *root (a null text: every
// path up to its first component), each path carrying its whole subtree's
// totals, in path order (comparePaths). The number of records with the array
// in *out (released with freeOp72EntryArray), pux_errno 0; or -1 with the
// core's number after a failed exchange.
int pux_querypathtotals(puxHandle* h, char** root, pathTotals** out);
