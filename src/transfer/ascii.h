// ASCII: a text file sent as plain characters, with optional pacing after
// every character and after every end of line and optional CR and LF
// translation; received as plain characters until a Ctrl-Z arrives or the
// line stays quiet for the end-of-file time. No handshake, no check.
//
// Threads: as the other machines (xmodem.h): the dispatch thread, the
// owner's thread for the first step and a cancel, always under Lock. Pacing
// shorter than MaxBusyWait waits inside the step; longer pauses go to the
// timeout timer.
#pragma once

#include <cstdint>

#include "transfer/protocol.h"

namespace tvx {

// TAsciiEOLTranslation values.
constexpr uint16_t kAetNone = 0;
constexpr uint16_t kAetStrip = 1;
constexpr uint16_t kAetAddCRBefore = 2;
constexpr uint16_t kAetAddLFAfter = 3;

constexpr uint16_t kAsciiBlockLen = 60;
constexpr uint16_t kAsciiMaxBusyWait = 250;
constexpr uint16_t kAsciiDefEOFTicks = 2000;

// ASCII's part of the record (ProtocolData::Ascii).
struct AsciiState {
    int32_t EndSeen = 0;
    uint16_t CharDelay = 0;  // ms after every character
    uint16_t LineDelay = 0;  // ms after every EOLChar
    uint16_t CharDelayTicks = 0;
    uint16_t LineDelayTicks = 0;
    uint16_t MaxBusyWait = kAsciiMaxBusyWait;
    uint16_t SendIndex = 0;
    uint16_t CRTranslation = kAetNone;
    uint16_t LFTranslation = kAetNone;
    uint8_t EOLChar = 13;
    uint8_t AState = 0;
    uint16_t EOFTimeout = kAsciiDefEOFTicks;  // ticks of silence that end a receive
    uint16_t Budget = 0;                      // ms waited in this step
};

int32_t InitAscii(ProtocolData& p);
void DoneAscii(ProtocolData& p);
// Setters: ecBadProtocolFunction when ASCII is not selected.
int32_t SetAsciiDelays(ProtocolData& p, uint16_t charMs, uint16_t lineMs);
int32_t SetAsciiEOLChar(ProtocolData& p, uint8_t c);
int32_t SetAsciiTranslations(ProtocolData& p, uint16_t cr, uint16_t lf);
int32_t SetAsciiEOFTimeout(ProtocolData& p, uint16_t ticks);

void PrepareTransmitAscii(ProtocolData& p);
void PrepareReceiveAscii(ProtocolData& p);
int32_t TransmitAsciiStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t ReceiveAsciiStep(uint32_t msg, uint16_t handle, intptr_t lParam);

// Waits ms milliseconds on the calling thread.
void WaitMilliseconds(uint16_t ms);
// One character under the CR and LF translations: 0 to 2 characters into
// out. Used both ways (a Ctrl-Z is the callers' business).
uint16_t asciiTranslate(const AsciiState& a, uint8_t c, uint8_t* out);

}  // namespace tvx
