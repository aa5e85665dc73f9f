// Registry stand-in: hives as text files under the state root, read afresh on
// every call (a call that only reads takes the last parse again when the text is
// the same) and rewritten through an exclusive temporary file on every change.
#include "win/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "win/lasterror.h"
#include "win/root.h"
#include "win/statefile.h"

namespace win {

namespace {

// Keeps two registry hives as text files and answers registry calls from the key trees parsed out
// of them. A handle holds a hive number, a path of key names and access rights, not a node, so
// calls find their key by name again. Reading calls go through readKey, which may share a kept
// parse. Changing calls go through withKey, which locks the hive, loads a fresh tree, runs the
// call's step and saves the whole hive if the step reports a change. Hive code throws RegError,
// and onHandle turns it into the returned code.
constexpr LONG errKeyDeleted = 1018;          // the key behind a handle is gone
constexpr size_t maxHiveBytes = 16u << 20;    // a larger hive file is refused
constexpr size_t maxValueBytes = 1u << 20;    // the largest value one write may set
constexpr size_t maxValueName = 16383;        // characters of a value name
constexpr size_t maxKeyName = 255;            // characters of one key level
constexpr size_t maxKeyDepth = 512;           // levels of a key path

// The values index hiveFiles, hiveNames and snapshots, so a new hive needs an entry in each, in
// the same order.
enum HiveId { hiveLocalMachine = 0, hiveCurrentUser = 1 };
const char* const hiveFiles[] = {"registry/hklm", "registry/hkcu"};
const char* const hiveNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

// `data` holds the raw bytes as the caller set them, with closing NULs where there were some. An
// empty name is the key's default value.
struct RegValue {
    std::string name;
    DWORD type;
    std::string data;
};

// Children are held by pointer, so a RegNode* stays valid while the vector that owns it grows. The
// walks that add keys on their way down rely on this.
struct RegNode {
    std::string name;
    std::vector<RegValue> values;
    std::vector<std::unique_ptr<RegNode>> children;
};

using KeyPath = std::vector<std::string>;

// An open key: its hive, the path of its levels below the hive root, its rights.
struct KeyHandle {
    int hive;
    KeyPath path;
    // The rights asked for when the key was opened; onHandle compares them with what each call
    // needs.
    REGSAM access;
};

std::mutex handleLock;
// An HKEY is the address of a KeyHandle. It is looked up here before it is followed, so a closed
// or made-up handle gives an error and not a read of freed memory.
std::set<KeyHandle*> liveHandles;

// A failure inside the hive code, carrying the Windows code to return.
struct RegError {
    LONG code;
};

// Folds A to Z whatever the locale is; other bytes, such as those of UTF-8 letters, have to match
// exactly.
unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Folds letters as sameName does, so two names that are equal there are also equal in this order.
bool lessName(const RegNode* a, const RegNode* b)
{
    return std::lexicographical_compare(
        a->name.begin(), a->name.end(), b->name.begin(), b->name.end(), [](char x, char y) {
            return lowerAscii(static_cast<unsigned char>(x)) < lowerAscii(static_cast<unsigned char>(y));
        });
}

// The look-ups serve a hive being changed (RegNode) and a shared parsed one (const).
template <class Node>
Node* findChild(Node& node, const std::string& name)
{
    for (auto& c : node.children)
        if (sameName(c->name, name))
            return c.get();
    return nullptr;
}

// An empty path gives the root itself; a missing level gives null.
template <class Node>
Node* findNode(Node& root, const KeyPath& path)
{
    Node* node = &root;
    for (const auto& part : path) {
        node = findChild(*node, part);
        if (node == nullptr)
            return nullptr;
    }
    return node;
}

// The return type follows the node: a pointer to const values for a shared tree, to changeable
// ones for a tree being edited. front() stands in an unevaluated operand, so an empty list does no
// harm there.
template <class Node>
auto findValue(Node& node, const std::string& name) -> decltype(&node.values.front())
{
    for (auto& v : node.values)
        if (sameName(v.name, name))
            return &v;
    return nullptr;
}

// The types that a write may set and that a "hex(n)" entry in a hive file may name.
bool supportedType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_BINARY || type == REG_DWORD ||
           type == REG_MULTI_SZ;
}

// Splits a key name at '\\' into levels; empty levels (doubled, leading or
// trailing separators) are skipped. A level longer than 255 characters or with a
// control character cannot be stored.
bool splitKeyName(const char* name, KeyPath& out)
{
    // No name means no levels, which leaves the caller at the key it already has.
    if (name == nullptr)
        return true;
    std::string part;
    for (const char* p = name;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!part.empty()) {
                // The level being added is counted against what `out` holds already, so a path of
                // exactly 512 levels passes and one more fails.
                if (part.size() > maxKeyName || out.size() >= maxKeyDepth)
                    return false;
                out.push_back(part);
                part.clear();
            }
            if (*p == '\0')
                return true;
            continue;
        }
        // A key is stored as one bracketed line, so a newline inside its name would break the
        // file.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
        part += *p;
    }
}

