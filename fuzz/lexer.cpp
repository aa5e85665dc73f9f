// Fuzz target: the configuration lexer. The text is read as logical lines by
// one of the line readers (from a FILE, from memory, through the shared
// descriptor buffer, through a line stream with a start offset and a byte
// limit, the section-body reader that rejects #include lines, continuation
// joining), and every line is taken apart by one of the word and value
// scanners. Bytes: the reader and comment mode, the scanner, then the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/lexer.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"

namespace {

int quietLog(int, const char*, ...) { return 0; }

// Runs one scanner over a copy of the line until it has nothing left.
void scan(const char* line, uint8_t which)
{
    // The vector holds exactly the line and its NUL, so a scanner that runs past the end leaves
    // the allocation. Working on a copy also keeps whatever a scanner does through its cursor away
    // from the reader's own line.
    std::vector<char> copy(line, line + strlen(line) + 1);
    char* cursor = copy.data();
    char wordBuf[64];
    // A null cursor or one at the NUL ends the scan; the guard bounds a line at 10000 scanner
    // calls.
    for (int guard = 0; guard < 10000 && cursor != nullptr && *cursor != '\0'; ++guard) {
        char* before = cursor;
        char* got = nullptr;
        switch (which % 16) {
        case 0: got = getNextWord_(&cursor); break;
        case 1: got = getNextListWord_(&cursor); break;
        case 2: got = getNextBracketWord_(&cursor); break;
        case 3: got = getNextWordKeepBlanks_(&cursor); break;
        case 4: got = getNextEnclosedValue_(&cursor, '(', ')'); break;
        case 5: got = getNextNestedValue_(&cursor, '[', ']'); break;
        case 6: got = getNextSpacedValue_(&cursor, '(', ')'); break;
        case 7: got = getNextGroupValue_(&cursor, '[', ']'); break;
        case 8: got = getNextQuotedToken_(&cursor, "\"'"); break;
        case 9: got = getNextToken_(&cursor, ",:"); break;
        case 10: got = getNextTokenAlloc_(&cursor, " ="); break;
        // A word can be longer than these 64 bytes, so this scanner and the next also meet the
        // case where the result does not fit.
        case 11: got = getNextWordBuf_(&cursor, wordBuf, sizeof wordBuf); break;
        case 12: got = getNextBracketWordBuf_(&cursor, wordBuf, sizeof wordBuf); break;
        // This routine returns a count instead of moving the cursor. A count of 5 advances the
        // cursor by 5 and the loop goes on; zero or a negative count sets it to null, which ends
        // the scan.
        case 13: {
            std::vector<char> out(strlen(cursor) + 1);
            const int used = parseQuotedString_(cursor, out.data());
            fuzz::check(used < 0 || static_cast<size_t>(used) <= strlen(cursor));
            cursor = used > 0 ? cursor + used : nullptr;
            got = cursor;
            break;
        }
        // These helpers take the whole rest of the line at once, so one pass is enough and the
        // null cursor ends the loop. Squeezing may shorten the text but must not lengthen it.
        case 14: {
            char* squeezed = squeezeBracketBlanks_(cursor);
            fuzz::check(squeezed == nullptr || strlen(squeezed) <= strlen(cursor));
            free(squeezed);
            hasContinuation_(cursor);
            strLastStr_(cursor, "]");
            cursor = nullptr;
            break;
        }
        // Reached only for remainder 15. Any return but 1 leaves got null and stops the scan.
        default: {
            std::vector<char> path(confIncludePathSize);
            if (getIncludeFileName(&cursor, path.data(), "zor.conf", 1) == 1) {
                fuzz::check(memchr(path.data(), '\0', path.size()) != nullptr);
                got = cursor;
            }
            break;
        }
        }
        // A scanner that returns a result without moving the cursor would give the same result
        // again, so that ends the scan too.
        if (got == nullptr || cursor == before) {
            break;
        }
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so the quiet logger is in place for every run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setConfLexerLog_(quietLog);
    return 0;
}

// Bit 0 of the mode is the comment switch and bits 1 to 3 pick the reader. Bit 1 is therefore also
// the low bit of the case number, which is how paired cases tell their two readers apart: mode 2
// gives case 1 and getNextLineC_, mode 0 gives case 0 and readLogicalLineEx_.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t mode = in.byte();
    const uint8_t which = in.byte();
    const int comments = mode & 1;
    std::string text(reinterpret_cast<const char*>(in.p), in.n);
    int counter = 0;
    const int maxLines = 4096;
    switch ((mode >> 1) % 8) {
    case 0:
    case 1: {
        // fmemopen may refuse a size of zero, so an empty text is opened as one byte, the string's
        // own NUL.
        FILE* f = fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
        if (f == nullptr) {
            break;
        }
        if (text.empty()) {
            fgetc(f);
        }
        for (int i = 0; i < maxLines; ++i) {
            char* raw = nullptr;
            char* line = (mode & 2) != 0 ? getNextLineC_(f, &counter, comments)
                                         : readLogicalLineEx_(f, &counter, comments, &raw, 1);
            if (line == nullptr) {
                break;
            }
            scan(line, which);
        }
        fclose(f);
        break;
    }
    case 2:
    case 3: {
        // The text readers stop at the first NUL.
        char* cursor = text.data();
        for (int i = 0; i < maxLines && cursor != nullptr; ++i) {
            char* line = (mode & 2) != 0 ? getNextTextLine_(&cursor, &counter, comments)
                                         : readTextLine_(&cursor, &counter, comments);
            if (line == nullptr) {
                break;
            }
            scan(line, which);
        }
        break;
    }
    case 4: {
        // A stream from fmemopen has no file descriptor, so this reader gets a real file.
        const std::string path = fuzz::tempDir() + "/lexer.txt";
        fuzz::writeFile(path, text.data(), text.size());
        FILE* f = fopen(path.c_str(), "r");
        if (f == nullptr) {
            break;
        }
        for (int i = 0; i < maxLines; ++i) {
            char* line = readDescriptorLine_(f, &counter, comments);
            if (line == nullptr) {
                break;
            }
            scan(line, which);
        }
        fclose(f);
        break;
    }
    case 5: {
        const std::string path = fuzz::tempDir() + "/lexer.txt";
        fuzz::writeFile(path, text.data(), text.size());
        // One byte drives everything here, with overlapping bits: 0x65 gives offset 5, limit 3 *
        // 97 = 291, third argument 16 and, through the shift by 4 below, scanner 6.
        const int offset = which & 0x1f;
        const int limit = (which >> 5) * 97;
        lineStream* st = openLineStream_(path.c_str(), "r", (which & 3) * 16, offset, limit);
        if (st == nullptr) {
            break;
        }
        int eof = 0;
        for (int i = 0; i < maxLines; ++i) {
            char* line = readStreamLine_(st, &counter, comments, &eof);
            if (line == nullptr) {
                break;
            }
            scan(line, which >> 4);
        }
        closeLineStream_(st);
        break;
    }
    default: {
        FILE* f = fmemopen(text.data(), text.size() > 0 ? text.size() : 1, "r");
        if (f == nullptr) {
            break;
        }
        if (text.empty()) {
            fgetc(f);
        }
        // Starts at 0 for case 6 and 1 for case 7, and is declared outside the loop so that its
        // value carries from line to line.
        int included = (mode & 2) != 0;
        int rejected = 0;
        for (int i = 0; i < maxLines; ++i) {
            char* line = getNextLineFilterInclude(f, &counter, 0, "cluster.shared", &included, &rejected);
            if (line == nullptr) {
                break;
            }
            if ((mode & 4) != 0) {
                // The join takes the same stream and counter, so lines it consumes are not seen
                // again by the next read.
                char* joined = joinContinuationLines_(line, f, &counter);
                if (joined == nullptr) {
                    break;
                }
                scan(joined, which);
            } else {
                scan(line, which);
            }
        }
        fclose(f);
        break;
    }
    }
    // Failed opens break out of the switch instead of returning, so this runs after every input,
    // before the next one uses the lexer in the same process.
    freeConfLexer_();
    return 0;
}
