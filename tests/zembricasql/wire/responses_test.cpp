/*
 * Checks the driver's response-parcel handlers against parcels built byte by byte in the test:
 * error and failure parcels, success parcels, statement status parcels with their warning items,
 * whole response messages, logon reply parcels, the warning-code classifier and the socket-closing
 * helpers. Small builders write each field big-endian through ByteWriter, shortParcel frames a
 * body, and reply wraps parcels into a response message for session 1234. The fixture's connection
 * carries that same session number, so the error texts the handlers produce are expected to
 * contain "[Session 1234]". Malformed inputs are made by overwriting one length byte after
 * building, which keeps the rest of the layout valid.
 */
#include "zembricasql/wire/responses.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/byte_reader.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parcels below are composed field by field from the response parcel layouts (all
// numbers big-endian) and framed with a short parcel header: u16 flavor, u16 total length.

Bytes shortParcel(uint16_t flavor, const Bytes& body) {
    Bytes parcel;
    parcel.reserve(body.size() + 4);
    ByteWriter w(parcel);
    w.writeU16(flavor);
    // The total counts the 4 header bytes too, so an empty body gives 4 and a 17-byte success body
    // gives 21.
    w.writeU16(static_cast<uint16_t>(body.size() + 4));
    w.writeBytes(body);
    return parcel;
}

// Failure / Error body: u16 statement, u16 info, u16 code, u16 length, text.
Bytes errorBody(uint16_t statement, uint16_t code, std::string_view text) {
    Bytes body;
    ByteWriter w(body);
    w.writeU16(statement);
    // The info field gets a fixed filler; no assertion in these tests reads it back.
    w.writeU16(0xEEEE);
    w.writeU16(code);
    // The text starts at body offset 8, so the low byte of this length sits at offset 7, the byte
    // the malformed-parcel case overwrites.
    w.writeU16(static_cast<uint16_t>(text.size()));
    w.writeText(text);
    return body;
}

// Success body: u16 statement, u32 activity count, u16 warning code, u16 field count,
// u16 activity type, u16 warning length, warning text.
Bytes successBody(uint16_t statement, uint32_t count, uint16_t warningCode, uint16_t activityType,
                  std::string_view warning) {
    Bytes body;
    ByteWriter w(body);
    w.writeU16(statement);
    w.writeU32(count);
    w.writeU16(warningCode);
    // The field count is written as 3 in every success body built here.
    w.writeU16(3);
    w.writeU16(activityType);
    w.writeU16(static_cast<uint16_t>(warning.size()));
    w.writeText(warning);
    return body;
}

// StatementStatus fixed part: u8 status, u8 response mode, u16 unread, u32 statement,
// u16 error code, u16 activity type, u64 activity count, u32 field count, u32 unread.
Bytes statusBody(uint8_t status, uint32_t statement, uint16_t activityType, uint64_t count) {
    // The fixed part is 1+1+2+4+2+2+8+4+4 = 28 bytes; the malformed-status cases cut it to 27 and
    // count item offsets from 28.
    Bytes body;
    ByteWriter w(body);
    w.writeU8(status);
    // Response mode and the unread fields are fixed; the assertions only look at status,
    // statement, activity type and count.
    w.writeU8(2);
    w.writeU16(0);
    w.writeU32(statement);
    w.writeU16(0);
    w.writeU16(activityType);
    w.writeU64(count);
    w.writeU32(4);
    w.writeU32(0);
    return body;
}

// Warning item: u16 type 1, u32 declared length, u16 code, u16 component, u32 length, text.
void addWarningItem(Bytes& body, uint16_t code, std::string_view text, uint32_t declaredLength = 0) {
    ByteWriter w(body);
    w.writeU16(1);
    // The declared length is written as given, 0 by default, whatever the item's real size;
    // StatementStatusWarnings passes 99 to show the handler does not advance by it.
    w.writeU32(declaredLength);
    w.writeU16(code);
    // The component is 9 in every warning item built here.
    w.writeU16(9);
    // Unlike the u16 lengths of error and success bodies this one is u32; after type, declared
    // length, code and component it occupies item offsets 10 to 13.
    w.writeU32(static_cast<uint32_t>(text.size()));
    w.writeText(text);
}