// ---- hive file text form ----

std::string joinPath(const KeyPath& path)
{
    std::string s;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i != 0)
            s += '\\';
        s += path[i];
    }
    return s;
}

void putQuoted(std::string& out, const std::string& text)
{
    out += '"';
    appendEscapedText(out, text, true);
    out += '"';
}

// The bytes 0x0a 0xff come out as "0a ff", a form that hexBytes reads back.
void putHex(std::string& out, const std::string& data)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (i != 0)
            out += ' ';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// The strings of well-formed REG_MULTI_SZ data (each non-empty string with its
// NUL, then one more NUL), or false when the data has another shape.
bool splitMultiSz(const std::string& data, std::vector<std::string>& out)
{
    if (data.empty() || data.back() != '\0')
        return false;
    // Without its last NUL the data must be a run of strings that each end in a NUL: "a\0b\0\0"
    // gives a and b. A lone NUL is a valid empty list, while "a\0" fails because its body "a" has
    // no NUL left.
    std::string body = data.substr(0, data.size() - 1);
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\0', start);
        if (end == std::string::npos || end == start)
            return false;
        out.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// True when the one NUL is the last byte. Text without a NUL, or with one in the middle, has no
// quoted form that would give the same bytes back.
bool isPlainString(const std::string& data)
{
    return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

// Uses a readable form where parsing it restores the exact bytes, and hex with the type number
// otherwise. A REG_SZ (type 1) set as "hi" without its NUL is saved as hex(1):68 69 and so keeps
// its missing NUL.
void putValue(std::string& out, const RegValue& v)
{
    putQuoted(out, v.name);
    out += '=';
    std::vector<std::string> parts;
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && isPlainString(v.data)) {
        out += v.type == REG_SZ ? "sz:" : "expand_sz:";
        putQuoted(out, v.data.substr(0, v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(v.data.data());
        // Lowest byte first, whatever the machine's byte order: 2c 01 00 00 is 44 + 1 * 256 and is
        // written as dword:300.
        uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        out += "dword:" + std::to_string(n);
    } else if (v.type == REG_MULTI_SZ && splitMultiSz(v.data, parts)) {
        out += "multi_sz:";
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i != 0)
                out += ' ';
            putQuoted(out, parts[i]);
        }
    } else if (v.type == REG_BINARY) {
        out += "binary:";
        putHex(out, v.data);
    } else {
        out += "hex(" + std::to_string(v.type) + "):";
        putHex(out, v.data);
    }
    out += '\n';
}

void putNode(std::string& out, const RegNode& node, KeyPath& path)
{
    // A key without values still gets its header line, or it would vanish at the next load. The
    // root exists anyway, so it gets one, written "[]", when it has values.
    if (!path.empty() || !node.values.empty()) {
        out += '[' + joinPath(path) + "]\n";
        for (const auto& v : node.values)
            putValue(out, v);
    }
    for (const auto& c : node.children) {
        // One path is shared by the whole recursion; each level takes its own name off again, so
        // the caller finds the path as it was.
        path.push_back(c->name);
        putNode(out, *c, path);
        path.pop_back();
    }
}

// Line parser of the hive text form; every syntax fault throws RegError 13.
struct LineParser {
    // Refers to the caller's string, which therefore has to outlive the parser.
    const std::string& s;
    size_t pos = 0;

    [[noreturn]] static void bad() { throw RegError{ERROR_INVALID_DATA}; }
    bool atEnd() const { return pos >= s.size(); }
    void skipBlanks()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t'))
            ++pos;
    }
    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    std::string quoted()
    {
        if (atEnd() || s[pos] != '"')
            bad();
        ++pos;
        std::string out;
        if (!readEscapedText(s, &pos, '"', &out))
            bad();
        return out;
    }
    // Reads to the end of the line. Blanks and commas between bytes are skipped but not required,
    // so "0aff", "0a ff" and "0a,ff" all give two bytes.
    std::string hexBytes()
    {
        std::string out;
        for (;;) {
            while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == ','))
                ++pos;
            if (atEnd())
                return out;
            out += hexByte();
        }
    }
    // Two hex digits as one byte.
    char hexByte()
    {
        if (pos + 2 > s.size())
            bad();
        int hi = hexDigit(s[pos]), lo = hexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0)
            bad();
        pos += 2;
        return static_cast<char>(hi * 16 + lo);
    }
    uint32_t number()
    {
        size_t start = pos;
        unsigned long long n = 0;
        int base = 10;
        if (s.compare(pos, 2, "0x") == 0 || s.compare(pos, 2, "0X") == 0) {
            base = 16;
            pos += 2;
            // Moved behind the prefix, so that "0x" with no digit after it is refused below.
            start = pos;
        }
        while (pos < s.size()) {
            int d = hexDigit(s[pos]);
            // hexDigit knows the letters too; the test against base ends a decimal number at the
            // first of them.
            if (d < 0 || d >= base)
                break;
            n = n * base + d;
            // Tested after every digit, so the 64-bit sum cannot overflow however long the number
            // is: 4294967295 passes, 4294967296 is refused.
            if (n > 0xFFFFFFFFull)
                bad();
            ++pos;
        }
        if (pos == start)
            bad();
        return static_cast<uint32_t>(n);
    }
    void end()
    {
        skipBlanks();
        if (!atEnd())
            bad();
    }
};

