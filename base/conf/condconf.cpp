// Conditional configuration reader: the parse of a file into a tree of line
// blocks and condition blocks, the condition table, and the walk that hands out
// the lines of the branches that hold.
#include "base/conf/condconf.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/conf/confenv.h"
#include "base/conf/lexer.h"
#include "base/log/errors.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "win/lasterror.h"

namespace {

// Turns a file with #define, #if, #elif, #else and #endif lines into a tree and later hands out
// the lines of the chosen branches. zr_getconf runs a parser that collects line blocks, condition
// blocks and a table of condition names, then passes them to a condConf with its own reading
// position. No condition is judged during the parse: each starts as false, and walkCondTree looks
// its value up on entering the block. Values must therefore be set between the parse and the walk.
// The line readers pull from that walk, so calls on one condConf share and advance a single
// position.
const char fname[] = "zr_getconf";

// A fixed set of six characters, so the answer does not depend on the locale as that of isspace
// would.
bool isBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts only the space character as empty; a line holding just a tab still has content and is
// handed out.
bool hasNonSpace(const char* s)
{
    for (; *s != '\0'; ++s) {
        if (*s != ' ')
            return true;
    }
    return false;
}

// The caller owns the copy and releases it with free; null means that the allocation failed.
char* copyText(const char* s)
{
    const size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr)
        std::memcpy(p, s, n);
    return p;
}

// ---- the define table -----------------------------------------------------------

struct defineTable {
    // The two arrays run in parallel: macros[i] stands for conditions[i] when i is below count.
    // `capacity` is the number of slots both arrays are known to have.
    int32_t count = 0;
    int32_t capacity = 0;
    char** macros = nullptr;
    char** conditions = nullptr;
};

void freeDefines(defineTable& t)
{
    for (int32_t i = 0; i < t.count; ++i) {
        std::free(t.macros[i]);
        std::free(t.conditions[i]);
    }
    std::free(t.macros);
    std::free(t.conditions);
    // Back to the empty table, so that freeing it again does nothing.
    t = defineTable{};
}

bool growDefines(defineTable& t, int32_t capacity)
{
    const size_t bytes = sizeof(char*) * static_cast<size_t>(capacity);
    char** m = static_cast<char**>(std::realloc(t.macros, bytes));
    if (m == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "realloc", static_cast<int>(bytes));
        return false;
    }
    // Stored before the second realloc, because the old block may already be gone. If the second
    // one fails, both pointers are still valid and capacity keeps the old size that both arrays
    // can hold.
    t.macros = m;
    char** c = static_cast<char**>(std::realloc(t.conditions, bytes));
    if (c == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "realloc", static_cast<int>(bytes));
        return false;
    }
    t.conditions = c;
    t.capacity = capacity;
    return true;
}

bool addDefine(defineTable& t, const char* macro, const char* condition)
{
    // Doubling needs a capacity above zero, which zr_getconf provides by growing the table to 5
    // first; from there it goes to 10 and 20.
    if (t.count == t.capacity && !growDefines(t, t.capacity * 2))
        return false;
    char* m = copyText(macro);
    char* c = copyText(condition);
    // One copy may have succeeded, so both are freed; count is untouched and the table stays as it
    // was.
    if (m == nullptr || c == nullptr) {
        std::free(m);
        std::free(c);
        zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc",
                  static_cast<int>(std::strlen(macro) + std::strlen(condition) + 2));
        return false;
    }
    t.macros[t.count] = m;
    t.conditions[t.count] = c;
    ++t.count;
    return true;
}

// The condition a name stands for: the first definition of it as a macro, or the
// name itself.
const char* resolveMacro(const defineTable& t, const char* name)
{
    // The first definition wins, so a later #define of the same macro is stored but has no effect.
    // The result is borrowed, either from the table or from the caller's own `name`.
    for (int32_t i = 0; i < t.count; ++i) {
        if (std::strcmp(t.macros[i], name) == 0)
            return t.conditions[i];
    }
    return name;
}

// ---- directives -----------------------------------------------------------------

enum class directive { none, define, if_, elif, else_, endif };

