// Host topology tree: growable arrays, typed values, nodes, the XDR form and the display.
#include "base/conf/topology.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/units.h"

namespace {

// Negative on purpose: growArrayAdd takes an init callback as failed only below 0. It also stays
// apart from the -1 that the value setters return for a bad type.
constexpr int errNoMem = -12;
// The unit number is the index: 0 is a blank, 1 is 'K', 2 is 'M', and so on up to 6 for 'E'.
// memUnitCount bounds that index.
const char memUnitLetters[] = " KMGTPE";
constexpr int memUnitCount = 7;

// The index is not checked here, so callers keep it within the capacity. Both factors are widened
// before the multiplication so that a large array does not overflow int.
void* elemAt(const growArray* a, int index)
{
    return static_cast<char*>(a->items) + static_cast<size_t>(index) * static_cast<size_t>(a->elemSize);
}

// The zeroed payload matters: a decode that fails midway may already have marked the value as a
// string, and freeing it is then a free of null.
int initAttr(void* elem)
{
    topoAttr* attr = static_cast<topoAttr*>(elem);
    memset(attr, 0, sizeof *attr);
    attr->value.type = TOPO_VAL_UNKNOWN;
    return 0;
}

void freeAttr(void* elem)
{
    topoValueTypeFree(&static_cast<topoAttr*>(elem)->value);
}

// A child slot holds a pointer to a separately allocated node. Growing the array moves the
// pointers but not the nodes, so a topoNode* handed out earlier stays valid, while a topoAttr*
// does not survive a growth of its array.
int initChildSlot(void* elem)
{
    topoNode* node = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    if (node == nullptr) {
        return errNoMem;
    }
    initTopoNode_(node);
    *static_cast<topoNode**>(elem) = node;
    return 0;
}

// Closes the recursion that frees a subtree: freeTopoNode_ frees the child array, which calls this
// for its slots, which calls freeTopoNode_ again.
void freeChildSlot(void* elem)
{
    topoNode** slot = static_cast<topoNode**>(elem);
    freeTopoNode_(*slot);
    *slot = nullptr;
}

// Frees the elements from `keep` on and counts only the first `keep`.
void truncateArray(growArray* a, int keep)
{
    if (a->items != nullptr && a->freeFn != nullptr) {
        for (int i = keep; i < a->count; ++i) {
            a->freeFn(elemAt(a, i));
        }
    }
    if (keep < a->count) {
        a->count = keep;
    }
}

// Removes the last child of the node and frees its subtree.
void dropLastChild(topoNode* node)
{
    if (node->children.count > 0) {
        truncateArray(&node->children, node->children.count - 1);
    }
}

bool isStringValue(const topoValue* v)
{
    return v->type == TOPO_VAL_STRING;
}

} // namespace

// ---- growable array ----

void growArrayInit(growArray* array, int growBy, int elemSize, int (*initFn)(void*), void (*freeFn)(void*))
{
    // Allocates nothing and frees nothing, so it suits raw memory, but calling it on an array that
    // has items would lose them. Either callback may be null.
    array->count = 0;
    array->capacity = 0;
    array->growBy = growBy;
    array->elemSize = elemSize;
    array->items = nullptr;
    array->initFn = initFn;
    array->freeFn = freeFn;
}

// Capacity rises by a fixed step: with growBy 5 the first element makes room for 5 and the sixth
// for 10. On failure the old block, count and capacity are untouched, so the array stays usable.
int growArrayGrow(growArray* array)
{
    if (array->growBy <= 0 || array->elemSize <= 0 || array->capacity > INT_MAX - array->growBy) {
        return errNoMem;
    }
    const int newCap = array->capacity + array->growBy;
    // Checks the byte count by division, since the multiplication below could wrap around in
    // size_t and yield a block that is too small.
    if (static_cast<size_t>(newCap) > SIZE_MAX / static_cast<size_t>(array->elemSize)) {
        return errNoMem;
    }
    void* items = realloc(array->items, static_cast<size_t>(newCap) * static_cast<size_t>(array->elemSize));
    if (items == nullptr) {
        return errNoMem;
    }
    array->items = items;
    // Clears just the new tail. This has to come after items is replaced and before capacity is
    // updated, because the old capacity marks where the tail starts.
    memset(elemAt(array, array->capacity), 0,
           static_cast<size_t>(newCap - array->capacity) * static_cast<size_t>(array->elemSize));
    array->capacity = newCap;
    return 0;
}

// Hands out a pointer into the array's own block, valid until the next growth. The count rises
// only after the init callback succeeds, so a slot whose init failed is not part of the array and
// its free callback is not run.
int growArrayAdd(growArray* array, void** elem)
{
    if (array->count >= array->capacity) {
        const int rc = growArrayGrow(array);
        if (rc != 0) {
            return rc;
        }
    }
    void* slot = elemAt(array, array->count);
    if (array->initFn != nullptr) {
        const int rc = array->initFn(slot);
        if (rc < 0) {
            return rc;
        }
    }
    array->count++;
    if (elem != nullptr) {
        *elem = slot;
    }
    return 0;
}