// Parses a value line ("name"=type:data) into `v`.
void parseValueLine(const std::string& line, RegValue& v)
{
    LineParser p{line};
    // "@" is a second spelling of the empty name "". The line must not be empty here; parseHive
    // has skipped blank lines.
    if (line[0] == '@') {
        p.pos = 1;
        v.name.clear();
    } else {
        v.name = p.quoted();
    }
    p.skipBlanks();
    if (p.atEnd() || line[p.pos] != '=')
        LineParser::bad();
    ++p.pos;
    p.skipBlanks();
    // The first colon after the equals sign ends the type. Colons inside a quoted text come later
    // and do not matter.
    size_t colon = line.find(':', p.pos);
    if (colon == std::string::npos)
        LineParser::bad();
    std::string kind = line.substr(p.pos, colon - p.pos);
    p.pos = colon + 1;
    p.skipBlanks();
    if (kind == "sz" || kind == "expand_sz") {
        v.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        v.data = p.quoted();
        // Puts back the NUL that putValue left out of the quoted text.
        v.data += '\0';
        p.end();
    } else if (kind == "dword") {
        v.type = REG_DWORD;
        uint32_t n = p.number();
        p.end();
        v.data.assign(4, '\0');
        for (int i = 0; i < 4; ++i)
            v.data[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    } else if (kind == "multi_sz") {
        v.type = REG_MULTI_SZ;
        v.data.clear();
        for (;;) {
            while (!p.atEnd() && (line[p.pos] == ' ' || line[p.pos] == '\t' || line[p.pos] == ','))
                ++p.pos;
            if (p.atEnd())
                break;
            std::string part = p.quoted();
            // An empty string within the list would look like its end, and an inner NUL would
            // split one string into two.
            if (part.empty() || part.find('\0') != std::string::npos)
                LineParser::bad();
            v.data += part;
            v.data += '\0';
        }
        // The closing NUL of the list. With no strings at all the data is this single NUL.
        v.data += '\0';
    } else if (kind == "binary") {
        v.type = REG_BINARY;
        v.data = p.hexBytes();
    } else if (kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
        // Starts behind "hex(" and must stop right at the closing bracket: in "hex(7)" the number
        // is at 4, and the parser ends at 5, which is size - 1.
        LineParser k{kind, 4};
        v.type = k.number();
        if (k.pos != kind.size() - 1 || !supportedType(v.type))
            LineParser::bad();
        v.data = p.hexBytes();
    } else {
        LineParser::bad();
    }
    // The length limit RegSetValueExA sets, applied to hand-edited files too. Callers pass names
    // as C strings, so a name with a NUL could not be asked for.
    if (v.name.size() > maxValueName || v.name.find('\0') != std::string::npos)
        LineParser::bad();
}

void parseHive(const std::string& text, RegNode& root)
{
    RegNode* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Trims '\r' as well, so files with CRLF line ends parse the same.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        size_t e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        // Comment lines do not enter the tree, so the next save of the hive drops them.
        if (line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                LineParser::bad();
            std::string name = line.substr(1, line.size() - 2);
            KeyPath path;
            // c_str() ends at the first NUL, so the second test catches a name whose tail would be
            // lost without notice.
            if (!splitKeyName(name.c_str(), path) || name.find('\0') != std::string::npos)
                LineParser::bad();
            // Each header gives a full path from the root. Levels missing on the way are made, so
            // a parent key needs no header of its own, and a key may appear under several headers.
            current = &root;
            for (const auto& part : path) {
                RegNode* child = findChild(*current, part);
                if (child == nullptr) {
                    current->children.push_back(std::make_unique<RegNode>());
                    child = current->children.back().get();
                    child->name = part;
                }
                current = child;
            }
            continue;
        }
        // A value needs a key header before it, even one that belongs to the root.
        if (current == nullptr || (line[0] != '"' && line[0] != '@'))
            LineParser::bad();
        RegValue v;
        parseValueLine(line, v);
        // The last of several lines with the same name wins but keeps the place of the first, so a
        // key holds each value name once.
        if (RegValue* old = findValue(*current, v.name))
            *old = std::move(v);
        else
            current->values.push_back(std::move(v));
    }
}

