// Host and address text utilities: a host name cut at its first dot, the
// "a.b.c.d:port" text of an IPv4 socket address, and the port of a "host:port" text.
#pragma once
#include <netinet/in.h>

// Ends the text at its first '.'; a text without '.' stays as it is.
void cutAtFirstDot_(char* text);

// "a.b.c.d:port" (port in host order) in one static buffer, valid until the next call.
const char* sockAddrToStr_(const struct sockaddr_in* sa);

// The number after the first ':' (read as atoi reads, 0 without digits) plus the
// service id 0 to 3; another id is logged at LOG_ERR and adds nothing. -1 without ':'.
int Getportbyhost_(const char* text, unsigned int id);

// Test seam: where Getportbyhost_ logs (zr_syslog by default; null restores it).
using hostTextLogFn = int (*)(int level, const char* fmt, ...);
void setHostTextLog_(hostTextLogFn fn);