// Copies the raw bytes and skips initFn, yet freeFn will still run on the element later. Whatever
// the bytes point to therefore passes to the array.
int growArrayAppend(growArray* array, const void* elem)
{
    if (array->count >= array->capacity) {
        const int rc = growArrayGrow(array);
        if (rc != 0) {
            return rc;
        }
    }
    memcpy(elemAt(array, array->count), elem, static_cast<size_t>(array->elemSize));
    array->count++;
    return 0;
}

void growArrayFreeItems(growArray* array)
{
    truncateArray(array, 0);
}

// The step, element size and callbacks are kept, so the array can be filled again without another
// growArrayInit.
void growArrayFree(growArray* array)
{
    growArrayFreeItems(array);
    free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

// ---- typed values ----

const topoValueType topoValueTypes[topoValueTypeCount] = {
    {"unknown", nullptr, nullptr, 0, nullptr, xdr_topoNumber},
    {"int", topoValueTypeSet, topoValueTypeFree, 4, nullptr, xdr_topoNumber},
    {"unsigned int", topoValueTypeSet, topoValueTypeFree, 4, nullptr, xdr_topoNumber},
    {"float", topoValueTypeSet, topoValueTypeFree, 4, nullptr, xdr_topoNumber},
    {"long64", topoValueTypeSet, topoValueTypeFree, 8, nullptr, xdr_topoNumber},
    {"string", topoValueTypeSet, topoValueTypeFree, 0, topoStringXdrSize, xdr_topoString},
};

// Overwrites the payload without freeing the old one, so whoever replaces a string calls
// topoValueTypeFree first, as topoSetAttr does. The caller also starts and ends the va_list.
int topoValueTypeSet(topoValue* value, int type, va_list ap)
{
    if (type < 0 || type >= topoValueTypeCount) {
        return -1;
    }
    value->type = type;
    switch (type) {
    case TOPO_VAL_INT:
        value->payload.i = va_arg(ap, int32_t);
        break;
    case TOPO_VAL_UINT:
        value->payload.u = va_arg(ap, uint32_t);
        break;
    case TOPO_VAL_FLOAT:
        // A float passed through "..." is promoted to double, so it must be read as double and
        // narrowed here.
        value->payload.f = static_cast<float>(va_arg(ap, double));
        break;
    case TOPO_VAL_LONG64:
        value->payload.l = va_arg(ap, int64_t);
        break;
    case TOPO_VAL_STRING: {
        const char* text = va_arg(ap, const char*);
        // Cleared before the copy, so that a failed strdup leaves a string value with a null
        // pointer, which topoValueTypeFree accepts. A null text is stored as null and counts as
        // success.
        value->payload.s = nullptr;
        if (text != nullptr) {
            value->payload.s = strdup(text);
            if (value->payload.s == nullptr) {
                return errNoMem;
            }
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

int topoValueSet(topoValue* value, int type, ...)
{
    if (type < 0 || type >= topoValueTypeCount) {
        return -1;
    }
    // The unknown type has no setter in the table, so no argument is read for it and the payload
    // keeps its bytes.
    if (topoValueTypes[type].set == nullptr) {
        value->type = type;
        return 0;
    }
    va_list ap;
    va_start(ap, type);
    const int rc = topoValueTypes[type].set(value, type, ap);
    va_end(ap);
    return rc;
}

// Numbers own nothing, so only a string is released. The type is left as it was, and the cleared
// pointer makes a second call harmless.
void topoValueTypeFree(topoValue* value)
{
    if (isStringValue(value)) {
        free(value->payload.s);
        value->payload.s = nullptr;
    }
}

// Bits 31 and 63 are not carried; -1 travels as the pair 0, -1.
bool_t xdr_topoLong64(XDR* xdrs, int64_t* value)
{
    int32_t high = 0;
    int32_t low = 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (*value == -1) {
            // Decoding sign-extends the low word, so low -1 sets all 64 bits and gives -1 back.
            // Other values send a low word with its top bit clear, which extends to zeros:
            // 5000000000 travels as high 1, low 705032704 and comes back unchanged.
            high = 0;
            low = -1;
        } else {
            const uint64_t v = static_cast<uint64_t>(*value);
            high = static_cast<int32_t>((v >> 32) & 0x7FFFFFFFu);
            low = static_cast<int32_t>(v & 0x7FFFFFFFu);
        }
        return xdr_int(xdrs, &high) && xdr_int(xdrs, &low);
    case XDR_DECODE:
        if (!xdr_int(xdrs, &high) || !xdr_int(xdrs, &low)) {
            return 0;
        }
        *value = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                      static_cast<uint64_t>(static_cast<int64_t>(low)));
        return 1;
    default:
        return 0;
    }
}

// The type must be set before the call, in decoding too, since it selects the payload member and
// its width. Unknown and string values fail here, so a node with an unknown attribute can be
// neither encoded nor decoded.
bool_t xdr_topoNumber(XDR* xdrs, topoValue* value)
{
    switch (value->type) {
    case TOPO_VAL_INT:
        return xdr_int(xdrs, &value->payload.i);
    case TOPO_VAL_UINT:
        return xdr_u_int(xdrs, &value->payload.u);
    case TOPO_VAL_FLOAT:
        return xdr_float(xdrs, &value->payload.f);
    case TOPO_VAL_LONG64:
        return xdr_topoLong64(xdrs, &value->payload.l);
    default:
        return 0;
    }
}

int topoStringXdrSize(const topoValue* value)
{
    if (value->type != TOPO_VAL_STRING) {
        return 0;
    }
    if (value->payload.s == nullptr) {
        return 4;
    }
    const size_t len = strlen(value->payload.s);
    // The length word plus the bytes rounded up to a multiple of 4, as XDR pads opaque data: 5
    // characters give 4 + 8 = 12, and 4 characters give 4 + 4 = 8.
    return static_cast<int>(4 + ((len + 3) & ~static_cast<size_t>(3)));
}

// A string value is its length, then the bytes as opaque data. Decoded lengths
// beyond topoMaxString or negative fail before anything is allocated.
bool_t xdr_topoString(XDR* xdrs, topoValue* value)
{
    int32_t len = 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        // A null string is sent as length 0, the same as an empty one, so it arrives as an empty
        // string and not as null.
        const char* text = value->type == TOPO_VAL_STRING ? value->payload.s : nullptr;
        const size_t n = text != nullptr ? strlen(text) : 0;
        if (n > static_cast<size_t>(INT32_MAX - 8)) {
            return 0;
        }
        len = static_cast<int32_t>(n);
        if (!xdr_int(xdrs, &len)) {
            return 0;
        }
        return len == 0 || xdr_opaque(xdrs, const_cast<char*>(text), static_cast<u_int>(len));
    }
    case XDR_DECODE: {
        if (!xdr_int(xdrs, &len) || len < 0 || len > topoMaxString) {
            return 0;
        }
        // The zeroed bytes past the length terminate the text, and they make the buffer non-empty
        // even for length 0.
        char* buf = static_cast<char*>(calloc(static_cast<size_t>(len) + 5, 1));
        if (buf == nullptr) {
            return 0;
        }
        if (len > 0 && !xdr_opaque(xdrs, buf, static_cast<u_int>(len))) {
            free(buf);
            return 0;
        }
        // The value takes the buffer itself: it is the copy, and a NUL inside the
        // bytes only shortens the text.
        topoValueTypeFree(value);
        value->type = TOPO_VAL_STRING;
        value->payload.s = buf;
        return 1;
    }
    default:
        return 0;
    }
}

// ---- nodes ----

int initTopoNode_(topoNode* node)
{
    // Sets up both arrays without allocating, so a fresh node costs no more than its own block.
    // Anything the node held before is forgotten, not freed; clearTopoNode_ is for a node in use.
    node->kind = 0;
    node->id = 0;
    growArrayInit(&node->attrs, 5, sizeof(topoAttr), initAttr, freeAttr);
    growArrayInit(&node->children, 5, sizeof(topoNode*), initChildSlot, freeChildSlot);
    return 0;
}

// Empties the node but keeps the node itself, its kind and its id. It serves nodes whose memory
// the caller owns, and the node can be filled again afterwards.
void clearTopoNode_(topoNode* node)
{
    if (node == nullptr) {
        return;
    }
    growArrayFree(&node->children);
    growArrayFree(&node->attrs);
}

void freeTopoNode_(topoNode* node)
{
    if (node == nullptr) {
        return;
    }
    clearTopoNode_(node);
    free(node);
}

// A linear search that returns the first match. Decoding and topoCopyNode append without looking
// for the key, so if a key occurs twice the later one stays hidden here. The pointer is valid
// until an attribute is added.
topoAttr* topoFindAttr(topoNode* node, int key)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < node->attrs.count; ++i) {
        topoAttr* attr = static_cast<topoAttr*>(elemAt(&node->attrs, i));
        if (attr->key == key) {
            return attr;
        }
    }
    return nullptr;
}

