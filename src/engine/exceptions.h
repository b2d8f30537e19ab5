// The exception classes of the library and CheckException, the one routine
// through which every component turns a lower layer's result into an
// exception.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tvx {

// Base of the tree: a message, a help context and the code it was made from.
class ETvxException : public std::runtime_error {
public:
    // From a code: the message is found by the message rule.
    explicit ETvxException(int32_t code);
    // From a code whose message sits in resource |code| (line-device codes).
    struct DirectResource {};
    // The empty tag only selects this overload at the call site, as in ETvxException(code,
    // ETvxException::DirectResource{}), because the plain code constructor takes the same int32_t.
    ETvxException(int32_t code, DirectResource);
    // From a text: ErrorCode is 0.
    explicit ETvxException(const std::string& text);

    // Kept apart from what(), so a handler can test the number without parsing the message; it is
    // public and can be changed after construction.
    int32_t ErrorCode = 0;
    // Starts at 0, and the inline constructor below leaves it there, so any other value comes from
    // an assignment or another constructor.
    int HelpContext = 0;

protected:
    // Sets the message and the code directly. The classes made by TVX_EXCEPTION inherit it through
    // using parent::parent, but an inherited constructor keeps the access it had in the base.
    // Outside code therefore still builds them only from a code, a code with the tag, or a text.
    ETvxException(int32_t code, const std::string& text) : std::runtime_error(text), ErrorCode(code) {}
};

// The standard input/output and out-of-memory classes of the run-time.
class EInOutError : public std::runtime_error {
public:
    // Derives from std::runtime_error directly, outside the ETvxException tree, so a catch of
    // ETvxException does not take it; its ErrorCode is a separate field of its own.
    EInOutError(int code, const std::string& text) : std::runtime_error(text), ErrorCode(code) {}
    int ErrorCode;  // the positive OS or run-time error number
};

// Carries a message only, no code, and like EInOutError sits outside the ETvxException tree.
class EOutOfMemory : public std::runtime_error {
public:
    explicit EOutOfMemory(const std::string& text) : std::runtime_error(text) {}
};

// Each use declares name as a subclass of parent that takes over every constructor of parent, so
// every class in the list is built from the same arguments as ETvxException. Catching a group
// class also catches its children: catch (const EOpenComm&) takes EBaudRate and ENoPortSelected,
// and catch (const ETapi&) takes every ETapi class. The #undef after the list keeps the macro out
// of files that include this header.
#define TVX_EXCEPTION(name, parent)                                              \
    class name : public parent {                                                 \
    public:                                                                      \
        using parent::parent;                                                    \
    };

