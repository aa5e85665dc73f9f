"""Small XDR reader and writer for the test peers.

Big-endian 32-bit words: signed and unsigned integers, floats, strings and
counted bytes padded to a multiple of four, fixed-length byte runs, arrays and
length-prefixed elements (a word that counts itself and the element, then the
element). Every read is checked against what the buffer holds, and every
string, byte count and element count against its bound, so a peer's lengths
can never make the reader run off the end or allocate without limit.
"""

import struct


class XdrError(Exception):
    """A value that does not fit its field, or input that ends too soon."""


def _pad(n):
    return (4 - n % 4) % 4


def text_bytes(value):
    """Bytes of a text as it goes on the wire (str is UTF-8, bytes as given)."""
    if isinstance(value, bytes):
        return value
    return str(value).encode("utf-8", "surrogateescape")


class Writer:
    """Appends XDR items to a growing byte buffer."""

    def __init__(self):
        self._buf = bytearray()

    def __len__(self):
        return len(self._buf)

    def data(self):
        return bytes(self._buf)

    def int(self, value):
        if not -0x80000000 <= value <= 0x7FFFFFFF:
            raise XdrError("int out of range: %r" % (value,))
        self._buf += struct.pack(">i", value)
        return self

    def uint(self, value):
        if not 0 <= value <= 0xFFFFFFFF:
            raise XdrError("unsigned int out of range: %r" % (value,))
        self._buf += struct.pack(">I", value)
        return self

    def float(self, value):
        self._buf += struct.pack(">f", value)
        return self

    def fixed(self, data):
        """Bytes as they are, padded to a multiple of four."""
        self._buf += data + b"\0" * _pad(len(data))
        return self

    def opaque(self, data, maxlen=None):
        """Counted bytes: length word, the bytes, padding."""
        data = bytes(data)
        if maxlen is not None and len(data) > maxlen:
            raise XdrError("opaque of %d bytes exceeds %d" % (len(data), maxlen))
        self.uint(len(data))
        return self.fixed(data)

    def string(self, value, maxlen=None):
        """XDR string: length word, bytes, padding; at most maxlen bytes."""
        data = text_bytes(value)
        if maxlen is not None and len(data) > maxlen:
            raise XdrError("string of %d bytes exceeds %d" % (len(data), maxlen))
        self.uint(len(data))
        return self.fixed(data)

    def array(self, items, put):
        """Each item through put(writer, item); no count word (callers send it)."""
        for item in items:
            put(self, item)
        return self

    def prefixed(self, put):
        """One element framed by a length word that counts itself and the element."""
        start = len(self._buf)
        self._buf += b"\0\0\0\0"
        put(self)
        struct.pack_into(">I", self._buf, start, len(self._buf) - start)
        return self

    def raw(self, data):
        self._buf += data
        return self


class Reader:
    """Reads XDR items from a byte buffer, failing cleanly on short input."""

    def __init__(self, data, start=0, end=None):
        self._data = bytes(data)
        self._pos = start
        self._end = len(self._data) if end is None else end
        if not 0 <= self._pos <= self._end <= len(self._data):
            raise XdrError("bad reader bounds")

    @property
    def pos(self):
        return self._pos

    def remaining(self):
        return self._end - self._pos

    def _take(self, n):
        if n < 0 or n > self.remaining():
            raise XdrError("need %d bytes, %d left" % (n, self.remaining()))
        chunk = self._data[self._pos:self._pos + n]
        self._pos += n
        return chunk

    def int(self):
        return struct.unpack(">i", self._take(4))[0]

    def uint(self):
        return struct.unpack(">I", self._take(4))[0]

    def float(self):
        return struct.unpack(">f", self._take(4))[0]

    def fixed(self, n):
        data = self._take(n)
        self._take(_pad(n))
        return data

    def opaque(self, maxlen=None):
        n = self.uint()
        if maxlen is not None and n > maxlen:
            raise XdrError("opaque of %d bytes exceeds %d" % (n, maxlen))
        return self.fixed(n)

    def string_bytes(self, maxlen=None):
        n = self.uint()
        if maxlen is not None and n > maxlen:
            raise XdrError("string of %d bytes exceeds %d" % (n, maxlen))
        return self.fixed(n)

    def string(self, maxlen=None):
        return self.string_bytes(maxlen).decode("utf-8", "surrogateescape")

    def count(self, item_size=4, limit=None):
        """An element count: never negative, never more items than bytes can hold."""
        n = self.int()
        if n < 0:
            raise XdrError("negative count %d" % n)
        if limit is not None and n > limit:
            raise XdrError("count %d exceeds %d" % (n, limit))
        if item_size > 0 and n * item_size > self.remaining():
            raise XdrError("count %d cannot fit in %d bytes" % (n, self.remaining()))
        return n

    def array(self, n, get):
        """n items through get(reader); n must already be checked."""
        return [get(self) for _ in range(n)]

    def prefixed(self, get):
        """One length-prefixed element; continues after the whole element."""
        start = self._pos
        total = self.uint()
        if total < 4 or total - 4 > self.remaining():
            raise XdrError("element length %d does not fit %d bytes" %
                           (total, self.remaining()))
        sub = Reader(self._data, self._pos, start + total)
        value = get(sub)
        self._pos = start + total
        return value

    def rest(self):
        return self._take(self.remaining())
