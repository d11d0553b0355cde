/*
 * Tests building and reading messages: the fixed 52-byte header written by makeMessage, its round
 * trip through parseMessageHeader and MessageBodyLength, titles from kind and class, and the
 * connection overload that stamps session, nonce and request numbers and advances the connection's
 * counters. It also covers the activity-type rules for messages and result sets, quote doubling,
 * and composing the credential string. Expected header bytes are written by hand from the layout,
 * not produced by the code under test.
 */
#include "zembricasql/wire/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"

namespace zembrica {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MakeMessage, HeaderGolden) {
    const Bytes parcel{0x00, 0x08, 0x00, 0x06, 0xAA, 0xBB};
    // Written by hand from the 52-byte header layout: version 3, class, kind, body length
    // bits 16-31, byte 5 = 7, two zero bytes, body length bits 0-15, ten zero bytes, session
    // number, nonce, request number, a zero byte, byte 37, fourteen zero bytes.
    const Bytes expected{
        0x03, 0x01, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x06,              // 0-9
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // 10-19
        0x01, 0x02, 0x03, 0x04,                                                  // 20-23 session
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,                          // 24-31 nonce
        0x0A, 0x0B, 0x0C, 0x0D,                                                  // 32-35 request
        0x00, 0xBF,                                                              // 36-37
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 38-51
        0x00, 0x08, 0x00, 0x06, 0xAA, 0xBB,                                      // the parcel
    };
    EXPECT_EQ(makeMessage(message_class::Request, message_kind::Start, 0x01020304, 0x1122334455667788, 0x0A0B0C0D,
                          kCharsetCodeUTF8, {parcel}),
              expected);
}

TEST(MakeMessage, BodyLengthIsSplitOverTwoFields) {
    // 0x00010004 - 8 body bytes plus the 8-byte long header give a 65540-byte parcel.
    const Bytes big(0x00010004 - 8, 0);
    const Bytes parcel = makeParcel(flavor::PCLDATA, {big});  // 65540 bytes with its long header
    const Bytes message = makeMessage(1, message_kind::Start, 0, 0, 0, 0, {parcel, parcel});
    // 2 × 65540 = 131080 = 0x00020008
    EXPECT_EQ(message[3], 0x00);
    // The body length is above 16 bits, so its high half lands in bytes 3-4 and its low half in
    // bytes 8-9.
    EXPECT_EQ(message[4], 0x02);
    EXPECT_EQ(message[8], 0x00);
    EXPECT_EQ(message[9], 0x08);
    EXPECT_EQ(MessageBodyLength(message), 131080u);
    EXPECT_EQ(message.size(), 52u + 131080u);
}

TEST(MakeMessage, NoParcelsGiveTheHeaderAlone) {
    // With no parcels the message is the bare header and its body length is 0.
    const Bytes message = makeMessage(1, message_kind::Test, 7, 8, 9, 0, {});
    EXPECT_EQ(message.size(), 52u);
    EXPECT_EQ(MessageBodyLength(message), 0u);
}

TEST(ParseMessageHeader, ReadsTheResponseFields) {
    // The protected bit is OR'ed into the class; parsing reports the class and the protection
    // separately.
    Bytes message = makeMessage(message_class::Response | kProtectedMessageBit, message_kind::Assign, 0xCAFE, 0x0102,
                                0x77, 0, {Bytes{0x00, 0x08, 0x00, 0x04}});
    // Byte 5 set to 1 reads as in a transaction; the value 6 below does not.
    message[5] = 0x01;  // in a transaction
    const std::optional<MessageHeader> header = parseMessageHeader(message);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->version, 3);
    EXPECT_EQ(header->messageClass, message_class::Response);
    EXPECT_TRUE(header->isProtected);
    EXPECT_EQ(header->kind, message_kind::Assign);
    EXPECT_EQ(header->bodyLength, 4u);
    EXPECT_TRUE(header->inTransaction);
    EXPECT_EQ(header->sessionNumber, 0xCAFEu);
    EXPECT_EQ(header->nonce, 0x0102u);
    EXPECT_EQ(header->requestNumber, 0x77u);

    message[5] = 0x06;
    EXPECT_FALSE(parseMessageHeader(message)->inTransaction);
    // Fewer than 52 bytes hold no header; MessageBodyLength gives 0 until bytes 8-9 are present,
    // and with 10 bytes it reads both halves.
    EXPECT_FALSE(parseMessageHeader(ByteView(message).first(51)).has_value());
    EXPECT_EQ(MessageBodyLength(ByteView(message).first(9)), 0u);
    EXPECT_EQ(MessageBodyLength(ByteView(message).first(10)), 4u);
}

