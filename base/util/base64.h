// Standard Base64 (the RFC 4648 alphabet, '=' padding) for the library's opaque
// fields and the process layer's stored texts.
#pragma once

// Encodes `len` bytes of `data` into `buf` (`size` bytes) and terminates it. Each
// group of 4 characters needs room for 6 more bytes. Returns the characters written
// plus 1 (the terminator), or -1 when the buffer is too small or an argument is bad.
int base64Encode_(const unsigned char* data, int len, char* buf, int size);
// Decodes `text` into `buf` (`size` bytes; a null buffer only counts). White space is
// skipped; decoding stops at the first '=', after which the padding must be complete
// and only white space may follow. Returns the bytes decoded, or -1 for a character
// outside the alphabet, bad padding, an unfinished group, or a byte that would not
// fit. Never writes past `size` bytes.
int base64Decode_(const char* text, unsigned char* buf, int size);
