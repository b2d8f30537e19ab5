#!/usr/bin/env python3
"""Records what vttest sends for its screens, one file per screen.

Runs vttest in a pseudo-terminal of 24 x 80, answers its first
device-attributes request and the VT52 identify request (see Answers) and
nothing else, and presses RETURN between screens.

Usage: capture.py [--vt220] [--132] [--tvx TVX] [--keys KEYS] CHOICES SCREENS
                  OUTDIR [PREFIX]

CHOICES is the menu path, numbers joined by commas: `capture.py 1 3 .`
writes screen-1.bin ... screen-3.bin for the cursor-movement tests, and
`capture.py 11,1,2,3 1 . ech` the VT220 erase-character screen. The files
hold the raw bytes from just after one RETURN to just before the next, so
each renders its screen on its own.

--vt220 answers the device attributes as the xterm emulation does (a VT220
with 132 columns and colour) rather than as a VT100, which opens vttest's
VT220 menus; --132 lets vttest use 132 columns.

--tvx TVX puts Tarvex's xterm emulation at the far end instead: `TVX screen
-e xterm --reply-fd --keys-fd` sees everything vttest sends, in the same 24 x
80 page, and whatever it answers goes back to vttest (the device attributes,
the reports of the reports menu, VT52 identify); nothing is answered by this
script. Keys are pressed through it too, so they go out as the emulation
sends them in the modes vttest has set (RETURN is its Enter key, CR LF in
newline mode).

--keys KEYS (with --tvx) presses keys on the screens: one group per screen,
groups split by '|', keys by spaces (key names of `tvx screen --keys-fd`,
Tab, or text typed as it stands). A screen's file holds what vttest sent
before and after each key of its group but the last, whose press ends the
screen; a screen without a group ends with RETURN.
"""
import fcntl, os, pty, select, struct, subprocess, sys, termios, time

VT100_DA = b"\x1b[?1;0c"
VT220_DA = b"\x1b[?62;1;22c"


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


class Terminal:
    """Tarvex's xterm emulation as vttest's terminal: `tvx screen` on two
    pipes (what vttest sends in, replies and keys out) and a third for the
    keys pressed."""

    def __init__(self, tvx, fd):
        self.fd = fd
        self.reply_r, reply_w = os.pipe()
        keys_r, self.keys_w = os.pipe()
        self.proc = subprocess.Popen(
            [tvx, "screen", "-e", "xterm", "--rows", "24", "--cols", "80",
             "--reply-fd", str(reply_w), "--keys-fd", str(keys_r)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, pass_fds=(reply_w, keys_r))
        os.close(reply_w)
        os.close(keys_r)
        os.set_blocking(self.reply_r, False)
        self.open = True

    def __call__(self, fd, chunk):
        """Shows the terminal what vttest sent."""
        self.proc.stdin.write(chunk)
        self.proc.stdin.flush()

    def pass_replies(self):
        """Passes on to vttest what the terminal has sent so far."""
        while True:
            try:
                data = os.read(self.reply_r, 65536)
            except BlockingIOError:
                return
            if not data:  # the terminal is gone
                self.open = False
                return
            os.write(self.fd, data)

    def press(self, key):
        line = {"Tab": "\t"}.get(key, key)
        os.write(self.keys_w, line.encode() + b"\n")

    def close(self):
        os.close(self.keys_w)
        self.proc.stdin.close()
        self.proc.wait()


def read_some(fd, timeout, answer=None):
    """What vttest sends within timeout (b"" for nothing, None for only the
    terminal's replies), shown to the answering terminal; under --tvx the
    terminal's replies and keys are passed on to vttest meanwhile."""
    term = answer if isinstance(answer, Terminal) and answer.open else None
    r, _, _ = select.select([fd] + ([term.reply_r] if term else []), [], [], timeout)
    if term and term.reply_r in r:
        term.pass_replies()
    if fd not in r:
        return None if r else b""
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        return b""
    if answer:
        answer(fd, chunk)
    return chunk


def read_until(fd, marker, limit=10.0, answer=None):
    data = b""
    end = time.time() + limit
    while time.time() < end and marker not in data:
        data += read_some(fd, 0.2, answer if isinstance(answer, Terminal) else None) or b""
    return data


def read_quiet(fd, quiet=0.8, limit=10.0, answer=None):
    """What vttest sends until both ends have been quiet for a while."""
    data = b""
    end = time.time() + limit
    while time.time() < end:
        chunk = read_some(fd, quiet, answer)
        if chunk == b"":
            break
        data += chunk or b""
    return data


def main():
    args = sys.argv[1:]
    vt220 = "--vt220" in args
    wide = "--132" in args
    tvx = keys = None
    if "--tvx" in args:
        at = args.index("--tvx")
        tvx = args[at + 1]
        del args[at:at + 2]
    if "--keys" in args:
        at = args.index("--keys")
        keys = [group.split() for group in args[at + 1].split("|")]
        del args[at:at + 2]
    args = [a for a in args if a not in ("--vt220", "--132")]
    choices, screens, outdir = args[0].split(","), int(args[1]), args[2]
    prefix = args[3] if len(args) > 3 else "screen"
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "vt220" if vt220 or tvx else "vt100"
        os.execvp("vttest", ["vttest", "24x80.132" if wide else "24x80.80"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    if tvx:
        answer = term = Terminal(tvx, fd)
        press = term.press
    else:
        answer, press = Answers(), None
        read_until(fd, b"\x1b[0c")
        os.write(fd, VT220_DA if vt220 else VT100_DA)
    # The main menu (under --tvx after the terminal has answered the first
    # device-attributes request itself).
    read_until(fd, b"Enter choice number", answer=answer)
    time.sleep(1.0)  # vttest drops what is typed before it reads
    rest = b""
    for n, choice in enumerate(choices):
        echo = choice.encode() + b"\r"
        if press:
            press(choice)
            press("Enter")
        else:
            os.write(fd, echo)
        if n + 1 < len(choices):
            read_until(fd, b"Enter choice number", answer=answer)  # the submenu
            time.sleep(1.0)  # vttest drops what is typed before it reads
        else:
            data = read_until(fd, echo, answer=answer)  # the echo of the choice
            rest = data[data.find(echo) + len(echo):] if echo in data else b""
    for i in range(1, screens + 1):
        group = keys[i - 1] if keys and i <= len(keys) else ["Enter"]
        data = rest + read_quiet(fd, answer=answer)
        for key in group[:-1]:
            press(key)
            data += read_quiet(fd, answer=answer)
        rest = b""
        with open(os.path.join(outdir, "%s-%d.bin" % (prefix, i)), "wb") as f:
            f.write(data)
        if press:
            press(group[-1])
        else:
            os.write(fd, b"\r")
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    if tvx:
        term.close()


main()
