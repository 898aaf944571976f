#!/usr/bin/python3
"""A shift script: three runs of the served demo with different settings,
one after the other, then their records from the program's run catalogue
(or, without one, what the run manager showed at each end).

    quarn_daq_serve --serve 8080 -o data &
    python3 shift.py http://127.0.0.1:8080

The URL, user and password default to QUARN_URL, QUARN_USER and
QUARN_PASSWORD, as for quarnctl."""

import sys

import quarn

# (record bytes, events) of each run.
SETTINGS = [(64, 1000), (256, 2000), (1024, 500)]


def main(argv):
    c = quarn.Client(argv[1] if len(argv) > 1 else None)
    ended = []
    for record_bytes, events in SETTINGS:
        c.wait_until_idle("daq", 60)
        c.set_parameter("pipe", "record_bytes", record_bytes)
        c.set_max_events("daq", events)
        c.start("daq")
        st = c.wait_until_idle("daq", 600)
        print("run %s: %d events of %d bytes written" % (st.get("run"), st["written"], record_bytes))
        ended.append(st)
    try:
        runs = c.runs(last=len(SETTINGS))
    except quarn.Refused as e:
        print("no run catalogue (%s); the run manager's figures:" % e.reason)
        for st in ended:
            print("  run %s: %d triggered, %d written, %.0f bytes" % (st.get("run"), st["triggered"], st["written"],
                                                                     st["bytes"]))
        return 0
    c.comment("record sizes %s" % ", ".join(str(b) for b, _ in SETTINGS), run=runs[0]["run"])
    for r in reversed(runs):
        print("run %(run)d %(startedAt)s to %(endedAt)s (%(endReason)s): %(written)d events, %(bytes)d bytes" % r)
        for f in c.run(r["run"]).get("files", []):
            print("  %s: %d bytes%s" % (f["name"], f["bytes"], ", cut" if f.get("cut") else ""))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (quarn.Error, ValueError, TimeoutError) as e:
        print("shift.py: %s" % e, file=sys.stderr)
        sys.exit(1)
