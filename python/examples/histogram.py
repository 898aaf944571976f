#!/usr/bin/python3
"""Reads a series of the demo's files with numpy and histograms a value of
its records: the low four bits of each record's first payload byte, which
the demo draws evenly from 0-15.

    quarn_daq -n 100000 -b 64 -o data
    python3 histogram.py data/run_000.dat

The record size is the one of the series' first record."""

import struct
import sys
import warnings

import numpy as np

import quarn


def main(argv):
    if len(argv) != 2:
        print("usage: histogram.py FIRST_FILE (e.g. data/run_000.dat)", file=sys.stderr)
        return 2
    series = quarn.read_series(argv[1], **quarn.DEMO)
    first = next(iter(series), None)
    if first is None:
        print("%s: no records" % argv[1], file=sys.stderr)
        return 1
    record_bytes = struct.unpack_from("<I", first, 4)[0]
    record = np.dtype([("number", "<u4"), ("bytes", "<u4"), ("payload", "u1", (record_bytes - 8,))])
    with warnings.catch_warnings(record=True) as cut:
        warnings.simplefilter("always", quarn.CutWarning)
        records = series.as_array(record)
    for w in cut:
        print("note: %s" % w.message)
    values = records["payload"][:, 0] & 0x0F
    counts, edges = np.histogram(values, bins=16, range=(0, 16))
    print("%d records of %d bytes in %d files; first payload byte & 0x0f:" % (len(records), record_bytes,
                                                                              len(series.files)))
    widest = counts.max()
    for value, n in zip(edges[:-1].astype(int), counts):
        print("%3d %8d %s" % (value, n, "#" * int(round(50 * n / widest))))
    print("mean %.3f, standard deviation %.3f (even: 7.5, 4.610)" % (values.mean(), values.std()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
