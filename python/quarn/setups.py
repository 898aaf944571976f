"""The programs of one acquisition as a quarnctl set-up file names them,
builders and front-ends, started and stopped in the order the data need:
builders take data before any front-end sends, front-ends have sent
everything before any builder ends its run. One Setup is used by one
thread at a time; it runs a thread per program while it starts or stops."""

import re
import threading
import time

from .client import BUSY_STATES, Client, Error, Refused, Unreachable, _bad_url

__all__ = ["Setup", "Member", "SetupError", "SetupFailed"]

# Bounds of a set-up file, which names a few dozen programs at most.
_MAX_FILE_BYTES = 1 << 20
_MAX_LINE_BYTES = 4096
_GOOD_NAME = re.compile(r"^[A-Za-z0-9._-]+$")
_NUMBER = re.compile(r"^[ \t\n\v\f\r]*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)$")


class SetupError(ValueError):
    """A set-up file that cannot be read or is malformed ("FILE:LINE: why")."""


class SetupFailed(Error):
    """A start or stop that did not go through: `failures` names each
    program that failed and why ({name: exception})."""

    def __init__(self, message, failures):
        super().__init__(message)
        self.failures = failures


def canonical_id(text):
    """An identifier as the programs key it: numbers ("16", "0x10", "020")
    in one decimal form, read as an unsigned 32-bit number."""
    m = _NUMBER.match(text)
    if not m:
        return text
    digits = m.group(2)
    value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits, 8) if len(digits) > 1 else int(digits)
    value = min(value, 0xFFFFFFFF)
    if m.group(1) == "-":
        value = (-value) & 0xFFFFFFFF
    return str(value)


def _printable(text):
    """Bytes outside printable ASCII as \\xNN, so a message shows them."""
    raw = text.encode("utf-8", "surrogateescape")
    return "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02x" % b for b in raw)


def _normal_url(url):
    return url if "://" in url else "http://" + url


class Member:
    """One line of a set-up file: kind ("builder" or "frontend"), name,
    url, rms (the run managers start and stop act on; empty: all)."""

    def __init__(self, kind, name, url, rms, line):
        self.kind, self.name, self.url, self.rms, self.line = kind, name, url, rms, line
        self.client = None

    @property
    def builder(self):
        return self.kind == "builder"

    def who(self):
        return "%s %s (%s)" % (self.kind, self.name, self.url)

    def __repr__(self):
        return "Member(%r, %r, %r, rms=%r)" % (self.kind, self.name, self.url, self.rms)


def read_setup(path):
    """The members of a set-up file, in file order; SetupError when it
    cannot be read or is malformed."""
    try:
        with open(path, "rb") as f:
            data = f.read(_MAX_FILE_BYTES + 1)
    except OSError as e:
        raise SetupError("cannot read the set-up file %s: %s" % (path, e.strerror or e)) from None
    members = []
    total = 0
    for n, raw in enumerate(data.split(b"\n"), 1):

        def bad(why):
            return SetupError("%s:%d: %s" % (path, n, why))

        total += len(raw) + 1
        if total > _MAX_FILE_BYTES + 1:
            raise bad("the file is longer than %d kB" % (_MAX_FILE_BYTES >> 10))
        if len(raw) > _MAX_LINE_BYTES:
            raise bad("the line is longer than %d bytes" % _MAX_LINE_BYTES)
        text = raw.decode("utf-8", "surrogateescape")
        words = []
        for w in text.split():
            if w.startswith("#"):
                break
            words.append(w)
        if not words:
            continue
        kind = words[0]
        if kind not in ("builder", "frontend"):
            raise bad('"%s" is no kind of program: a line reads "builder NAME URL" or "frontend NAME URL"' % kind)
        if len(words) < 2:
            raise bad("%s without a name and a URL" % kind)
        name = words[1]
        if not _GOOD_NAME.match(name):
            raise bad("\"%s\" cannot be a name: letters, digits, '.', '-' and '_' only" % name)
        if len(words) < 3 or ("=" in words[2] and "://" not in words[2]):
            raise bad("%s %s without a URL" % (kind, name))
        url = words[2]
        why = _bad_url(url)
        if why:
            raise bad('cannot speak to "%s": %s' % (_printable(url), why))
        rms = []
        for opt in words[3:]:
            if not opt.startswith("rm="):
                raise bad('unknown option "%s" (a line takes rm=ID[,ID...])' % opt)
            ids = [canonical_id(i) for i in opt[3:].split(",") if i]
            if not ids:
                raise bad("rm= without a run manager")
            rms.extend(ids)
        for m in members:
            if m.name == name:
                raise bad("the name %s is taken (line %d)" % (name, m.line))
            if _normal_url(m.url) == _normal_url(url):
                raise bad("%s is %s already (line %d)" % (url, m.name, m.line))
        members.append(Member(kind, name, url, rms, n))
    if not members:
        raise SetupError('%s: names no program ("quarnctl help setup" tells the format)' % path)
    return members


