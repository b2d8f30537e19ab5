/*
 * Turns the library's negative error codes into thrown exceptions. ETvxException's constructors
 * choose the message in one of three ways: by the errorMessage rule, by a direct resource lookup,
 * or from fixed text with code 0. raiseForCode first matches each known code to its exception
 * class. Failing that, it checks the operating-system file-error range, and otherwise it throws a
 * plain exception. CheckException is the entry point: it hands non-negative codes, and every code
 * while loading, back to the caller, and throws for the rest.
 */
#include "engine/exceptions.h"

#include "engine/errors.h"

namespace tvx {

// The text comes from errorMessage's rule for the code, so a code with no message gives an
// exception with an empty text.
ETvxException::ETvxException(int32_t code) : ETvxException(code, errorMessage(code)) {}

// The tag skips messageResource and reads the resource whose number is the code's absolute value,
// so -13928 reads resource 13928; zero and positive codes are used as they stand.
ETvxException::ETvxException(int32_t code, DirectResource)
    : ETvxException(code, stringResource(code < 0 ? -code : code)) {}

// A text-only exception carries code 0, so a handler cannot tell which negative code led to it.
ETvxException::ETvxException(const std::string& text) : ETvxException(0, text) {}

namespace {
// Shared text for codes that have no exception class of their own and for any code that no rule
// below matches.
constexpr const char* kPlainText = "Tarvex exception";
// The line device's own codes keep their texts in resource |code|.
constexpr ETvxException::DirectResource kDirect{};
}

// Control never leaves this function normally: each listed case throws, and the default falls
// through to the range check and then to the final throw. Codes are matched exactly, so a code
// absent from the switch is handled only by the checks after it.
void raiseForCode(int32_t code) {
    switch (code) {
        // clang-format off
        case -1001: throw EBadHandle(code);
        case -1002: throw EBadArgument(code);
        case -1003: throw EGotQuitMsg(code);
        case -1004: throw EBufferTooBig(code);
        case -1005: throw EPortNotAssigned(code);
        case -1006: throw EInternal(code);
        case -1007: throw EModemNotAssigned(code);
        case -1008: throw EPhonebookNotAssigned(code);
        case -2001: throw EBadId(code);
        case -2002: throw EBaudRate(code);
        case -2003: throw EByteSize(code);
        case -2004: throw EDefault(code);
        case -2005: throw EHardware(code);
        case -2006: throw EMemory(code);
        case -2007: throw ECommNotOpen(code);
        case -2008: throw EAlreadyOpen(code);
        case -2009: throw ENoHandles(code);
        case -2010: throw ENoTimers(code);
        case -2011: throw ENoPortSelected(code);
        case -3001: throw ENullApi(code);
        case -3002: throw ENotSupported(code);
        case -3003: throw ERegisterHandlerFailed(code);
        case -3004: throw EPutBlockFail(code);
        case -3005: throw EGetBlockFail(code);
        case -3006: throw EOutputBufferTooSmall(code);
        case -3007: throw EBufferIsEmpty(code);
        case -3008: throw ETracingNotEnabled(code);
        case -3009: throw ELoggingNotEnabled(code);
        // The code for a device without DTR/DSR flow control is raised as the generic
        // not-supported exception, still carrying -3010 and the message found for it.
        case -3010: throw ENotSupported(code);
        case -4001: throw EModemNotStarted(code);
        case -4002: throw EModemBusy(code);
        case -4003: throw EModemNotDialing(code);
        case -4004: throw ENotDialing(code);
        case -4005: throw EAlreadyDialing(code);
        case -5001: throw ENoMoreTriggers(code);
        case -5002: throw ETriggerTooLong(code);
        case -5003: throw EBadTriggerHandle(code);
        // Most file-transfer codes throw a plain exception with the shared text and code 0. Only
        // the cases mapped to EProtocol (-6006, -6008, -6009) keep their code.
        case -6001: throw ETvxException(std::string(kPlainText));
        case -6002: throw ETvxException(std::string(kPlainText));
        case -6003: throw ETvxException(std::string(kPlainText));
        case -6004: throw ETvxException(std::string(kPlainText));
        case -6005: throw ETvxException(std::string(kPlainText));
        case -6006: throw EProtocol(code);
        case -6007: throw ETvxException(std::string(kPlainText));
        case -6008: throw EProtocol(code);
        case -6009: throw EProtocol(code);
        case -6010: throw ETvxException(std::string(kPlainText));
        case -6011: throw ETvxException(std::string(kPlainText));
        case -6012: throw ETvxException(std::string(kPlainText));
        case -6013: throw ETvxException(std::string(kPlainText));
        case -6014: throw ETvxException(std::string(kPlainText));
        case -6015: throw ETvxException(std::string(kPlainText));
        case -7001: throw EKeyTooLong(code);
        case -7002: throw EDataTooLarge(code);
        // Codes -7003, -7006 and -7012 are all raised as internal errors, each keeping its own
        // code and the message found for it.
        case -7003: throw EInternal(code);
        case -7004: throw EIniWrite(code);
        case -7005: throw EIniRead(code);
        case -7006: throw EInternal(code);
        case -7007: throw ERecordExists(code);
        case -7008: throw ERecordNotFound(code);
        case -7009: throw ETvxException(std::string(kPlainText));
        case -7010: throw EDatabaseFull(code);
        case -7011: throw EDatabaseEmpty(code);
        case -7012: throw EInternal(code);
        case -7013: throw EBadFieldList(code);
        case -7014: throw EBadFieldForIndex(code);
        // Line-device codes from -13801 to -13886 get a class each, with their message found
        // through errorMessage's rule.
        case -13801: throw ETapiAllocated(code);
        case -13802: throw ETapiBadDeviceID(code);
        case -13803: throw ETapiBearerModeUnavail(code);
        case -13805: throw ETapiCallUnavail(code);
        case -13806: throw ETapiCompletionOverrun(code);
        case -13807: throw ETapiConferenceFull(code);
        case -13808: throw ETapiDialBilling(code);
        case -13809: throw ETapiDialDialtone(code);
        case -13810: throw ETapiDialPrompt(code);
        case -13811: throw ETapiDialQuiet(code);
        case -13812: throw ETapiIncompatibleApiVersion(code);
        case -13813: throw ETapiIncompatibleExtVersion(code);
        case -13814: throw ETapiIniFileCorrupt(code);
        case -13815: throw ETapiInUse(code);
        case -13816: throw ETapiInvalAddress(code);
        case -13817: throw ETapiInvalAddressID(code);
        case -13818: throw ETapiInvalAddressMode(code);
        case -13819: throw ETapiInvalAddressState(code);
        case -13820: throw ETapiInvalAppHandle(code);
        case -13821: throw ETapiInvalAppName(code);
        case -13822: throw ETapiInvalBearerMode(code);
        case -13823: throw ETapiInvalCallComplMode(code);
        case -13824: throw ETapiInvalCallHandle(code);
        case -13825: throw ETapiInvalCallParams(code);
        case -13826: throw ETapiInvalCallPrivilege(code);
        case -13827: throw ETapiInvalCallSelect(code);
        case -13828: throw ETapiInvalCallState(code);
        case -13829: throw ETapiInvalCallStatelist(code);
        case -13830: throw ETapiInvalCard(code);
        case -13831: throw ETapiInvalCompletionID(code);
        case -13832: throw ETapiInvalConfCallHandle(code);
        case -13833: throw ETapiInvalConsultCallHandle(code);
        case -13834: throw ETapiInvalCountryCode(code);
        case -13835: throw ETapiInvalDeviceClass(code);
        case -13836: throw ETapiInvalDeviceHandle(code);
        case -13837: throw ETapiInvalDialParams(code);
        case -13838: throw ETapiInvalDigitList(code);
        case -13839: throw ETapiInvalDigitMode(code);
        case -13840: throw ETapiInvalDigits(code);
        case -13841: throw ETapiInvalExtVersion(code);
        case -13842: throw ETapiInvalGroupID(code);
        case -13843: throw ETapiInvalLineHandle(code);
        case -13844: throw ETapiInvalLineState(code);
        case -13845: throw ETapiInvalLocation(code);
        case -13846: throw ETapiInvalMediaList(code);
        case -13847: throw ETapiInvalMediaMode(code);
        case -13848: throw ETapiInvalMessageID(code);
        case -13850: throw ETapiInvalParam(code);
        case -13851: throw ETapiInvalParkID(code);
        case -13852: throw ETapiInvalParkMode(code);
        case -13853: throw ETapiInvalPointer(code);
        case -13854: throw ETapiInvalPrivSelect(code);
        case -13855: throw ETapiInvalRate(code);
        case -13856: throw ETapiInvalRequestMode(code);
        case -13857: throw ETapiInvalTerminalID(code);
        case -13858: throw ETapiInvalTerminalMode(code);
        case -13859: throw ETapiInvalTimeout(code);
        case -13860: throw ETapiInvalTone(code);
        case -13861: throw ETapiInvalToneList(code);
        case -13862: throw ETapiInvalToneMode(code);
        case -13863: throw ETapiInvalTransferMode(code);
        case -13864: throw ETapiLineMapperFailed(code);
        case -13865: throw ETapiNoConference(code);
        case -13866: throw ETapiNoDevice(code);
        case -13867: throw ETapiNoDriver(code);
        case -13868: throw ETapiNoMem(code);
        case -13869: throw ETapiNoRequest(code);
        case -13870: throw ETapiNotOwner(code);
        case -13871: throw ETapiNotRegistered(code);
        case -13872: throw ETapiOperationFailed(code);
        case -13873: throw ETapiOperationUnavail(code);
        case -13874: throw ETapiRateUnavail(code);
        case -13875: throw ETapiResourceUnavail(code);
        case -13876: throw ETapiRequestOverrun(code);
        case -13877: throw ETapiStructureTooSmall(code);
        case -13878: throw ETapiTargetNotFound(code);
        case -13879: throw ETapiTargetSelf(code);
        case -13880: throw ETapiUninitialized(code);
        case -13881: throw ETapiUserUserInfoTooBig(code);
        case -13882: throw ETapiReinit(code);
        case -13883: throw ETapiAddressBlocked(code);
        case -13884: throw ETapiBillingRejected(code);
        case -13885: throw ETapiInvalFeature(code);
        case -13886: throw ETapiNoMultipleInstance(code);
        // The component's own line-device codes pass kDirect, so their text is read straight from
        // resource |code| rather than through the message rule.
        case -13928: throw ETapiBusy(code, kDirect);
        case -13929: throw ETapiNotSet(code, kDirect);
        case -13930: throw ETapiNoSelect(code, kDirect);
        case -13931: throw ETapiLoadFail(code, kDirect);
        case -13932: throw ETapiGetAddrFail(code, kDirect);
        case -13933: throw ETapi16Disabled(code, kDirect);
        case -13934: throw ETapiUnexpected(code, kDirect);
        // clang-format on
        default:
            break;
    }
    // Operating-system file errors arrive negated, so the test runs from -2 down to -162. For
    // example, -5 passes (-5 <= -2 and -5 >= -162), while -1 and -163 do not.
    if (code <= ecOsFirst && code >= ecOsLast) {
        std::string text = errorMessage(code);
        // Code -8 is the out-of-memory case. Every other code in the range becomes an I/O error
        // with its sign flipped back, so -5 throws EInOutError(5, text) with the message found for
        // -5.
        if (code == ecOutOfMemory) throw EOutOfMemory(text);
        throw EInOutError(-code, text);
    }
    // Whatever is left is a negative code outside every listed case and outside the OS range, and
    // it ends as a plain exception with code 0.
    throw ETvxException(std::string(kPlainText));
}

// Non-negative codes are results and are returned unchanged, and while loading is true even
// negative codes go back to the caller instead of being raised. On the remaining path raiseForCode
// always throws, so no value is returned there.
int32_t CheckException(bool loading, int32_t code) {
    if (code >= 0 || loading) return code;
    raiseForCode(code);
}

}  // namespace tvx
