// State files of the stand-in layer: whole-file replacement and text escaping.
#include "win/statefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "win/lasterror.h"

namespace win {

namespace {

// Writes all of `text`, going on after short writes. Returns 0 or the errno.
int writeAll(int fd, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A zero return for a non-empty request makes no progress, so it becomes EIO instead of
        // looping forever.
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Gives 0 to 15 for a digit of either case and -1 otherwise; the callers test for a negative value
// before they combine two digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

DWORD writeStateFile(const std::string& path, std::string_view text, unsigned mode)
{
    try {
        std::string tmpl = path + ".XXXXXX";
        // mkostemp writes the chosen name into its argument, so it gets a writable copy with its
        // own terminating NUL.
        std::vector<char> tmp(tmpl.begin(), tmpl.end());
        tmp.push_back('\0');
        int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0)
            return errnoToWinError(errno);
        // mkostemp creates the file with mode 0600, so fchmod is needed just for another mode.
        // From here `err` holds the first failing errno, and later steps other than close are
        // skipped once it is set.
        int err = (mode & 07777) != 0600 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 ? errno : 0;
        if (err == 0)
            err = writeAll(fd, text);
        // The data must reach the disk before the rename; otherwise a crash could leave the new
        // name on an incomplete file.
        if (err == 0 && ::fsync(fd) != 0)
            err = errno;
        if (::close(fd) != 0 && err == 0)
            err = errno;
        if (err == 0 && ::rename(tmp.data(), path.c_str()) != 0)
            err = errno;
        if (err != 0) {
            ::unlink(tmp.data());
            return errnoToWinError(err);
        }
        return ERROR_SUCCESS;
    } catch (...) {
        // The string and the vector are built before mkostemp runs, so running out of memory there
        // leaves no temporary behind.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void appendEscapedText(std::string& out, std::string_view text, bool escapeQuote)
{
    static const char hex[] = "0123456789abcdef";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test;
        // as unsigned they are copied unchanged, which keeps UTF-8 intact.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c == '"' && escapeQuote) {
                out += "\\\"";
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                // High digit first: byte 0x1b gives 1 and 11, written as \x1b.
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
}

bool readEscapedText(std::string_view in, size_t* pos, char stop, std::string* out)
{
    size_t p = *pos;
    for (;;) {
        if (p >= in.size()) {
            *pos = p;
            return false;
        }
        char c = in[p++];
        // An escaped stop character is not seen here, because the code below consumes it together
        // with its backslash.
        if (c == stop) {
            *pos = p;
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (p >= in.size()) {
            *pos = p;
            return false;
        }
        char e = in[p++];
        switch (e) {
        case '\\': *out += '\\'; break;
        case '"': *out += '"'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '0': *out += '\0'; break;
        case 'x': {
            // Both digits must lie inside `in` before either is read; a text cut short gives -1
            // and is refused.
            int hi = p + 2 <= in.size() ? hexValue(in[p]) : -1;
            int lo = p + 2 <= in.size() ? hexValue(in[p + 1]) : -1;
            if (hi < 0 || lo < 0) {
                *pos = p;
                return false;
            }
            *out += static_cast<char>(hi * 16 + lo);
            p += 2;
            break;
        }
        default:
            *pos = p;
            return false;
        }
    }
}

std::string hexText(const BYTE* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool hexBytes(std::string_view text, std::vector<BYTE>* out)
{
    out->clear();
    if (text.size() % 2 != 0)
        return false;
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Bytes decoded before the bad digit are dropped, so a failure leaves `out` empty.
            out->clear();
            return false;
        }
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

} // namespace win
