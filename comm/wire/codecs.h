// Shared record codecs of the base protocol: the authentication record that
// opens control requests, the daemon debug request, a daemon's parameter list,
// bounded and variable strings, counted bytes and small numeric records, with
// the release routine and the size estimates used to size send buffers. The QEV
// and DOK body codecs are built from them.
//
// Every routine follows the stream's operation (encode, decode, free) and
// returns 1 or 0; none sets zrerrno. Decoders bound every length and count by
// the field and by what the stream has left, and a failed decode leaves nothing
// allocated. Where a header is taken it may be null, which reads as a peer of
// the current version (every optional field present).
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "comm/wire/header.h"

// ---- Records ----

// Counted data: a length and heap bytes (null when the length is 0).
struct countedData {
    int32_t length;
    char* data;
};

inline constexpr int authUserNameSize = 40;
struct authRecord {
    int32_t uid;
    int32_t gid;
    char userName[authUserNameSize];  // at most 39 characters
    int32_t kind;                     // 0 none, 1 ident, 3 external program (2 and 4 carry data too)
    countedData cred;                 // the credential; data travels for kinds 2, 3 and 4 only
    int32_t options;                  // 1 after an encode; -1 from a peer below version 6
};
// 1 when the kind carries credential bytes (kinds 2, 3 and 4).
inline bool authKindHasCred_(int32_t kind) { return kind >= 2 && kind <= 4; }

inline constexpr int debugSpareSize = 64;
inline constexpr int debugLogFileSize = 1024;
struct debugReq {
    int32_t op;         // the debug operation
    int32_t level;      // debug or timing level
    int32_t logClass;   // debug-class bits
    int32_t options;    // 1 switches the setting off
    char* spare;        // at most 63 characters (senders put a single blank)
    char logFileName[debugLogFileSize];
    char* classNames;   // the debug-class names as text; sent from version 24 on
};

inline constexpr int32_t confEntryHasValue = 0x1;
inline constexpr int32_t confEntryHasExtra = 0x2;
struct confParamEntry {
    int32_t flags;   // bit 0 value present, bit 1 extra present
    char* name;
    char* value;
    char* extra;
};
struct confParamList {
    int32_t count;
    char* timeStamp;
    confParamEntry* entries;   // heap array of count entries
};

// A caller-owned buffer of maxLength bytes for one string of at most
// maxLength - 1 characters.
struct stringBuf {
    char* buffer;
    int32_t maxLength;
};

inline constexpr int ktextDataSize = 1252;
struct ktext {
    int32_t length;
    char data[ktextDataSize];
    int32_t trailer;   // 0 after a decode
};

inline constexpr int passwdTextMax = 65;

inline constexpr int nameExtMax = 30;
inline constexpr int32_t nameExtLongName = 20;   // key of a name too long for its field
struct nameExtEntry {
    int32_t key;
    char* value;
};
struct nameExtList {
    int32_t count;
    nameExtEntry entries[nameExtMax];
};

// The file-status record in the runtime library's layout.
struct zrStat {
    int32_t dev;
    uint16_t ino;
    uint16_t mode;
    int16_t nlink;
    int16_t uid;
    int16_t gid;
    int32_t rdev;    // sent as 0, ignored on decode
    int32_t size;
    int32_t atime;
    int32_t mtime;
    int32_t ctime;
};

// The process layer's resource-usage record: 19 doubles in order.
struct zrRusage;
inline constexpr int zrRusageFields = 19;

// Four ints, a grid of count rows of four ints, a list of count2 ints and, from
// version 13 on, one more int.
struct intGridRec {
    int32_t head[4];
    int32_t count;
    int32_t* grid;    // count x 4 ints, heap
    int32_t count2;
    int32_t* list;    // count2 ints, heap
    int32_t tail;
};

// ---- Routines ----

