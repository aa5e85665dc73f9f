// The DOK client's task table: the remote tasks it started, found by task id in
// 23 buckets, each with the socket of the connection that carries it. Also two
// small helpers of that bookkeeping (a call through a two-argument function,
// blocking a signal).
#pragma once
#include <cstdint>

// The start of a remote-task record; the DOK client's record begins with it.
struct remoteTask {
    int32_t taskId;     // positive
    int32_t sock;       // -1 when its connection is lost
    remoteTask* next;   // bucket chain
};
inline constexpr int taskTableBuckets = 23;
// Links a record into its bucket (task id modulo 23); 0, or -1 with zrerrno 3.
int taskInsert_(remoteTask* task);
// Unlinks a record; the record stays the caller's.
void taskRemove_(remoteTask* task);
// The record of a task; null with zrerrno 43 (none) or 42 (connection lost).
remoteTask* taskFind_(int taskId);
// Marks every task carried by `sock` as lost (its socket becomes -1).
void taskMarkLost_(int sock);

// fn(a, b), or -1 without a function.
int callWith2_(void* a, void* b, int (*fn)(void*, void*));
// Blocks `signo` through the system layer's signal emulation (which does
// nothing and returns 0).
int blockSig_(int signo);
