// Parsers of the bracket and brace settings with which the grid client configures
// TLS: key=value items of a NAME[key=value,...] text, and the server-authentication
// setting (NONE, HOST, or {default}key{name}...).
#pragma once

// The keys a bracket option may hold: its name prefix and a null-terminated list of
// key names.
struct bracketOptKeys {
    const char* prefix;
    const char* const* names;
};

// Finds `keyName` in an option text of the form NAME[key=value,key=value,...] and
// copies its value into `buf` (`size` bytes). A key matches when the key name begins
// with it. With `allowed`, the text must begin with its prefix (any case) followed
// by '[', and every key met must begin some allowed name. 0 with the value, 0 with
// an empty buffer when the key is not present (or the text is null), -1 for a bad
// text, a disallowed key, or a value of `size` characters or more.
int getBracketOption_(const char* text, const bracketOptKeys* allowed, const char* keyName, char* buf,
                      int size);

inline constexpr int serverAuthNameSize = 1024;

// Result of parseServerAuth_: mode 0 none, 1 host, 2 name (in `name`).
struct serverAuth {
    int mode;
    char name[serverAuthNameSize];
};

// Parses a server-authentication setting for the peer `peer`: "NONE" (any case) is
// mode 0, "HOST" mode 1; otherwise an optional default "{name}" followed by entries
// "key{name}", of which the first whose key begins `peer` gives mode 2 with its name,
// else the default. 0, or -1 for a malformed setting or when no name applies. Without
// a result record only the syntax is checked.
int parseServerAuth_(const char* setting, const char* peer, serverAuth* result);
