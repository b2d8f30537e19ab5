/*
 * Checks the error layer: the message resource each negative code maps to, the text looked up for
 * a code, and which exception class CheckException throws for a code, along with the text and
 * ErrorCode it carries.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

#include "engine/exceptions.h"

using namespace tvx;

TEST(Errors, MessageRuleMapsCodesToResources) {
    // Each pair pins a code to its resource: -2001 gives 11201, -7014 gives 11714, and -13815
    // keeps its own number as 13815.
    struct Case {
        int32_t code;
        int resource;
    } cases[] = {{-2001, 11201}, {-3006, 11306}, {-8, 11008}, {-103, 11903}, {-13815, 13815},
                 {-7014, 11714}, {-1001, 11101}};
    for (auto c : cases) EXPECT_EQ(messageResource(c.code), c.resource) << c.code;
    EXPECT_EQ(errorMessage(ecTriggerTooLong), "Data trigger too long");
    // A code with no message gives an empty string, and EInOutError for -140 below carries that
    // empty text.
    EXPECT_EQ(errorMessage(-140), "");
    EXPECT_EQ(errorMessage(ecCancelRequested), "Cancel requested");
}

TEST(Errors, CheckExceptionPassesSuccessAndLoading) {
    // With a false first argument, zero and positive codes come back unchanged; with a true one,
    // even a negative code comes back as it is.
    EXPECT_EQ(CheckException(false, 0), 0);
    EXPECT_EQ(CheckException(false, 17), 17);
    EXPECT_EQ(CheckException(true, ecBadId), ecBadId);
}

// Raises through CheckException(false, code); the first handler also matches classes derived from
// E, and catch (...) turns any other class into a failure.
template <typename E>
void expectRaises(int32_t code, const std::string& text, int32_t errorCode) {
    try {
        CheckException(false, code);
        FAIL() << code << " raised nothing";
    } catch (const E& e) {
        EXPECT_EQ(e.what(), text) << code;
        EXPECT_EQ(e.ErrorCode, errorCode) << code;
    } catch (...) {
        FAIL() << code << " raised the wrong class";
    }
}

TEST(Errors, ClassRule) {
    expectRaises<ETriggerTooLong>(-5002, "Data trigger too long", -5002);
    expectRaises<ETrigger>(-5003, "Bad trigger handle", -5003);
    expectRaises<EOpenComm>(-2001, "Specified comport does not exist (ie_BadId)", -2001);
    expectRaises<EBadHandle>(-1001, "Bad handle passed to com function", -1001);
    expectRaises<EPutBlockFail>(-3004, "Failed to put entire block", -3004);
    expectRaises<EProtocol>(-6006, "Fatal time out", -6006);
    expectRaises<EBadFieldForIndex>(-7014, "Bad field index in INI component", -7014);
    // Codes that map to the plain class lose their code and text.
    for (int32_t code : {-6005, -7009, -6001, -6015, -99999, -1})
        expectRaises<ETvxException>(code, "Tarvex exception", 0);
    for (int32_t code : {-7003, -7006, -7012})
        expectRaises<EInternal>(code, errorMessage(code), code);
    expectRaises<ETapiInUse>(-13815, "resource in use", -13815);
    expectRaises<ETapiDialDialtone>(-13809, "dial failed, no dialtone", -13809);
    // EInOutError stores the code negated, so -103 carries ErrorCode 103 and -2 carries 2.
    expectRaises<EInOutError>(-103, "File/device not open", 103);
    expectRaises<EInOutError>(-140, "", 140);
    expectRaises<EInOutError>(-2, "File not found", 2);
    try {
        CheckException(false, -8);
        FAIL();
    } catch (const EOutOfMemory& e) {
        EXPECT_STREQ(e.what(), "Insufficient memory");
    }
}

TEST(Errors, LineDeviceCodesTakeTheirOwnResource) {
    ETapiBusy e(ecTapiBusy, ETvxException::DirectResource{});
    EXPECT_STREQ(e.what(), "TAPI already open, dialing or answering");
    EXPECT_EQ(e.ErrorCode, -13928);
    ETvxException plain(std::string("hello"));
    EXPECT_EQ(plain.ErrorCode, 0);
}
