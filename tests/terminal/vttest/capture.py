#!/usr/bin/env python3
"""Records what vttest sends for its screens, one file per screen.

Runs vttest in a pseudo-terminal of 24 x 80, answers its first
device-attributes request and the VT52 identify request (see Answers) and
nothing else, and presses RETURN between screens.

Usage: capture.py [--vt220] [--132] CHOICES SCREENS OUTDIR [PREFIX]

CHOICES is the menu path, numbers joined by commas: `capture.py 1 3 .`
writes screen-1.bin ... screen-3.bin for the cursor-movement tests, and
`capture.py 11,1,2,3 1 . ech` the VT220 erase-character screen. The files
hold the raw bytes from just after one RETURN to just before the next, so
each renders its screen on its own.

--vt220 answers the device attributes as the xterm emulation does (a VT220
with 132 columns and colour) rather than as a VT100, which opens vttest's
VT220 menus; --132 lets vttest use 132 columns.
"""
import fcntl, os, pty, select, struct, sys, termios, time

VT100_DA = b"\x1b[?1;0c"
VT220_DA = b"\x1b[?62;1;22c"


def read_until(fd, marker, limit=10.0):
    data = b""
    end = time.time() + limit
    while time.time() < end and marker not in data:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            data += os.read(fd, 65536)
    return data


class Answers:
    """Answers the one request a screen waits for, as the xterm emulation
    does: the VT52 identify (ESC Z while in VT52 mode) with ESC / Z."""

    def __init__(self):
        self.vt52 = False

    def __call__(self, fd, chunk):
        i = 0
        while True:
            at = chunk.find(b"\x1b", i)
            if at < 0:
                return
            seq = chunk[at:at + 5]
            if seq.startswith(b"\x1b[?2l"):
                self.vt52 = True
            elif seq.startswith(b"\x1b<"):
                self.vt52 = False
            elif seq.startswith(b"\x1bZ") and self.vt52:
                os.write(fd, b"\x1b/Z")
            i = at + 1


def read_quiet(fd, quiet=0.8, limit=10.0, answer=None):
    data = b""
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        if answer:
            answer(fd, chunk)
        data += chunk
    return data


def main():
    args = sys.argv[1:]
    vt220 = "--vt220" in args
    wide = "--132" in args
    args = [a for a in args if a not in ("--vt220", "--132")]
    choices, screens, outdir = args[0].split(","), int(args[1]), args[2]
    prefix = args[3] if len(args) > 3 else "screen"
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "vt220" if vt220 else "vt100"
        os.execvp("vttest", ["vttest", "24x80.132" if wide else "24x80.80"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    read_until(fd, b"\x1b[0c")
    os.write(fd, VT220_DA if vt220 else VT100_DA)
    read_until(fd, b"Enter choice number")  # the main menu
    time.sleep(0.3)
    rest = b""
    for n, choice in enumerate(choices):
        os.write(fd, choice.encode() + b"\r")
        echo = choice.encode() + b"\r"
        data = read_until(fd, echo)  # the echo of the choice
        rest = data[data.find(echo) + len(echo):] if echo in data else b""
        if n + 1 < len(choices):
            read_until(fd, b"Enter choice number")  # the submenu
            time.sleep(0.3)
    answer = Answers()
    for i in range(1, screens + 1):
        data = rest + read_quiet(fd, answer=answer)
        rest = b""
        with open(os.path.join(outdir, "%s-%d.bin" % (prefix, i)), "wb") as f:
            f.write(data)
        os.write(fd, b"\r")
    os.kill(pid, 9)
    os.waitpid(pid, 0)


main()
