"""Progress of the long steps, on one line of a terminal that updates in
place; nothing of it through a pipe or a file, where a log wants no
carriage returns, nor with --quiet. A few lines of our own: the steps report
counts, and a library would weigh more than all of this."""
import sys
import time

# Redraws at most this often: a step of 70,000 files must not spend its
# time writing to the terminal.
INTERVAL = 0.1
# The reporter of the pack under way, cleared by every line said or warned.
active = None


class Progress:
    def __init__(self, stream=None, quiet=False):
        global active
        self.stream = stream or sys.stderr
        self.live = not quiet and self.stream.isatty()
        self.shown = 0.0
        self.width = 0
        active = self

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

    def draw(self, text):
        # Padded to what was there, so a shorter line leaves nothing behind.
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def clear(self):
        """Before any other line: the progress line is taken away."""
        if self.live and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def clear_active():
    if active is not None:
        active.clear()


def silent(count, last=False):
    """The reporter of a step nobody watches."""
