// Host topology tree: a host's NUMA nodes, sockets, caches, cores and PUs with
// typed attributes, its XDR wire form, copies, comparison, filtering and a text
// display. The host-information codecs carry one tree per host in `hostInfo`.
#pragma once
#include <rpc/xdr.h>

#include <cstdarg>
#include <cstdint>

// An array that grows in steps of `growBy` elements.
struct growArray {
    int32_t count;           // elements in use
    int32_t capacity;        // elements allocated
    int32_t growBy;          // elements added at each growth
    int32_t elemSize;        // bytes per element
    void* items;             // element storage, null until the first growth
    int (*initFn)(void*);    // run on each new element; negative refuses it
    void (*freeFn)(void*);   // run on each counted element when freed
};

void growArrayInit(growArray* array, int growBy, int elemSize, int (*initFn)(void*), void (*freeFn)(void*));
// Adds an element initialised by initFn and hands back its address; 0, initFn's
// negative result, or -12 when memory runs out.
int growArrayAdd(growArray* array, void** elem);
int growArrayGrow(growArray* array);
// Copies elemSize bytes from `elem` into a new last element; 0 or -12.
int growArrayAppend(growArray* array, const void* elem);
// Frees every counted element and the storage; the array is empty afterwards.
void growArrayFree(growArray* array);
// Frees every counted element and keeps the storage (count becomes 0).
void growArrayFreeItems(growArray* array);

// Value types.
enum topoValueTypeId : int32_t {
    TOPO_VAL_UNKNOWN = 0,
    TOPO_VAL_INT = 1,
    TOPO_VAL_UINT = 2,
    TOPO_VAL_FLOAT = 3,
    TOPO_VAL_LONG64 = 4,
    TOPO_VAL_STRING = 5,
};
inline constexpr int topoValueTypeCount = 6;

struct topoValue {
    int32_t type;
    union {
        int32_t i;
        uint32_t u;
        float f;
        int64_t l;
        char* s;     // heap text owned by the value
    } payload;
};

// One row per value type, indexed by type.
struct topoValueType {
    const char* name;
    int (*set)(topoValue*, int, va_list);
    void (*free)(topoValue*);
    int fixedSize;                  // bytes on the wire after the type-and-key word
    int (*size)(const topoValue*);  // wire size of variable-sized values
    bool_t (*xdr)(XDR*, topoValue*);
};
extern const topoValueType topoValueTypes[topoValueTypeCount];

// Sets type and payload from one argument: int32_t for types 1 and 2, double for
// 3 (stored as float), int64_t for 4, a text to copy (or null) for 5, none for 0.
// 0; -1 for a type outside 0..5; -12 when the text cannot be copied.
int topoValueSet(topoValue* value, int type, ...);
int topoValueTypeSet(topoValue* value, int type, va_list ap);
void topoValueTypeFree(topoValue* value);
bool_t xdr_topoNumber(XDR* xdrs, topoValue* value);
bool_t xdr_topoLong64(XDR* xdrs, int64_t* value);
int topoStringXdrSize(const topoValue* value);
bool_t xdr_topoString(XDR* xdrs, topoValue* value);

// Attribute keys.
enum topoAttrKey : int32_t {
    TOPO_ATTR_NAME = 1,
    TOPO_ATTR_FLAGS = 2,
    TOPO_ATTR_CACHE_SIZE = 3,
    TOPO_ATTR_NODE_MEMORY = 4,
    TOPO_ATTR_NODE_USED_MEMORY = 5,
    TOPO_ATTR_LEVEL = 6,
    TOPO_ATTR_BIND_ENABLE = 7,
    TOPO_ATTR_NODE_IN_USE = 8,
};

struct topoAttr {
    int32_t key;
    topoValue value;
};