// Replaces the value of an existing key or appends a new attribute. When copying a string fails,
// the attribute remains as a string with a null pointer and its old value is gone.
int topoSetAttr(topoNode* node, int key, int type, ...)
{
    if (node == nullptr || type < 0 || type >= topoValueTypeCount) {
        return -1;
    }
    topoAttr* attr = topoFindAttr(node, key);
    if (attr == nullptr) {
        void* slot = nullptr;
        const int rc = growArrayAdd(&node->attrs, &slot);
        if (rc != 0) {
            return rc;
        }
        attr = static_cast<topoAttr*>(slot);
        attr->key = key;
    }
    // The old value goes before the new one is read, so the text passed in must not be the
    // attribute's own current string.
    topoValueTypeFree(&attr->value);
    if (topoValueTypes[type].set == nullptr) {
        attr->value.type = type;
        return 0;
    }
    va_list ap;
    va_start(ap, type);
    const int rc = topoValueTypes[type].set(&attr->value, type, ap);
    va_end(ap);
    return rc;
}

topoAttr* topoGetAttr(topoNode* node, int index)
{
    if (node == nullptr || index < 0 || index >= node->attrs.count) {
        return nullptr;
    }
    return static_cast<topoAttr*>(elemAt(&node->attrs, index));
}

// The new child is empty and belongs to the node from this moment, so freeing the parent also
// frees it. Unlike topoGetChild, this does not accept a null node.
int topoAddChild(topoNode* node, topoNode** child)
{
    void* slot = nullptr;
    const int rc = growArrayAdd(&node->children, &slot);
    if (rc != 0) {
        return rc;
    }
    if (child != nullptr) {
        *child = *static_cast<topoNode**>(slot);
    }
    return 0;
}