// Appends a non-warning item with the same u16 type and u32 length header as a warning item, but
// here the length is the real body size, so a handler can skip the item by it.
void addOtherItem(Bytes& body, uint16_t type, const Bytes& itemBody) {
    ByteWriter w(body);
    w.writeU16(type);
    w.writeU32(static_cast<uint32_t>(itemBody.size()));
    w.writeBytes(itemBody);
}

// Builds a response message of the given kind for session 1234 holding the parcels in order; an
// empty list gives a message with no parcel in its body.
Bytes reply(uint8_t kind, std::initializer_list<Bytes> parcels) {
    std::vector<ByteView> views(parcels.begin(), parcels.end());
    return makeMessage(message_class::Response, kind, 1234, 0, 0, 0, views);
}

class ResponsesTest : public ::testing::Test {
protected:
    // The session number is set by hand to match the one reply() writes, so error prefixes read
    // "[Session 1234]".
    ResponsesTest() : con(ConParams()) { con.m_uSessionNumber = 1234; }
    zembricaConnection con;
};

TEST_F(ResponsesTest, RetrieveErrorParcelDetails) {
    const Result<ErrorParcelDetails> details =
        retrieveErrorParcelDetails(con, shortParcel(flavor::PCLFAILURE, errorBody(3, 3807, "no such table")));
    // Streaming the error text into the assertion shows why parsing failed.
    ASSERT_TRUE(details.ok()) << details.error().text();
    EXPECT_EQ(details.value().statementNumber, 3);
    EXPECT_EQ(details.value().errorCode, 3807);
    EXPECT_EQ(details.value().message, "no such table");

    // A long-header parcel reads the same.
    const Bytes longForm = makeParcel(flavor::PCLERROR, {errorBody(1, 2, std::string(70000, 'x').substr(0, 65535))});
    // 65535 is the most the u16 message length can declare; with the 8 fixed bytes the body no
    // longer fits a short header's u16 total, and isAPH confirms makeParcel produced the long
    // header form.
    ASSERT_TRUE(isAPH(longForm));
    EXPECT_EQ(retrieveErrorParcelDetails(con, longForm).value().message.size(), 65535u);
}

