"""Everything the maker reads while a pack runs comes through here: what was
done (standard output), warnings and the lines of a failing tool
(standard error), and the progress of the long steps, drawn in place on one
line of a terminal and never through a pipe or a file, where a log wants no
carriage returns. --quiet leaves warnings and errors alone, as pip's and
uv's do: a script finds what was written in --out.

One reporter is active at a time (`using`); the steps call the module's
functions and never print. A few lines of our own: the steps report
counts, and a library would weigh more than all of this."""
import contextlib
import functools
import sys
import time

PROG = "harbor-lantern"
# Redraws at most this often: a step of 70,000 files must not spend its
# time writing to the terminal.
INTERVAL = 0.1


class Reporter:
    def __init__(self, quiet=False, out=None, err=None):
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.quiet = quiet
        self.live = not quiet and self.err.isatty()
        self.shown = 0.0
        self.width = 0
        self.begin()

    def begin(self):
        """A pack begins: what the last one said is not its own, and its
        report must not hold it."""
        self.warned = set()
        # Every warning said, in order, and what stayed home, for the
        # pack's report.
        self.warnings = []
        self.left_out = []
        self.runtime = None
        self.times = []

    def line(self, stream, text):
        # Flushed line by line: through a pipe, a log reads in the order
        # things happened, its warnings among them.
        self.clear()
        stream.write(text + "\n")
        stream.flush()

    def info(self, text):
        """What the pack did or chose, for the maker who watches."""
        if not self.quiet:
            self.line(self.out, text)

    def note(self, text):
        """A remark about how the pack ran, beside the warnings."""
        if not self.quiet:
            self.line(self.err, f"{PROG}: {text}")

    def result(self, text):
        """What was written."""
        if not self.quiet:
            self.line(self.out, text)

    def warn(self, text):
        # A finding common to several outputs (the launcher, the MSI and
        # the MSIX signed alike) is one finding.
        if text not in self.warned:
            self.warned.add(text)
            self.warnings.append(text)
            self.line(self.err, f"{PROG}: warning: {text}")

    def error(self, text):
        self.line(self.err, f"{PROG}: error: {text}")

    def tool_said(self, text, progress=False):
        """A tool's own words: its progress lines as they come (not with
        --quiet), or the message of its failure, which the refusal after it
        points to."""
        if text and not (progress and self.quiet):
            self.clear()
            self.err.write(text if text.endswith("\n") else text + "\n")
            self.err.flush()

    def step(self, what, total, unit="files"):
        """A step of total units; call the result with the units done."""
        started = time.monotonic()

        def done(count, last=False):
            now = time.monotonic()
            if not self.live or (not last and now - self.shown < INTERVAL):
                return
            self.shown = now
            if unit == "bytes":
                amount = f"{count / 1e6:,.1f} of {total / 1e6:,.1f} MB"
            elif total:
                amount = f"{count:,} of {total:,} {unit}"
            else:
                amount = f"{now - started:.0f} s"
            self.draw(f"{what}: {amount}")

        return done

    def download(self, name, total):
        """A download's progress: redrawn at a terminal, one line
        elsewhere, so logs stay short."""
        if not self.live and not self.quiet:
            self.line(self.err, f"downloading {name}"
                      + (f" ({total / 1e6:.1f} MB)" if total else ""))
        return self.step(f"downloading {name}", total, "bytes")

    def draw(self, text):
        # Padded to what was there, so a shorter line leaves nothing behind.
        self.err.write("\r" + text.ljust(self.width))
        self.err.flush()
        self.width = len(text)

    def clear(self):
        """Before any other line: the progress line is taken away."""
        if self.live and self.width:
            self.err.write("\r" + " " * self.width + "\r")
            self.err.flush()
            self.width = 0


current = Reporter()


@contextlib.contextmanager
def using(reporter):
    global current
    reporter.begin()
    before, current = current, reporter
    try:
        yield reporter
    finally:
        reporter.clear()
        current = before


def info(text):
    current.info(text)


def note(text):
    current.note(text)


def result(text):
    current.result(text)


def warn(text):
    """One line on standard error, and the pack goes on."""
    current.warn(text)


def stayed_home(path, size, of, why):
    """A file the zip was not given, for the pack's report: its path in the
    bundle, its size, whose it is, and why."""
    current.left_out.append({"path": path, "size": size, "of": of, "why": why})


def runtime_checked(origin, how):
    """Where the runtime came from and how it was checked, for the pack's
    report."""
    current.runtime = {"origin": origin, "checked": how}


def timed(label):
    """A step's time, for the pack's report: the reporter active when it
    ran keeps it."""
    def wrap(function):
        @functools.wraps(function)
        def step_timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                current.times.append({"step": label,
                                      "seconds": round(time.perf_counter() - started, 3)})
        return step_timed
    return wrap


def tool_said(text, progress=False):
    current.tool_said(text, progress)


def step(what, total, unit="files"):
    return current.step(what, total, unit)


def download(name, total):
    return current.download(name, total)


def counted(count, one, many=None):
    """"1 file", "2,000 files": a count with its noun as the count wants it."""
    return f"{count:,} {one if count == 1 else many or one + 's'}"


def silent(count, last=False):
    """The progress of a step nobody watches."""