// On success the node owns the child and will free it, so the child must come from malloc and must
// not be freed or appended elsewhere. On failure it stays with the caller.
int topoAppendChild(topoNode* node, topoNode* child)
{
    return growArrayAppend(&node->children, &child);
}

topoNode* topoGetChild(topoNode* node, int index)
{
    if (node == nullptr || index < 0 || index >= node->children.count) {
        return nullptr;
    }
    return *static_cast<topoNode**>(elemAt(&node->children, index));
}

const char* topoKindName(int kind)
{
    static const char* const names[] = {"Cluster", "Host", "NUMA", "Socket", "Cache", "core", "PU", "Group"};
    // Kinds are numbered from 1, hence the shift by one; 0, the kind of a freshly initialised
    // node, gives "UNKNOWN".
    return kind >= 1 && kind <= 8 ? names[kind - 1] : "UNKNOWN";
}

const char* topoAttrName(int key)
{
    static const char* const names[] = {"Name", "Flags", "Cache Size", "Node Memory",
                                        "Node Used Memory", "L", "Bind Enable", "Node in-use"};
    return key >= 1 && key <= 8 ? names[key - 1] : "UNKNOWN";
}

// `position` is an index among the children of one parent, not an id or a running count over the
// tree. With two NUMA nodes of two sockets each, position 1 finds the second socket of the first
// NUMA node, and position 3 finds nothing.
topoNode* topoFindNode(topoNode* node, int position, int kind)
{
    if (node == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < node->children.count; ++i) {
        topoNode* child = topoGetChild(node, i);
        if (child->kind == kind) {
            if (i == position) {
                return child;
            }
            // A child of the wanted kind at another position is skipped together with its subtree.
            continue;
        }
        // Kinds are taken to rise going down the tree, so a child past the wanted kind ends the
        // search in this subtree. The caller one level up still goes on with its next child.
        if (child->kind > kind) {
            return nullptr;
        }
        topoNode* found = topoFindNode(child, position, kind);
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

// A missing attribute and one that is not a float both give 0, so the caller can't tell them from
// a real zero.
float topoNodeMemory(topoNode* node)
{
    const topoAttr* attr = topoFindAttr(node, TOPO_ATTR_NODE_MEMORY);
    if (attr == nullptr || attr->value.type != TOPO_VAL_FLOAT) {
        return 0.0f;
    }
    return attr->value.payload.f;
}

// Visits a node before its children and reads the children afterwards, so the callback must not
// free the node it is given.
int topoWalk(topoNode* node, void (*fn)(topoNode*))
{
    if (node == nullptr) {
        return -1;
    }
    fn(node);
    for (int i = 0; i < node->children.count; ++i) {
        topoWalk(topoGetChild(node, i), fn);
    }
    return 0;
}

int topoCountKind(topoNode* node, int kind)
{
    if (node == nullptr) {
        return 0;
    }
    int n = 0;
    for (int i = 0; i < node->children.count; ++i) {
        topoNode* child = topoGetChild(node, i);
        // A match counts as 1 and is not searched further, so a cache inside a cache adds nothing.
        // The starting node itself is not counted.
        n += child->kind == kind ? 1 : topoCountKind(child, kind);
    }
    return n;
}

// ---- wire form ----

namespace {

// Writes kind, id and attribute count, then the attributes, then the child count and the children
// in the same form. decodeNode reads this exact order and topoNodeXdrSize adds it up, so the three
// must change together.
bool_t encodeNode(XDR* xdrs, topoNode* node)
{
    int32_t n = node->attrs.count;
    if (!xdr_int(xdrs, &node->kind) || !xdr_int(xdrs, &node->id) || !xdr_int(xdrs, &n)) {
        return 0;
    }
    for (int i = 0; i < node->attrs.count; ++i) {
        topoAttr* attr = topoGetAttr(node, i);
        const int type = attr->value.type;
        if (type < 0 || type >= topoValueTypeCount) {
            return 0;
        }
        // Type and key share one word: the type sits above bit 19 and the key in the low 20 bits.
        // Type 2 with key 3 gives 0x200003; a key wider than 20 bits would lose its upper part.
        u_int word = (static_cast<u_int>(type) << 20) | (static_cast<u_int>(attr->key) & 0xFFFFFu);
        if (!xdr_u_int(xdrs, &word) || !topoValueTypes[type].xdr(xdrs, &attr->value)) {
            return 0;
        }
    }
    n = node->children.count;
    if (!xdr_int(xdrs, &n)) {
        return 0;
    }
    for (int i = 0; i < node->children.count; ++i) {
        if (!encodeNode(xdrs, topoGetChild(node, i))) {
            return 0;
        }
    }
    return 1;
}

// Decodes one node at `depth` (the root is 1). What it appended stays in the
// node on failure; the caller frees it.
bool_t decodeNode(XDR* xdrs, topoNode* node, int depth)
{
    // Checked before anything is read, so nested data can't drive the recursion deeper than the
    // limit.
    if (depth > topoMaxDepth) {
        return 0;
    }
    int32_t n = 0;
    if (!xdr_int(xdrs, &node->kind) || !xdr_int(xdrs, &node->id) || !xdr_int(xdrs, &n)) {
        return 0;
    }
    if (n < 0 || n > topoMaxAttrs) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        void* slot = nullptr;
        if (growArrayAdd(&node->attrs, &slot) != 0) {
            return 0;
        }
        topoAttr* attr = static_cast<topoAttr*>(slot);
        u_int word = 0;
        if (!xdr_u_int(xdrs, &word)) {
            return 0;
        }
        const u_int type = word >> 20;
        // The 12 bits above the key can hold up to 4095, so the type is checked before it indexes
        // the table.
        if (type >= static_cast<u_int>(topoValueTypeCount)) {
            return 0;
        }
        attr->key = static_cast<int32_t>(word & 0xFFFFFu);
        // Set before the decoder runs, because xdr_topoNumber chooses its branch by it and
        // xdr_topoString frees the old value by it.
        attr->value.type = static_cast<int32_t>(type);
        if (!topoValueTypes[type].xdr(xdrs, &attr->value)) {
            return 0;
        }
    }
    if (!xdr_int(xdrs, &n) || n < 0 || n > topoMaxChildren) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        topoNode* child = nullptr;
        // The child is attached before it is decoded, so a failure at any depth leaves the partial
        // subtree owned by the root, where xdr_topoNode can cut it off.
        if (topoAddChild(node, &child) != 0 || !decodeNode(xdrs, child, depth + 1)) {
            return 0;
        }
    }
    return 1;
}

} // namespace

