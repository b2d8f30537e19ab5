// Line settings of a Linux tty through termios2, so that any rate can be set
// (BOTHER). Kept apart from device_linux.cpp: the kernel's termios2 headers
// and the C library's <termios.h> cannot share a unit.
#pragma once

#include "engine/device.h"

namespace tvx::tty {

// Raw bytes both ways, no echo, no signals, modem lines ignored for
// reception, DTR dropped at the last close. 0 or -1 with errno.
int makeRaw(int fd);

// Rate, byte size, parity, stop bits, flow-control flags and flow characters
// from the tty into cb; flag bits the tty cannot show are kept. 0 or -1.
int readControl(int fd, ControlBlock& cb);

// The control block onto the tty. -1 with errno when the tty refuses it, or
// when a setting is out of range (errno EINVAL).
int applyControl(int fd, const ControlBlock& cb);

}  // namespace tvx::tty
