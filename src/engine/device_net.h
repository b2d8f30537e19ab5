// Network lines: a device layer over TCP for hosts behind the network.
//
// A device name that is a network address chooses it: "telnet://host:port"
// (telnet with binary transmission both ways, suppress go-ahead, echo,
// terminal type and window size), "rfc2217://host:port" (a serial port
// served over telnet: line settings, flow control, DTR, RTS, break and the
// remote modem lines travel with the data) and "tcp://host:port" (raw bytes).
// A port number whose device resolves to such an address (Ports/COMn,
// TARVEX_COMn) is a network line too.
//
// Opening never waits for the network: the name is resolved and the
// connection made in the background, and carrier rises when it is up.
// Closing the port cancels a connection still being made. A refused or
// unreachable host, a name that does not resolve, a connection that takes
// too long and one the far end drops end the line with one of the ecNet*
// codes (networkLineState), reported to the port as a lost device: carrier
// and the other modem lines drop.
#pragma once

#include <cstdint>
#include <string>

#include "engine/device.h"
#include "engine/port.h"

namespace tvx {

enum class NetKind { Telnet, Rfc2217, Tcp };

struct NetAddress {
    NetKind kind = NetKind::Tcp;
    std::string host;  // without the brackets of an IPv6 literal
    uint16_t port = 0;
};

// Whether the text names a network line (one of the three schemes), well
// formed or not.
bool isNetworkAddress(const std::string& text);
// Parses "scheme://host:port"; telnet's port defaults to 23. IPv6 literals
// go in brackets. False for anything else.
bool parseNetworkAddress(const std::string& text, NetAddress* out);
// "host:port" of an address (brackets kept for IPv6), as shown to users.
std::string networkHostPort(const NetAddress& a);

// The network layer alone; linuxDeviceOps() routes network names to it.
const DeviceOps& networkDeviceOps();
bool networkOwnsDevice(DeviceHandle dev);
// The serial layer without the routing (device_linux.cpp).
const DeviceOps& serialDeviceOps();

constexpr int32_t kNetConnecting = 0;
constexpr int32_t kNetConnected = 1;
// kNetConnecting, kNetConnected, or the ecNet* code that ended the line;
// ecBadHandle when the device is not a network line.
int32_t networkLineState(DeviceHandle dev);
// The same for the device of an open port.
int32_t PortNetworkState(PortHandle h);

// What telnet tells the far end about the terminal: its type (the
// emulation's name, "ANSI" until set) and its window size in characters.
// A new size goes at once to every telnet line that agreed to hear it.
void setNetworkTerminal(const std::string& type, int columns, int rows);

// How long a connection may take before it fails with ecNetTimeout.
void setNetworkConnectTimeout(uint32_t ms);

}  // namespace tvx