bool_t xdr_topoNode(XDR* xdrs, topoNode* node)
{
    if (node == nullptr) {
        return 0;
    }
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encodeNode(xdrs, node);
    case XDR_DECODE: {
        // Peer data: on failure give the node back exactly as it came in.
        const int32_t kind = node->kind;
        const int32_t id = node->id;
        // Decoding only appends, so the earlier counts are enough to tell the node's own elements
        // from the new ones. Decoding into a node that already has content adds to it.
        const int nAttrs = node->attrs.count;
        const int nChildren = node->children.count;
        if (decodeNode(xdrs, node, 1)) {
            return 1;
        }
        node->kind = kind;
        node->id = id;
        if (nAttrs == 0) {
            growArrayFree(&node->attrs);
        } else {
            truncateArray(&node->attrs, nAttrs);
        }
        if (nChildren == 0) {
            growArrayFree(&node->children);
        } else {
            truncateArray(&node->children, nChildren);
        }
        return 0;
    }
    // XDR_FREE is not served here; a decoded tree is released through clearTopoNode_ or
    // freeTopoNode_.
    default:
        return 0;
    }
}

int topoNodeXdrSize(topoNode* node)
{
    if (node == nullptr) {
        return 0;
    }
    // Three words for kind, id and attribute count; the child count is added below. A node with
    // one int attribute and no children takes 12 + 4 + 4 + 4 = 24 bytes.
    int size = 12;
    for (int i = 0; i < node->attrs.count; ++i) {
        const topoAttr* attr = topoGetAttr(node, i);
        const int type = attr->value.type;
        // An unknown value adds nothing to the size, and encodeNode fails on such an attribute
        // anyway.
        if (type <= 0 || type >= topoValueTypeCount) {
            continue;
        }
        const topoValueType& row = topoValueTypes[type];
        size += 4 + (row.size != nullptr ? row.size(&attr->value) : row.fixedSize);
    }
    size += 4;
    for (int i = 0; i < node->children.count; ++i) {
        size += topoNodeXdrSize(topoGetChild(node, i));
    }
    return size;
}

// ---- copies, comparison, filtering ----

