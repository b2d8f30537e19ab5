// A CompuServe B+ host for the tests, written from the protocol's
// description and independent of the library's codec: it frames, quotes and
// checks packets itself, probes with ENQ, exchanges parameters and sends or
// takes file data over the master side of a pty.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tvx::test::bplus {

constexpr uint8_t DLE = 0x10, ETX = 0x03, ENQ = 0x05, NAK = 0x15;

// Checks as the host computes them, written here independently.
inline uint16_t hostChecksum(const std::string& s) {
    unsigned v = 0;
    for (unsigned char c : s) {
        v = ((v << 1) | (v >> 7)) & 0xFF;
        v += c;
        if (v > 0xFF) v = (v & 0xFF) + 1;
    }
    return static_cast<uint16_t>(v);
}

inline uint16_t hostCrc(const std::string& s) {
    uint16_t crc = 0xFFFF;
    for (unsigned char c : s) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline bool controlChar(unsigned char c) {
    return c < 0x20 || (c >= 0x80 && c < 0xA0);
}

inline std::string quote(unsigned char c, bool all) {
    const bool q = all ? controlChar(c)
                       : (c == ETX || c == ENQ || c == DLE || c == 0x11 || c == 0x13 || c == NAK);
    if (!q) return std::string(1, static_cast<char>(c));
    const unsigned char sub = c < 0x20 ? 0x40 + c : 0x60 + (c - 0x80);
    return std::string{static_cast<char>(DLE), static_cast<char>(sub)};
}

struct Packet {
    int seq = -1;
    char type = 0;
    std::string data;
    bool good = false;
    std::string raw;  // as it came, from the digit on
};

// The host: writes packets to the pty master and reads what the terminal
// side answers. Runs on a thread of its own.
class Host {
  public:
    explicit Host(int fd) : fd_(fd) {}

    bool crc = false;       // CRC-16 once the parameters are adopted
    bool quoteAll = false;  // quote every control character when sending
    int seq = 0;            // the sequence number of the last packet

    void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    }

    static std::string frame(int seq, char type, const std::string& data, bool crc, bool all) {
        std::string checked;
        checked += static_cast<char>('0' + seq);
        checked += type;
        checked += data;
        checked += static_cast<char>(ETX);
        std::string out{static_cast<char>(DLE), 'B', static_cast<char>('0' + seq), type};
        for (unsigned char c : data) out += quote(c, all);
        out += static_cast<char>(ETX);
        if (crc) {
            const uint16_t v = hostCrc(checked);
            out += quote(static_cast<unsigned char>(v >> 8), all);
            out += quote(static_cast<unsigned char>(v & 0xFF), all);
        } else {
            out += quote(static_cast<unsigned char>(hostChecksum(checked)), all);
        }
        return out;
    }

    // Sends the next packet in sequence (or at the number given).
    void send(char type, const std::string& data, std::optional<int> at = std::nullopt) {
        seq = at ? *at : (seq + 1) % 10;
        write(frame(seq, type, data, crc, quoteAll));
    }

    std::optional<uint8_t> byte(int ms) {
        if (pos_ < in_.size()) return static_cast<uint8_t>(in_[pos_++]);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            in_.erase(0, pos_);
            pos_ = 0;
            in_.append(buf, static_cast<size_t>(n));
            seen_.append(buf, static_cast<size_t>(n));
            return static_cast<uint8_t>(in_[pos_++]);
        }
        return std::nullopt;
    }

    // Everything the terminal side sent so far.
    const std::string& seen() const { return seen_; }

    // The next thing from the terminal: 'A' an acknowledgement (digit in
    // ack), 'P' a packet, 'N' a NAK, 'W' a wait, 'E' an ENQ, 0 nothing.
    char next(int ms, int& ack, Packet& pkt) {
        for (;;) {
            auto c = byte(ms);
            if (!c) return 0;
            if (*c == NAK) return 'N';
            if (*c == ENQ) return 'E';
            if (*c != DLE) continue;
            c = byte(ms);
            if (!c) return 0;
            if (*c >= '0' && *c <= '9') {
                ack = *c - '0';
                return 'A';
            }
            if (*c == ';') return 'W';
            if (*c == 'B') {
                pkt = readPacket(ms);
                return 'P';
            }
        }
    }

    // Waits for an acknowledgement, skipping waits; -1 on anything else.
    int ack(int ms = 5000) {
        for (;;) {
            int a = -1;
            Packet p;
            const char k = next(ms, a, p);
            if (k == 'W') continue;
            if (k == 'A') return a;
            last = p;
            return k == 'P' ? -2 : -1;
        }
    }

    Packet packet(int ms = 5000) {
        for (;;) {
            int a = -1;
            Packet p;
            const char k = next(ms, a, p);
            if (k == 'W' || k == 'A') continue;
            if (k == 'P') return p;
            return Packet{};
        }
    }

    Packet last;

  private:
    std::optional<uint8_t> unquoted(int ms, bool& quoted) {
        auto c = byte(ms);
        quoted = false;
        if (!c || *c != DLE) return c;
        quoted = true;
        c = byte(ms);
        if (!c) return c;
        return static_cast<uint8_t>((*c & 0x1F) + (*c >= 0x60 ? 0x80 : 0));
    }

    Packet readPacket(int ms) {
        Packet p;
        auto d = byte(ms);
        auto t = d ? byte(ms) : std::nullopt;
        if (!t) return p;
        p.seq = *d - '0';
        p.type = static_cast<char>(*t);
        std::string checked{static_cast<char>(*d), static_cast<char>(*t)};
        for (;;) {
            bool q = false;
            auto c = unquoted(ms, q);
            if (!c) return p;
            if (*c == ETX && !q) break;
            p.data += static_cast<char>(*c);
        }
        checked += p.data;
        checked += static_cast<char>(ETX);
        bool q = false;
        if (crc) {
            auto hi = unquoted(ms, q);
            auto lo = unquoted(ms, q);
            if (!hi || !lo) return p;
            p.good = ((*hi << 8) | *lo) == hostCrc(checked);
        } else {
            auto v = unquoted(ms, q);
            if (!v) return p;
            p.good = *v == hostChecksum(checked);
        }
        return p;
    }

    int fd_;
    std::string in_;
    size_t pos_ = 0;
    std::string seen_;
};

