"""The files of a series and the bytes they hold: the naming of a series
(stem_NNN.ext), and one file read back as a stream, plain or gzip (one
stream or many members), telling a clean end from a cut. Used by one
thread at a time."""

import os
import re
import zlib

__all__ = ["FormatError", "CutWarning", "series_files", "Stream"]


class FormatError(ValueError):
    """A file that is damaged or not in the format it is read as."""


class CutWarning(UserWarning):
    """A series whose last file ends short (a writer that died): what is
    before the cut was read."""


# stem, "_", the number (at least 3 digits), ".", the extension (the last
# path component's, possibly empty).
_NAME = re.compile(r"^(?P<stem>.*)_(?P<number>\d{3,})\.(?P<ext>[^/]*)$")

_GZIP_MAGIC = b"\x1f\x8b"
_READ_CHUNK = 1 << 20
# Bytes one call may inflate: a few kB of compressed input can expand a
# thousandfold, so the output is drawn in bounded steps.
_INFLATE_STEP = 1 << 22


def series_files(first_file):
    """The files of the series first_file begins, in order: its number and
    the numbers after it, up to the first one missing. A name that is not
    of the series' form is a series of its own."""
    first_file = os.fspath(first_file)
    if not os.path.exists(first_file):
        raise FileNotFoundError(first_file)
    m = _NAME.match(first_file)
    if not m:
        return [first_file]
    files = [first_file]
    n = int(m.group("number"))
    while True:
        n += 1
        name = "%s_%03d.%s" % (m.group("stem"), n, m.group("ext"))
        if not os.path.exists(name):
            return files
        files.append(name)


class Stream:
    """The bytes of one file: its gzip members inflated one after the other,
    or the file as it is when it does not start as gzip. After the end
    (fill() holds fewer bytes than asked), `cut` tells whether the file
    stopped inside a gzip member. Damage raises FormatError."""

    def __init__(self, path):
        self.path = path
        self.cut = False
        self._f = open(path, "rb")
        self._buf = bytearray()
        self._pos = 0
        self._raw_end = False  # the file has no more bytes
        self._end = False  # no more bytes will come
        start = self._f.read(2)
        self._gzip = start == _GZIP_MAGIC
        # Compressed bytes not yet given to a decompressor.
        self._pending = bytes(start)
        self._inflater = None

    def close(self):
        self._f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def held(self):
        return len(self._buf) - self._pos

    def fill(self, want):
        """Tries to hold at least want unread bytes; returns how many it
        holds (fewer only at the end of the file)."""
        while self.held() < want and not self._end:
            self._more(want - self.held())
        return self.held()

    def peek(self, n):
        return bytes(self._buf[self._pos : self._pos + n])

    def take(self, n):
        """The next n unread bytes (all held) as bytes."""
        out = bytes(self._buf[self._pos : self._pos + n])
        self._pos += len(out)
        # Drops what was read once it is the larger part of the buffer.
        if self._pos > (1 << 20) and self._pos * 2 > len(self._buf):
            del self._buf[: self._pos]
            self._pos = 0
        return out

    def _read_raw(self):
        if self._raw_end:
            return False
        data = self._f.read(_READ_CHUNK)
        if not data:
            self._raw_end = True
            return False
        self._pending += data
        return True

    def _more(self, want):
        if not self._gzip:
            if not self._pending and not self._read_raw():
                self._end = True
                return
            self._buf += self._pending
            self._pending = b""
            return
        if self._inflater is None:
            self._next_member()
            return
        if not self._pending and not self._read_raw():
            # The file ends inside a member: cut, as a killed writer leaves it.
            self.cut = True
            self._end = True
            return
        step = max(want, _INFLATE_STEP)
        try:
            out = self._inflater.decompress(self._pending, step)
        except zlib.error as e:
            raise FormatError("%s: its gzip data is damaged (%s)" % (self.path, e)) from None
        self._buf += out
        if self._inflater.eof:
            self._pending = self._inflater.unused_data
            self._inflater = None
        else:
            self._pending = self._inflater.unconsumed_tail

    def _next_member(self):
        """After a member (or at the start): the next one, or the end."""
        while len(self._pending) < 2 and self._read_raw():
            pass
        if not self._pending:
            self._end = True
            return
        if len(self._pending) == 1 and self._pending == _GZIP_MAGIC[:1]:
            # The first byte of a member, and the file ends.
            self.cut = True
            self._end = True
            return
        if self._pending[:2] == _GZIP_MAGIC:
            self._inflater = zlib.decompressobj(wbits=31)
            return
        # zeros after the last member are padding some writers leave
        while True:
            if self._pending.strip(b"\0"):
                raise FormatError("%s: bytes follow its last gzip member that are not a gzip member" % self.path)
            self._pending = b""
            if not self._read_raw():
                self._end = True
                return
