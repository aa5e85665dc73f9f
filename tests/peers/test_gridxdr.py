"""Tests of the peers' grid XDR: golden bytes written out from the wire layout.

Run: python3 -m unittest discover -s tests/peers -p 'test_*.py'
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import xdr  # noqa: E402


def words(*values):
    return b"".join(v.to_bytes(4, "big") for v in values)


class GridXdrTest(unittest.TestCase):
    def test_header(self):
        msg = xdr.grid_message(39)
        self.assertEqual(msg, words(6, 39, 0, 0, 0, 0, 0))
        body = words(7)
        msg = xdr.grid_message(68, body, status=3)
        self.assertEqual(msg[:28], words(6, 68, 4, 0, 3, 0, 0))
        hdr = xdr.get_grid_header(xdr.Reader(msg))
        self.assertEqual(hdr, {"version": 6, "op": 68, "length": 4, "status": 3})
        with self.assertRaises(xdr.XdrError):
            xdr.get_grid_header(xdr.Reader(msg[:27]))
        with self.assertRaises(xdr.XdrError):
            xdr.get_grid_header(xdr.Reader(words(6, 1, 0xFFFFFFFF, 0, 0, 0, 0)))

    def test_sixty_four_bit_low_word_first(self):
        w = xdr.Writer()
        xdr.put_u64(w, 0x0000000100000002)
        xdr.put_u64(w, -1)
        self.assertEqual(w.data(), words(2, 1, 0xFFFFFFFF, 0xFFFFFFFF))
        r = xdr.Reader(w.data())
        self.assertEqual(xdr.get_u64(r), 0x100000002)
        self.assertEqual(xdr.get_i64(r), -1)
        self.assertEqual(xdr.get_long(xdr.Reader(words(2, 1))), 2)
        self.assertEqual(xdr.get_long(xdr.Reader(words(0xFFFFFFFE, 0))), -2)

    def test_blob(self):
        w = xdr.put_blob(xdr.Writer(), b"hello")
        self.assertEqual(w.data(), words(5, 5) + b"hello\0\0\0")
        self.assertEqual(xdr.get_blob(xdr.Reader(w.data())), b"hello")
        for bad in (words(5, 6) + b"hello!\0\0", words(0xFFFFFFFF, 0), words(5, 5) + b"hel"):
            with self.assertRaises(xdr.XdrError):
                xdr.get_blob(xdr.Reader(bad))

    def test_typed_values(self):
        cases = [
            (5, -3, words(5, 0xFFFFFFFD)),
            (7, -2, words(7, 0xFFFFFFFE, 0xFFFFFFFF)),
            (8, 0x100000002, words(8, 2, 1)),
            (11, True, words(11, 1)),
            (12, -5, words(12, 0xFFFFFFFB, 0xFFFFFFFF)),
            (13, "on", words(13, 2) + b"on\0\0"),
            (13, None, words(13, 0)),
        ]
        for tag, value, wire in cases:
            with self.subTest(tag=tag, value=value):
                self.assertEqual(xdr.put_typed(xdr.Writer(), tag, value).data(), wire)
                got_tag, got = xdr.get_typed(xdr.Reader(wire))
                self.assertEqual(got_tag, tag)
                self.assertEqual(got, "" if value is None else value)
        for tag in (0, 14):
            with self.assertRaises(xdr.XdrError):
                xdr.put_typed(xdr.Writer(), tag, 1)
            with self.assertRaises(xdr.XdrError):
                xdr.get_typed(xdr.Reader(words(tag, 1)))

    def test_frames_in_a_grid_body(self):
        # An attribute list: count, then each attribute in a self-counting frame.
        w = xdr.Writer().int(1)
        w.prefixed(lambda f: xdr.put_typed(f.string("n"), 5, 7))
        self.assertEqual(w.data(), words(1, 20, 1) + b"n\0\0\0" + words(5, 7))
        r = xdr.Reader(w.data())
        self.assertEqual(r.count(), 1)
        self.assertEqual(r.prefixed(lambda f: (f.string(), xdr.get_typed(f))), ("n", (5, 7)))
        with self.assertRaises(xdr.XdrError):
            xdr.Reader(words(3, 0)).prefixed(lambda f: f.int())


if __name__ == "__main__":
    unittest.main()