bool_t xdr_authRecord(XDR* xdrs, authRecord* rec, VAKHeader* hdr);
// On decode `spare` and `classNames` point into storage the codec keeps: valid
// until the next decode. Free mode releases nothing (the codec owns that
// storage and the sender owns its own strings).
bool_t xdr_debugReq(XDR* xdrs, debugReq* req, VAKHeader* hdr);
// Decode allocates the time stamp, the array and every entry's strings; free
// mode releases them.
bool_t xdr_confParamList(XDR* xdrs, confParamList* list, VAKHeader* hdr);
// Encode computes and stores flags from which of value and extra are set.
bool_t xdr_confParamEntry(XDR* xdrs, confParamEntry* entry);

// A string of any length (bounded by the stream on decode): decode allocates,
// free releases and sets null; encoding null fails.
bool_t xdr_varString(XDR* xdrs, char** sp);
// As xdr_varString, but a null string encodes as the empty string.
bool_t xdr_optString(XDR* xdrs, char** sp);
bool_t xdr_stringBuf(XDR* xdrs, stringBuf* sb);
// count strings of at most maxLength (below 512) characters; decode stores a
// heap copy of each.
bool_t xdr_strArray(XDR* xdrs, char** array, int maxLength, int count);
bool_t xdr_countedData(XDR* xdrs, countedData* cd);
// Counted bytes of at most 65; decode allocates a fresh block.
bool_t xdr_passwdText(XDR* xdrs, char** bytes, int32_t* length);
bool_t xdr_ktext(XDR* xdrs, ktext* kt);
bool_t xdr_rawShort(XDR* xdrs, uint16_t* field);
bool_t xdr_rawInt(XDR* xdrs, uint32_t* field);
bool_t xdr_ulongWord(XDR* xdrs, uint32_t* value);
bool_t xdr_quad(XDR* xdrs, uint32_t* words);   // four words
bool_t xdr_int4(XDR* xdrs, int32_t* ints);     // four ints
bool_t xdr_uint64Pair(XDR* xdrs, uint64_t* value);
bool_t xdr_intAs64(XDR* xdrs, int32_t* value);
bool_t xdr_float1(XDR* xdrs, float* value);
bool_t xdr_stat(XDR* xdrs, zrStat* st);
bool_t xdr_zrRusage(XDR* xdrs, zrRusage* ru);
bool_t xdr_intGridRec(XDR* xdrs, intGridRec* rec, VAKHeader* hdr);
// Frees a heap record's two arrays and the record itself; null is ignored.
void freeIntGridRec_(intGridRec* rec);
bool_t xdr_nameExtList(XDR* xdrs, nameExtList* list);
// A name into the caller's buffer of maxLength bytes; names of 256 characters
// or more travel in an extension list to peers of version 17 and later.
bool_t xdr_longName(XDR* xdrs, char* buffer, int32_t maxLength, VAKHeader* hdr);

// Runs routine(stream, record, header) over a stream in free mode, releasing
// what a decode allocated; the record itself stays the caller's.
void freeXdrObj_(xdrRecFn routine, void* record, VAKHeader* hdr);
template <typename T>
void freeXdrObj_(bool_t (*routine)(XDR*, T*, VAKHeader*), T* record, VAKHeader* hdr)
{
    xdrBoundRec_<T> b{record, routine};
    if (routine != nullptr && record != nullptr) {
        freeXdrObj_(&xdrBoundRec_<T>::run, static_cast<void*>(&b), hdr);
    }
}

// Appends {key, heap copy of text}: 1, or 0 when the list is full or the copy
// cannot be made.
int nameExtAdd_(nameExtList* list, int32_t key, const char* text);
// Frees every value; the list becomes empty.
void nameExtFree_(nameExtList* list);

// ---- Size estimates ----

int xdrStringSize_(const char* s);
int authRecordSize_(const authRecord* rec);
int confParamEntrySize_(const confParamEntry* entry);
int confParamListSize_(const confParamList* list);
int intGridRecSize_(const intGridRec* rec);