std::string hivePath(int hive) { return statePath(hiveFiles[hive]); }

// Reads a hive file whole into `text`; false for a missing file (an empty hive).
bool readHiveText(int hive, std::string& text)
{
    std::string path = hivePath(hive);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // test below then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw RegError{static_cast<LONG>(errnoToWinError(errno))};
    }
    struct stat st;
    // Collects a failure of the calls below, so that the descriptor is closed before the error is
    // thrown.
    LONG rc = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0) {
        rc = static_cast<LONG>(errnoToWinError(errno));
    } else if (!S_ISREG(st.st_mode)) {
        rc = ERROR_ACCESS_DENIED;
    } else {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = static_cast<LONG>(errnoToWinError(errno));
                break;
            }
            if (n == 0)
                break;
            // Tested before the block is added, so a hive of exactly the limit is still accepted.
            if (text.size() + static_cast<size_t>(n) > maxHiveBytes) {
                rc = ERROR_INVALID_DATA;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (rc != ERROR_SUCCESS)
        throw RegError{rc};
    return true;
}

// Reads a hive file into `root`, for a change; a missing file is an empty hive.
void loadHive(int hive, RegNode& root)
{
    std::string text;
    if (readHiveText(hive, text))
        parseHive(text, root);
}

// The last parse of each hive file for the calls that only read, kept with the
// text it was parsed from. Every call still reads the file whole; the parse is
// taken again only when the text is byte for byte the one it came from, so a
// hive that another process or handle rewrote in between is always seen as it is
// now. Larger hives are parsed on every call and not kept.
struct HiveSnapshot {
    std::string text;
    // Const and shared: a call that is still reading this tree keeps it alive when another thread
    // puts a newer one in its place.
    std::shared_ptr<const RegNode> root;
};

// Bounds both the memory kept for a hive and the cost of comparing its text on each read.
constexpr size_t maxKeptHiveBytes = 64u << 10;
std::mutex snapshotLock;
HiveSnapshot snapshots[2];

