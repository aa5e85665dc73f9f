// DOK request bodies: the control request (restart, shut down, task logging),
// the connect request with its list of file-system tokens, and the token
// records. The DOK client sends them; the fake DOK of the tests reads them with
// its own XDR code.
//
// Every routine follows the stream's operation (encode, decode with allocation,
// free) and returns 1 or 0; a failed decode leaves nothing allocated. A decoder
// bounds every count and length by the field and by what the stream has left.
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "comm/wire/codecs.h"
#include "comm/wire/header.h"

// Body of request 7.
struct dokCtrlReq {
    int32_t op;      // 1 restart, 2 shut down, 3 task logging on, 4 task logging off
    int32_t value;   // for op 3: the CPU-time threshold in milliseconds
};

// One file-system token: a blob in the token-buffer layout and extra bytes.
// The blob, where n is its first word: +0 n, +4 the secret token (n bytes),
// +4+n the clear-token size (24), +8+n the authentication handle, +12+n the
// 8-byte handshake key, +20+n user id, +24+n begin time, +28+n end time, +32+n
// primary flag, +36+n the cell name (zero-terminated, at most 512 characters).
struct afsToken {
    int32_t blobLen;
    char* blob;        // blobLen bytes, heap (null when blobLen is 0)
    int32_t extraLen;
    char* extra;       // extraLen bytes, heap (null when extraLen is 0)
};
struct afsTokens {
    int32_t count;
    afsToken* tokens;  // heap array of count tokens, null when count is 0
};

inline constexpr int afsClearTokenSize = 24;
inline constexpr int afsCellNameMax = 512;
inline constexpr int afsFixedFields = 36;     // bytes of the layout besides the secret token and cell name
// The longest secret token the layout carries. The secret bytes are not sent,
// so a peer's n alone would size the blob: it is bounded here.
inline constexpr int afsSecretMax = 12000;

// Body of request 1.
struct dokConnReq {
    afsTokens tokens;
    countedData data;   // sent from version 3 on (the master submission program's output)
    int32_t option;     // sent from version 19 on
};

bool_t xdr_dokCtrlReq(XDR* xdrs, dokCtrlReq* req, VAKHeader* hdr);
// Decoding from a peer below version 3 leaves the data empty (length 0, null),
// below version 19 the option word 0.
bool_t xdr_dokConnReq(XDR* xdrs, dokConnReq* req, VAKHeader* hdr);
// The count, then each token behind a length word. A token that fails to decode
// fails the list, and the tokens decoded before it are freed.
bool_t xdr_afstokens(XDR* xdrs, afsTokens* list, VAKHeader* hdr);
// The blob's fields (not the secret token's bytes: decoding leaves them zero),
// then the extra bytes. Decode fails unless n is not negative, the blob holds
// the fixed fields, the secret token and the cell name with its terminator,
// and the clear-token size reads 24.
bool_t xdr_afsToken(XDR* xdrs, afsToken* tok, VAKHeader* hdr);

// Frees each token's two buffers and the array; the list becomes empty.
void freeAfsTokens_(afsTokens* list);
// 16 per token plus both lengths of every token; 0 for a null list.
int afsTokensSize_(const afsTokens* list);
