// State files of the stand-in layer: the one way a whole state file is replaced
// (registry hives, kept access lists, network drives), the one text escaping
// that keeps a text inside its field (registry hive texts, event-log fields), and
// the one hexadecimal form of bytes in a state file (password digests, kept DACLs).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win {

// Replaces the file at `path` with `text`: writes a temporary file beside it
// (created exclusively with mode 0600, so nothing planted at its name is followed),
// flushes it to disk and renames it over `path`, so readers see the old or the new
// file, never a part. A symlink at `path` is replaced, not written through. On any
// failure the temporary is removed and the old file is left as it was.
// Returns ERROR_SUCCESS or the Windows code of the failing step. `mode` is the
// finished file's mode (0644 for a file every user reads).
DWORD writeStateFile(const std::string& path, std::string_view text, unsigned mode = 0600);

// Appends `text` to `out` escaped so that it holds no control character: a
// backslash is written \\, a tab \t, line ends \n and \r, other control characters
// (and DEL) \xHH; with `escapeQuote` a '"' is written \" as well.
void appendEscapedText(std::string& out, std::string_view text, bool escapeQuote);

// Reads an escaped text from `in` at *pos up to the first unescaped `stop`, which
// is consumed, into `out`. Takes \\, \", \n, \r, \t, \0 and \xHH (either case);
// any other byte stands for itself. Returns false on another escape or when `stop`
// never comes; *pos is then somewhere inside the text.
bool readEscapedText(std::string_view in, size_t* pos, char stop, std::string* out);

// `n` bytes as lower-case hexadecimal, two digits a byte.
std::string hexText(const BYTE* p, size_t n);
// The bytes of a hexadecimal text (either case) into `out`, which is replaced.
// False for an odd length or a character that is no hexadecimal digit; "" gives
// no bytes.
bool hexBytes(std::string_view text, std::vector<BYTE>* out);

} // namespace win