def _on_each(members, work):
    """Runs work(member) for each member at once, a thread each; returns
    {name: exception} of those that raised."""
    failures = {}

    def one(m):
        try:
            work(m)
        except Exception as e:  # reported per program, as quarnctl does
            failures[m.name] = e

    threads = [threading.Thread(target=one, args=(m,), daemon=True) for m in members]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def _named(e):
    """The failure's cause worded as quarnctl words it for a set-up."""
    if isinstance(e, Unreachable):
        return "did not answer: %s" % e
    if isinstance(e, Refused):
        return "refused: %s" % e.reason
    return str(e)


class Setup:
    """The programs of a quarnctl set-up file (see `quarnctl help setup`),
    each with its Client (credential, CA file and timeout as Client takes
    them, for every program). start() and stop() take them in the order
    and with the checks of quarnctl --setup start/stop; each wait is
    bounded by timeout. Both block until done."""

    def __init__(self, path, user=None, password=None, cafile=None, timeout=10):
        self.path = path
        self.timeout = timeout
        self.members = read_setup(path)
        for m in self.members:
            m.client = Client(_normal_url(m.url), user=user, password=password, cafile=cafile, timeout=timeout)

    @property
    def builders(self):
        return [m for m in self.members if m.builder]

    @property
    def frontends(self):
        return [m for m in self.members if not m.builder]

    def clients(self):
        """{name: Client} of every program, in file order."""
        return {m.name: m.client for m in self.members}

    # ---- start ----

    def start(self, rms=None):
        """Looks at every program first (it answers, takes the credential,
        has the run managers, none of them in a run) and starts nothing
        unless all pass; then starts the builders and waits until their run
        managers are running; then every front-end at once. A failure
        raises SetupFailed after whatever was started is stopped again.
        rms replaces the rm= lists. Returns {name: [run managers started]}."""
        ids = [canonical_id(str(i)) for i in rms] if rms else None
        plans = {}

        def look(m):
            plan = self._plan(m, ids)
            for rm in plan:
                if rm["status"] in BUSY_STATES:
                    raise Refused("run manager %s is in a run already (%s)" % (rm["id"], rm["status"]), 409)
            plans[m.name] = [rm["id"] for rm in plan]

        failures = _on_each(self.members, look)
        if failures:
            raise self._failed(failures, "nothing is started")
        started = {m.name: [] for m in self.members}
        for group in (self.builders, self.frontends):
            together = threading.Barrier(len(group)) if group else None

            def go(m, builders=group is self.builders, together=together):
                together.wait()
                for id in plans[m.name]:
                    m.client.start(id)
                    started[m.name].append(id)
                if builders:
                    self._await(m, started[m.name], self._running, "after its start")

            failures = _on_each(group, go)
            if failures:
                self._undo(started)
                raise self._failed(failures, "the set-up is not started; what was started is stopped again")
        return started

    # ---- stop ----

    def stop(self, rms=None):
        """Stops the front-ends' run managers that are in a run and waits
        until they are out of it, so the builders take in all that is on its
        way; then the builders'. A front-end that has gone away (refuses
        connections) is named in SetupFailed after the builders are stopped
        all the same; one that refuses or does not answer in time may still
        be sending: SetupFailed, and the builders are left running. Returns
        {name: [run managers stopped]}."""
        ids = [canonical_id(str(i)) for i in rms] if rms else None
        stopped = {m.name: [] for m in self.members}
        failures = _on_each(self.frontends, lambda m: self._stop_one(m, ids, stopped[m.name]))
        for m in self.frontends:
            e = failures.get(m.name)
            if e is not None and not self._gone(e):
                raise self._failed(failures, "the builders are left running: %s may still be sending" % m.who())
        failures.update(_on_each(self.builders, lambda m: self._stop_one(m, ids, stopped[m.name])))
        if failures:
            raise self._failed(failures, "the set-up is stopped but for these")
        return stopped

    # ---- the steps ----

    def _plan(self, m, ids):
        """The run managers start and stop act on in m's program, with their
        statuses: those named, else m's rm= list, else every one."""
        objects = m.client.objects()
        all_rms = objects.get("runManagers", [])
        want = ids or m.rms or [rm["id"] for rm in all_rms]
        if not want:
            raise Refused("the program has no run manager", 404)
        by_id = {canonical_id(rm["id"]): rm for rm in all_rms}
        plan = []
        for id in want:
            if id not in by_id:
                raise Refused('the program has no run manager "%s"' % id, 404)
            plan.append(by_id[id])
        return plan

    @staticmethod
    def _running(st):
        s = st.get("status")
        return 1 if s == "Running" else 0 if s in BUSY_STATES else -1

    @staticmethod
    def _out_of_run(st):
        return 0 if st.get("status") in BUSY_STATES else 1

    def _await(self, m, ids, where, after):
        """Polls the statuses of ids every 50 ms until where() says each is
        where it should be (1), or one never gets there (-1), or the
        timeout has passed."""
        until = time.monotonic() + self.timeout
        while True:
            waiting = None
            for id in ids:
                st = m.client.status(id)
                w = where(st)
                if w < 0:
                    raise Refused("run manager %s is %s %s" % (id, st.get("status"), after), 409)
                if w == 0 and waiting is None:
                    waiting = st
            if waiting is None:
                return
            if time.monotonic() >= until:
                raise TimeoutError(
                    "run manager %s is still %s %g s %s" % (waiting.get("id"), waiting.get("status"), self.timeout, after)
                )
            time.sleep(0.05)

    def _stop_one(self, m, ids, stopped):
        in_run = []
        for rm in self._plan(m, ids):
            if rm["status"] not in BUSY_STATES:
                continue
            in_run.append(rm["id"])
            if rm["status"] == "Stopping":
                continue
            try:
                m.client.stop(rm["id"])
            except Refused:
                # A run that ended by itself between the look and the stop.
                if m.client.status(rm["id"]).get("status") in BUSY_STATES:
                    raise
            stopped.append(rm["id"])
        self._await(m, in_run, self._out_of_run, "after its stop")

    def _undo(self, started):
        """Stops again what a failed start started: front-ends first."""
        for group in (self.frontends, self.builders):

            def back(m):
                for id in started[m.name]:
                    try:
                        m.client.stop(id)
                    except Error:
                        pass  # the failure that made the undo is the one reported

            _on_each([m for m in group if started[m.name]], back)

    @staticmethod
    def _gone(e):
        return isinstance(e, Unreachable) and not e.timed_out

    def _failed(self, failures, what):
        lines = ["%s: %s" % (m.who(), _named(failures[m.name])) for m in self.members if m.name in failures]
        return SetupFailed("; ".join(lines) + "; " + what, failures)
