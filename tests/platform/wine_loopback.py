#!/usr/bin/env python3
"""Runs a Windows test program under wine with a loopback serial port, or a scripted modem.

Usage: wine_loopback.py [--port=N] [--modem] WINE PROGRAM [ARGUMENTS...]

A pseudo-terminal is linked into wine's device folder as COM<n>; everything the program writes
to the port is echoed back, as a loopback plug would. The program learns the port's number from
KORVA_TEST_LOOPBACK_COM; --port chooses it (default 37), so that runs side by side each have
their own. The exit status is the program's.

With --modem the far end is a small Hayes modem instead (see Modem below), and the program learns
the port's number from KORVA_TEST_MODEM_COM.
"""
import os
import pty
import selectors
import subprocess
import sys
import termios
import threading
import time
import tty

PORT = 37  # far from any port a machine has, and above 9 to need the device namespace


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")


def make_prefix(wine):
    """The first start of wine creates its prefix and device folder."""
    devices = os.path.join(wine_prefix(), "dosdevices")
    if not os.path.isdir(devices):
        subprocess.run([wine, "cmd", "/c", "exit"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return devices


def hold_as_controlling_terminal(slave):
    """Gives the terminal to a session of its own. Otherwise the wine server, which opens the
    device for the program, would take it as its controlling terminal and be hung up with it."""
    def become_owner():
        os.setsid()
        import fcntl
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    return subprocess.Popen(["sleep", "infinity"], preexec_fn=become_owner, pass_fds=(slave,),
                            stdin=subprocess.DEVNULL)


def send(master, data):
    while data:
        data = data[os.write(master, data):]


class Echo:
    """A loopback plug."""

    def __init__(self, master):
        self.master = master

    def received(self, data, _when):
        send(self.master, data)


class Modem:
    """A Hayes modem with echo and verbose result codes on, in command mode after a reset.

    Command mode: every byte is echoed (unless ATE0); a command line starts at the last "AT"
    (what comes before it is dropped, as a modem does) and ends at "\\r". The result for a line:
      ATDT5551001  "CONNECT 9600", then online      ATDT5551002  "BUSY"
      ATDT5551003  nothing at all (no carrier yet)   any other ATDT  "NO CARRIER"
      AT, ATZ, ATH, ATH0, ATE0, ATE1, ATQ0, ATQ1, AT&F, ATS0=1  "OK" (Z and &F: echo and
      result codes on again)        any other AT command  "ERROR"
    ATQ1 suppresses every result code, ATE0 the echo. "+++" is an escape: in command mode it is
    only echoed, online it is answered "OK" and the modem goes back to command mode. Online,
    nothing else is echoed or answered. Guard times are not enforced here: the test reads them
    from the history.

    Control lines, for the test only, begin with "#" anywhere and end at "\\r"; they are neither
    echoed nor recorded:
      #RESET    command mode, echo and result codes on, history cleared, a #SEND still waiting
                dropped (so that a test that failed leaves nothing behind); answers "#READY\\r\\n"
      #HISTORY  one line per command or escape received, "<gap> <command>\\r\\n" (the gap in
                microseconds from the last byte of the one before to the first byte of this one,
                -1 for the first; a command without its "\\r"), then "#END\\r\\n"
      #SEND <ms> <text>  sends <text> <ms> milliseconds later, as if from a remote station
    Times are those at which the bytes were read here, never earlier than they were written.
    """

    ANSWERS = {"ATDT5551001": "CONNECT 9600", "ATDT5551002": "BUSY", "ATDT5551003": None}
    ACCEPTED = {"AT", "ATZ", "ATH", "ATH0", "ATE0", "ATE1", "ATQ0", "ATQ1", "AT&F", "ATS0=1"}

    def __init__(self, master):
        self.master = master
        self.timers = []
        self.reset()

    def reset(self):
        for timer in self.timers:
            timer.cancel()
        self.timers = []
        self.online = False
        self.echo = True
        self.quiet = False
        self.line = ""        # the bytes since the last command or escape ended
        self.times = []       # when each of them came
        self.control = None   # the control line being received, or None
        self.history = []     # (first byte's time, last byte's time, command)

    def received(self, data, when):
        out = bytearray()
        for byte in data.decode("latin-1"):
            if self.control is not None or byte == "#":
                self.control_byte(byte, out)
            else:
                self.modem_byte(byte, when, out)
        send(self.master, bytes(out))

    def control_byte(self, byte, out):
        if byte != "\r":
            self.control = (self.control or "") + byte
            return
        command, self.control = self.control, None
        if command == "#RESET":
            self.reset()
            out += b"#READY\r\n"
        elif command == "#HISTORY":
            last = None
            for first, end, text in self.history:
                gap = -1 if last is None else round((first - last) * 1e6)
                out += f"{gap} {text}\r\n".encode("latin-1")
                last = end
            out += b"#END\r\n"
        elif command.startswith("#SEND "):
            delay, text = command[len("#SEND "):].split(" ", 1)
            timer = threading.Timer(int(delay) / 1000, send, (self.master, text.encode("latin-1")))
            timer.start()
            self.timers.append(timer)

    def modem_byte(self, byte, when, out):
        if self.echo and not self.online:
            out += byte.encode("latin-1")
        self.line += byte
        self.times.append(when)
        upper = self.line.upper()
        if upper.endswith("+++") and (self.online or "AT" not in upper):
            self.record(len(upper) - 3, "+++", when)
            if self.online:
                self.online = False
                self.result("OK", out)
        elif self.online:
            self.line, self.times = self.line[-2:], self.times[-2:]  # data: only an escape counts
        elif byte == "\r":
            start = upper.rfind("AT")
            if start < 0:
                self.line, self.times = "", []
            else:
                command = upper[start:-1]
                self.record(start, command, when)
                self.answer(command, out)

    def record(self, start, command, when):
        self.history.append((self.times[start], when, command))
        self.line, self.times = "", []

    def answer(self, command, out):
        if command.startswith("ATDT"):
            reply = self.ANSWERS.get(command, "NO CARRIER")
            if reply is not None:
                self.result(reply, out)
                self.online = reply.startswith("CONNECT")
            return
        if command not in self.ACCEPTED:
            self.result("ERROR", out)
            return
        if command in ("ATZ", "AT&F"):
            self.echo, self.quiet = True, False
        elif command in ("ATE0", "ATE1"):
            self.echo = command == "ATE1"
        elif command in ("ATQ0", "ATQ1"):
            self.quiet = command == "ATQ1"
        self.result("OK", out)

    def result(self, text, out):
        if not self.quiet:
            out += f"\r\n{text}\r\n".encode("latin-1")


def serve(far_end, master, stop):
    selector = selectors.DefaultSelector()
    selector.register(master, selectors.EVENT_READ)
    while not stop.is_set():
        for _ in selector.select(timeout=0.1):
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            far_end.received(data, time.monotonic())


def main():
    global PORT
    modem = False
    while len(sys.argv) > 1 and sys.argv[1].startswith("--"):
        option = sys.argv.pop(1)
        if option.startswith("--port="):
            PORT = int(option[len("--port="):])
        elif option == "--modem":
            modem = True
        else:
            sys.exit(__doc__)
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    wine, program = sys.argv[1], sys.argv[2]
    devices = make_prefix(wine)
    master, slave = pty.openpty()
    tty.setraw(slave)
    owner = hold_as_controlling_terminal(slave)
    link = os.path.join(devices, f"com{PORT}")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    stop = threading.Event()
    far_end = Modem(master) if modem else Echo(master)
    server = threading.Thread(target=serve, args=(far_end, master, stop), daemon=True)
    server.start()
    try:
        variable = "KORVA_TEST_MODEM_COM" if modem else "KORVA_TEST_LOOPBACK_COM"
        environment = dict(os.environ, **{variable: str(PORT)})
        environment.setdefault("WINEDEBUG", "-all")
        status = subprocess.run([wine, program] + sys.argv[3:], env=environment).returncode
    finally:
        stop.set()
        server.join()
        os.unlink(link)
        owner.kill()
        owner.wait()
        os.close(master)
        os.close(slave)
    sys.exit(status)


if __name__ == "__main__":
    main()