TEST_F(ResponsesTest, MalformedErrorParcelsAreRefused) {
    // The message length is body bytes 6 and 7; raising the low byte from 3 to 4 claims a text
    // byte the body does not have.
    Bytes lying = errorBody(1, 3807, "abc");
    lying[7] = 4;  // declares one byte more than the body holds
    struct Case {
        const char* name;
        Bytes parcel;
    };
    const Case cases[] = {
        {"body shorter than the fixed fields", shortParcel(flavor::PCLFAILURE, {0, 1, 0, 0, 0x0E})},
        {"message length past the body", shortParcel(flavor::PCLFAILURE, lying)},
        // The parcel claims 6 bytes; the message that follows it in the body must not be read.
        {"message length past the parcel", [] {
             // Byte 3 is the low byte of the header's total length; setting it to 6 leaves a
             // 2-byte parcel body although 8 bytes follow in the buffer, so the handler has to
             // measure against the header length.
             Bytes p = shortParcel(flavor::PCLERROR, {0, 1, 0, 0, 0x0E, 0xDF, 0x00, 0x04});
             p[3] = 6;
             return p;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<ErrorParcelDetails> details = retrieveErrorParcelDetails(con, c.parcel);
        // Each refusal carries the driver's full prefix: a version tag first, then session and
        // driver source, then the malformed-parcel text.
        ASSERT_FALSE(details.ok());
        EXPECT_THAT(details.error().text(), StartsWith("[Version "));
        EXPECT_THAT(details.error().text(), HasSubstr("[Session 1234] [Zembrica SQL Driver] Malformed parcel"));

        // processErrorParcel on the same bytes keeps the earlier error as a "Caused by" line under
        // the malformed-parcel error.
        const Error cause = Error::fromText("earlier failure");
        const ErrorParcelOutcome outcome = processErrorParcel(con, cause, c.parcel);
        EXPECT_THAT(outcome.error.text(), HasSubstr("Malformed parcel"));
        EXPECT_THAT(outcome.error.text(), HasSubstr("\nCaused by earlier failure"));
    }
}

TEST_F(ResponsesTest, ErrorParcelWithCode3514IsAWarning) {
    struct Case {
        const char* name;
        std::string text;
        std::string formatted;
    };
    const Case cases[] = {
        {"with text", "statistics are stale", "[Zembrica Database] [Warning 3514] statistics are stale"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With empty text the code still comes back as 3514 while both texts stay empty, so only
        // the code shows the warning.
        const ErrorParcelOutcome outcome =
            processErrorParcel(con, Error(), shortParcel(flavor::PCLERROR, errorBody(1, 3514, c.text)));
        // Code 3514 yields no error, only the warning fields.
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.warning.code, 3514);
        EXPECT_EQ(outcome.warning.rawText, c.text);
        EXPECT_EQ(outcome.warning.formattedText, c.formatted);
    }
}

TEST_F(ResponsesTest, ErrorParcelWithAnyOtherCodeIsADatabaseError) {
    const ErrorParcelOutcome outcome = processErrorParcel(con, Error::fromText("the cause"),
                                                          shortParcel(flavor::PCLFAILURE, errorBody(1, 3807, "gone")));
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error.text(), HasSubstr("[Session 1234] [Zembrica Database] [Error 3807] gone"));
    EXPECT_THAT(outcome.error.text(), HasSubstr("\nCaused by the cause"));
    // A database error leaves the warning fields empty.
    EXPECT_EQ(outcome.warning.code, 0);
    EXPECT_EQ(outcome.warning.rawText, "");
}

TEST_F(ResponsesTest, SuccessParcel) {
    const StatementOutcome outcome =
        processSuccessParcel(con, shortParcel(flavor::PCLSUCCESS, successBody(2, 0xFFFFFFFF, 7, 1, "careful")));
    EXPECT_FALSE(outcome.error);
    // 0xFFFFFFFF checks that the whole u32 activity count survives; statement 2 and activity type
    // 1 come from their own fields.
    EXPECT_EQ(outcome.statementNumber, 2u);
    EXPECT_EQ(outcome.activityCount, 0xFFFFFFFFu);
    EXPECT_EQ(outcome.activityType, 1);
    EXPECT_EQ(outcome.warning.code, 7);
    EXPECT_EQ(outcome.warning.rawText, "careful");
    EXPECT_EQ(outcome.warning.formattedText, "[Zembrica Database] [Warning 7] careful");

    const StatementOutcome noText =
        processSuccessParcel(con, shortParcel(flavor::PCLSUCCESS, successBody(1, 0, 5526, 1, "")));
    // A warning code with no text keeps its code, but raw and formatted texts both stay empty.
    EXPECT_EQ(noText.warning.code, 5526);
    EXPECT_EQ(noText.warning.rawText, "");
    EXPECT_EQ(noText.warning.formattedText, "");

    Bytes lying = successBody(1, 0, 7, 1, "abc");
    // Byte 13 is the low byte of the u16 warning length; raising it from 3 to 4 claims a fourth
    // text byte. The expected 21 is the whole parcel, 17 body bytes plus the 4-byte header.
    lying[13] = 4;
    EXPECT_THAT(processSuccessParcel(con, shortParcel(flavor::PCLSUCCESS, lying)).error.text(),
                HasSubstr("Malformed parcel PCLSUCCESS 8 of 21 bytes"));
}

TEST_F(ResponsesTest, StatementStatusWarnings) {
    // Statement 70000 and count 2^32 do not fit 16 and 32 bits, so they check that statement and
    // count are read at their full u32 and u64 widths.
    Bytes body = statusBody(0, 70000, 2, 0x100000000ull);
    addWarningItem(body, 101, "first");
    // A type-7 item with 3 body bytes sits between the warnings and must be skipped by its length.
    addOtherItem(body, 7, {1, 2, 3});
    addWarningItem(body, 0, "");    // sets the last code, adds no text
    addWarningItem(body, 202, "second", 99);  // its declared length is not what moves on
    addWarningItem(body, 303, "");
    body.insert(body.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});  // too short for another item

    const StatementOutcome outcome = processStatementStatusParcel(con, shortParcel(flavor::PCLSTMTSTATUS, body));
    EXPECT_FALSE(outcome.error) << outcome.error.text();
    EXPECT_EQ(outcome.statementNumber, 70000u);
    EXPECT_EQ(outcome.activityType, 2);
    EXPECT_EQ(outcome.activityCount, 0x100000000ull);
    // The last warning item sets the code even with empty text, so the code is 303; rawText keeps
    // the last non-empty text; formattedText joins one line per non-empty warning, so the code-0
    // and code-303 items add no line.
    EXPECT_EQ(outcome.warning.code, 303);
    EXPECT_EQ(outcome.warning.rawText, "second");
    EXPECT_EQ(outcome.warning.formattedText,
              "[Zembrica Database] [Warning 101] first\n[Zembrica Database] [Warning 202] second");
}

