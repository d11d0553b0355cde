// The AuthMech parcel reader on its own: every length in a parcel from the gateway is
// checked against the parcel.
#include "zembsso/authmech.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zembsso::AuthMechParse;

// A parcel with a 3-byte OID (2a 03 04) and the given property records after it; the
// declared length covers everything unless overridden.
std::vector<uint8_t> parcel(std::vector<uint8_t> records, int declared = -1, uint32_t indicator = 1,
                            uint32_t oidLength = 3) {
    // The fixed part is 12 bytes: the flavor 0x00a7, a 2-byte declared length filled in below, a
    // 4-byte indicator (only its low byte is written) and a 4-byte big-endian OID length, followed
    // by the three OID bytes.
    std::vector<uint8_t> p = {0x00, 0xa7, 0x00, 0x00, 0, 0, 0, static_cast<uint8_t>(indicator),
                              static_cast<uint8_t>(oidLength >> 24), static_cast<uint8_t>(oidLength >> 16),
                              static_cast<uint8_t>(oidLength >> 8), static_cast<uint8_t>(oidLength),
                              0x2a, 0x03, 0x04};
    for (uint8_t b : records) p.push_back(b);
    // By default the declared length counts every byte, the four header bytes included: parcel({})
    // is 15 bytes and declares 15. An override such as 40 claims more bytes than exist.
    const size_t length = declared < 0 ? p.size() : static_cast<size_t>(declared);
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    return p;
}

// A 12-byte property record: a 2-byte id, a 2-byte length, four bytes holding 1, then a 4-byte
// value of which only the low byte is set. Length 12 covers the record exactly, so the cases use
// 13 and 4 to overrun and underrun it.
std::vector<uint8_t> record(uint16_t id, uint16_t length, uint32_t value) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length), 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(value)};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The two flags are compared only when the expected result is Parsed.
struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AuthMechParse expected;
    bool gatewayDefault;
    bool gatewayDefaultNego;
};

TEST(AuthMechParcel, TableOfParcels) {
    std::vector<uint8_t> otherFlavor = parcel({});
    // Only the flavor's second byte changes, so the rest of the parcel is still well formed.
    otherFlavor[1] = 0xa8;
    std::vector<uint8_t> trailing = parcel(record(16, 12, 1));
    const size_t declared = trailing.size();
    // One record makes 27 bytes. Three 0xff bytes follow, and the declared length is set back to
    // 27 so that they lie outside the parcel.
    for (int i = 0; i < 3; ++i) trailing.push_back(0xff);
    trailing[2] = static_cast<uint8_t>(declared >> 8);
    trailing[3] = static_cast<uint8_t>(declared);
    // The 112 record after the zero-length record has value 1, so an expected gatewayDefaultNego
    // of false shows that the walk stopped there.
    std::vector<uint8_t> zeroLengthThenGarbage = parcel(join({record(16, 0, 1), record(112, 12, 1)}));

    // Record 7 declares 16 bytes, so the four zero bytes after it are skipped with it. Three bytes
    // cannot hold a 4-byte record header.
    const Case cases[] = {
        {"no property records", parcel({}), AuthMechParse::Parsed, false, false},
        {"gateway default", parcel(record(16, 12, 1)), AuthMechParse::Parsed, true, false},
        {"gateway default negotiating", parcel(record(112, 12, 5)), AuthMechParse::Parsed, false, true},
        {"zero values are not defaults", parcel(join({record(16, 12, 0), record(112, 12, 0)})), AuthMechParse::Parsed,
         false, false},
        {"other records are skipped by their length",
         parcel(join({record(7, 16, 1), {0, 0, 0, 0}, record(16, 12, 1)})), AuthMechParse::Parsed, true, false},
        {"a record of length 0 ends the walk", zeroLengthThenGarbage, AuthMechParse::Parsed, false, false},
        {"indicator 0 ignores the records", parcel(record(16, 12, 1), -1, 0), AuthMechParse::Parsed, false, false},
        {"bytes after the declared length are ignored", trailing, AuthMechParse::Parsed, true, false},
        {"another flavor", otherFlavor, AuthMechParse::OtherFlavor, false, false},
        {"declared length beyond the bytes", parcel({}, 40), AuthMechParse::Malformed, false, false},
        {"declared length shorter than the fixed part", parcel({}, 11), AuthMechParse::Malformed, false, false},
        {"OID length beyond the parcel", parcel({}, -1, 1, 4), AuthMechParse::Malformed, false, false},
        {"OID length near 2^32", parcel({}, -1, 1, 0xfffffffe), AuthMechParse::Malformed, false, false},
        {"record longer than what is left", parcel(record(16, 13, 1)), AuthMechParse::Malformed, false, false},
        {"record shorter than its fields", parcel(join({record(16, 4, 1)})), AuthMechParse::Malformed, false, false},
        {"record header cut short", parcel({0x00, 0x10, 0x00}), AuthMechParse::Malformed, false, false},
        {"only a flavor", {0x00, 0xa7}, AuthMechParse::Malformed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zembsso::AuthMechParcel out;
        EXPECT_EQ(zembsso::parseAuthMechParcel(c.bytes, out), c.expected);
        // For a parcel that is not Parsed, the contents of out are not checked.
        if (c.expected != AuthMechParse::Parsed) continue;
        // The OID container is copied into a vector so that it can be compared with the three
        // bytes the helper writes.
        EXPECT_EQ(std::vector<uint8_t>(out.oid.begin(), out.oid.end()), (std::vector<uint8_t>{0x2a, 0x03, 0x04}));
        EXPECT_EQ(out.gatewayDefault, c.gatewayDefault);
        EXPECT_EQ(out.gatewayDefaultNego, c.gatewayDefaultNego);
    }
}

}  // namespace