int topoCopyNode(topoNode* dst, topoNode* src)
{
    dst->kind = src->kind;
    dst->id = src->id;
    for (int i = 0; i < src->attrs.count; ++i) {
        const topoAttr* from = topoGetAttr(src, i);
        void* slot = nullptr;
        const int rc = growArrayAdd(&dst->attrs, &slot);
        if (rc != 0) {
            return rc;
        }
        topoAttr* to = static_cast<topoAttr*>(slot);
        to->key = from->key;
        // For a string this briefly shares the source's pointer. The strdup below must replace it,
        // or both nodes would free the same text.
        to->value = from->value;
        if (isStringValue(&from->value) && from->value.payload.s != nullptr) {
            to->value.payload.s = strdup(from->value.payload.s);
            if (to->value.payload.s == nullptr) {
                // The pointer is null at this point; the unknown type marks the attribute as
                // holding no value.
                to->value.type = TOPO_VAL_UNKNOWN;
                return errNoMem;
            }
        }
    }
    return 0;
}

namespace {

// Each child hangs in dst before it is filled, so after a failure freeing the top node releases
// all that was built.
int dupInto(topoNode* dst, topoNode* src)
{
    int rc = topoCopyNode(dst, src);
    for (int i = 0; rc == 0 && i < src->children.count; ++i) {
        topoNode* child = nullptr;
        rc = topoAddChild(dst, &child);
        if (rc == 0) {
            rc = dupInto(child, topoGetChild(src, i));
        }
    }
    return rc;
}

topoNode* newNode()
{
    topoNode* node = static_cast<topoNode*>(malloc(sizeof(topoNode)));
    if (node != nullptr) {
        initTopoNode_(node);
    }
    return node;
}

bool isPuListed(const topoNode* pu, const uint16_t* ids, int count)
{
    // INT_MAX stands for "every PU" and the id list is then not read. With any other count, a null
    // list matches nothing.
    if (count == INT_MAX) {
        return true;
    }
    for (int i = 0; ids != nullptr && i < count; ++i) {
        if (static_cast<int32_t>(ids[i]) == pu->id) {
            return true;
        }
    }
    return false;
}

// Fills dst with the kept children of src; returns how many were kept, or -1
// when memory ran out (what was built stays).
int filterChildren(topoNode* dst, topoNode* src, const uint16_t* ids, int count)
{
    int kept = 0;
    for (int i = 0; i < src->children.count; ++i) {
        topoNode* from = topoGetChild(src, i);
        if (from->kind == TOPO_PU && !isPuListed(from, ids, count)) {
            continue;
        }
        topoNode* to = nullptr;
        if (topoAddChild(dst, &to) != 0) {
            return -1;
        }
        // The children are filtered before the node's own attributes are copied, so a branch that
        // gets dropped costs no attribute copies.
        const int below = filterChildren(to, from, ids, count);
        if (below < 0) {
            return -1;
        }
        // A PU that passed the list counts for itself; another node needs at least one kept child.
        // With cores holding PUs 0, 1 and 2, 3 and the list {2}, the first core ends with 0 and is
        // dropped, the second with 1 and stays.
        if (below + (from->kind == TOPO_PU ? 1 : 0) == 0) {
            // `to` was the latest child added to dst, so dropping the last child removes exactly
            // that one. `to` is dangling afterwards.
            dropLastChild(dst);
            continue;
        }
        if (topoCopyNode(to, from) != 0) {
            return -1;
        }
        kept++;
    }
    return kept;
}

// Keeps the four kinds below and leaves out other nodes, attaching their children to the nearest
// kept ancestor. Socket > Cache > core 0, core 1 becomes Socket > core 0, core 1, in the same
// order.
int collapseChildren(topoNode* dst, topoNode* src)
{
    for (int i = 0; i < src->children.count; ++i) {
        topoNode* from = topoGetChild(src, i);
        switch (from->kind) {
        case TOPO_NUMA:
        case TOPO_SOCKET:
        case TOPO_CORE:
        case TOPO_PU: {
            topoNode* to = nullptr;
            if (topoAddChild(dst, &to) != 0 || topoCopyNode(to, from) != 0 || collapseChildren(to, from) != 0) {
                return -1;
            }
            break;
        }
        default:
            // Passing dst instead of a new child is what removes the level.
            if (collapseChildren(dst, from) != 0) {
                return -1;
            }
            break;
        }
    }
    return 0;
}

} // namespace

topoNode* dupTopoTree_(topoNode* tree)
{
    if (tree == nullptr) {
        return nullptr;
    }
    topoNode* copy = newNode();
    if (copy == nullptr) {
        return nullptr;
    }
    if (dupInto(copy, tree) != 0) {
        freeTopoNode_(copy);
        return nullptr;
    }
    return copy;
}

// Gives 0 for a match and 1 for a difference; it is not an ordering. Children are compared by
// position, so the same children in another order differ. Attributes other than the memory of
// hosts and NUMA nodes are ignored.
int topoCompare(topoNode* a, topoNode* b)
{
    if (a == nullptr && b == nullptr) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    if (a->kind != b->kind || a->id != b->id || a->children.count != b->children.count) {
        return 1;
    }
    if (a->kind == TOPO_HOST || a->kind == TOPO_NUMA) {
        const double ma = topoNodeMemory(a);
        const double mb = topoNodeMemory(b);
        // The tolerance is relative to b: with 64000 on that side, a difference up to 0.64 passes.
        // When b is 0, a must be 0 too.
        if (std::fabs(mb - ma) > std::fabs(mb) * 0.00001) {
            return 1;
        }
    }
    for (int i = 0; i < a->children.count; ++i) {
        topoNode* ca = topoGetChild(a, i);
        topoNode* cb = topoGetChild(b, i);
        if (ca->kind != cb->kind || ca->id != cb->id || topoCompare(ca, cb) != 0) {
            return 1;
        }
    }
    return 0;
}

