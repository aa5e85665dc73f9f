// Requests 20 to 26, which only Windows hosts of the product send: each call
// asks the given host's QEV where the master is (26), then delivers a list of
// name/value pairs (20), a list of strings (21), a named list of pairs (22) or
// one string (23) to the master, fetches a text from the host (25), or fetches
// the master's host list over TCP (24) and keeps the Windows hosts' names.
// Every call first makes `port` the QEV port (VAK_QEV_PORT) and sets the
// client's ports up again, so the port reaches its requests.
#pragma once

// 0, or -1: arguments refused (zrerrno unchanged), or the error of the QEV
// client or the name service.
int qevReqNameValueList_(const char* host, const char* port, int count, char** names, char** values);
int qevReqStringList_(const char* host, const char* port, int count, char** strings);
int qevReqNamedValueList_(const char* host, const char* port, const char* name, int count, char** names,
                          char** values);
int qevReqString_(const char* host, const char* port, const char* string);
// The host's text (request 25) into `buf` of `len` bytes.
int qevReqGetString_(const char* host, const char* port, char* buf, int len);
// The names of the master's Windows hosts (types NTX86, NTX64, NTIA64),
// blank-separated, into `buf` of `len` bytes (cleared first); -1 when they do
// not fit (the buffer holds the names that did). Leaves the QEV client pointed
// at the master it found, its TCP channel open.
int qevGetWindowsHosts_(const char* host, const char* port, char* buf, int len);