TEST_F(ResponsesTest, StatementStatusNotSuccessfulIsError549) {
    // Status 1 is not successful; the warning item after it contributes nothing to the outcome.
    Bytes body = statusBody(1, 4, 2, 10);
    addWarningItem(body, 101, "ignored");
    const StatementOutcome outcome = processStatementStatusParcel(con, shortParcel(flavor::PCLSTMTSTATUS, body));
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error.text(),
                HasSubstr("[Session 1234] [Zembrica SQL Driver] [Error 549] The Zembrica Database reported "
                          "non-successful status code 1 for statement 4"));
    // getErrorCode reads 549 back out of the error, and statement and count are still reported
    // alongside it.
    EXPECT_EQ(con.getErrorCode(outcome.error), 549);
    EXPECT_EQ(outcome.statementNumber, 4u);
    EXPECT_EQ(outcome.activityCount, 10u);
    EXPECT_EQ(outcome.warning.code, 0);
    EXPECT_EQ(outcome.warning.formattedText, "");
}

TEST_F(ResponsesTest, MalformedStatementStatusIsRefused) {
    // withItems appends bytes after a valid 28-byte fixed part, so each case breaks only the item
    // area.
    auto withItems = [](auto add) {
        Bytes body = statusBody(0, 1, 1, 1);
        add(body);
        return body;
    };
    struct Case {
        const char* name;
        Bytes body;
    };
    const Case cases[] = {
        {"fixed part cut short", Bytes(27, 0)},
        {"warning text past the body",
         withItems([](Bytes& b) {
             // The text length's low byte is at 28 + 13 = 41: past the fixed part, the item's u16
             // type, u32 declared length, u16 code and u16 component.
             addWarningItem(b, 1, "abc");
             b[28 + 6 + 4 + 3] = 4;  // the text length's low byte
         })},
        {"warning item cut short", withItems([](Bytes& b) { b.insert(b.end(), {0, 1, 0, 0, 0, 0, 0, 5}); })},
        {"other item past the body", withItems([](Bytes& b) { b.insert(b.end(), {0, 9, 0, 0, 0, 3, 1, 2}); })},
        {"other item with a huge length",
         withItems([](Bytes& b) { b.insert(b.end(), {0, 9, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6}); })},
    };
    // The cases in order: 27 bytes, one short of the fixed part; a text length of 4 over 3 bytes;
    // a warning item ending after its code, lacking component and length; a type-9 item declaring
    // 3 body bytes with 2 present; a type-9 item declaring 0xFFFFFFFF with 6 present.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatementOutcome outcome = processStatementStatusParcel(con, shortParcel(flavor::PCLSTMTSTATUS, c.body));
        // Each refusal names the parcel, and no warning text from items read before the bad one
        // survives.
        EXPECT_THAT(outcome.error.text(), HasSubstr("Malformed parcel PCLSTMTSTATUS 205"));
        EXPECT_EQ(outcome.warning.formattedText, "");
    }
}