// The host's "+" data: window, byte 1, block-size code, CRC, 1, 0, its quote
// set, then bytes 14 to 16.
inline std::string hostParams(bool window2, uint8_t blockCode, bool crc, bool quoteAll) {
    std::string d{static_cast<char>(window2 ? 1 : 0), 1, static_cast<char>(blockCode),
                  static_cast<char>(crc ? 1 : 0),     1, 0};
    const uint8_t def[8] = {0x14, 0x00, 0xD4, 0x00, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) d += static_cast<char>(quoteAll ? 0xFF : def[i]);
    d += std::string{1, 0, 1};
    return d;
}

struct Options {
    bool window2 = true;
    bool crc = true;
    bool quoteAll = false;
    uint8_t blockCode = 4;
};

// ENQ, its answer, the "+" exchange. False when the terminal did not answer
// as it should.
inline bool hostHandshake(Host& h, const Options& o) {
    h.write(std::string(1, static_cast<char>(ENQ)));
    std::string answer;
    for (int i = 0; i < 5; ++i) {
        auto c = h.byte(5000);
        if (!c) return false;
        answer += static_cast<char>(*c);
    }
    if (answer != std::string("\x10++\x10"
                              "0"))
        return false;
    h.seq = 0;
    h.crc = false;
    h.send('+', hostParams(o.window2, o.blockCode, o.crc, o.quoteAll));
    Packet mine = h.packet();
    if (!mine.good || mine.type != '+' || mine.seq != (h.seq + 1) % 10) return false;
    h.seq = mine.seq;
    h.write(std::string{static_cast<char>(DLE), static_cast<char>('0' + mine.seq)});
    h.crc = o.crc;
    h.quoteAll = o.quoteAll;
    return true;
}

// Sends file data as the host of a download, one packet in flight, resending
// on a NAK or silence; then "TC". False when the terminal stopped answering.
inline bool hostSendFile(Host& h, const std::string& data, size_t block, size_t from = 0) {
    auto sendReliably = [&](char type, const std::string& d) {
        const int mySeq = (h.seq + 1) % 10;
        h.send(type, d);
        for (int tries = 0; tries < 12; ++tries) {
            const int a = h.ack(tries ? 2000 : 5000);
            if (a == mySeq) return true;
            h.write(Host::frame(mySeq, type, d, h.crc, h.quoteAll));
        }
        return false;
    };
    if (!sendReliably('T', std::string("I\0\0", 3) + std::to_string(data.size()))) return false;
    for (size_t at = from; at < data.size(); at += block)
        if (!sendReliably('N', data.substr(at, block))) return false;
    if (data.empty() && !sendReliably('N', "")) return false;
    return sendReliably('T', "C");
}

}  // namespace tvx::test::bplus
