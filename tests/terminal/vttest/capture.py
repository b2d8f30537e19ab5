#!/usr/bin/env python3
"""Records what vttest sends for its screens, one file per screen.

Runs vttest in a pseudo-terminal of 24 x 80, answers nothing, and presses
RETURN between screens. Usage: capture.py MENU-CHOICE SCREENS OUTDIR [PREFIX]
e.g. `capture.py 1 3 .` writes cursor-1.bin ... cursor-3.bin for the cursor
movement tests. The files hold the raw bytes from just after one RETURN to
just before the next, so each renders its screen on its own.
"""
import fcntl, os, pty, select, struct, sys, termios, time

def read_until(fd, marker, limit=10.0):
    data = b""
    end = time.time() + limit
    while time.time() < end and marker not in data:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            data += os.read(fd, 65536)
    return data

def read_quiet(fd, quiet=0.8, limit=10.0):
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
        data += chunk
    return data

def main():
    choice, screens, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    prefix = sys.argv[4] if len(sys.argv) > 4 else "screen"
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "vt100"
        os.execvp("vttest", ["vttest", "24x80.80"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    # vttest first asks for the device attributes; answer as our VT100 does.
    read_until(fd, b"\x1b[0c")
    os.write(fd, b"\x1b[?1;0c")
    read_until(fd, b"Enter choice number")  # the main menu
    time.sleep(0.3)
    os.write(fd, choice.encode() + b"\r")
    read_until(fd, choice.encode() + b"\r")  # the echo of the choice
    for i in range(1, screens + 1):
        data = read_quiet(fd)
        with open(os.path.join(outdir, "%s-%d.bin" % (prefix, i)), "wb") as f:
            f.write(data)
        os.write(fd, b"\r")
    os.kill(pid, 9)
    os.waitpid(pid, 0)

main()
