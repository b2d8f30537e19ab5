// The Ymodem family: Ymodem and Ymodem G. A header block 0 names each file
// (name, length, date); the data moves with the Xmodem 1K machines run as
// nested steps; an empty block 0 ends the batch.
//
// Threads: as the Xmodem machines (xmodem.h): the dispatch thread, the
// owner's thread for the first step and a cancel, always under Lock.
#pragma once

#include "transfer/protocol.h"

namespace tvx {

// Sender states.
constexpr uint8_t ytHandshake = 0;
constexpr uint8_t ytWaitHandshake = 1;
constexpr uint8_t ytGetFile = 2;
constexpr uint8_t ytSendHeader = 3;
constexpr uint8_t ytDrainHeader = 4;
constexpr uint8_t ytHeaderReply = 5;
constexpr uint8_t ytStartData = 6;
constexpr uint8_t ytData = 7;
constexpr uint8_t ytFinish = 8;
constexpr uint8_t ytWaitEnd = 9;
constexpr uint8_t ytDone = 10;
// Receiver states.
constexpr uint8_t yrNextHeader = 11;
constexpr uint8_t yrPause = 12;
constexpr uint8_t yrWaitHeader = 13;
constexpr uint8_t yrWaitHeaderStart = 14;
constexpr uint8_t yrCollectHeader = 15;
constexpr uint8_t yrProcessHeader = 16;
// Noise or a broken header: wait for the line to go quiet, then ask again.
constexpr uint8_t yrPurge = 17;
constexpr uint8_t yrStartData = 18;
constexpr uint8_t yrData = 19;
constexpr uint8_t yrFinish = 20;
constexpr uint8_t yrDone = 21;

constexpr size_t kHeaderBlockSize = 1029;
// Data bytes of block 0 that are all NUL in the end-of-batch block.
constexpr size_t kEndOfBatchSpan = 117;

int32_t InitYmodem(ProtocolData& p, bool oneK, bool g);
void DoneYmodem(ProtocolData& p);

void PrepareTransmitYmodem(ProtocolData& p);
void PrepareReceiveYmodem(ProtocolData& p);
int32_t TransmitYmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);
int32_t ReceiveYmodemStep(uint32_t msg, uint16_t handle, intptr_t lParam);

// Builds block 0 for the file in SaveName (length, date from the record)
// into HeaderBlock; returns its size (128 or 1024), or 0 when the name does
// not fit a header.
uint16_t buildYmodemHeader(ProtocolData& p);
// Parses a received block 0 (data bytes only): 0, or an error code when the
// name is refused (ecFileRejected) or does not fit (ecBadArgument).
int32_t parseYmodemHeader(ProtocolData& p, const uint8_t* data, uint16_t len);

}  // namespace tvx