// The root is kept whatever the list says, so a list that matches no PU gives a root without
// children. The caller owns the result and frees it with freeTopoNode_.
topoNode* topoFilterPUs(topoNode* tree, const uint16_t* ids, int count)
{
    if (tree == nullptr) {
        return nullptr;
    }
    topoNode* copy = newNode();
    if (copy == nullptr) {
        return nullptr;
    }
    filterChildren(copy, tree, ids, count);
    topoCopyNode(copy, tree);
    return copy;
}

// The root is copied whatever its kind; only the levels under it are collapsed. The source tree is
// left unchanged and the caller owns the copy.
topoNode* topoCollapse(topoNode* tree)
{
    if (tree == nullptr) {
        return nullptr;
    }
    topoNode* copy = newNode();
    if (copy == nullptr) {
        return nullptr;
    }
    if (topoCopyNode(copy, tree) == 0) {
        collapseChildren(copy, tree);
    }
    return copy;
}

// ---- display ----

namespace {

// The utilities' display scaling, held one unit short of its last unit (Z): the
// display's letters end at 'E', so the value is counted one unit up while it is
// scaled and brought back afterwards.
static_assert(memUnitCount == 7, "the display's units are those of units.h but Z");
void scaleMemoryToLetters(double value, int unit, double* outValue, int* outUnit)
{
    int shifted = unit + 1;
    scaleForDisplayReal_(value, shifted, outValue, &shifted);
    *outUnit = shifted - 1;
}

// Only an integer value of exactly 1 means in use; a missing attribute, a float or a string counts
// as free.
bool puInUse(topoNode* pu)
{
    const topoAttr* attr = topoFindAttr(pu, TOPO_ATTR_NODE_IN_USE);
    if (attr == nullptr) {
        return false;
    }
    switch (attr->value.type) {
    case TOPO_VAL_INT:
        return attr->value.payload.i == 1;
    case TOPO_VAL_UINT:
        return attr->value.payload.u == 1;
    case TOPO_VAL_LONG64:
        return attr->value.payload.l == 1;
    default:
        return false;
    }
}

} // namespace

// The buffer must hold topoMemTextSize bytes. A unit out of range leaves it empty, which
// topoPrintNode shows as "-". `which` 1 selects the node's memory, any other value the used
// memory.
char* topoFormatMemory(topoNode* node, int unit, char* buffer, int which)
{
    buffer[0] = '\0';
    if (unit < 0 || unit >= memUnitCount) {
        return buffer;
    }
    const topoAttr* attr = topoFindAttr(node, which == 1 ? TOPO_ATTR_NODE_MEMORY : TOPO_ATTR_NODE_USED_MEMORY);
    const double value = attr != nullptr && attr->value.type == TOPO_VAL_FLOAT ? attr->value.payload.f : 0.0;
    // Written as negated comparisons so that a NaN also takes this branch. The upper bound keeps
    // the cast to int below in range.
    if (!(value > 0.0) || !(value < 2147483648.0)) {
        snprintf(buffer, topoMemTextSize, "0%c", memUnitLetters[unit]);
    } else if (unit == 0) {
        // The cast cuts the fraction off: 512.7 is shown as "512M".
        snprintf(buffer, topoMemTextSize, "%dM", static_cast<int>(value));
    } else {
        double scaled = 0.0;
        int scaledUnit = unit;
        scaleMemoryToLetters(value, unit, &scaled, &scaledUnit);
        snprintf(buffer, topoMemTextSize, "%g%c", scaled, memUnitLetters[scaledUnit]);
    }
    return buffer;
}

// On success the caller frees *out, which is an empty string when there are no PUs. On failure
// *out is not written. With markInUse, PUs 0 and 1 of which the second is in use give "0 *1".
int topoListPUs(topoNode* node, char** out, int markInUse)
{
    size_t room = 512;
    size_t len = 0;
    char* text = static_cast<char*>(malloc(room));
    if (text == nullptr) {
        return -1;
    }
    text[0] = '\0';
    const int n = node != nullptr ? node->children.count : 0;
    for (int i = 0; i < n; ++i) {
        topoNode* child = topoGetChild(node, i);
        if (child->kind != TOPO_PU) {
            continue;
        }
        char item[32];
        const int w = markInUse != 0
                          ? snprintf(item, sizeof item, "%s%d ", puInUse(child) ? "*" : "", static_cast<int>(child->id))
                          : snprintf(item, sizeof item, "%d ", static_cast<int>(child->id));
        const size_t itemLen = static_cast<size_t>(w);
        // The extra 1 is for the terminator: at length 508 a 4-character item needs 513 bytes, so
        // the room grows from 512 to 1024.
        while (len + itemLen + 1 > room) {
            char* bigger = static_cast<char*>(realloc(text, room + 512));
            if (bigger == nullptr) {
                free(text);
                return -1;
            }
            text = bigger;
            room += 512;
        }
        memcpy(text + len, item, itemLen + 1);
        len += itemLen;
        // Items end in a blank as separator; when the last child is a PU, its blank is cut off
        // here.
        if (i == n - 1) {
            text[--len] = '\0';
        }
    }
    *out = text;
    return 0;
}

