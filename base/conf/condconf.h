// Conditional configuration reader: a configuration file whose lines are grouped
// by the directives #define, #if, #elif, #else and #endif is parsed once into a
// tree of blocks and a table of the condition names it uses; the caller gives the
// conditions their values and reads the lines of the branches that hold, each
// with its line number in the file. Users: section readers that take conditional
// files as plain ones.
#pragma once
#include <cstdint>

#include "win/types.h"

// One node of the tree: a block of lines (no condition) or a condition block
// whose then- and else-children are the two branches.
struct condBlock {
    condBlock* thenChild;
    condBlock* elseChild;
    condBlock* next;          // what follows at the same level
    char*      condition;     // heap copy; null for a block of lines
    int32_t    firstLine;     // file line number of the first line
    int32_t    nLines;
    char**     lines;         // heap array of heap strings
    unsigned char state;      // condStateThen, condStateElse, condStateClosed, condStateWalking
    char*      fileName;      // file the lines came from; null: the conditional file itself
};

inline constexpr unsigned char condStateThen = 0;
inline constexpr unsigned char condStateElse = 1;
inline constexpr unsigned char condStateClosed = 2;
inline constexpr unsigned char condStateWalking = 3;

// A stack of blocks: the parse's if- and attach-stacks, the walk's stack.
struct blockStack {
    int32_t     top;        // index of the top entry, -1 when empty
    int32_t     capacity;   // 5 at first, doubled when full
    condBlock** entries;
};

struct condState {
    condBlock*  root;
    char*       path;       // heap copy of the file's path
    condBlock*  current;    // block the walk is in
    int32_t     lineIndex;  // next line of the current block
    blockStack* walkStack;  // the condition blocks the walk is inside
};

// The result of zr_getconf, owned by the caller (freeCondConf).
struct condConf {
    condState* state;
    int32_t    nConditions;
    char**     conditions;  // names in order of first use
    int32_t*   values;      // parallel to the names: 0 when created; non-zero holds
};

// Parses the file. The condConf, or null: zrerrno 80 for a null path or a file
// that cannot be opened (107 when the system says the file server takes no more
// connections), 23 for memory, 69 when the file cannot be stepped back in, and
// zrerrno 0 after a directive error (the message names the file and line).
condConf* zr_getconf(const char* path);

// The next line with the conditions applied, in a buffer of the module valid
// until the next call; null at the end or for a null conf. With commentsOn a
// number sign ends a line, a backslash at the end joins the next line (without a
// blank), a backslash before a blank is dropped with it, and lines left empty are
// skipped; without, the stored lines come back as they are (empty ones skipped).
// *lineNumber (when given) receives the file line number of the (last) line read.
char* getNextLineC_conf(condConf* conf, int* lineNumber, int commentsOn);
char* getNextLine_conf(condConf* conf, int commentsOn);

// True when the condition of that name (case-sensitive) has a value other than 0;
// an unknown name is false.
int isConditionTrue(condConf* conf, const char* name);

// Frees the tree, the path, the walk stack, the state, the condition table and
// the record. Null is ignored.
void freeCondConf(condConf* conf);

// ---- the steps, for tests --------------------------------------------------------
// A block (all members zero) with a copy of `condition` (null: a block of lines).
// Null after a message when memory runs out.
condBlock* newConfBlock(const char* condition);
blockStack* newBlockStack();
// 0, or -1 for a null stack or block, or when the stack cannot grow.
int pushStack(blockStack* stack, condBlock* block);
// The top entry, removed; null when empty.
condBlock* popStack(blockStack* stack);
void freeBlockStack(blockStack* stack);
// Appends `name` with value 0 unless present. Its index, or -1 (memory, zrerrno 23).
int addCondition(condConf* conf, const char* name);
// Links `block` into the tree after `parent`: a block of lines or a closed
// condition block takes it as next; one in its else part as else-child when that
// is empty, else as next; one in its then part as then-child, else-child or next,
// whichever is empty first.
void attachBlock(condBlock* parent, condBlock* block);
// The next stored line of the branches that hold, or null at the end; without
// recursion, whatever the number or depth of blocks.
char* walkCondTree(condConf* conf, int* lineNumber);
// Frees a block with everything below it and after it (without recursion).
void freeCondBlock(condBlock* block);
// The library error of a file that cannot be opened, from its Windows error code:
// 107 for 71 (no more connections on the file server), else 80.
int condOpenError_(win::DWORD winCode);