TEST_F(ResponsesTest, MessageSuccessOrError) {
    const Bytes success = shortParcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 1, ""));
    const Bytes failure = shortParcel(flavor::PCLFAILURE, errorBody(1, 8017, "bad password"));
    const Bytes warningFailure = shortParcel(flavor::PCLERROR, errorBody(1, 3514, "only a warning"));
    const Bytes statusOk = shortParcel(flavor::PCLSTMTSTATUS, statusBody(0, 1, 1, 1));
    const Bytes statusFailed = shortParcel(flavor::PCLSTMTSTATUS, statusBody(3, 1, 1, 1));
    // PCLOK and PCLENDREQUEST have empty bodies, so these parcels are just the 4-byte header.
    const Bytes ok = shortParcel(flavor::PCLOK, {});
    const Bytes endRequest = shortParcel(flavor::PCLENDREQUEST, {});

    struct Case {
        const char* name;
        Bytes message;
        bool required;
        const char* expected;  // "" for no error, else a part of the error text
    };
    const Case cases[] = {
        {"success", reply(message_kind::Connect, {success}), true, ""},
        {"success then failure: only the first parcel counts", reply(message_kind::Connect, {success, failure}), true,
         ""},
        {"failure", reply(message_kind::Connect, {failure}), true, "[Zembrica Database] [Error 8017] bad password"},
        {"failure when not required", reply(message_kind::Start, {failure}), false, "[Error 8017] bad password"},
        {"3514 is not a warning here", reply(message_kind::Logoff, {warningFailure}), true, "[Error 3514]"},
        {"successful statement status", reply(message_kind::Logoff, {statusOk}), true, ""},
        {"failed statement status", reply(message_kind::Logoff, {statusFailed}), true,
         "[Error 549] The Zembrica Database reported non-successful status code 3 for statement 1"},
        {"failed statement status when not required", reply(message_kind::Start, {statusFailed, endRequest}), false,
         "[Error 549]"},
        {"unexpected parcel", reply(message_kind::Logoff, {ok}), true,
         "[Zembrica SQL Driver] Logoff Response message contains unexpected parcel PCLOK 17"},
        {"unexpected parcel when not required", reply(message_kind::Start, {ok}), false, ""},
        {"no parcels when not required: nothing fails", reply(message_kind::Start, {}), false, ""},
        {"no parcels when required", reply(message_kind::Logoff, {}), true,
         "Malformed message body: the message body holds no parcel"},
        {"header alone, cut short", Bytes(51, 0), false, "shorter than its header"},
        {"first parcel cut short", reply(message_kind::Logoff, {Bytes{0x00, 0x08, 0x00}}), false,
         "parcel header cut short"},
        {"a cut parcel after the first goes unread", reply(message_kind::Logoff, {success, Bytes{0x00, 0x08, 0x00}}),
         true, ""},
    };
    // The cases show the rules: only the first parcel is judged and later ones go unread, even a
    // cut one; a failure parcel is an error whether required or not; 3514 is not treated as a
    // warning here; an unexpected first parcel or an empty body fails only when required; a cut
    // header or a first parcel of 3 bytes, one short of a parcel header, fails either way.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Error error = processMessageSuccessOrError(con, c.message, c.required);
        // An empty expected text means the message must pass; otherwise only a substring of the
        // error text is compared.
        if (std::string_view(c.expected).empty()) {
            EXPECT_FALSE(error) << error.text();
        } else {
            EXPECT_THAT(error.text(), HasSubstr(c.expected));
        }
    }
}

