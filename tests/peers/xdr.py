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


# ---- The grid protocol -------------------------------------------------------
#
# Every grid message is a 28-byte header of seven big-endian ints (version,
# operation code, body length, 0, status, options, 0; the options word is 0 on
# the wire) and the body. 64-bit values travel as two unsigned words, the LOW
# word first. Nested records sit in frames whose word counts itself (see
# Writer.prefixed / Reader.prefixed). An opaque blob is its length as an int,
# then the same bytes as counted bytes (so the length appears twice). A typed
# value is a tag word (1..13) and the value of that type.

GRID_HEADER_SIZE = 28
GRID_VERSION = 6


def put_grid_header(w, op, length, status=0, version=GRID_VERSION):
    w.int(version).int(op).int(length).int(0).int(status).int(0).int(0)
    return w


def get_grid_header(r):
    """The header as a dict; the reserved and options words are read and dropped."""
    version, op, length, _, status, _, _ = (r.int() for _ in range(7))
    if length < 0:
        raise XdrError("negative body length %d" % length)
    return {"version": version, "op": op, "length": length, "status": status}


def grid_message(op, body=b"", status=0):
    """A whole message: header with the body's length, then the body."""
    return put_grid_header(Writer(), op, len(body), status).raw(body).data()


def put_u64(w, value):
    value &= 0xFFFFFFFFFFFFFFFF  # signed values as their two's complement
    return w.uint(value & 0xFFFFFFFF).uint(value >> 32)


def get_u64(r):
    low = r.uint()
    return (r.uint() << 32) | low


def get_i64(r):
    value = get_u64(r)
    return value - (1 << 64) if value >> 63 else value


def get_long(r):
    """A 64-bit value received into a 32-bit long: the low word alone, signed."""
    low = get_u64(r) & 0xFFFFFFFF
    return low - (1 << 32) if low >> 31 else low


def put_blob(w, data):
    data = bytes(data)
    return w.int(len(data)).opaque(data)


def get_blob(r):
    n = r.int()
    if n < 0:
        raise XdrError("negative blob length %d" % n)
    return r.opaque(maxlen=n)


# tag -> (put, get) of the typed value's payload
_TYPED = {
    1: (lambda w, v: w.int(v), lambda r: r.int()),          # char
    2: (lambda w, v: w.uint(v), lambda r: r.uint()),        # unsigned char
    3: (lambda w, v: w.int(v), lambda r: r.int()),          # short
    4: (lambda w, v: w.uint(v), lambda r: r.uint()),        # unsigned short
    5: (lambda w, v: w.int(v), lambda r: r.int()),          # int
    6: (lambda w, v: w.uint(v), lambda r: r.uint()),        # unsigned int
    7: (put_u64, get_i64),                                  # signed 64-bit
    8: (put_u64, get_u64),                                  # unsigned 64-bit
    9: (lambda w, v: w.float(v), lambda r: r.float()),      # float
    10: (lambda w, v: w.raw(struct.pack(">d", v)),
         lambda r: struct.unpack(">d", r.fixed(8))[0]),    # double
    11: (lambda w, v: w.int(1 if v else 0), lambda r: r.int() != 0),  # boolean
    12: (put_u64, get_long),                                # long
    13: (lambda w, v: w.string("" if v is None else v), lambda r: r.string()),
}


def put_typed(w, tag, value):
    if tag not in _TYPED:
        raise XdrError("unknown typed-value tag %r" % (tag,))
    w.int(tag)
    _TYPED[tag][0](w, value)
    return w


def get_typed(r):
    """(tag, value) of a typed value; an unknown tag fails."""
    tag = r.int()
    if tag not in _TYPED:
        raise XdrError("unknown typed-value tag %d" % tag)
    return tag, _TYPED[tag][1](r)
