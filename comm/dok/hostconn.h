// The DOK client's connection table: one record per host (keyed by the host's
// official name) with the connection's socket and the reference code of the
// last request sent on it, and the list that gives the host of a socket. Used
// by the DOK client, the placement request (the connected hosts) and the
// socket layer's check of the library's own sockets.
#pragma once
#include <cstdint>

struct hostConn {
    int32_t sock;          // the connection's socket, -1 when unset
    int32_t sock2;         // a second socket, -1 (never set by this program)
    int32_t lastRefCode;   // reference code of the last request sent, -1 when unset
};

// One connection as hostConnList_ reports it.
struct hostConnInfo {
    const char* host;      // the table's own copy of the key
    int32_t sock;
    int32_t sock2;
};
inline constexpr int hostConnListMax = 256;

// The text sockHostName_ gives for a socket without a host.
inline constexpr const char hostSockNone[] = "ZOR_HOST_NULL";

// Makes an empty table (the previous one, if any, must have been released
// with hostConnFreeAll_). 0, or -1 with zrerrno 23.
int hostConnInit_();
// Closes every socket the table records and releases the table and the list.
void hostConnFreeAll_();
// Empties the socket-to-host list (its names are the table's: nothing else freed).
void hostSockClear_();

// Every accessor turns `host` into its official name first; a name that does
// not resolve has no entry.
// Finds or adds the host's record: a socket other than -1 is stored and its
// node pushed on the socket-to-host list, a second socket other than -1 and a
// reference code of 0 or more are stored. 0, or -1 (zrerrno set).
int hostConnSet_(const char* host, int sock, int sock2, int lastRefCode);
hostConn* hostConnGet_(const char* host);
// Copies the socket and second socket out: 1 when the host has a record, 0 when
// it has none (outputs untouched).
int hostConnSock_(const char* host, int* sock, int* sock2);
// The last reference code, -1 when there is no record.
int hostConnRefCode_(const char* host);
void hostConnSetRefCode_(const char* host, int refCode);
int hostConnExists_(const char* host);
// Removes the record and its socket's list node: the socket, or -1.
int hostConnRemove_(const char* host);
// Every connection, in a static table of at most 256 records (valid until the
// table changes): their number, 0 when there is none. With more than 256
// connections the first 256 are listed and 256 returned.
int hostConnList_(hostConnInfo** table);
// The connected hosts' names, null-terminated (static, valid until the table
// changes); an empty list when there is none.
char** hostConnHosts_();

// Pushes a socket-to-host node; `name` is the table's copy of the key. Out of
// memory ends the process with exit code -1 after a log line.
void hostIndex_(const char* name, int sock);
// Unlinks and frees the newest node of the socket: 0, or -1 when there is none.
int hostSockRemove_(int sock);
// Copies the socket's host name into buf (at most size - 1 characters): 0, or
// -1 with "ZOR_HOST_NULL" when the socket has no node.
int sockHostName_(int sock, char* buf, int size);
// 1 when the socket is either socket word of a recorded connection.
int isHostConnSock_(int sock);