// The directive a line holds: its first word is a number sign directly followed
// by one of the five keywords (without regard to case). *rest points after it.
directive classify(const char* line, const char** rest)
{
    const char* p = line;
    while (isBlank(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != '#')
        return directive::none;
    const char* word = p + 1;
    const char* end = word;
    // The word runs to the next blank, so anything attached to a keyword becomes part of it:
    // "#endif#x" is not an endif.
    while (*end != '\0' && !isBlank(static_cast<unsigned char>(*end)))
        ++end;
    const size_t n = static_cast<size_t>(end - word);
    static const struct {
        const char* name;
        directive kind;
    } keywords[] = {{"define", directive::define}, {"if", directive::if_}, {"elif", directive::elif},
                    {"else", directive::else_},    {"endif", directive::endif}};
    // Length and letters must both agree. "#ifdef X" has a five-letter word that matches no
    // keyword and stays a data line, as does "# if X", whose word is empty. In these cases *rest
    // is not set.
    for (const auto& k : keywords) {
        if (std::strlen(k.name) == n && strncasecmp(word, k.name, n) == 0) {
            *rest = end;
            return k.kind;
        }
    }
    return directive::none;
}

// The text of a directive: leading blanks skipped, cut at its first number sign,
// trailing blanks removed.
std::string directiveText(const char* rest)
{
    while (isBlank(static_cast<unsigned char>(*rest)))
        ++rest;
    // All that is left up to the number sign is one name, inner blanks included: " night shift  #
    // note" gives "night shift". The end is trimmed after the cut so that the blanks before the
    // number sign go too.
    const char* hash = mbStrchr_(rest, '#');
    std::string text(rest, hash != nullptr ? static_cast<size_t>(hash - rest) : std::strlen(rest));
    while (!text.empty() && isBlank(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// ---- the parse ------------------------------------------------------------------

enum class step { ok, fail };

// Holds everything built so far through raw pointers, and the destructor releases whatever is
// still set. A step that fails can therefore just return, and finish() gives the result away by
// setting its pointers to null.
struct parser {
    const char* path = nullptr;
    FILE* fp = nullptr;
    int counter = 0;
    condConf* conf = nullptr;
    condBlock* root = nullptr;
    // The block that the next one is attached to. It is not always the newest: #else and #endif
    // set it back to the condition block they belong to.
    condBlock* last = nullptr;
    // Holds the #if block of each open level. Its partner below holds the block that the next
    // #elif or #else of that level applies to. After "#if A" and "#elif B" the tops are A and B.
    // Both stacks have the same depth between directives.
    blockStack* ifStack = nullptr;
    blockStack* attachStack = nullptr;
    defineTable defines;

    ~parser()
    {
        freeDefines(defines);
        // Frees just the stacks' arrays; the blocks they point at belong to the tree and go with
        // the root.
        freeBlockStack(ifStack);
        freeBlockStack(attachStack);
        freeCondBlock(root);
        if (conf != nullptr) {
            for (int32_t i = 0; i < conf->nConditions; ++i)
                std::free(conf->conditions[i]);
            std::free(conf->conditions);
            std::free(conf->values);
            std::free(conf);
        }
        if (fp != nullptr)
            std::fclose(fp);
    }

    // Logs the position and leaves zrerrno at ZRE_NO_ERR. A caller that gets null from zr_getconf
    // with no error code is thus looking at a mistake in the file's directives, not at a failed
    // system call.
    step directiveError(const char* text)
    {
        zr_syslog(LOG_ERR, "%s: %s(%d): %s", fname, path, counter, text);
        zrerrno = ZRE_NO_ERR;
        return step::fail;
    }

    step noMemory(const char* call, size_t bytes)
    {
        zr_syslog(LOG_ERR, "%s: %s(%d) failed.", fname, call, static_cast<int>(bytes));
        zrerrno = ZRE_NO_MEM;
        return step::fail;
    }

    step fileError(const char* call)
    {
        zr_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, call);
        zrerrno = ZRE_FILE_SYS;
        return step::fail;
    }

    // A new block goes after the last one and becomes the last (the root too
    // when the tree is empty).
    void link(condBlock* block)
    {
        // attachBlock decides from the condition and state of `last` whether the new block becomes
        // its then branch, its else branch or its successor.
        if (last != nullptr)
            attachBlock(last, block);
        if (root == nullptr)
            root = block;
        last = block;
    }

    // The capacity lives in dataRun, since it matters only while the block grows; it goes 0, 8,
    // 16. The block owns the copy of the line.
    step addLine(condBlock* block, int32_t& capacity, const char* line)
    {
        if (block->nLines == capacity) {
            const int32_t grown = capacity > 0 ? capacity * 2 : 8;
            const size_t bytes = sizeof(char*) * static_cast<size_t>(grown);
            char** lines = static_cast<char**>(std::realloc(block->lines, bytes));
            if (lines == nullptr)
                return noMemory("realloc", bytes);
            block->lines = lines;
            capacity = grown;
        }
        char* copy = copyText(line);
        if (copy == nullptr)
            return noMemory("malloc", std::strlen(line) + 1);
        block->lines[block->nLines++] = copy;
        return step::ok;
    }

    // A run of data lines up to the next directive or the end of the file. The
    // position before each further line is noted, so that a directive that ends
    // the run is read again by the main loop.
    step dataRun(const char* first)
    {
        condBlock* block = newConfBlock(nullptr);
        if (block == nullptr)
            return noMemory("malloc", sizeof(condBlock));
        // Linked before the first line is stored, so that on a later failure the destructor
        // reaches the block through the root.
        link(block);
        block->firstLine = counter;
        int32_t capacity = 0;
        if (addLine(block, capacity, first) != step::ok)
            return step::fail;
        for (;;) {
            const long pos = std::ftell(fp);
            const int savedCounter = counter;
            if (pos < 0)
                return fileError("ftell");
            // Null from the reader can mean the end or a lack of memory; clearing the code first
            // makes the two distinguishable. At the end this returns ok and the main loop meets
            // the same end itself.
            zrerrno = ZRE_NO_ERR;
            char* line = readLogicalLine_(fp, &counter, 0);
            if (line == nullptr)
                return zrerrno == ZRE_NO_MEM ? noMemory("malloc", confLineBufSize) : step::ok;
            const char* rest = nullptr;
            if (classify(line, &rest) != directive::none) {
                if (std::fseek(fp, pos, SEEK_SET) != 0)
                    return fileError("fseek");
                counter = savedCounter;
                return step::ok;
            }
            if (addLine(block, capacity, line) != step::ok)
                return step::fail;
        }
    }

    // Puts the name into the table that callers set values in. Two #if lines with the same name
    // share one entry and so one value.
    step registerCondition(const char* name)
    {
        if (addCondition(conf, name) < 0)
            return noMemory("realloc", sizeof(char*) * static_cast<size_t>(conf->nConditions + 1));
        return step::ok;
    }

    // The first word is the macro; all that follows, inner blanks included, is the condition.
    step doDefine(const std::string& text)
    {
        const char* p = text.c_str();
        const char* end = p;
        while (*end != '\0' && !isBlank(static_cast<unsigned char>(*end)))
            ++end;
        if (end == p) {
            zr_syslog(LOG_ERR, "%s: %s(%d): %s.", fname, path, counter,
                      "Both macro and condition name expected after #define");
            zrerrno = ZRE_NO_ERR;
            return step::fail;
        }
        const std::string macro(p, end);
        while (isBlank(static_cast<unsigned char>(*end)))
            ++end;
        if (*end == '\0')
            return directiveError("Both macro and condition name expected after #define.");
        // The right side is resolved now, so one lookup is enough later: after "#define A B",
        // "#define C A" makes C stand for B. In the opposite order C stands for the plain name A.
        // The resolved text may lie in this same table; growing moves the pointer arrays, not the
        // strings, so it stays valid while it is copied.
        if (!addDefine(defines, macro.c_str(), resolveMacro(defines, end))) {
            zrerrno = ZRE_NO_MEM;
            return step::fail;
        }
        return step::ok;
    }

    step doIf(const std::string& text)
    {
        if (text.empty()) {
            zr_syslog(LOG_ERR, "zr_getconf: %s(%d): %s.", path, counter, "Condition name expected after #if.");
            zrerrno = ZRE_NO_ERR;
            return step::fail;
        }
        // The block and the table get the resolved condition, not the macro. The walk compares by
        // text, so both must hold the same name.
        const char* condition = resolveMacro(defines, text.c_str());
        if (registerCondition(condition) != step::ok)
            return step::fail;
        condBlock* block = newConfBlock(condition);
        if (block == nullptr)
            return noMemory("malloc", sizeof(condBlock));
        link(block);
        // Both stacks are pushed together. doElif and doElse test only ifStack for an open level
        // and then index attachStack, which relies on the equal depth.
        if (pushStack(ifStack, block) < 0 || pushStack(attachStack, block) < 0) {
            zrerrno = ZRE_NO_MEM;
            return step::fail;
        }
        return step::ok;
    }

    // A second else part for the same if would take the place of lines already
    // read into the tree; such a file is refused like the other directive errors.
    step elseAfterElse(const char* keyword)
    {
        zr_syslog(LOG_ERR, "zr_getconf: %s(%d): #%s after #else.", path, counter, keyword);
        zrerrno = ZRE_NO_ERR;
        return step::fail;
    }

    step doElif(const std::string& text)
    {
        if (ifStack->top < 0)
            return directiveError("If-less elif.");
        if (text.empty()) {
            zr_syslog(LOG_ERR, "zr_getconf: %s(%d): %s.", path, counter, "Condition name expected after #elif.");
            zrerrno = ZRE_NO_ERR;
            return step::fail;
        }
        // An #elif puts a fresh block on top, so this state on the top block can only come from an
        // #else of the same level.
        if (attachStack->entries[attachStack->top]->state == condStateElse)
            return elseAfterElse("elif");
        const char* condition = resolveMacro(defines, text.c_str());
        if (registerCondition(condition) != step::ok)
            return step::fail;
        condBlock* block = newConfBlock(condition);
        if (block == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
            zrerrno = ZRE_NO_MEM;
            return step::fail;
        }
        // An #elif becomes a condition block inside the else branch of the one before it. Marking
        // `previous` first makes attachBlock choose that branch. ifStack keeps the original #if,
        // so one #endif closes the whole chain.
        condBlock* previous = popStack(attachStack);
        previous->state = condStateElse;
        attachBlock(previous, block);
        last = block;
        if (pushStack(attachStack, block) < 0) {
            zrerrno = ZRE_NO_MEM;
            return step::fail;
        }
        return step::ok;
    }

    step doElse()
    {
        if (ifStack->top < 0)
            return directiveError("If-less else.");
        condBlock* top = attachStack->entries[attachStack->top];
        if (top->state == condStateElse)
            return elseAfterElse("else");
        // With this state and `last` set back to the block, the next block read becomes its else
        // branch instead of following the last block of the then branch.
        top->state = condStateElse;
        last = top;
        return step::ok;
    }

    step doEndif()
    {
        if (ifStack->top < 0)
            return directiveError("If-less endif.");
        // Closes the #if block and not the latest #elif, so what follows the #endif comes after
        // the whole chain whichever branch is taken. For "#if A", "#elif B", "#endif", text, the
        // text is the successor of A.
        condBlock* block = popStack(ifStack);
        block->state = condStateClosed;
        last = block;
        (void)popStack(attachStack);
        return step::ok;
    }

    step run()
    {
        for (;;) {
            zrerrno = ZRE_NO_ERR;
            char* line = readLogicalLine_(fp, &counter, 0);
            if (line == nullptr) {
                if (zrerrno == ZRE_NO_MEM)
                    return noMemory("malloc", confLineBufSize);
                break;
            }
            const char* rest = nullptr;
            const directive kind = classify(line, &rest);
            if (kind == directive::none) {
                // Takes in all lines up to the next directive, so the next turn of this loop
                // starts at a directive or at the end of the file.
                if (dataRun(line) != step::ok)
                    return step::fail;
                continue;
            }
            const std::string text = directiveText(rest);
            step result = step::ok;
            switch (kind) {
            case directive::define: result = doDefine(text); break;
            case directive::if_: result = doIf(text); break;
            case directive::elif: result = doElif(text); break;
            case directive::else_: result = doElse(); break;
            case directive::endif: result = doEndif(); break;
            case directive::none: break;
            }
            if (result != step::ok)
                return step::fail;
        }
        // A level left on the stack at the end of the file has no #endif; the whole file is
        // refused.
        if (ifStack->top >= 0) {
            zr_syslog(LOG_ERR, "zr_getconf: %s(%d): %s endif.", path, counter, "Missing");
            zrerrno = ZRE_NO_ERR;
            return step::fail;
        }
        return step::ok;
    }

    // Hands the tree and the condition table to a new reading state.
    condConf* finish()
    {
        auto* st = static_cast<condState*>(std::calloc(1, sizeof(condState)));
        char* pathCopy = copyText(path);
        blockStack* walk = newBlockStack();
        // All allocations are made before anything changes hands. If one fails, the tree and the
        // table still belong to the parser and go with it.
        if (st == nullptr || pathCopy == nullptr || walk == nullptr) {
            std::free(st);
            std::free(pathCopy);
            freeBlockStack(walk);
            zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(sizeof(condState)));
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
        st->root = root;
        // The walk starts at the root. For a file without blocks this is null, and the first walk
        // call reports the end.
        st->current = root;
        st->lineIndex = 0;
        st->walkStack = walk;
        st->path = pathCopy;
        conf->state = st;
        // Set to null, as is conf below, so that the parser's destructor does not free what the
        // caller now owns.
        root = nullptr;
        condConf* out = conf;
        conf = nullptr;
        return out;
    }
};

}  // namespace

// ---- blocks and stacks ----------------------------------------------------------

condBlock* newConfBlock(const char* condition)
{
    // Zeroed memory gives a block without lines or links. The condition decides its kind from here
    // on: null marks a block of lines, and anything else marks a condition block with two
    // branches.
    auto* block = static_cast<condBlock*>(std::calloc(1, sizeof(condBlock)));
    if (block == nullptr)
        return nullptr;
    if (condition != nullptr) {
        block->condition = copyText(condition);
        if (block->condition == nullptr) {
            std::free(block);
            return nullptr;
        }
    }
    return block;
}

blockStack* newBlockStack()
{
    auto* stack = static_cast<blockStack*>(std::malloc(sizeof(blockStack)));
    if (stack == nullptr)
        return nullptr;
    // -1 means empty; top is the index of the newest entry, not a count.
    stack->top = -1;
    stack->capacity = 5;
    stack->entries = static_cast<condBlock**>(std::malloc(sizeof(condBlock*) * 5));
    if (stack->entries == nullptr) {
        std::free(stack);
        return nullptr;
    }
    return stack;
}

int pushStack(blockStack* stack, condBlock* block)
{
    if (stack == nullptr || block == nullptr)
        return -1;
    // The sixth push on a new stack finds top 4 and capacity 5 and grows it to 10. When growing
    // fails, the old entries stay in place and usable.
    if (stack->top + 1 >= stack->capacity) {
        const int32_t grown = stack->capacity * 2;
        auto* entries = grown > stack->capacity
                            ? static_cast<condBlock**>(
                                  std::realloc(stack->entries, sizeof(condBlock*) * static_cast<size_t>(grown)))
                            : nullptr;
        if (entries == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s() failed.", "pushStack", "malloc");
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        stack->entries = entries;
        stack->capacity = grown;
    }
    stack->entries[++stack->top] = block;
    return 0;
}

condBlock* popStack(blockStack* stack)
{
    // Null for an empty stack is an ordinary answer: walkCondTree takes it as the end of the top
    // level.
    if (stack == nullptr || stack->top < 0)
        return nullptr;
    return stack->entries[stack->top--];
}

void freeBlockStack(blockStack* stack)
{
    if (stack == nullptr)
        return;
    std::free(stack->entries);
    std::free(stack);
}

// Chooses the link by the parent's kind and state. For "#if A", x, "#else", y, "#endif", z, block
// A gets x as its then branch, y as its else branch and z as its successor. The state must
// therefore be set before the call.
void attachBlock(condBlock* parent, condBlock* block)
{
    if (parent == nullptr)
        return;
    // A block of lines has no branches and a closed condition block takes no more, so both are
    // simply followed.
    if (parent->condition == nullptr || parent->state == condStateClosed) {
        parent->next = block;
    } else if (parent->state == condStateElse) {
        if (parent->elseChild == nullptr)
            parent->elseChild = block;
        else
            parent->next = block;
    } else if (parent->thenChild == nullptr) {
        parent->thenChild = block;
    } else if (parent->elseChild == nullptr) {
        parent->elseChild = block;
    } else {
        parent->next = block;
    }
}

void freeCondBlock(condBlock* block)
{
    // Each child is rotated onto the chain of next blocks before its parent, so
    // every block is freed once without a stack, however deep the tree.
    while (block != nullptr) {
        condBlock** child = block->thenChild != nullptr ? &block->thenChild
                            : block->elseChild != nullptr ? &block->elseChild
                                                          : nullptr;
        if (child != nullptr) {
            // For a parent P whose branch is T followed by U, P's link moves on to U and T is put
            // in front of P. T is freed next, then the loop returns to P, does the same with U,
            // and frees P once no branch is left.
            condBlock* c = *child;
            *child = c->next;
            c->next = block;
            block = c;
            continue;
        }
        condBlock* next = block->next;
        for (int32_t i = 0; i < block->nLines; ++i)
            std::free(block->lines[i]);
        std::free(block->lines);
        std::free(block->condition);
        std::free(block->fileName);
        std::free(block);
        block = next;
    }
}

// ---- conditions -----------------------------------------------------------------

int addCondition(condConf* conf, const char* name)
{
    if (conf == nullptr || name == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // A known name gives its existing index and keeps its value, so adding it again does not reset
    // a condition.
    for (int32_t i = 0; i < conf->nConditions; ++i) {
        if (std::strcmp(conf->conditions[i], name) == 0)
            return i;
    }
    const size_t n = static_cast<size_t>(conf->nConditions) + 1;
    char** names = static_cast<char**>(std::realloc(conf->conditions, sizeof(char*) * n));
    if (names == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    // Stored at once, since realloc may have moved the array. nConditions rises only in the last
    // step, so a failure before that leaves the entries already counted intact.
    conf->conditions = names;
    auto* values = static_cast<int32_t*>(std::realloc(conf->values, sizeof(int32_t) * n));
    if (values == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    conf->values = values;
    char* copy = copyText(name);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    conf->conditions[conf->nConditions] = copy;
    // False until someone sets it: without that, the walk takes the else branch wherever this
    // condition is used.
    conf->values[conf->nConditions] = 0;
    return conf->nConditions++;
}

int isConditionTrue(condConf* conf, const char* name)
{
    if (conf == nullptr || name == nullptr)
        return 0;
    // A name missing from the table is false, the same as one whose value is 0.
    for (int32_t i = 0; i < conf->nConditions; ++i) {
        if (std::strcmp(conf->conditions[i], name) == 0)
            return conf->values[i] != 0;
    }
    return 0;
}

int condOpenError_(win::DWORD winCode)
{
    return confOpenError_(winCode, ZRE_NO_FILE);
}

// ---- the parse ------------------------------------------------------------------

condConf* zr_getconf(const char* path)
{
    zrerrno = ZRE_NO_ERR;
    if (path == nullptr) {
        zr_syslog(LOG_ERR, "%s: %s.", fname, "Null filename");
        zrerrno = ZRE_NO_FILE;
        return nullptr;
    }
    // The directive code builds std::string objects, which can throw. Catching here keeps the
    // promise of null plus zrerrno, and the parser's destructor has already released everything.
    try {
        parser p;
        p.path = path;
        p.conf = static_cast<condConf*>(std::calloc(1, sizeof(condConf)));
        if (p.conf == nullptr) {
            zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(sizeof(condConf)));
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
        p.ifStack = newBlockStack();
        p.attachStack = newBlockStack();
        if (p.ifStack == nullptr || p.attachStack == nullptr || !growDefines(p.defines, 5)) {
            zr_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(sizeof(blockStack)));
            zrerrno = ZRE_NO_MEM;
            return nullptr;
        }
        p.fp = std::fopen(path, "r");
        if (p.fp == nullptr) {
            // errno is read before the log call can change it, and zrerrno is set after that call
            // for the same reason.
            const int err = condOpenError_(win::errnoToWinError(errno));
            zr_syslog(LOG_ERR, "%s: %s <%s>.", fname,
                      err == ZRE_NO_CAL ? "ZOR file server cannnot accept any new connections. No more CALs."
                                        : "Can't open configuration file",
                      path);
            zrerrno = err;
            return nullptr;
        }
        // The failing step has already logged and chosen zrerrno.
        if (p.run() != step::ok)
            return nullptr;
        // On return the parser closes the file; the lines are all in memory, so the walk does not
        // need it.
        condConf* conf = p.finish();
        if (conf != nullptr)
            zrerrno = ZRE_NO_ERR;
        return conf;
    } catch (const std::bad_alloc&) {
        zr_syslog(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        zrerrno = ZRE_NO_MEM;
        return nullptr;
    }
}

void freeCondConf(condConf* conf)
{
    if (conf == nullptr)
        return;
    if (conf->state != nullptr) {
        // Starts from the root, wherever the walk stands. Lines handed out by walkCondTree live in
        // these blocks and end with them.
        freeCondBlock(conf->state->root);
        std::free(conf->state->path);
        freeBlockStack(conf->state->walkStack);
        std::free(conf->state);
    }
    for (int32_t i = 0; i < conf->nConditions; ++i)
        std::free(conf->conditions[i]);
    std::free(conf->conditions);
    std::free(conf->values);
    std::free(conf);
}

// ---- the walk -------------------------------------------------------------------

char* walkCondTree(condConf* conf, int* lineNumber)
{
    if (conf == nullptr || conf->state == nullptr)
        return nullptr;
    condState* st = conf->state;
    for (;;) {
        condBlock* block = st->current;
        if (block == nullptr) {
            // The branch or level is done: back to the enclosing condition block,
            // which is left for what follows it. At the top level the walk ends.
            condBlock* enclosing = popStack(st->walkStack);
            if (enclosing == nullptr)
                return nullptr;
            enclosing->state = condStateThen;
            // Goes on behind the condition block, so once a branch is finished its other branch is
            // not visited.
            st->current = enclosing->next;
            st->lineIndex = 0;
            continue;
        }
        if (block->condition == nullptr) {
            if (st->lineIndex < block->nLines) {
                // The number is counted from the start of the run: firstLine 12 with lineIndex 2
                // reports 14.
                if (lineNumber != nullptr)
                    *lineNumber = block->firstLine + st->lineIndex;
                // The line still belongs to the tree, and the caller must not free it. The index
                // moves on now, so the next call gives the following line.
                return block->lines[st->lineIndex++];
            }
            st->current = block->next;
            st->lineIndex = 0;
            continue;
        }
        // A condition block, entered once: the branch its condition chooses now.
        if (pushStack(st->walkStack, block) < 0)
            return nullptr;
        block->state = condStateWalking;
        // The value is looked up at this moment. A change made before the walk gets here counts;
        // one made while inside the branch does not. A missing branch is null, and the next turn
        // then pops this block again and moves on.
        st->current = isConditionTrue(conf, block->condition) ? block->thenChild : block->elseChild;
        st->lineIndex = 0;
    }
}

// ---- the line readers -----------------------------------------------------------

char* getNextLineC_conf(condConf* conf, int* lineNumber, int commentsOn)
{
    if (conf == nullptr)
        return nullptr;
    // In this mode lines come as they were stored, with number signs and backslashes left in;
    // lines of nothing but spaces are passed over.
    if (commentsOn == 0) {
        for (;;) {
            char* line = walkCondTree(conf, lineNumber);
            if (line == nullptr || hasNonSpace(line))
                return line;
        }
    }
    // The result points into this buffer. It is valid until the next call in this mode, for
    // whatever condConf, so a caller that needs it longer has to copy it.
    static std::string gathered;
    static std::string work;
    gathered.clear();
    try {
        for (;;) {
            char* line = walkCondTree(conf, lineNumber);
            if (line == nullptr)
                return nullptr;
            work.clear();
            bool continued = false;
            for (const char* p = line; *p != '\0';) {
                // A two-byte character is copied whole. In encodings such as Shift-JIS the second
                // byte can equal a backslash and would otherwise be taken for one.
                if (isDoubleByteAt_(p) != 0) {
                    work.append(p, 2);
                    p += 2;
                    continue;
                }
                const char c = *p;
                // The rest is dropped, a final backslash included, so a comment does not continue
                // onto the next line.
                if (c == '#')
                    break;
                if (c == '\\') {
                    if (p[1] == '\0') {
                        continued = true;
                        break;
                    }
                    if (isBlank(static_cast<unsigned char>(p[1]))) {
                        p += 2;
                        continue;
                    }
                    work.push_back('\\');
                    ++p;
                    continue;
                }
                work.push_back(isBlank(static_cast<unsigned char>(c)) ? ' ' : c);
                ++p;
            }
            // A continued line keeps its trailing spaces, as they separate the two parts: "a \"
            // followed by "b" gives "a b".
            if (!continued) {
                while (!work.empty() && work.back() == ' ')
                    work.pop_back();
            }
            gathered += work;
            // Lines that come out empty, such as pure comments, are passed over here. For joined
            // lines *lineNumber is that of the last part read.
            if (continued || gathered.empty())
                continue;
            return gathered.data();
        }
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        // What was gathered before memory ran out is still returned, so zrerrno is the only sign
        // that the line may be cut short.
        return gathered.empty() ? nullptr : gathered.data();
    }
}

// For callers with no use for line numbers. It moves the same reading position, and its result has
// the same lifetime as that of getNextLineC_conf.
char* getNextLine_conf(condConf* conf, int commentsOn)
{
    int lineNumber = 0;
    return getNextLineC_conf(conf, &lineNumber, commentsOn);
}
