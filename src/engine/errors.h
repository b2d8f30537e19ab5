// Error codes of the whole library, their messages and the rule that finds a
// code's message. Low-level layers return these (negative) codes; components
// raise them as exceptions (engine/exceptions.h).
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

// clang-format off
constexpr int32_t ecBadHandle = -1001;
constexpr int32_t ecBadArgument = -1002;
constexpr int32_t ecGotQuitMsg = -1003;
constexpr int32_t ecBufferTooBig = -1004;
constexpr int32_t ecPortNotAssigned = -1005;
constexpr int32_t ecInternal = -1006;
constexpr int32_t ecModemNotAssigned = -1007;
constexpr int32_t ecPhonebookNotAssigned = -1008;
constexpr int32_t ecBadId = -2001;
constexpr int32_t ecBaudRate = -2002;
constexpr int32_t ecByteSize = -2003;
constexpr int32_t ecDefault = -2004;
constexpr int32_t ecHardware = -2005;
constexpr int32_t ecMemory = -2006;
constexpr int32_t ecCommNotOpen = -2007;
constexpr int32_t ecAlreadyOpen = -2008;
constexpr int32_t ecNoHandles = -2009;
constexpr int32_t ecNoTimers = -2010;
constexpr int32_t ecNoPortSelected = -2011;
constexpr int32_t ecNullApi = -3001;
constexpr int32_t ecNotSupported = -3002;
constexpr int32_t ecRegisterHandlerFailed = -3003;
constexpr int32_t ecPutBlockFail = -3004;
constexpr int32_t ecGetBlockFail = -3005;
constexpr int32_t ecOutputBufferTooSmall = -3006;
constexpr int32_t ecBufferIsEmpty = -3007;
constexpr int32_t ecTracingNotEnabled = -3008;
constexpr int32_t ecLoggingNotEnabled = -3009;
// The device has no DTR/DSR flow control (a Linux serial port).
constexpr int32_t ecNoDtrDsrFlow = -3010;
// Network lines (engine/device_net.h).
constexpr int32_t ecNetRefused = -3011;
constexpr int32_t ecNetUnreachable = -3012;
constexpr int32_t ecNetNoHost = -3013;
constexpr int32_t ecNetDropped = -3014;
constexpr int32_t ecNetTimeout = -3015;
constexpr int32_t ecNetBadAddress = -3016;
constexpr int32_t ecModemNotStarted = -4001;
constexpr int32_t ecModemBusy = -4002;
constexpr int32_t ecModemNotDialing = -4003;
constexpr int32_t ecNotDialing = -4004;
constexpr int32_t ecAlreadyDialing = -4005;
constexpr int32_t ecNoMoreTriggers = -5001;
constexpr int32_t ecTriggerTooLong = -5002;
constexpr int32_t ecBadTriggerHandle = -5003;
constexpr int32_t ecBadFileList = -6001;
constexpr int32_t ecNoSearchMask = -6002;
constexpr int32_t ecNoMatchingFiles = -6003;
constexpr int32_t ecDirNotFound = -6004;
constexpr int32_t ecCancelRequested = -6005;
constexpr int32_t ecTimeout = -6006;
constexpr int32_t ecProtocolError = -6007;
constexpr int32_t ecTooManyErrors = -6008;
constexpr int32_t ecSequenceError = -6009;
constexpr int32_t ecNoFilename = -6010;
constexpr int32_t ecFileRejected = -6011;
constexpr int32_t ecCantWriteFile = -6012;
constexpr int32_t ecTableFull = -6013;
constexpr int32_t ecAbortNoCarrier = -6014;
constexpr int32_t ecBadProtocolFunction = -6015;
constexpr int32_t ecKeyTooLong = -7001;
constexpr int32_t ecDataTooLarge = -7002;
constexpr int32_t ecNoFieldsDefined = -7003;
constexpr int32_t ecIniWrite = -7004;
constexpr int32_t ecIniRead = -7005;
constexpr int32_t ecNoIndexKey = -7006;
constexpr int32_t ecRecordExists = -7007;
constexpr int32_t ecRecordNotFound = -7008;
constexpr int32_t ecBadIndexKeyName = -7009;
constexpr int32_t ecDatabaseFull = -7010;
constexpr int32_t ecDatabaseEmpty = -7011;
constexpr int32_t ecDatabaseNotPrepared = -7012;
constexpr int32_t ecBadFieldList = -7013;
constexpr int32_t ecBadFieldForIndex = -7014;

// Codes raised by the line-device component itself (message from resource |code|).
constexpr int32_t ecTapiBusy = -13928;
constexpr int32_t ecTapiNotSet = -13929;
constexpr int32_t ecTapiNoSelect = -13930;
constexpr int32_t ecTapiLoadFail = -13931;
constexpr int32_t ecTapiGetAddrFail = -13932;
constexpr int32_t ecTapi16Disabled = -13933;
constexpr int32_t ecTapiUnexpected = -13934;
// clang-format on

// Operating-system file errors come back negated, -2 to -162.
constexpr int32_t ecOsFirst = -2;
constexpr int32_t ecOsLast = -162;
constexpr int32_t ecOutOfMemory = -8;
constexpr int32_t ecTapiFirst = -13801;
constexpr int32_t ecTapiLast = -13886;

// The string resource that holds a code's message (see the .cpp for the rule).
int messageResource(int32_t code);

// Text of a string resource, or "" when there is none.
std::string stringResource(int resource);

// The message for a code by the message rule; "" when the code has none.
std::string errorMessage(int32_t code);

}  // namespace tvx