TEST(MessageTitle, NamesKindAndClass) {
    struct Case {
        const char* name;
        uint8_t messageClass;
        uint8_t kind;
        const char* title;
    };
    // Unknown values print as unknown in their place; the protected bit does not change the class
    // name.
    const Case cases[] = {
        {"request", message_class::Request, message_kind::Start, "Start Request"},
        {"protected response", message_class::Response | kProtectedMessageBit, message_kind::Logoff,
         "Logoff Response"},
        {"unknown kind", message_class::Request, 99, "unknown Request"},
        {"unknown class", 0, message_kind::Config, "Config unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageTitle(makeMessage(c.messageClass, c.kind, 0, 0, 0, 0, {})), c.title) << c.name;
    }
    // A message shorter than its header has an empty title.
    EXPECT_EQ(MessageTitle(Bytes(51, 1)), "");
}

TEST(ConnectionMakeMessage, StampsAndAdvancesTheConnectionNumbers) {
    ConParams params;
    params.M_uLog = kLogTrace;
    zembricaConnection con{std::move(params)};
    con.m_uSessionNumber = 0x10203040;
    con.m_uCurrentRequestNumber = 5;
    con.m_uCryptoNonce = 100;

    std::vector<std::string> lines;
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });

    // With kNextRequestNumber the number comes from the connection, which then advances; an
    // explicit number is stamped as given and leaves the counter alone, while the nonce advances
    // on every message.
    const Bytes first = makeMessage(con, message_class::Request, message_kind::Start, kNextRequestNumber, {});
    const Bytes second = makeMessage(con, message_class::Request, message_kind::Start, kNextRequestNumber, {});
    const Bytes explicitZero = makeMessage(con, message_class::Request, message_kind::SSO, 0, {});

    EXPECT_EQ(parseMessageHeader(first)->requestNumber, 5u);
    EXPECT_EQ(parseMessageHeader(second)->requestNumber, 6u);
    EXPECT_EQ(parseMessageHeader(explicitZero)->requestNumber, 0u);
    EXPECT_EQ(con.m_uCurrentRequestNumber, 7u);  // the explicit 0 did not advance it

    EXPECT_EQ(parseMessageHeader(first)->nonce, 100u);
    EXPECT_EQ(parseMessageHeader(second)->nonce, 101u);
    EXPECT_EQ(parseMessageHeader(explicitZero)->nonce, 102u);
    EXPECT_EQ(con.m_uCryptoNonce, 103u);

    EXPECT_EQ(parseMessageHeader(first)->sessionNumber, 0x10203040u);
    // Byte 37 is 0xBF, as in the golden header.
    EXPECT_EQ(first[37], 191);

    // Trace writes six lines for the three calls; the last leave line shows the request number,
    // title and total length.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("LIBSQL-TRACE "));
    EXPECT_THAT(lines[0], ::testing::EndsWith(fmt::format("> enter makeMessage {} Start Request\n", con.String())));
    EXPECT_THAT(lines[5],
                ::testing::EndsWith(fmt::format("< leave makeMessage {} req=0 SSO Request len=52\n", con.String())));
}

TEST(ConnectionMakeMessage, RequestNumberWrapsAfterTheLastOne) {
    zembricaConnection con{ConParams()};
    // The current value is stamped and then incremented, so 0xFFFFFFFE goes into the header and
    // the counter reaches 0xFFFFFFFF.
    con.m_uCurrentRequestNumber = 0xFFFFFFFE;
    EXPECT_EQ(parseMessageHeader(makeMessage(con, 1, message_kind::Start, kNextRequestNumber, {}))->requestNumber,
              0xFFFFFFFEu);
    EXPECT_EQ(con.m_uCurrentRequestNumber, 0xFFFFFFFFu);
}

TEST(ActivityRules, MessagesResultSetAndResultSetExpected) {
    struct Case {
        uint16_t type;
        bool messages;
        bool resultSet;
    };
    // Activity types at and around the edges of each rule; 256 and 65535 match neither.
    const Case cases[] = {
        {0, false, false},   {1, false, true},    {5, false, false},    {6, true, false},   {19, true, false},
        {20, false, false},  {46, true, false},   {122, true, true},    {123, true, true},  {152, false, true},
        {244, true, false},  {245, false, false}, {250, false, true},   {251, false, false}, {255, false, false},
        {256, false, false}, {65535, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messagesResultSet(c.type), c.messages) << c.type;
        EXPECT_EQ(resultSetExpected(c.type), c.resultSet) << c.type;
    }
}

TEST(Quoting, DoublesTheQuoteCharacter) {
    EXPECT_EQ(doubleQuote(""), "\"\"");
    EXPECT_EQ(doubleQuote("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(singleQuote("it's"), "'it''s'");
    EXPECT_EQ(singleQuote("a\"b"), "'a\"b'");
    // quoteString wraps in the given character and doubles each one inside: xx becomes x, xxxx, x.
    EXPECT_EQ(quoteString("xx", 'x'), "xxxxxx");
}

TEST(ComposeCredString, LeavesOutEmptyParts) {
    struct Case {
        const char* name;
        bool omit;
        const char* user;
        const char* password;
        const char* account;
        const char* expected;
    };
    // User and password are double-quoted, the account single-quoted, joined by commas; trailing
    // empty parts are dropped but empty leading parts keep their commas before an account, and
    // omit treats user and password as empty.
    const Case cases[] = {
        {"all three", false, "u", "p", "a", R"("u","p",'a')"},
        {"user and account", false, "u", "", "a", R"("u",,'a')"},
        {"account alone", false, "", "", "a", R"(,,'a')"},
        {"user alone", false, "u", "", "", R"("u")"},
        {"user and password", false, "u", "p", "", R"("u","p")"},
        {"nothing", false, "", "", "", ""},
        {"quotes doubled", false, "o\"b", "p\"w'd", "acc't", R"("o""b","p""w'd",'acc''t')"},
        {"omitted user and password", true, "u", "p", "a", R"(,,'a')"},
        {"omitted without account", true, "u", "p", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(composeCredString(c.omit, c.user, c.password, c.account), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zembrica