TEST_F(ResponsesTest, MessageSuccessOrErrorTraceLines) {
    // At trace level the function logs an enter line first and a leave line last, both naming the
    // connection and the message kind.
    con.m_params.M_uLog = kLogTrace;
    std::vector<std::string> lines;
    // The sink collects lines for as long as it lives, here to the end of the test.
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    processMessageSuccessOrError(con, reply(message_kind::Logoff, {shortParcel(flavor::PCLSUCCESS, successBody(1, 0, 0, 1, ""))}),
                                 true);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.front(), HasSubstr(fmt::format("> enter processMessageSuccessOrError {} Logoff Response\n", con)));
    EXPECT_THAT(lines.back(), HasSubstr(fmt::format("< leave processMessageSuccessOrError {} Logoff Response\n", con)));
}

TEST_F(ResponsesTest, LogonReplyParcelsSetSessionState) {
    // The first four bytes form the big-endian number 0x00010203; the fifth byte is ignored and no
    // error comes back.
    EXPECT_FALSE(processLSNParcel(con, shortParcel(flavor::PCLLSN, {0x00, 0x01, 0x02, 0x03, 0xFF})));
    EXPECT_EQ(con.m_uLogonSequenceNumber, 0x00010203u);

    // Bytes 0 and 1 give the two required flags, bytes 2 and 3 are passed over, and bytes 4 to 7
    // form the level 0x00000100 = 256.
    EXPECT_FALSE(processSecurityPolicyParcel(
        con, shortParcel(flavor::PCLSECURITYPOLICY, {0x01, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00})));
    EXPECT_EQ(con.m_uSecurityRequired, 1);
    EXPECT_EQ(con.m_uConfidentialityRequired, 2);
    EXPECT_EQ(con.m_uSecurityLevel, 256u);

    // Parcels too short for their fields change nothing.
    EXPECT_THAT(processLSNParcel(con, shortParcel(flavor::PCLLSN, {0x09, 0x09, 0x09})).text(),
                HasSubstr("Malformed parcel PCLLSN 89"));
    // A 3-byte LSN parcel fails before a number is stored, so the earlier value stays.
    EXPECT_EQ(con.m_uLogonSequenceNumber, 0x00010203u);
    // Seven bytes is one short of the 8 the policy fields need: an error comes back and neither
    // flags nor level change.
    EXPECT_TRUE(processSecurityPolicyParcel(con, shortParcel(flavor::PCLSECURITYPOLICY, {9, 9, 9, 9, 9, 9, 9})));
    EXPECT_EQ(con.m_uSecurityRequired, 1);
    EXPECT_EQ(con.m_uSecurityLevel, 256u);
}

TEST(WarningIsReallyError, TheThreeCodes) {
    // The three codes count as errors, while their neighbours, 0 and 3514 do not.
    for (uint16_t code : {5526, 5603, 7980}) {
        EXPECT_TRUE(warningIsReallyError(code)) << code;
    }
    for (uint16_t code : {0, 3514, 5525, 5527, 7981}) {
        EXPECT_FALSE(warningIsReallyError(code)) << code;
    }
}

TEST_F(ResponsesTest, SocketClosingHelpers) {
    int fds[2];
    // A connected UNIX socket pair lets the test see the close from the other end: fds[0] goes to
    // the connection, fds[1] stays with the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    con.m_socket = Socket::adopt(fds[0]);

    Error none;
    // With an empty error closeSocketOnError leaves the socket alone.
    closeSocketOnError(con, none);
    EXPECT_TRUE(con.m_socket) << "no error: the socket stays open";

    Error failed = Error::fromText("logon failed");
    closeSocketOnError(con, failed);
    EXPECT_FALSE(con.m_socket);
    // Closing does not alter the error it was given.
    EXPECT_EQ(failed.text(), "logon failed");
    char byte;
    // read returning 0 is end of stream, so the connection's end was really closed.
    EXPECT_EQ(read(fds[1], &byte, 1), 0) << "the peer sees the stream end";
    close(fds[1]);

    // A second close is a logged no-op.
    con.m_params.M_uLog = kLogDebug;
    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    // The socket is already gone, so alwaysCloseSocket only logs; debug level is needed for that
    // single line.
    alwaysCloseSocket(con, failed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(fmt::format("alwaysCloseSocket: Socket is already closed {}\n", con)));
}

}  // namespace
}  // namespace zembrica