std::shared_ptr<const RegNode> readHive(int hive)
{
    // Reading takes no lock file. saveHive renames a complete new file into place, so an open
    // descriptor shows one whole version.
    std::string text;
    if (!readHiveText(hive, text))
        return std::make_shared<const RegNode>();
    {
        std::lock_guard<std::mutex> guard(snapshotLock);
        const HiveSnapshot& kept = snapshots[hive];
        if (kept.root != nullptr && kept.text == text)
            return kept.root;
    }
    // Parsed outside snapshotLock, so a long parse does not hold up other readers. Two threads may
    // parse the same text at once; the later one to finish is kept, and both trees are good.
    auto root = std::make_shared<RegNode>();
    parseHive(text, *root);
    // A text that fails to parse throws before this point, so a snapshot comes from a hive that
    // parsed.
    if (text.size() <= maxKeptHiveBytes) {
        std::lock_guard<std::mutex> guard(snapshotLock);
        snapshots[hive].text = std::move(text);
        snapshots[hive].root = root;
    }
    return root;
}

// Writes a hive through an exclusive temporary file beside it renamed into
// place, so readers see the old or the new hive.
void saveHive(int hive, const RegNode& root)
{
    // The first line starts with '#', which parseHive skips as a comment.
    std::string text = std::string("# Registry hive ") + hiveNames[hive] + "\n";
    KeyPath path;
    putNode(text, root, path);
    if (DWORD rc = writeStateFile(hivePath(hive), text); rc != ERROR_SUCCESS)
        throw RegError{static_cast<LONG>(rc)};
}

// Holds the hive's lock file for a load-modify-save, so that two writers (in
// this process or another) never lose each other's change.
class HiveLock {
public:
    explicit HiveLock(int hive)
    {
        // The lock file lies in this directory, which may not exist before the first write.
        if (DWORD rc = ensureStateDir("registry"); rc != ERROR_SUCCESS)
            throw RegError{static_cast<LONG>(rc)};
        // A file of its own is locked because saveHive renames a new file over the hive. A lock on
        // the hive file would stay with the replaced one, and the next writer would not see it.
        std::string path = hivePath(hive) + ".lock";
        DWORD err = ERROR_SUCCESS;
        fd_ = openStateFile(path, O_RDWR, &err);
        if (fd_ < 0)
            throw RegError{static_cast<LONG>(err)};
        // A flock belongs to the opened file, and each HiveLock opens its own, so threads of one
        // process shut each other out just as separate processes do.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int err = errno;
                ::close(fd_);
                // The destructor does not run for an object whose constructor throws, hence the
                // close just above.
                throw RegError{static_cast<LONG>(errnoToWinError(err))};
            }
        }
    }
    // Closing the descriptor gives up the lock.
    ~HiveLock() { ::close(fd_); }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

private:
    int fd_ = -1;
};

// Looks a handle up: the predefined keys, or a handle this layer handed out.
bool resolveHandle(HKEY key, KeyHandle& out)
{
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        out.hive = key == HKEY_LOCAL_MACHINE ? hiveLocalMachine : hiveCurrentUser;
        out.path.clear();
        out.access = KEY_ALL_ACCESS;
        return true;
    }
    std::lock_guard<std::mutex> guard(handleLock);
    auto* h = reinterpret_cast<KeyHandle*>(key);
    if (liveHandles.count(h) == 0)
        return false;
    // A copy, taken under the lock, so another thread may close the handle while this call goes
    // on.
    out = *h;
    return true;
}

HKEY newHandle(int hive, KeyPath path, REGSAM access)
{
    // Owned by the unique_ptr until the set has taken the address; if the insert throws, the
    // handle is freed and not leaked.
    auto h = std::make_unique<KeyHandle>(KeyHandle{hive, std::move(path), access});
    std::lock_guard<std::mutex> guard(handleLock);
    liveHandles.insert(h.get());
    return reinterpret_cast<HKEY>(h.release());
}

