"""The demo's records (examples/daq/Record.h) rebuilt with numpy, so the
tests can tell each record read back is the event it claims to be."""

import numpy as np


def payload_words(numbers, words):
    """The payload words 0..words-1 of each event number: (len, words)."""
    with np.errstate(over="ignore"):
        n = np.asarray(numbers, dtype=np.uint32)[:, None]
        k = np.arange(words, dtype=np.uint32)[None, :]
        x = n * np.uint32(0x9E3779B1) + k * np.uint32(0x85EBCA77) + np.uint32(1)
        x ^= x >> np.uint32(15)
        x *= np.uint32(0x2C1B3C6D)
        x ^= x >> np.uint32(12)
        x *= np.uint32(0x297A2D39)
        x ^= x >> np.uint32(15)
    return x & np.uint32(0x0F0F0F0F)


def record_dtype(record_bytes):
    assert record_bytes % 4 == 0, "the tests use records of whole words"
    return np.dtype([("number", "<u4"), ("bytes", "<u4"), ("payload", "<u4", ((record_bytes - 8) // 4,))])


def check_records(records, first=0):
    """records (an array of record_dtype) are the events first, first+1, ...
    each whole and its own."""
    assert (records["number"] == np.arange(first, first + len(records), dtype=np.uint32)).all()
    assert (records["bytes"] == records.dtype.itemsize).all()
    words = records.dtype["payload"].shape[0]
    assert (records["payload"] == payload_words(records["number"], words)).all()
