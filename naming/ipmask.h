// Preferred-IP mask and address-family order: moves the first address of a look-up
// result that lies in a preferred network (address/prefix items of the mask text) to
// the front, and puts the preferred address family first. Every look-up result of
// the host-name service passes through both.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

struct preferredIPMask {
    struct sockaddr_storage addr;  // an IPv4 socket address: the mask's network
    uint8_t prefixLen;             // 0 to 32
};

struct preferredIPMaskList {
    int32_t count;
    preferredIPMask* items;
};

// 0 when every blank-separated item is "a.b.c.d/bits" with bits 0 to 32 (or the text
// is null or empty), -1 otherwise.
int checkPreferredIPMask_(const char* text);
// Parses the well-formed items (malformed ones skipped) into a new list in `*out`
// (null for a null text). 0, or -1 for a null `out` or no memory (no list then).
int parsePreferredIPMaskList_(const char* text, preferredIPMaskList** out);
// 0, or -1 for null.
int freePreferredIPMaskList_(preferredIPMaskList* list);

// Reorderers. Results: 1 a node was moved to the front (or already was), 0 nothing
// matched, 2 nothing matched in a one-node list, 3 no mask. The list's canonical
// name (ai_canonname) stays on the head node after every reordering.
int sortAddrinfoByMaskText_(struct addrinfo** list, const char* text);      // 1 or 0
int sortAddrinfoByMaskList_(struct addrinfo** list, const preferredIPMaskList* masks);
// Preferred family first, then the other of IPv4 and IPv6, then the rest, each group
// in its order. IPv4 when only IPv4 is usable, IPv6 when only IPv6 is; otherwise IPv6
// when bit 0 of `preference` is set, else IPv4.
void sortAddrinfoByFamily_(struct addrinfo** list, int preference);
int sortHostentByMaskText_(struct hostent* h, const char* text);
int sortHostentByMaskList_(struct hostent* h, const preferredIPMaskList* masks);

// The system's look-ups with their answer reordered in place (the system's static
// record, valid until its next call). On failure the Windows Sockets code is the
// last error.
struct hostent* gethostbynameMask_(const char* name, const char* text);
struct hostent* gethostbynameMaskList_(const char* name, const preferredIPMaskList* masks);
struct hostent* gethostbyaddrMask_(const void* addr, int len, int type, const char* text);
struct hostent* gethostbyaddrMaskList_(const void* addr, int len, int type,
                                       const preferredIPMaskList* masks);

// Copies the answer of gethostbyname into `record` and `buf` (`size` bytes). 0 with
// `*result` = record and `*error` = 0; -1 with `*result` null and `*error` the
// Windows Sockets code (11003 for bad arguments or a buffer too small).
int gethostbynameCopy_(const char* name, struct hostent* record, char* buf, int size,
                       struct hostent** result, int* error);
int gethostbynameCopyMask_(const char* name, struct hostent* record, char* buf, int size,
                           struct hostent** result, int* error, const char* text);
int gethostbynameCopyMaskList_(const char* name, struct hostent* record, char* buf, int size,
                               struct hostent** result, int* error,
                               const preferredIPMaskList* masks);

// getaddrinfo, then the mask order and the family order. 0 or the Windows Sockets
// code of the failure (11001-11004, ...). Free the list with freeaddrinfoMask_.
int getaddrinfoMask_(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** result, const char* text, int preference);
int getaddrinfoMaskList_(const char* node, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result, const preferredIPMaskList* masks,
                         int preference);
void freeaddrinfoMask_(struct addrinfo* list);

// Item helpers. parseMaskBits_ checks the "/bits" tail (digits only, empty = 0,
// at most 32), stores the bits and cuts the item at '/'; parseMaskItem_ also converts
// the address with inet_addr (network order). 0, or -1 for a malformed item.
int parseMaskBits_(char* item, int* bits);
int parseMaskItem_(char* item, uint32_t* addr, int* bits);
// Prefix tests: addresses in host order / 16 bytes; 0 bits match everything.
int matchIPv4Prefix_(uint32_t addr, uint32_t mask, int bits);
int matchIPv6Bits_(const uint8_t* addr, const uint8_t* pattern, int bits);
int matchAddrinfoMask_(const struct addrinfo* node, const struct addrinfo* mask, int bits);
