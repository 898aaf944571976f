"""Readers of the data files Quarn programs write: the blocks of a file
series (read_series) and the built events of the event builder
(read_built). Each call returns an object that reads the files afresh
every time it is iterated; one object is used by one thread at a time."""

import struct
import warnings

from ._files import CutWarning, FormatError, Stream, series_files

__all__ = ["read_series", "read_built", "Series", "BuiltEvents", "BuiltEvent", "DEMO"]


def _numpy():
    try:
        import numpy
    except ImportError as e:  # the client works without it; arrays need it
        raise ImportError("as_array needs numpy (Debian: python3-numpy)") from e
    return numpy


def _demo_trailer(data):
    return data.startswith(b"end of file ")


# How the demo programs (quarn_daq, quarn_daq_serve) frame their files: a
# 64-byte text header and trailer, records that carry their own length in
# their second 32-bit word. read_series(first_file, **quarn.DEMO)
DEMO = {"header_bytes": 64, "trailer_bytes": 64, "length_at": 4, "is_trailer": _demo_trailer}

# Bytes a fixed-size read takes from a file at once.
_CHUNK = 1 << 20


class _FileEnd:
    """How one file of a series ended."""

    __slots__ = ("header", "trailer", "cut", "blocks")

    def __init__(self):
        self.header = None
        self.trailer = None
        self.cut = False
        self.blocks = 0