// clang-format off
TVX_EXCEPTION(EGeneral, ETvxException)
TVX_EXCEPTION(EBadHandle, EGeneral)
TVX_EXCEPTION(EBadArgument, EGeneral)
TVX_EXCEPTION(EGotQuitMsg, EGeneral)
TVX_EXCEPTION(EBufferTooBig, EGeneral)
TVX_EXCEPTION(EPortNotAssigned, EGeneral)
TVX_EXCEPTION(EInternal, EGeneral)
TVX_EXCEPTION(EModemNotAssigned, EGeneral)
TVX_EXCEPTION(EPhonebookNotAssigned, EGeneral)
TVX_EXCEPTION(EOpenComm, ETvxException)
TVX_EXCEPTION(EBadId, EOpenComm)
TVX_EXCEPTION(EBaudRate, EOpenComm)
TVX_EXCEPTION(EByteSize, EOpenComm)
TVX_EXCEPTION(EDefault, EOpenComm)
TVX_EXCEPTION(EHardware, EOpenComm)
TVX_EXCEPTION(EMemory, EOpenComm)
TVX_EXCEPTION(ECommNotOpen, EOpenComm)
TVX_EXCEPTION(EAlreadyOpen, EOpenComm)
TVX_EXCEPTION(ENoHandles, EOpenComm)
TVX_EXCEPTION(ENoTimers, EOpenComm)
TVX_EXCEPTION(ENoPortSelected, EOpenComm)
TVX_EXCEPTION(ESerialIO, ETvxException)
TVX_EXCEPTION(ENullApi, ESerialIO)
TVX_EXCEPTION(ENotSupported, ESerialIO)
TVX_EXCEPTION(ERegisterHandlerFailed, ESerialIO)
TVX_EXCEPTION(EPutBlockFail, ESerialIO)
TVX_EXCEPTION(EGetBlockFail, ESerialIO)
TVX_EXCEPTION(EOutputBufferTooSmall, ESerialIO)
TVX_EXCEPTION(EBufferIsEmpty, ESerialIO)
TVX_EXCEPTION(ETracingNotEnabled, ESerialIO)
TVX_EXCEPTION(ELoggingNotEnabled, ESerialIO)
TVX_EXCEPTION(EModem, ETvxException)
TVX_EXCEPTION(EModemNotStarted, EModem)
TVX_EXCEPTION(EModemBusy, EModem)
TVX_EXCEPTION(EModemNotDialing, EModem)
TVX_EXCEPTION(EAlreadyDialing, EModem)
TVX_EXCEPTION(ENotDialing, EModem)
TVX_EXCEPTION(ETrigger, ETvxException)
TVX_EXCEPTION(ENoMoreTriggers, ETrigger)
TVX_EXCEPTION(ETriggerTooLong, ETrigger)
TVX_EXCEPTION(EBadTriggerHandle, ETrigger)
TVX_EXCEPTION(EProtocol, ETvxException)
TVX_EXCEPTION(EINI, ETvxException)
TVX_EXCEPTION(EKeyTooLong, EINI)
TVX_EXCEPTION(EDataTooLarge, EINI)
TVX_EXCEPTION(EIniWrite, EINI)
TVX_EXCEPTION(EIniRead, EINI)
TVX_EXCEPTION(ERecordExists, EINI)
TVX_EXCEPTION(ERecordNotFound, EINI)
TVX_EXCEPTION(EDatabaseFull, EINI)
TVX_EXCEPTION(EDatabaseEmpty, EINI)
TVX_EXCEPTION(EBadFieldList, EINI)
TVX_EXCEPTION(EBadFieldForIndex, EINI)
TVX_EXCEPTION(ETapi, ETvxException)
TVX_EXCEPTION(ETapiAllocated, ETapi)
TVX_EXCEPTION(ETapiBadDeviceID, ETapi)
TVX_EXCEPTION(ETapiBearerModeUnavail, ETapi)
TVX_EXCEPTION(ETapiCallUnavail, ETapi)
TVX_EXCEPTION(ETapiCompletionOverrun, ETapi)
TVX_EXCEPTION(ETapiConferenceFull, ETapi)
TVX_EXCEPTION(ETapiDialBilling, ETapi)
TVX_EXCEPTION(ETapiDialDialtone, ETapi)
TVX_EXCEPTION(ETapiDialPrompt, ETapi)
TVX_EXCEPTION(ETapiDialQuiet, ETapi)
TVX_EXCEPTION(ETapiIncompatibleApiVersion, ETapi)
TVX_EXCEPTION(ETapiIncompatibleExtVersion, ETapi)
TVX_EXCEPTION(ETapiIniFileCorrupt, ETapi)
TVX_EXCEPTION(ETapiInUse, ETapi)
TVX_EXCEPTION(ETapiInvalAddress, ETapi)
TVX_EXCEPTION(ETapiInvalAddressID, ETapi)
TVX_EXCEPTION(ETapiInvalAddressMode, ETapi)
TVX_EXCEPTION(ETapiInvalAddressState, ETapi)
TVX_EXCEPTION(ETapiInvalAppHandle, ETapi)
TVX_EXCEPTION(ETapiInvalAppName, ETapi)
TVX_EXCEPTION(ETapiInvalBearerMode, ETapi)
TVX_EXCEPTION(ETapiInvalCallComplMode, ETapi)
TVX_EXCEPTION(ETapiInvalCallHandle, ETapi)
TVX_EXCEPTION(ETapiInvalCallParams, ETapi)
TVX_EXCEPTION(ETapiInvalCallPrivilege, ETapi)
TVX_EXCEPTION(ETapiInvalCallSelect, ETapi)
TVX_EXCEPTION(ETapiInvalCallState, ETapi)
TVX_EXCEPTION(ETapiInvalCallStatelist, ETapi)
TVX_EXCEPTION(ETapiInvalCard, ETapi)
TVX_EXCEPTION(ETapiInvalCompletionID, ETapi)
TVX_EXCEPTION(ETapiInvalConfCallHandle, ETapi)
TVX_EXCEPTION(ETapiInvalConsultCallHandle, ETapi)
TVX_EXCEPTION(ETapiInvalCountryCode, ETapi)
TVX_EXCEPTION(ETapiInvalDeviceClass, ETapi)
TVX_EXCEPTION(ETapiInvalDeviceHandle, ETapi)
TVX_EXCEPTION(ETapiInvalDialParams, ETapi)
TVX_EXCEPTION(ETapiInvalDigitList, ETapi)
TVX_EXCEPTION(ETapiInvalDigitMode, ETapi)
TVX_EXCEPTION(ETapiInvalDigits, ETapi)
TVX_EXCEPTION(ETapiInvalExtVersion, ETapi)
TVX_EXCEPTION(ETapiInvalGroupID, ETapi)
TVX_EXCEPTION(ETapiInvalLineHandle, ETapi)
TVX_EXCEPTION(ETapiInvalLineState, ETapi)
TVX_EXCEPTION(ETapiInvalLocation, ETapi)
TVX_EXCEPTION(ETapiInvalMediaList, ETapi)
TVX_EXCEPTION(ETapiInvalMediaMode, ETapi)
TVX_EXCEPTION(ETapiInvalMessageID, ETapi)
TVX_EXCEPTION(ETapiInvalParam, ETapi)
TVX_EXCEPTION(ETapiInvalParkID, ETapi)
TVX_EXCEPTION(ETapiInvalParkMode, ETapi)
TVX_EXCEPTION(ETapiInvalPointer, ETapi)
TVX_EXCEPTION(ETapiInvalPrivSelect, ETapi)
TVX_EXCEPTION(ETapiInvalRate, ETapi)
TVX_EXCEPTION(ETapiInvalRequestMode, ETapi)
TVX_EXCEPTION(ETapiInvalTerminalID, ETapi)
TVX_EXCEPTION(ETapiInvalTerminalMode, ETapi)
TVX_EXCEPTION(ETapiInvalTimeout, ETapi)
TVX_EXCEPTION(ETapiInvalTone, ETapi)
TVX_EXCEPTION(ETapiInvalToneList, ETapi)
TVX_EXCEPTION(ETapiInvalToneMode, ETapi)
TVX_EXCEPTION(ETapiInvalTransferMode, ETapi)
TVX_EXCEPTION(ETapiLineMapperFailed, ETapi)
TVX_EXCEPTION(ETapiNoConference, ETapi)
TVX_EXCEPTION(ETapiNoDevice, ETapi)
TVX_EXCEPTION(ETapiNoDriver, ETapi)
TVX_EXCEPTION(ETapiNoMem, ETapi)
TVX_EXCEPTION(ETapiNoRequest, ETapi)
TVX_EXCEPTION(ETapiNotOwner, ETapi)
TVX_EXCEPTION(ETapiNotRegistered, ETapi)
TVX_EXCEPTION(ETapiOperationFailed, ETapi)
TVX_EXCEPTION(ETapiOperationUnavail, ETapi)
TVX_EXCEPTION(ETapiRateUnavail, ETapi)
TVX_EXCEPTION(ETapiResourceUnavail, ETapi)
TVX_EXCEPTION(ETapiRequestOverrun, ETapi)
TVX_EXCEPTION(ETapiStructureTooSmall, ETapi)
TVX_EXCEPTION(ETapiTargetNotFound, ETapi)
TVX_EXCEPTION(ETapiTargetSelf, ETapi)
TVX_EXCEPTION(ETapiUninitialized, ETapi)
TVX_EXCEPTION(ETapiUserUserInfoTooBig, ETapi)
TVX_EXCEPTION(ETapiReinit, ETapi)
TVX_EXCEPTION(ETapiAddressBlocked, ETapi)
TVX_EXCEPTION(ETapiBillingRejected, ETapi)
TVX_EXCEPTION(ETapiInvalFeature, ETapi)
TVX_EXCEPTION(ETapiNoMultipleInstance, ETapi)
TVX_EXCEPTION(ETapiBusy, ETapi)
TVX_EXCEPTION(ETapiNotSet, ETapi)
TVX_EXCEPTION(ETapiNoSelect, ETapi)
TVX_EXCEPTION(ETapiLoadFail, ETapi)
TVX_EXCEPTION(ETapiGetAddrFail, ETapi)
TVX_EXCEPTION(ETapi16Disabled, ETapi)
TVX_EXCEPTION(ETapiUnexpected, ETapi)
// clang-format on

#undef TVX_EXCEPTION

// Raises the exception the class rule gives for a negative code: the class
// listed for the code, the run-time classes for OS file errors -2 to -162, a
// plain ETvxException "Tarvex exception" for anything else.
[[noreturn]] void raiseForCode(int32_t code);

// Returns code unchanged when it is 0 or positive, or while the component is
// being loaded; raises otherwise.
int32_t CheckException(bool loading, int32_t code);

// Any component with an isLoading() state.
template <typename Component>
int32_t CheckException(const Component& component, int32_t code) {
    // Works for any type whose isLoading() can be called on a const object and converts to bool.
    // While it reports true, a negative code such as -2 is handed back rather than raised, so the
    // caller must test the result itself.
    return CheckException(component.isLoading(), code);
}

}  // namespace tvx