// Node kinds: the numbers grow with depth from Cluster to PU; Group may stand anywhere.
enum topoNodeKind : int32_t {
    TOPO_CLUSTER = 1,
    TOPO_HOST = 2,
    TOPO_NUMA = 3,
    TOPO_SOCKET = 4,
    TOPO_CACHE = 5,
    TOPO_CORE = 6,
    TOPO_PU = 7,
    TOPO_GROUP = 8,
};

struct topoNode {
    int32_t kind;        // 0 before it is set
    int32_t id;          // node number; a PU's processor number
    growArray attrs;     // topoAttr
    growArray children;  // topoNode*, each owned by this node
};

// Bounds on what a decoded tree may hold; a tree beyond them does not decode.
inline constexpr int topoMaxDepth = 32;        // levels, the root included
inline constexpr int topoMaxAttrs = 256;       // attributes of one node
inline constexpr int topoMaxChildren = 65536;  // children of one node
inline constexpr int topoMaxString = 4096;     // bytes of one string value

int initTopoNode_(topoNode* node);
void clearTopoNode_(topoNode* node);
void freeTopoNode_(topoNode* node);
topoAttr* topoFindAttr(topoNode* node, int key);
// Sets the attribute (added when absent) to a typed value, argument as for topoValueSet.
int topoSetAttr(topoNode* node, int key, int type, ...);
topoAttr* topoGetAttr(topoNode* node, int index);
int topoAddChild(topoNode* node, topoNode** child);
// Appends an existing heap node; the parent owns it from then on. 0 or -12.
int topoAppendChild(topoNode* node, topoNode* child);
topoNode* topoGetChild(topoNode* node, int index);
const char* topoKindName(int kind);
const char* topoAttrName(int key);
topoNode* topoFindNode(topoNode* node, int position, int kind);
float topoNodeMemory(topoNode* node);
int topoWalk(topoNode* node, void (*fn)(topoNode*));
int topoCountKind(topoNode* node, int kind);

// Encodes or decodes a whole tree; 1 or 0. Decoding appends to an initialised
// node; a failed decode gives the node back as it was, holding nothing new.
bool_t xdr_topoNode(XDR* xdrs, topoNode* node);
int topoNodeXdrSize(topoNode* node);
// Copies kind, id and attributes (not the children); 0 or -12.
int topoCopyNode(topoNode* dst, topoNode* src);
// Deep copy, or null for a null tree or when memory runs out.
topoNode* dupTopoTree_(topoNode* tree);
// 0 equal, 1 different.
int topoCompare(topoNode* a, topoNode* b);
// Copy keeping only the listed PUs and the nodes above them (count INT_MAX keeps all).
topoNode* topoFilterPUs(topoNode* tree, const uint16_t* ids, int count);
// Copy without the Cluster, Host (below the root), Cache and Group levels.
topoNode* topoCollapse(topoNode* tree);

// Display options.
inline constexpr int32_t TOPO_PRINT_HOST_TEXT = 0x1;  // show hostText on the Host line
inline constexpr int32_t TOPO_PRINT_DETAIL = 0x4;     // used memory, ids, in-use marks
struct topoPrintOpts {
    int32_t flags;
    int32_t indent;        // blanks before depth 0
    int32_t unit;          // memory unit, index into " KMGTPE"; 0 prints megabytes with M
    const char* hostText;  // or null
};

inline constexpr int topoMemTextSize = 32;  // buffer size topoFormatMemory needs
int topoPrintTree(topoNode* node, int depth, const topoPrintOpts* opts);
void topoPrintNode(topoNode* node, int depth, const topoPrintOpts* opts);
// Memory text of the node (which 1: "Node Memory", else "Node Used Memory") into
// a buffer of topoMemTextSize bytes; returns the buffer.
char* topoFormatMemory(topoNode* node, int unit, char* buffer, int which);
// Heap text of the ids of the node's PU children ("0 *1 2"), freed by the caller;
// 0, or -1 with *out untouched when memory runs out.
int topoListPUs(topoNode* node, char** out, int markInUse);