class Series:
    """The blocks of a file series (stem_000.ext, stem_001.ext, ...), gzip
    or plain, as the application framed them. FileIOManager writes a
    stream: the framing says where its blocks are.

    block_bytes: every block has this size; length_at: each block carries
    its whole length (little-endian 32-bit) at this offset; neither: each
    file's data between header and trailer is one block. header_bytes and
    trailer_bytes: the application's header and trailer of every file,
    skipped and kept in `headers` and `trailers`; is_trailer(data) tells a
    trailer from the blocks of a file cut right after a block.

    A last file that ends short (its gzip stream cut, its trailer missing)
    gives its whole blocks and a CutWarning; a cut file before the last one,
    or damage, raises FormatError after the blocks before it."""

    def __init__(
        self,
        first_file,
        *,
        block_bytes=None,
        length_at=None,
        header_bytes=0,
        trailer_bytes=0,
        is_trailer=None,
        max_block_bytes=1 << 26,
    ):
        if block_bytes is not None and length_at is not None:
            raise ValueError("block_bytes and length_at exclude each other")
        if block_bytes is not None and block_bytes <= 0:
            raise ValueError("block_bytes must be positive")
        if length_at is not None and length_at < 0:
            raise ValueError("length_at must be 0 or more")
        if header_bytes < 0 or trailer_bytes < 0:
            raise ValueError("header_bytes and trailer_bytes must be 0 or more")
        self.files = series_files(first_file)
        self.block_bytes = block_bytes
        self.length_at = length_at
        self.header_bytes = header_bytes
        self.trailer_bytes = trailer_bytes
        self.is_trailer = is_trailer
        self.max_block_bytes = max_block_bytes
        self.headers = []
        self.trailers = []
        self.cut = False

    def __iter__(self):
        if self.length_at is not None:
            yield from self._each(self._framed_blocks)
        elif self.block_bytes is not None:
            size = self.block_bytes
            for chunk in self._each(lambda s, end: self._fixed_chunks(s, end, size)):
                for i in range(0, len(chunk), size):
                    yield chunk[i : i + size]
        else:
            yield from self._each(self._whole_body)

    def as_array(self, dtype):
        """Every block as one record of dtype (a numpy dtype, or what
        numpy.dtype takes): a 1-d array. Without a framing, the records
        are dtype's size; blocks of another size raise ValueError."""
        np = _numpy()
        dtype = np.dtype(dtype)
        size = dtype.itemsize
        if self.length_at is not None:
            parts = []
            for k, block in enumerate(self):
                if len(block) != size:
                    raise ValueError("block %d has %d bytes, not the %d of %s" % (k, len(block), size, dtype))
                parts.append(block)
        else:
            if self.block_bytes is not None and self.block_bytes != size:
                raise ValueError("the blocks have %d bytes, not the %d of %s" % (self.block_bytes, size, dtype))
            parts = list(self._each(lambda s, end: self._fixed_chunks(s, end, size)))
        return np.frombuffer(b"".join(parts), dtype=dtype)

    # ---- one pass over the files ----

    def _each(self, per_file):
        """Runs per_file(stream, end) over every file, yielding what it
        yields; says what a cut means once each file is done."""
        self.headers, self.trailers, self.cut = [], [], False
        for k, path in enumerate(self.files):
            end = _FileEnd()
            with Stream(path) as s:
                if s.fill(self.header_bytes) < self.header_bytes:
                    end.cut = True
                else:
                    end.header = s.take(self.header_bytes)
                    self.headers.append(end.header)
                    yield from per_file(s, end)
            if end.trailer is not None:
                self.trailers.append(end.trailer)
            if end.cut:
                if k + 1 != len(self.files):
                    raise FormatError("%s is cut short of its trailer, and files follow it" % path)
                self.cut = True
                warnings.warn(
                    CutWarning(
                        "%s ends short of its trailer (a writer that died): %d blocks read from it, "
                        "%d files before it whole" % (path, end.blocks, k)
                    ),
                    stacklevel=3,
                )

    def _ending(self, s, end):
        """At the end of a file's data: its trailer, or (cut) the bytes
        left that do not make one."""
        t = self.trailer_bytes
        rest = s.take(s.held())
        whole = not s.cut and len(rest) == t and (t == 0 or self.is_trailer is None or self.is_trailer(rest))
        if whole:
            if t:
                end.trailer = rest
            return b""
        end.cut = True
        return rest

    def _fixed_chunks(self, s, end, size):
        t = self.trailer_bytes
        step = max(1, _CHUNK // size) * size
        while True:
            held = s.fill(step + t)
            if held >= step + t:
                end.blocks += step // size
                yield s.take(step)
                continue
            n = (held - t) // size * size if held > t else 0
            if n:
                end.blocks += n // size
                yield s.take(n)
            break
        rest = self._ending(s, end)
        n = len(rest) // size * size
        if n:
            end.blocks += n // size
            yield rest[:n]

    def _whole_body(self, s, end):
        # Without a framing the file's data is one block.
        body = b"".join(self._fixed_chunks(s, end, 1))
        end.blocks = 1
        yield body

    def _framed_blocks(self, s, end):
        t, at = self.trailer_bytes, self.length_at
        while s.fill(t + 1) > t:
            length = self._length(s, at, s.fill(at + 4))
            if length is None:
                break
            if s.fill(length + t) < length:
                break  # the block is cut
            end.blocks += 1
            yield s.take(length)
        rest = self._ending(s, end)
        # A file cut right after a block, whose last bytes are whole blocks.
        while len(rest) >= at + 4:
            length = struct.unpack_from("<I", rest, at)[0]
            if length < at + 4 or length > len(rest):
                break
            end.blocks += 1
            yield rest[:length]
            rest = rest[length:]

    def _length(self, s, at, held):
        if held < at + 4:
            return None
        length = struct.unpack_from("<I", s.peek(at + 4), at)[0]
        if length < at + 4 or length > self.max_block_bytes:
            raise FormatError(
                "%s: a block whose length field says %d bytes (at least %d, at most %d)"
                % (s.path, length, at + 4, self.max_block_bytes)
            )
        return length


def read_series(first_file, **framing):
    """The blocks of the file series that first_file begins; see Series for
    the framing. quarn.DEMO is the demo programs' framing."""
    return Series(first_file, **framing)


# ---- built events ----

_HEAD = struct.Struct("<IHHIIHHI")
_BLOCK = struct.Struct("<II")
_MAGIC = 0x56455A51
_VERSION = 1
_INCOMPLETE = 1
# The longest event the builder writes: 64 sources of at most 16 MiB each.
MAX_EVENT_BYTES = _HEAD.size + 64 * (_BLOCK.size + (16 << 20))


class BuiltEvent:
    """One built event: its header fields and its blocks, (source, bytes)
    in source order."""

    __slots__ = ("flags", "run", "event", "present", "expected", "length", "blocks")

    def __init__(self, flags, run, event, present, expected, length, blocks):
        self.flags = flags
        self.run = run
        self.event = event
        self.present = present
        self.expected = expected
        self.length = length
        self.blocks = blocks

    @property
    def incomplete(self):
        """The builder wrote it without every source's block."""
        return bool(self.flags & _INCOMPLETE)

    def block(self, source):
        """The block of source, None when the event lacks it."""
        for s, data in self.blocks:
            if s == source:
                return data
        return None

    def __repr__(self):
        return "BuiltEvent(run=%d, event=%d, %d of %d sources%s)" % (
            self.run,
            self.event,
            self.present,
            self.expected,
            ", incomplete" if self.incomplete else "",
        )


class BuiltEvents:
    """The built events of the event builder's file series (runK_000.dat,
    ...), gzip or plain. A last file that ends inside an event gives the
    events before it and a CutWarning; damage raises FormatError."""

    def __init__(self, first_file):
        self.files = series_files(first_file)
        self.cut = False

    def __iter__(self):
        self.cut = False
        for k, path in enumerate(self.files):
            count = 0
            with Stream(path) as s:
                while True:
                    ev = self._next(s)
                    if ev is None:
                        break
                    count += 1
                    yield ev
                cut = s.held() > 0 or s.cut
            if cut:
                if k + 1 != len(self.files):
                    raise FormatError("%s is cut, and files follow it" % path)
                self.cut = True
                warnings.warn(
                    CutWarning(
                        "%s ends inside an event (a builder that died): %d events read from it, "
                        "%d files before it whole" % (path, count, k)
                    ),
                    stacklevel=2,
                )

    def as_array(self, dtype, source=None):
        """The blocks of source (of every source, in order, when None) as
        records of dtype: a 1-d array; a block of another size raises
        ValueError."""
        np = _numpy()
        dtype = np.dtype(dtype)
        parts = []
        for ev in self:
            for src, data in ev.blocks:
                if source is not None and src != source:
                    continue
                if len(data) != dtype.itemsize:
                    raise ValueError(
                        "event %d: the block of source %d has %d bytes, not the %d of %s"
                        % (ev.event, src, len(data), dtype.itemsize, dtype)
                    )
                parts.append(data)
        return np.frombuffer(b"".join(parts), dtype=dtype)

    @staticmethod
    def _next(s):
        """The next event; None at the end of the file or at a cut (bytes
        left held, or s.cut)."""
        if s.fill(_HEAD.size) < _HEAD.size:
            return None
        magic, version, flags, run, event, present, expected, length = _HEAD.unpack(s.peek(_HEAD.size))
        if magic != _MAGIC or version != _VERSION or length < _HEAD.size + present * _BLOCK.size:
            raise FormatError("%s: an event header is damaged" % s.path)
        if length > MAX_EVENT_BYTES:
            raise FormatError("%s: an event is longer than any the builder writes" % s.path)
        if s.fill(length) < length:
            return None
        data = memoryview(s.take(length))
        pos, blocks = _HEAD.size, []
        for _ in range(present):
            if length - pos < _BLOCK.size:
                raise FormatError("%s: event %d: a block header lies beyond its event" % (s.path, event))
            src, n = _BLOCK.unpack_from(data, pos)
            pos += _BLOCK.size
            if n > length - pos:
                raise FormatError("%s: event %d: a block is longer than its event" % (s.path, event))
            blocks.append((src, bytes(data[pos : pos + n])))
            pos += n
        if pos != length:
            raise FormatError("%s: event %d: its length does not match its blocks" % (s.path, event))
        return BuiltEvent(flags, run, event, present, expected, length, blocks)


def read_built(first_file):
    """The built events of the builder's file series that first_file
    begins."""
    return BuiltEvents(first_file)
