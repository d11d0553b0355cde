/*
 * Checks the configuration-response parser, the gateway configuration parser and the client
 * configuration parcel builder against bodies built byte by byte. fixedPart yields a minimal fixed
 * area that ends with extension flag 1. withFeature appends one feature as id, body length and
 * body, so calls chain to stack features after that area. gtwParcel instead puts a leading value
 * before its features and wraps them in a parcel header, and its feature lengths count their own
 * 4-byte header. Each parse takes the fixture's connection, and each test either reads the parsed
 * fields or expects the call to fail.
 */
#include "zembricasql/connect/config.h"

#include <gtest/gtest.h>

#include "platform/byte_reader.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/connect/handshake.h"

namespace zembrica {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixed part of a configuration response: no virtual processors, no AMPs, no character
// sets, in-doubt 'N', extension flag 1.
Bytes fixedPart() {
    // Field order, as the list test reads it: two 32-bit values (the first is the first session
    // number), a 16-bit value, the virtual processor count, the AMP count, two single bytes, the
    // character set count, the in-doubt letter and the extension flag. That makes 20 bytes, and
    // index 11 is the low byte of the virtual processor count.
    Bytes body;
    ByteWriter out(body);
    out.writeU32(7);
    out.writeU32(9);
    out.writeU16(120);
    out.writeU16(0);
    out.writeU16(0);
    out.writeU8(127);
    out.writeU8(0);
    out.writeU16(0);
    out.writeU8('N');
    out.writeU8(1);
    return body;
}

// Takes the body by value and returns it extended, so calls chain. The length field holds the
// feature body's size alone, without the 4 header bytes, and the cast keeps only the low 16 bits
// of a larger size.
Bytes withFeature(Bytes body, uint16_t id, const Bytes& featureBody) {
    ByteWriter out(body);
    out.writeU16(id);
    out.writeU16(static_cast<uint16_t>(featureBody.size()));
    out.writeBytes(featureBody);
    return body;
}

class ConfigTest : public ::testing::Test {
protected:
    // Every parse in these tests is handed this connection, built from default parameters.
    zembricaConnection con{ConParams()};
};

TEST_F(ConfigTest, ClientConfigParcelIsByteExact) {
    // Worked out by hand from the parcel layout: header, the value 1, then features 2, 1, 4,
    // 8, 11, 14 and 15.
    const Bytes expected = {
        0x00, 0xA6, 0x00, 0x36, 0x00, 0x00, 0x00, 0x01,                          //
        0x00, 0x02, 0x00, 0x04, 0x0E, 0x0A, 0x00, 0x01,                          //
        0x00, 0x01, 0x00, 0x0C, 'Q', 'M', 'W', ' ', '1', '5', '.', '0', '0', '.', '0', '0',  //
        0x00, 0x04, 0x00, 0x00,                                                  //
        0x00, 0x08, 0x00, 0x01, 0x01,                                            //
        0x00, 0x0B, 0x00, 0x01, 0x01,                                            //
        0x00, 0x0E, 0x00, 0x00,                                                  //
        0x00, 0x0F, 0x00, 0x00,
    };
    // The second 16-bit value, 0x36 = 54, is the whole parcel's size including its 4-byte header
    // (8+8+16+4+5+5+4+4 bytes). Each feature's own length counts only its body: for example,
    // feature 1's twelve text bytes give 0x0C.
    EXPECT_EQ(makeClientConfigParcel(), expected);
}

TEST_F(ConfigTest, FixedPartWithListsAndTrimmedNames) {
    Bytes body;
    ByteWriter out(body);
    out.writeU32(1);
    out.writeU32(2);
    out.writeU16(3);
    out.writeU16(2);
    out.writeU16(16383);
    out.writeU8(1);
    out.writeU8(0xEE);  // reserved
    out.writeU16(16382);
    out.writeU8(2);
    out.writeU8(0xEE);
    out.writeU16(1);
    out.writeU16(5);
    out.writeU8(127);
    out.writeU8(0);
    out.writeU16(2);
    out.writeU8(63);
    out.writeU8(9);
    out.writeText("  UTF8                        ");
    out.writeU8(127);
    out.writeU8(0);
    out.writeText(std::string(30, ' '));
    out.writeU8('Y');
    out.writeU8(0);

    // Trace: two virtual processors of 4 bytes each (number, state, then a reserved byte that is
    // not kept), one AMP number 5, then two character sets of 2 bytes plus a 30-byte name. Each
    // name is trimmed of spaces on both sides, so an all-space name becomes empty.
    Result<config> parsed = parseConfigResponse(con, body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const config& cfg = parsed.value();
    EXPECT_EQ(cfg.M_uFirstSessionNumber, 1u);
    ASSERT_EQ(cfg.M_aVProcs.size(), 2u);
    EXPECT_EQ(cfg.M_aVProcs[1].M_uVProcNumber, 16382);
    EXPECT_EQ(cfg.M_aVProcs[1].M_uVProcState, 2);
    EXPECT_EQ(cfg.M_auAMPNumbers, std::vector<uint16_t>{5});
    ASSERT_EQ(cfg.M_aCharsets.size(), 2u);
    EXPECT_EQ(cfg.M_aCharsets[0].M_sCharsetName, "UTF8");
    EXPECT_EQ(cfg.M_aCharsets[0].m_uInternationalHash, 9);
    EXPECT_EQ(cfg.M_aCharsets[1].M_sCharsetName, "");
    EXPECT_EQ(cfg.M_sInDoubtSessionsExist, "Y");
    EXPECT_EQ(cfg.M_sDefaultTransactionSemantics, "");  // no extension area
}

TEST_F(ConfigTest, FeatureSevenReadsOptionalLimitsAsFarAsTheyGo) {
    const Bytes fixedFields = {'P', 0, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00};
    Bytes rowSize = fixedFields;
    rowSize.insert(rowSize.end(), {0x00, 0x01, 0x00, 0x00});
    Bytes lobSize = rowSize;
    lobSize.insert(lobSize.end(), {0, 0, 0, 1, 0, 0, 0, 0});
    Bytes firstLimit = lobSize;
    firstLimit.insert(firstLimit.end(), {0x00, 0x10, 0x00, 0x00, 0x00, 0x20});  // 6 bytes: one limit and a stray half

    struct Case {
        const char* name;
        Bytes feature;
        uint32_t rowBytes;
        uint64_t lobBytes;
        uint32_t requestBytes;
    };
    // Each case cuts feature 7 one field earlier. 'P' and a zero byte give the row size text "P",
    // 0x0005 the segment count, and 0x00010000 = 65536 the segment size; optional limits of 4, 8
    // and 4 bytes follow. Any limit the body does not reach stays 0 and the parse still succeeds,
    // and the final two bytes, too short for a limit, are not read.
    const Case cases[] = {
        {"ends after the segment size", fixedFields, 0, 0, 0},
        {"ends after the row size", rowSize, 65536, 0, 0},
        {"ends after the large-object size", lobSize, 65536, uint64_t{1} << 32, 0},
        {"one limit and two stray bytes", firstLimit, 65536, uint64_t{1} << 32, 0x100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<config> parsed = parseConfigResponse(con, withFeature(fixedPart(), 7, c.feature));
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        EXPECT_EQ(parsed.value().M_sDefaultRowSize, "P");
        EXPECT_EQ(parsed.value().M_uMaxMultiTSRSegmentCount, 5);
        EXPECT_EQ(parsed.value().M_uMaxMultiTSRSegmentSize, 65536u);
        EXPECT_EQ(parsed.value().M_uMaxRowSizeInBytes, c.rowBytes);
        EXPECT_EQ(parsed.value().M_uMaxLOBSizeInBytes, c.lobBytes);
        EXPECT_EQ(parsed.value().M_uMaxRequestSizeInBytes, c.requestBytes);
        EXPECT_EQ(parsed.value().M_uMaxResponseSizeInBytes, 0u);
    }
}

TEST_F(ConfigTest, FlagFeaturesSkipTheReservedByte) {
    // Feature 11: three flags, SSR cursor, UDT, reserved (0xEE), then APH response and SIP response.
    Bytes body = withFeature(fixedPart(), 11, {1, 2, 3, 4, 5, 0xEE, 6, 7});
    // Feature 10: the twelve flags alone.
    body = withFeature(body, 10, Bytes(12, 1));
    Result<config> parsed = parseConfigResponse(con, body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const config& cfg = parsed.value();
    // Feature 11's bytes 1, 3, 5, 6 and 7 land in the fields checked here, so the 0xEE byte
    // reaches no field.
    EXPECT_EQ(cfg.M_uMultipartParcelAndLOBSupport, 1);
    EXPECT_EQ(cfg.M_u1MBExtendedResponseSupport, 3);
    EXPECT_EQ(cfg.M_uUDTSupport, 5);
    EXPECT_EQ(cfg.M_uAPHResponseSupport, 6);
    EXPECT_EQ(cfg.M_uSIPResponseSupport, 7);
    // These two stay 0 even though every byte of feature 10 is 1, while
    // M_uQueryBandProxyUserSupport takes one of those 1s.
    EXPECT_EQ(cfg.M_uIncreasedHashBucketsSupport, 0);
    EXPECT_EQ(cfg.M_uQueryBandProxyUserSupport, 1);
    EXPECT_EQ(cfg.M_uUserDefinedIndexSupport, 0);
}

TEST_F(ConfigTest, VersionTextsAndVersionNumber) {
    // Feature 13 is 62 bytes here: a 30-byte PDE version text at offset 0 and a 30-byte database
    // version text at offset 30, both space-padded, then two more spaces. Each text is trimmed on
    // both sides.
    Bytes feature(62, ' ');
    const std::string pde = " 17.20.03.09";
    const std::string database = "17.20.03.09 ";
    std::copy(pde.begin(), pde.end(), feature.begin());
    std::copy(database.begin(), database.end(), feature.begin() + 30);
    Result<config> parsed = parseConfigResponse(con, withFeature(fixedPart(), 13, feature));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value().M_sPDEVersion, "17.20.03.09");
    EXPECT_EQ(parsed.value().M_sDatabaseVersion, "17.20.03.09");
    EXPECT_EQ(parsed.value().M_uDatabaseVersionNumber, 172003u);
}

TEST_F(ConfigTest, UnknownAndEmptyFeaturesAreSkipped) {
    Bytes body = withFeature(fixedPart(), 0, {});
    body = withFeature(body, 99, {1, 2, 3});
    body = withFeature(body, 1, {'A'});
    body.push_back(0);  // fewer than 4 bytes left: not a feature
    // Feature 0 with no body and the unknown feature 99 are passed over without failing, and
    // feature 1's single byte becomes the default transaction semantics.
    Result<config> parsed = parseConfigResponse(con, body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value().M_sDefaultTransactionSemantics, "A");
}

TEST_F(ConfigTest, MalformedResponsesAreRefused) {
    // Each case must fail with the malformed-parcel message instead of reading past the data. In
    // each, a count, a feature length or a feature's required fields exceed the bytes present.
    Bytes countPastEnd = fixedPart();
    countPastEnd[11] = 200;  // 200 virtual processors announced, none there
    Bytes featurePastEnd = fixedPart();
    {
        ByteWriter out(featurePastEnd);
        out.writeU16(1);
        out.writeU16(10);
        out.writeU8('A');
    }
    Bytes cutShort = fixedPart();
    // Ten bytes end just before the virtual processor count.
    cutShort.resize(10);
    struct Case {
        const char* name;
        Bytes body;
    };
    // Together with the earlier tests, these cases show the minimum sizes: feature 7 needs more
    // than 3 bytes, feature 13 more than 40, and feature 10 all twelve flag bytes. The truncated
    // optional limits of feature 7 were accepted.
    const Case cases[] = {
        {"empty", {}},
        {"fixed part cut short", cutShort},
        {"count past the end", countPastEnd},
        {"feature longer than the body", featurePastEnd},
        {"feature 7 without its fixed fields", withFeature(fixedPart(), 7, {'P', 0, 0})},
        {"feature 13 cut short", withFeature(fixedPart(), 13, Bytes(40, ' '))},
        {"feature 10 cut short", withFeature(fixedPart(), 10, Bytes(11, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<config> parsed = parseConfigResponse(con, c.body);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().text().find("The Zembrica Database sent a malformed Config Response parcel"),
                  std::string::npos);
    }
}

// Unlike withFeature, each feature's length here includes its own 4 header bytes. The parcel
// header carries id 165 and a length that counts the header too, so gtwParcel(1, {}) is 8 bytes
// long with length field 8.
Bytes gtwParcel(uint32_t present, const std::vector<std::pair<uint16_t, Bytes>>& features) {
    Bytes body;
    ByteWriter out(body);
    out.writeU32(present);
    for (const auto& [id, featureBody] : features) {
        out.writeU16(id);
        out.writeU16(static_cast<uint16_t>(featureBody.size() + 4));
        out.writeBytes(featureBody);
    }
    Bytes parcel;
    parcel.reserve(body.size() + 4);
    ByteWriter header(parcel);
    header.writeU16(165);
    header.writeU16(static_cast<uint16_t>(body.size() + 4));
    header.writeBytes(body);
    return parcel;
}

TEST_F(ConfigTest, GatewayConfigFeatures) {
    // Feature 1 gives SSO 3 and feature 2 the four version bytes. Features 3 and 7 are present
    // with no body and set their flags. Feature 4 reads 0x01 0x02 as node id 0x0102, and feature 8
    // with three bytes leaves control data off. Feature 12 gives 2. Feature 15 holds two texts,
    // each behind a 16-bit length (3 "cid", 4 "http"). Feature 16's bytes 0 and 1 close the plain
    // port and open HTTPS.
    const Bytes parcel = gtwParcel(1, {
                                          {1, {3}},
                                          {2, {16, 20, 26, 1}},
                                          {3, {}},
                                          {4, {0x01, 0x02}},
                                          {7, {}},
                                          {8, {9, 9, 9}},
                                          {12, {2}},
                                          {15, {0, 3, 'c', 'i', 'd', 0, 4, 'h', 't', 't', 'p'}},
                                          {16, {0, 1}},
                                      });
    Result<gtwConfig> parsed = parseGtwConfig(con, parcel);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const gtwConfig& gtw = parsed.value();
    EXPECT_EQ(gtw.m_uSSO, 3);
    EXPECT_EQ(gtw.m_abyZBGSSVersion, (Bytes{16, 20, 26, 1}));
    EXPECT_TRUE(gtw.m_bUTF16Creds);
    EXPECT_EQ(gtw.m_uNodeId, 0x0102);
    EXPECT_TRUE(gtw.m_bRedrive);
    EXPECT_FALSE(gtw.m_bControlData);
    EXPECT_EQ(gtw.m_uNegoMech, 2);
    EXPECT_EQ(gtw.m_sIdentityProviderClientID, "cid");
    EXPECT_EQ(gtw.m_sIdentityProviderURL, "http");
    EXPECT_TRUE(gtw.m_bSupportsTLS);
    EXPECT_FALSE(gtw.isLegacyPortAvailable());
    EXPECT_TRUE(gtw.isHTTPSPortAvailable());
}

TEST_F(ConfigTest, GatewayConfigEdges) {
    // A leading value of 0 leaves feature 16 unapplied, so the defaults read below remain.
    Result<gtwConfig> absent = parseGtwConfig(con, gtwParcel(0, {{16, {0, 1}}}));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent.value().m_bSupportsTLS);
    // Without feature 16 the plain port is open and the HTTPS port is not.
    EXPECT_TRUE(absent.value().isLegacyPortAvailable());
    EXPECT_FALSE(absent.value().isHTTPSPortAvailable());

    struct Case {
        const char* name;
        Bytes parcel;
    };
    Bytes lengthBelowHeader = gtwParcel(1, {});
    lengthBelowHeader.insert(lengthBelowHeader.end(), {0, 1, 0, 2});
    // The 4 appended bytes announce feature 1 with length 2, less than its own header. Raising
    // byte 3, the low byte of the parcel length, from 8 to 12 makes the parcel cover them, so only
    // the feature length is at fault.
    lengthBelowHeader[3] += 4;
    Bytes textPastFeature = gtwParcel(1, {{15, {0, 9, 'a'}}});
    const Case cases[] = {
        {"no leading value", Bytes{0x00, 0xA5, 0x00, 0x04}},
        {"feature length below its header", lengthBelowHeader},
        {"text past the feature", textPastFeature},
        {"node id cut short", gtwParcel(1, {{4, {1}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseGtwConfig(con, c.parcel).ok());
    }
}

TEST_F(ConfigTest, TextFormNamesEveryField) {
    config cfg;
    cfg.M_uMaxResponseSizeInBytes = 1048576;
    cfg.M_uMeridianCDCSupport = 1;
    // The text form opens with '{' and lists fields as name:value separated by single spaces.
    // M_uLoadIdentityColumnSupport directly follows M_uMeridianCDCSupport, and
    // M_uExtendedObjectNamesInParcels is last before '}'.
    const std::string text = cfg.String();
    EXPECT_EQ(text.front(), '{');
    EXPECT_NE(text.find("M_uMaxResponseSizeInBytes:1048576"), std::string::npos);
    EXPECT_NE(text.find("M_uMeridianCDCSupport:1 M_uLoadIdentityColumnSupport:0"), std::string::npos);
    EXPECT_NE(text.find("M_uExtendedObjectNamesInParcels:0}"), std::string::npos);
}

}  // namespace
}  // namespace zembrica
