/*
 * Tests the trailer appended to a token to name its mechanism and, where the mechanism has one,
 * its legacy QOP OID. withTrailer copies a token into a library buffer, lets gssp_add_trailer
 * append to it, and copies the result back out. Golden bytes pin both trailer forms.
 * gssp_validate_trailer refuses damaged layouts. gssp_remove_trailer refuses unknown mechanisms
 * and other QOPs, and on success shrinks the buffer back to the token.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbgss_test::bytesOf;
using zbgss_test::FakeMechTable;

// Mechanism 0 has a legacy QOP OID (as ZB2 does), mechanism 1 none (as KRB5 configured
// without one), mechanism 2 is configured but unusable.
class Trailer : public ::testing::Test {
protected:
    // false marks ZB1 as unusable; the fourth argument is ZB2's QOP OID.
    Trailer()
        : m_table({FakeMechTable::mech("ZB2", "1.3.6.1.4.1.32473.1.1.1.9", true, "0.0.2.128.4.4.4.0"),
                   FakeMechTable::mech("KRB5", "1.2.840.113554.1.2.2"),
                   FakeMechTable::mech("ZB1", "1.3.6.1.4.1.32473.1.1.1.8", false)}) {}

    // Duplicates first because gssp_add_trailer grows a library buffer; the caller's vector is
    // never touched, and the library buffer is released before returning.
    Bytes withTrailer(const Bytes& token, int mech) {
        zbgss_buffer_desc buffer{};
        gssp_duplicate_buffer(nullptr, &view(token), &buffer);
        EXPECT_EQ(gssp_add_trailer(nullptr, &buffer, mech), 0u);
        Bytes out = bytesOf(buffer);
        gssp_release_buffer(nullptr, &buffer);
        return out;
    }

    // Returns one static descriptor shared by all calls, so each call overwrites the last result;
    // use it before calling again.
    static zbgss_buffer_desc& view(const Bytes& bytes) {
        static zbgss_buffer_desc buffer;
        buffer = {bytes.size(), const_cast<uint8_t*>(bytes.data())};
        return buffer;
    }

    FakeMechTable m_table;
};

// The first ZB2 token's trailer as the accepting side expects it (30 bytes).
TEST_F(Trailer, GoldenForms) {
    const Bytes token = {0xAA, 0xBB};
    const Bytes zb2 = {0xAA, 0xBB, 0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01,
                       0x01, 0x09, 0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x1E, 0x01};
    EXPECT_EQ(withTrailer(token, 0), zb2);

    // A mechanism without a QOP OID: 06 09 <9 bytes> 00 00 00 00 11 01 (T = 17).
    const Bytes krb5 = {0xAA, 0xBB, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02,
                        0x02, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01};
    EXPECT_EQ(withTrailer(token, 1), krb5);

    zbgss_buffer_desc buffer{};
    OM_uint32 minor = 0;
    // Index 7 lies past the three configured mechanisms.
    EXPECT_EQ(gssp_add_trailer(&minor, &buffer, 7), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
    EXPECT_EQ(gssp_add_trailer(&minor, nullptr, 0), ZBGSS_S_CALL_INACCESSIBLE_READ);
    EXPECT_EQ(minor, ZBGSS_MINOR_NULL_BUFFER);
}

TEST_F(Trailer, RemovalGivesTheMechanismAndQop) {
    const Bytes token = {0x01, 0x02, 0x03};
    for (int mech : {0, 1}) {
        SCOPED_TRACE(mech);
        Bytes bytes = withTrailer(token, mech);
        zbgss_buffer_desc buffer = {bytes.size(), bytes.data()};
        // Removal gives the table index, the trailer's version and, only for a mechanism with a
        // QOP OID, a set the caller releases. It also shrinks the buffer back to the bare token.
        ASSERT_EQ(gssp_validate_trailer(nullptr, &buffer), 0u);
        int index = -1;
        int version = 0;
        zbgss_OID_set qops = nullptr;
        ASSERT_EQ(gssp_remove_trailer(nullptr, &buffer, &index, &qops, &version), 0u);
        EXPECT_EQ(index, mech);
        EXPECT_EQ(version, 1);
        EXPECT_EQ(bytesOf(buffer), token);
        if (mech == 0) {
            ASSERT_NE(qops, nullptr);
            int equal = 0;
            gssp_compare_oid_set(nullptr, qops, m_table.info(0).pQopOidSet, &equal);
            EXPECT_EQ(equal, 1);
        } else {
            EXPECT_EQ(qops, nullptr);
        }
        gssp_release_oid_set(nullptr, &qops);
    }
}

TEST_F(Trailer, DefectiveTrailersAreRefused) {
    // The good token is two bytes plus the 30-byte trailer, so n is 32 and n - 30 is the trailer's
    // first byte. The other offsets count back from the end, as the case names label them.
    const Bytes good = withTrailer({0x10, 0x20}, 0);
    const size_t n = good.size();
    const struct {
        const char* name;
        size_t offset;  // from the start of the token
        uint8_t value;
    } corruptions[] = {
        {"version_2", n - 1, 0x02},
        {"count_2", n - 6, 0x02},
        {"length_high_bytes", n - 5, 0x01},
        {"length_past_token", n - 2, 0xFF},
        {"length_too_small_for_oid", n - 2, 0x0A},
        {"length_zero", n - 2, 0x00},
        {"no_oid_tag", n - 30, 0x07},
        {"no_qop_tag", n - 30 + 14, 0x47},
        {"qop_length_off", n - 30 + 15, 0x07},
    };
    for (const auto& c : corruptions) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        // Each case damages one byte of a fresh copy and must be refused as a defective token with
        // the trailer minor.
        bad[c.offset] = c.value;
        const zbgss_buffer_desc buffer = {bad.size(), bad.data()};
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_validate_trailer(&minor, &buffer), ZBGSS_S_DEFECTIVE_TOKEN);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_TRAILER);
    }
    // Shorter than the fixed part.
    Bytes tiny = {0x00, 0x00, 0x00, 0x06, 0x01};
    const zbgss_buffer_desc tiny_buffer = {tiny.size(), tiny.data()};
    EXPECT_EQ(gssp_validate_trailer(nullptr, &tiny_buffer), ZBGSS_S_DEFECTIVE_TOKEN);
}

TEST_F(Trailer, RemovalRefusesUnknownMechanismsAndOtherQops) {
    // A well-formed trailer naming the unusable mechanism.
    m_table.info(2).fUseMech = 1;
    Bytes foreign = withTrailer({0x01}, 2);
    m_table.info(2).fUseMech = 0;
    zbgss_buffer_desc buffer = {foreign.size(), foreign.data()};
    OM_uint32 minor = 0;
    int index = -1;
    EXPECT_EQ(gssp_remove_trailer(&minor, &buffer, &index, nullptr, nullptr), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_TRAILER_MECH);
    // A refused removal leaves the buffer's length as it was.
    EXPECT_EQ(buffer.length, foreign.size());

    // ZB2's trailer with a different QOP OID of the same length.
    Bytes other_qop = withTrailer({0x01}, 0);
    // Flipping one bit keeps every length intact, so the trailer still parses and the refusal
    // comes from comparing QOP OIDs; no set is handed out.
    other_qop[other_qop.size() - 7] ^= 0x01;
    buffer = {other_qop.size(), other_qop.data()};
    zbgss_OID_set qops = nullptr;
    EXPECT_EQ(gssp_remove_trailer(&minor, &buffer, &index, &qops, nullptr), ZBGSS_S_BAD_QOP);
    EXPECT_EQ(minor, ZBGSS_MINOR_TRAILER_QOP);
    EXPECT_EQ(qops, nullptr);
    EXPECT_EQ(buffer.length, other_qop.size());
}

}  // namespace
