/*
 * Tests the logon parcel builders: the client-attributes parcel is split into items by id and
 * checked item by item, the security letter is checked for each SSL mode level and encryption
 * flag, and the connect and session-options parcels are compared byte for byte.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/byte_reader.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/logon/logon.h"

namespace zembrica {
namespace {

// The items of a client-attributes parcel by id (text items without their character-set byte).
std::map<uint16_t, std::vector<uint8_t>> attributeItems(const std::vector<uint8_t>& parcel) {
    // The parcel's second 16-bit field must equal its whole size; then come items as id, length
    // and bytes, read until fewer than 4 bytes are left, with a repeated id keeping its last
    // value.
    ByteReader reader(parcel);
    EXPECT_EQ(reader.readU16(), 189);
    EXPECT_EQ(reader.readU16(), parcel.size());
    std::map<uint16_t, std::vector<uint8_t>> items;
    while (reader.remaining() >= 4) {
        const uint16_t id = reader.readU16();
        auto value = reader.readBytes(reader.readU16());
        items[id].assign(value.begin(), value.end());
    }
    // Any read past the end shows up here as a failed reader.
    EXPECT_TRUE(reader.ok());
    return items;
}

std::string textItem(const std::vector<uint8_t>& value) {
    EXPECT_FALSE(value.empty());
    // Returns early so an empty value's first byte is never read.
    if (value.empty()) return {};
    EXPECT_EQ(value[0], 191);
    return std::string(value.begin() + 1, value.end());
}

TEST(ClientAttributesTest, ItemsAndAttributeList) {
    ConParams params;
    params.M_sHostName = "db.example.com";
    params.M_sClientKind = "";
    params.M_sClientExtra = "X=1;";
    params.M_sSSLMode = "VERIFY-CA";
    params.m_nSSLModeLevel = SSLMODE_VERIFY_CA;
    params.M_sTMode = "ANSI";
    // 600 characters plus a two-byte UTF-8 character, so cutting to 500 also drops the non-ASCII
    // tail.
    params.M_sClientOsName.assign(600, 'o');
    params.M_sClientOsName += "\xC3\xA9";
    zembricaConnection con(params);
    con.m_config.M_uMultipartParcelAndLOBSupport = 1;
    con.m_sCertStatus = "status";
    con.m_sConnectedHostName = "dbcop1.example.com";

    auto items = attributeItems(composeClientAttributesParcel(con));
    EXPECT_EQ(textItem(items[7]), "db.example.com");
    // An empty client kind still gives item 28 the text G.
    EXPECT_EQ(textItem(items[28]), "G");
    EXPECT_EQ(textItem(items[11]), std::string(500, 'o'));  // cut to 500 characters
    const std::string list = textItem(items[30]);
    // Only the start and a middle run of the list are pinned, since the RT value is not fixed.
    EXPECT_TRUE(list.starts_with("X=1;RT=")) << list;
    EXPECT_NE(list.find(";SCS=UTF8;CCS=UTF8;LOB=Y;SIP=N;TM=A;ENC=N;DP=1025;HP=443;SSL=5;SSLM=VERIFY-CA;CERT=status;BA=N;"),
              std::string::npos)
        << list;
    EXPECT_EQ(textItem(items[45]), "dbcop1.example.com");
    EXPECT_EQ(items[58], std::vector<uint8_t>{'C'});
    EXPECT_EQ(items[32].size(), 2u);
    EXPECT_TRUE(items.count(32767));

    // With the connected host equal to the host name, item 45 is left out.
    con.m_sConnectedHostName = "db.example.com";
    EXPECT_FALSE(attributeItems(composeClientAttributesParcel(con)).count(45));
}

TEST(ClientAttributesTest, SecurityLetterWithoutTls) {
    struct Case {
        int level;
        bool encrypt;
        char letter;
    };
    const Case cases[] = {
        {SSLMODE_VERIFY_FULL, false, 'V'}, {SSLMODE_VERIFY_CA, false, 'C'}, {SSLMODE_DISABLE, false, 'U'},
        {SSLMODE_ALLOW, true, 'E'},        {SSLMODE_PREFER, false, 'H'},    {SSLMODE_REQUIRE, true, 'F'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ConParams params;
        params.m_nSSLModeLevel = c.level;
        params.M_bEncryptData = c.encrypt;
        zembricaConnection con(params);
        EXPECT_EQ(securityLetter(con), c.letter);
    }
}

TEST(ClientAttributesTest, ConnectAndSessionOptionParcels) {
    ConParams params;
    params.M_sPartition = "KRV/SQL";
    params.M_uLogonSequenceNumber = 0x01020304;
    params.M_uConnectFunction = 3;
    params.M_sTMode = "ZEMB";
    zembricaConnection con(params);
    const std::vector<uint8_t> connect = composeConnectParcel(con);
    // The partition is padded with spaces to 16 bytes, the sequence number is written big-endian
    // as 1, 2, 3, 4, and the connect function takes two bytes, giving 4 + 16 + 4 + 2 + 2 = 28, the
    // length field.
    const std::vector<uint8_t> expected = {0, 88, 0, 28, 'K', 'R', 'V', '/', 'S', 'Q', 'L', ' ', ' ', ' ', ' ', ' ',
                                           ' ', ' ', ' ', ' ', 1, 2, 3, 4, 0, 3, 0, 0};
    EXPECT_EQ(connect, expected);
    // Here too the length field, 14, equals the parcel's size.
    EXPECT_EQ(composeSessionOptionsParcel(con),
              (std::vector<uint8_t>{0, 114, 0, 14, 'Z', 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace zembrica