void topoPrintNode(topoNode* node, int depth, const topoPrintOpts* opts)
{
    if (node == nullptr || opts == nullptr) {
        return;
    }
    const int kind = node->kind;
    // Other kinds print no line of their own; topoPrintTree still goes through their children.
    if (kind != TOPO_HOST && kind != TOPO_NUMA && kind != TOPO_SOCKET && kind != TOPO_CORE) {
        return;
    }
    const int ind = opts->indent + 4 * depth;
    const bool detail = (opts->flags & TOPO_PRINT_DETAIL) != 0;
    char* pus = nullptr;
    const topoNode* first = topoGetChild(node, 0);
    // The first child decides whether the node has a PU list. If building the list fails, the line
    // is still printed, with nothing between the parentheses.
    if (first != nullptr && first->kind == TOPO_PU && topoListPUs(node, &pus, detail ? 1 : 0) != 0) {
        pus = nullptr;
    }
    const bool hasPus = first != nullptr && first->kind == TOPO_PU;
    const char* puText = pus != nullptr ? pus : "";
    char mem[topoMemTextSize];
    char used[topoMemTextSize];
    topoFormatMemory(node, opts->unit, mem, 1);
    topoFormatMemory(node, opts->unit, used, 2);
    const char* memText = mem[0] != '\0' ? mem : "-";
    const char* usedText = used[0] != '\0' ? used : "-";
    char idText[16] = "";
    // Stays empty without detail, so a socket prints as "Socket" and with detail as, for example,
    // "Socket0".
    if (detail) {
        snprintf(idText, sizeof idText, "%d", static_cast<int>(node->id));
    }

    switch (kind) {
    case TOPO_HOST: {
        const char* host = "";
        if ((opts->flags & TOPO_PRINT_HOST_TEXT) != 0 && opts->hostText != nullptr) {
            host = opts->hostText;
        }
        if (hasPus) {
            // "%*s" with an empty string prints `ind` blanks, which is how the lines below are
            // indented too: indent 2 at depth 2 gives 10.
            printf("%*s%s[%s](%s) %s\n", ind, "", "Host", memText, puText, host);
        } else {
            printf("%*s%s[%s] %s\n", ind, "", "Host", memText, host);
        }
        break;
    }
    case TOPO_NUMA:
        if (hasPus && detail) {
            printf("%*s%s[%d: %s / %s] (%s)\n", ind, "", "NUMA", static_cast<int>(node->id), usedText, memText,
                   puText);
        } else if (hasPus) {
            printf("%*s%s[%d: %s] (%s)\n", ind, "", "NUMA", static_cast<int>(node->id), memText, puText);
        } else if (detail) {
            printf("%*s%s[%d: %s / %s]\n", ind, "", "NUMA", static_cast<int>(node->id), usedText, memText);
        } else {
            printf("%*s%s[%d: %s]\n", ind, "", "NUMA", static_cast<int>(node->id), memText);
        }
        break;
    case TOPO_SOCKET:
        if (hasPus) {
            printf("%*s%s%s (%s)\n", ind, "", "Socket", idText, puText);
        } else {
            printf("%*s%s%s\n", ind, "", "Socket", idText);
        }
        break;
    default:  // core
        if (hasPus) {
            printf("%*s%s%s(%s)\n", ind, "", "core", idText, puText);
        } else {
            printf("%*s%s%s\n", ind, "", "core", idText);
        }
        break;
    }
    free(pus);
}

int topoPrintTree(topoNode* node, int depth, const topoPrintOpts* opts)
{
    if (node == nullptr) {
        return -1;
    }
    topoPrintNode(node, depth, opts);
    for (int i = 0; i < node->children.count; ++i) {
        topoNode* child = topoGetChild(node, i);
        if (child->kind == TOPO_PU) {
            // PUs were already listed on their parent's line. The loop ends at the first one, so
            // siblings after it are not printed.
            break;
        }
        if (child->kind == TOPO_CORE) {
            // A core's line already holds its PUs, so there is no need to descend into it.
            topoPrintNode(child, depth + 1, opts);
        } else {
            // A cache prints no line, so it passes its parent's depth on. A core under a cache is
            // then indented like a core directly under the socket.
            topoPrintTree(child, child->kind == TOPO_CACHE ? depth : depth + 1, opts);
        }
    }
    return 0;
}
