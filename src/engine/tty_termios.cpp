// termios2 access for the Linux device layer (see tty_termios.h).
#include "engine/tty_termios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <cerrno>

namespace tvx::tty {

namespace {

// TCGETS2 fills the whole termios2 structure, including c_ispeed and c_ospeed, which hold the rate
// as a plain number. Both helpers pass on ioctl's result, so a failure is -1 with errno set.
int get(int fd, termios2& t) {
    return ioctl(fd, TCGETS2, &t);
}
int set(int fd, const termios2& t) {
    return ioctl(fd, TCSETS2, &t);
}

}  // namespace

// The current settings are read first and only the named bits change, so the rate and anything
// else left unnamed stay as they were.
int makeRaw(int fd) {
    termios2 t{};
    if (get(fd, t) < 0) return -1;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | IMAXBEL | IUCLC);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK | ECHOCTL | ECHOKE);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    // CSIZE is cleared on the line above, so CS8 gives exactly eight data bits. CLOCAL makes
    // reception ignore the modem status lines, and HUPCL drops the modem control lines at the last
    // close.
    t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    // With VMIN and VTIME both 0, a read returns at once with whatever bytes are waiting, possibly
    // none.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return set(fd, t);
}

int readControl(int fd, ControlBlock& cb) {
    termios2 t{};
    if (get(fd, t) < 0) return -1;
    cb.BaudRate = t.c_ospeed;
    // Any CSIZE value other than CS5, CS6 or CS7 is reported as 8 bits.
    switch (t.c_cflag & CSIZE) {
        case CS5:
            cb.ByteSize = 5;
            break;
        case CS6:
            cb.ByteSize = 6;
            break;
        case CS7:
            cb.ByteSize = 7;
            break;
        default:
            cb.ByteSize = 8;
            break;
    }
    // With CMSPAR the parity bit is fixed, and PARODD picks mark over space. PARENB|CMSPAR|PARODD
    // reads back as kParityMark, the same bits applyControl writes for it.
    if (!(t.c_cflag & PARENB))
        cb.Parity = kParityNone;
    else if (t.c_cflag & CMSPAR)
        cb.Parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
    else
        cb.Parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
    cb.StopBits = (t.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
    // CRTSCTS is both RTS handshake and CTS-gated output; keep which of the
    // two the owner asked for when the tty agrees.
    if (t.c_cflag & CRTSCTS) {
        // When the owner set neither flag, both are set. When either one was set, that choice is
        // kept unchanged.
        if (!(cb.Flags & (cbOutxCtsFlow | cbRtsHandshake)))
            cb.Flags |= cbOutxCtsFlow | cbRtsHandshake;
    } else {
        cb.Flags &= ~(cbOutxCtsFlow | cbRtsHandshake);
    }
    cb.Flags = (t.c_iflag & IXON) ? (cb.Flags | cbOutX) : (cb.Flags & ~cbOutX);
    cb.Flags = (t.c_iflag & IXOFF) ? (cb.Flags | cbInX) : (cb.Flags & ~cbInX);
    cb.XonChar = t.c_cc[VSTART];
    cb.XoffChar = t.c_cc[VSTOP];
    return 0;
}

int applyControl(int fd, const ControlBlock& cb) {
    // Everything is checked before the tty is read, so a block out of range never touches the
    // device.
    if (cb.BaudRate == 0 || cb.ByteSize < 5 || cb.ByteSize > 8 || cb.Parity > kParitySpace ||
        cb.StopBits > kTwoStopBits) {
        errno = EINVAL;
        return -1;
    }
    termios2 t{};
    if (get(fd, t) < 0) return -1;
    t.c_cflag &= ~(CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // BOTHER makes the kernel take the rate from c_ospeed as a number rather than a Bxxx code, so
    // a rate such as 250000 can be set.
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT);  // input rate follows the output rate
    t.c_ospeed = t.c_ispeed = cb.BaudRate;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // ByteSize is already known to be 5..8, so the index is 0..3; for example, 7 selects CS7.
    t.c_cflag |= sizes[cb.ByteSize - 5];
    switch (cb.Parity) {
        case kParityOdd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case kParityEven:
            t.c_cflag |= PARENB;
            break;
        case kParityMark:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case kParitySpace:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // Any StopBits value that passed the range check and is not kOneStopBit sets CSTOPB.
    if (cb.StopBits != kOneStopBit) t.c_cflag |= CSTOPB;
    // Either flag turns on CRTSCTS, which covers both directions. readControl later keeps
    // whichever of the two flags the owner had set.
    if (cb.Flags & (cbRtsHandshake | cbOutxCtsFlow)) t.c_cflag |= CRTSCTS;
    t.c_iflag = (cb.Flags & cbOutX) ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
    t.c_iflag = (cb.Flags & cbInX) ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
    // Parity errors are reported through the error counters, not marked in
    // the data.
    t.c_iflag = (cb.Parity != kParityNone) ? (t.c_iflag | INPCK) : (t.c_iflag & ~INPCK);
    t.c_cc[VSTART] = cb.XonChar;
    t.c_cc[VSTOP] = cb.XoffChar;
    return set(fd, t);
}

}  // namespace tvx::tty