// Hands the caller a new handle to the key at `path` of `hive`.
LONG giveHandle(int hive, KeyPath path, REGSAM access, PHKEY result)
{
    try {
        *result = newHandle(hive, std::move(path), access);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

// Runs `step` on the handle behind `key` when it holds the rights `need`, and
// turns the failures of the hive code into the Windows codes they carry.
template <class Step>
LONG onHandle(HKEY key, REGSAM need, Step&& step)
{
    try {
        KeyHandle h;
        if (!resolveHandle(key, h))
            return ERROR_INVALID_HANDLE;
        // Every bit of `need` must be held. A need of 0 lets any live handle pass, and the step
        // can then test `access` itself, as RegCreateKeyExA does.
        if ((h.access & need) != need)
            return ERROR_ACCESS_DENIED;
        return step(h);
    } catch (const RegError& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// Runs `body` on the key behind `key` in the hive as its file holds it now,
// without changing it.
template <class Body>
LONG readKey(HKEY key, REGSAM need, Body&& body)
{
    return onHandle(key, need, [&](const KeyHandle& h) -> LONG {
        // This pointer keeps the tree alive while the body uses `node`, even if the snapshot is
        // replaced meanwhile.
        const std::shared_ptr<const RegNode> root = readHive(h.hive);
        const RegNode* node = findNode(*root, h.path);
        if (node == nullptr)
            return errKeyDeleted;
        return body(h, *node);
    });
}

// Runs `body` on the key behind `key` in a freshly read hive under the hive
// lock, saving the hive when the body reports a change.
template <class Body>
LONG withKey(HKEY key, REGSAM need, Body&& body)
{
    return onHandle(key, need, [&](const KeyHandle& h) -> LONG {
        // Taken before the load and held until after the save, so the tree read here has the last
        // writer's change in it. The body must not call withKey on the same hive: that would open
        // the lock file again and wait for itself.
        HiveLock lock(h.hive);
        // A private tree and not the shared snapshot, because readers in other threads may be
        // using that one.
        RegNode root;
        loadHive(h.hive, root);
        RegNode* node = findNode(root, h.path);
        if (node == nullptr)
            return errKeyDeleted;
        bool changed = false;
        LONG rc = body(h, root, *node, changed);
        // When the body fails, the tree is dropped with whatever was changed in it, and the file
        // stays as it was.
        if (rc == ERROR_SUCCESS && changed)
            saveHive(h.hive, root);
        return rc;
    });
}

// A null name and an empty one both mean the key's default value.
std::string valueNameOf(LPCSTR name) { return name != nullptr ? name : ""; }

// Copies value data to the caller by the Windows size rules.
LONG giveData(const RegValue& v, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    if (type != nullptr)
        *type = v.type;
    DWORD size = static_cast<DWORD>(v.data.size());
    // No buffer means the caller asks for the size alone, which succeeds.
    if (data == nullptr) {
        if (cbData != nullptr)
            *cbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied when the buffer is short: 5 bytes of data with *cbData at 4 give
    // ERROR_MORE_DATA and set *cbData to 5. The callers have made sure that cbData is not null
    // when data is given.
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0)
        std::memcpy(data, v.data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Copies a name to the caller: `*cch` is the buffer size on entry and the
// name's length without NUL on return.
LONG giveName(const std::string& name, LPSTR buf, LPDWORD cch)
{
    DWORD len = static_cast<DWORD>(name.size());
    // Less-or-equal leaves room for the NUL: a name of 3 characters needs *cch to be at least 4.
    // Either way *cch comes back as 3.
    if (*cch <= len) {
        *cch = len;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buf, name.data(), len);
    buf[len] = '\0';
    *cch = len;
    return ERROR_SUCCESS;
}

} // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM samDesired, PHKEY result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != 0)
        return ERROR_INVALID_PARAMETER;
    KeyPath sub;
    // A name that cannot be stored cannot exist either, so opening reports it as not found, while
    // RegCreateKeyExA calls it an invalid parameter.
    if (!splitKeyName(subKey, sub))
        return ERROR_FILE_NOT_FOUND;
    KeyPath found;
    int hive = 0;
    LONG rc = readKey(key, 0, [&](const KeyHandle& h, const RegNode& node) -> LONG {
        const RegNode* cur = &node;
        found = h.path;
        hive = h.hive;
        for (const auto& part : sub) {
            cur = findChild(*cur, part);
            if (cur == nullptr)
                return ERROR_FILE_NOT_FOUND;
            // Takes the spelling stored in the hive and not the caller's, which may differ in
            // case.
            found.push_back(cur->name);
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    return giveHandle(hive, std::move(found), samDesired, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM samDesired, const void* securityAttributes, PHKEY result,
                     LPDWORD disposition)
{
    (void)className;
    (void)securityAttributes;
    if (result == nullptr || subKey == nullptr || reserved != 0)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options != REG_OPTION_NON_VOLATILE)
        return ERROR_NOT_SUPPORTED;
    KeyPath sub;
    if (!splitKeyName(subKey, sub))
        return ERROR_INVALID_PARAMETER;
    KeyPath found;
    int hive = 0;
    DWORD how = REG_OPENED_EXISTING_KEY;
    LONG rc = withKey(key, 0, [&](const KeyHandle& h, RegNode&, RegNode& node, bool& changed) -> LONG {
        // splitKeyName limited the new part alone; the whole path must keep to the limit too. A
        // handle 500 levels deep with 20 more would make 520, and parseHive would then refuse the
        // entire saved hive.
        if (h.path.size() + sub.size() > maxKeyDepth)
            return ERROR_INVALID_PARAMETER;
        found = h.path;
        hive = h.hive;
        RegNode* cur = &node;
        for (const auto& part : sub) {
            RegNode* child = findChild(*cur, part);
            if (child == nullptr) {
                // The right to create is needed when a level is missing; a path that exists in
                // full is opened without it.
                if ((h.access & KEY_CREATE_SUB_KEY) == 0)
                    return ERROR_ACCESS_DENIED;
                cur->children.push_back(std::make_unique<RegNode>());
                child = cur->children.back().get();
                child->name = part;
                // Creating one level is enough to report the key as new, even when its parents
                // existed.
                how = REG_CREATED_NEW_KEY;
                changed = true;
            }
            found.push_back(child->name);
            cur = child;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    // The hive is saved by now, so a failure here reports an error although the key exists.
    rc = giveHandle(hive, std::move(found), samDesired, result);
    if (rc == ERROR_SUCCESS && disposition != nullptr)
        *disposition = how;
    return rc;
}

LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result)
{
    // A null name becomes an empty path, which opens the key itself once more.
    return RegCreateKeyExA(key, subKey != nullptr ? subKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey)
{
    if (subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyPath sub;
    if (!splitKeyName(subKey, sub))
        return ERROR_FILE_NOT_FOUND;
    return withKey(key, 0, [&](const KeyHandle& h, RegNode& root, RegNode&, bool& changed) -> LONG {
        // The path is built from the hive root because an empty `sub` names the handle's own key,
        // whose parent lies outside the node that withKey passes in.
        KeyPath full = h.path;
        full.insert(full.end(), sub.begin(), sub.end());
        if (full.empty())
            return ERROR_ACCESS_DENIED;   // a hive's root cannot be deleted
        KeyPath parentPath(full.begin(), full.end() - 1);
        RegNode* parent = findNode(root, parentPath);
        if (parent == nullptr)
            return ERROR_FILE_NOT_FOUND;
        auto it = std::find_if(parent->children.begin(), parent->children.end(),
                               [&](const std::unique_ptr<RegNode>& c) { return sameName(c->name, full.back()); });
        if (it == parent->children.end())
            return ERROR_FILE_NOT_FOUND;
        if (!(*it)->children.empty())
            return ERROR_ACCESS_DENIED;   // only keys without subkeys can be deleted
        // Handles open on this key stay in the live set. Later calls on them get errKeyDeleted,
        // until a key is created at the same path again.
        parent->children.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD cbData)
{
    if (reserved != nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::string name = valueNameOf(valueName);
    return readKey(key, KEY_QUERY_VALUE, [&](const KeyHandle&, const RegNode& node) -> LONG {
        const RegValue* v = findValue(node, name);
        if (v == nullptr)
            return ERROR_FILE_NOT_FOUND;
        return giveData(*v, type, data, cbData);
    });
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData)
{
    // A null pointer is accepted with a size of 0, which sets an empty value.
    if (reserved != 0 || (data == nullptr && cbData != 0) || cbData > maxValueBytes)
        return ERROR_INVALID_PARAMETER;
    if (!supportedType(type))
        return ERROR_NOT_SUPPORTED;
    std::string name = valueNameOf(valueName);
    if (name.size() > maxValueName)
        return ERROR_INVALID_PARAMETER;
    return withKey(key, KEY_SET_VALUE, [&](const KeyHandle&, RegNode&, RegNode& node, bool& changed) -> LONG {
        // The bytes are stored exactly as given: no NUL is added to a string and no size is
        // checked against the type.
        std::string bytes;
        if (cbData != 0)
            bytes.assign(reinterpret_cast<const char*>(data), cbData);
        // An existing value is replaced in place and keeps its index and the spelling of its name;
        // a new one goes to the end.
        if (RegValue* v = findValue(node, name)) {
            v->type = type;
            v->data = std::move(bytes);
        } else {
            node.values.push_back(RegValue{name, type, std::move(bytes)});
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName)
{
    std::string name = valueNameOf(valueName);
    return withKey(key, KEY_SET_VALUE, [&](const KeyHandle&, RegNode&, RegNode& node, bool& changed) -> LONG {
        auto it = std::find_if(node.values.begin(), node.values.end(),
                               [&](const RegValue& v) { return sameName(v.name, name); });
        if (it == node.values.end())
            return ERROR_FILE_NOT_FOUND;
        // Later values move down by one index, so a loop over RegEnumValueA that deletes as it
        // goes has to ask for the same index again.
        node.values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    if (valueName == nullptr || cchValueName == nullptr || reserved != nullptr ||
        (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    return readKey(key, KEY_QUERY_VALUE, [&](const KeyHandle&, const RegNode& node) -> LONG {
        if (index >= node.values.size())
            return ERROR_NO_MORE_ITEMS;
        // Values are numbered in their stored order, unsorted, unlike the subkeys in
        // RegEnumKeyExA.
        const RegValue& v = node.values[index];
        // Both copies are tried before either result is looked at, so one call gives the caller
        // both sizes needed. When both buffers are short, the two codes are the same.
        LONG rc = giveName(v.name, valueName, cchValueName);
        LONG drc = giveData(v, type, data, cbData);
        return rc != ERROR_SUCCESS ? rc : drc;
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved,
                   LPSTR className, LPDWORD cchClass, void* lastWriteTime)
{
    if (name == nullptr || cchName == nullptr || reserved != nullptr ||
        (className != nullptr && cchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    // The hive text holds no times, so a caller that asks for one is refused rather than given a
    // made-up value.
    if (lastWriteTime != nullptr)
        return ERROR_NOT_SUPPORTED;
    return readKey(key, KEY_ENUMERATE_SUB_KEYS, [&](const KeyHandle&, const RegNode& node) -> LONG {
        if (index >= node.children.size())
            return ERROR_NO_MORE_ITEMS;
        std::vector<const RegNode*> sorted;
        sorted.reserve(node.children.size());
        for (const auto& c : node.children)
            sorted.push_back(c.get());
        // The index counts in name order, so it does not depend on the order the keys were created
        // in. A key added or deleted between two calls still shifts the ones after it.
        std::stable_sort(sorted.begin(), sorted.end(), lessName);
        LONG rc = giveName(sorted[index]->name, name, cchName);
        // Keys are stored without a class, so the name handed back is empty. It still needs room
        // for its NUL, so a *cchClass of 0 gives ERROR_MORE_DATA.
        if (rc == ERROR_SUCCESS && className != nullptr)
            rc = giveName("", className, cchClass);
        return rc;
    });
}

LONG RegCloseKey(HKEY key)
{
    // The predefined keys are constants outside liveHandles, so there is nothing to free and they
    // stay usable.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER)
        return ERROR_SUCCESS;
    KeyHandle* h = reinterpret_cast<KeyHandle*>(key);
    {
        std::lock_guard<std::mutex> guard(handleLock);
        // Erasing under the lock decides which of two threads closing the same handle goes on, so
        // it is deleted once.
        if (liveHandles.erase(h) == 0)
            return ERROR_INVALID_HANDLE;
    }
    // Calls still running with this handle work on the copy from resolveHandle, so freeing it here
    // does not disturb them.
    delete h;
    return ERROR_SUCCESS;
}

} // namespace win
