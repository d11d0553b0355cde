/*
 * Tests reading mechanism property buffers built by PropertyBufferBuilder. It covers typed lookup
 * by property number, frames and text records, refusal of damaged buffers, and the QOP word
 * mappings and dispatch that depend on ZBGSS_PROP_MECHANISM_IGNORES_QOP. Damaged and replacement
 * buffers are installed as mechanism 2's MechPropBuffer through m_table.info(2). Each such buffer
 * must stay alive while lookups read it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbgss_test::FakeMechTable;
using zbgss_test::PropertyBufferBuilder;
using zbgss_test::textOf;

// Mechanism 0 honours the QOP, mechanism 1 ignores it, mechanism 2 has no property 111.
class Properties : public ::testing::Test {
protected:
    // Mechanism 0 also carries an empty text record, number 31, so that the smallest text record
    // can be checked.
    Properties()
        : m_table({FakeMechTable::mech("ZB2", "1.3.6.1.4.1.32473.1.1.1.9", true, "",
                                       PropertyBufferBuilder()
                                           .boolean(1, true)
                                           .integer(29, 389)
                                           .text(43, "SASL/DIGEST-MD5")
                                           .text(31, "")
                                           .boolean(ZBGSS_PROP_MECHANISM_IGNORES_QOP, false)
                                           .bytes()),
                   FakeMechTable::mech("KRB5", "1.2.840.113554.1.2.2", true, "",
                                       PropertyBufferBuilder().boolean(ZBGSS_PROP_MECHANISM_IGNORES_QOP, true).bytes()),
                   FakeMechTable::mech("JWT", "1.3.6.1.4.1.32473.2.4.302.1.4", true, "",
                                       PropertyBufferBuilder().integer(116, -5).bytes())}) {}

    FakeMechTable m_table;
};

TEST_F(Properties, RecordsByNumber) {
    int32_t value = 0;
    ASSERT_EQ(gssp_inquire_one_mech_property_int(nullptr, m_table.oid(0), 29, &value), 0u);
    EXPECT_EQ(value, 389);
    ASSERT_EQ(gssp_inquire_one_mech_property_boolean(nullptr, m_table.oid(0), 1, &value), 0u);
    EXPECT_EQ(value, 1);
    OM_uint32 minor = 0;
    // A lookup whose type does not match the record, here the boolean property 1 read as an
    // integer, fails with ZBGSS_MINOR_ONE_MECH_PROPERTY.
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, m_table.oid(0), 1, &value), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);

    zbgss_data_mech_prop_t* record = nullptr;
    // This form hands back a copy that the caller frees with zbgss_free. The const pointer from
    // the frame form below is not freed.
    ASSERT_EQ(gssp_inquire_one_mech_property(nullptr, m_table.oid(0), 43, &record), 0u);
    const char* text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(zbgss_INT_PropertyText(record, &text, &length));
    EXPECT_EQ(std::string(text, length), "SASL/DIGEST-MD5");
    EXPECT_EQ(record->zbgss_Length, 28);  // 10 + 15 rounded up to a multiple of 4
    zbgss_free(record);

    const zbgss_data_mech_prop_t* empty_text = nullptr;
    ASSERT_EQ(gssp_inquire_one_mech_property_frame(nullptr, m_table.oid(0), 31, &empty_text), 0u);
    // An empty text gives 10 + 0 bytes, rounded up to 12.
    EXPECT_EQ(empty_text->zbgss_Length, 12);

    // A property number that is not present fails with a buffer minor. An OID that no mechanism
    // has fails with ZBGSS_S_BAD_MECH.
    EXPECT_EQ(gssp_inquire_one_mech_property_frame(&minor, m_table.oid(0), 77, nullptr), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_PROPERTY_BUFFER);

    uint8_t unknown_bytes[] = {0x2A, 0x03};
    zbgss_OID_desc unknown = {2, unknown_bytes};
    EXPECT_EQ(gssp_inquire_one_mech_property_frame(&minor, &unknown, 1, nullptr), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);

    auto ignore = [](void*, const char*, int, const zbgss_attribute_t*) { return 0; };
    // A null callback is an inaccessible write. With a callback present, an unknown mechanism
    // answers ZBGSS_S_BAD_MECH.
    EXPECT_EQ(gssp_inquire_elements_for_mech(&minor, m_table.oid(0), nullptr, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_ARGUMENT);
    EXPECT_EQ(gssp_inquire_elements_for_mech(&minor, &unknown, nullptr, ignore), ZBGSS_S_BAD_MECH);
    EXPECT_EQ(minor, ZBGSS_MINOR_ONE_MECH_PROPERTY);

    zbgss_buffer_desc all{};
    // Mechanism 1's whole buffer is its single boolean record of 12 bytes.
    ASSERT_EQ(gssp_inquire_properties_for_mech(nullptr, m_table.oid(1), &all), 0u);
    EXPECT_EQ(all.length, 12u);
    gssp_release_buffer(nullptr, &all);
}

// A damaged buffer ends the walk with an error instead of a read past its end.
TEST_F(Properties, DamagedBuffersEndTheWalk) {
    const struct {
        const char* name;
        Bytes buffer;
    } cases[] = {
        {"zero_length_record", PropertyBufferBuilder().raw({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}).integer(9, 1).bytes()},
        {"record_runs_past_end", PropertyBufferBuilder().raw({5, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0}).bytes()},
        {"record_shorter_than_a_value", PropertyBufferBuilder().raw({5, 0, 8, 0, 1, 0, 0, 0}).integer(9, 1).bytes()},
        {"misaligned_length", PropertyBufferBuilder().raw({5, 0, 13, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}).integer(9, 1).bytes()},
        {"trailing_partial_record", PropertyBufferBuilder().integer(5, 1).raw({9, 0, 12}).bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.buffer;
        m_table.info(2).MechPropBuffer = {buffer.size(), buffer.data()};
        int32_t value = 0;
        OM_uint32 minor = 0;
        // Several cases place a valid integer record 9 after the damaged one, yet the lookup still
        // fails. The walk therefore stops at the first bad record instead of skipping past it.
        EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, m_table.oid(2), 9, &value), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_PROPERTY_BUFFER);
    }
    // A buffer with no bytes at all gets its own minor, ZBGSS_MINOR_NO_MECH_PROPERTIES.
    m_table.info(2).MechPropBuffer = {0, nullptr};
    OM_uint32 minor = 0;
    int32_t value = 0;
    EXPECT_EQ(gssp_inquire_one_mech_property_int(&minor, m_table.oid(2), 9, &value), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NO_MECH_PROPERTIES);
}

TEST_F(Properties, TextRecordCannotClaimMoreThanItHolds) {
    // "abc" gives 10 + 3 = 13 bytes, rounded up to a 16-byte record; the frame is still found, but
    // the text check refuses the length.
    Bytes buffer = PropertyBufferBuilder().text(43, "abc").bytes();
    buffer[8] = 200;  // text length beyond the 16-byte record
    m_table.info(2).MechPropBuffer = {buffer.size(), buffer.data()};
    const zbgss_data_mech_prop_t* record = nullptr;
    ASSERT_EQ(gssp_inquire_one_mech_property_frame(nullptr, m_table.oid(2), 43, &record), 0u);
    EXPECT_FALSE(zbgss_INT_PropertyText(record, nullptr, nullptr));
}

TEST_F(Properties, QopWordsForMechanismsThatHonourTheQop) {
    const struct {
        const char* word;
        OM_uint32 major;
        OM_uint32 qop;
    } words[] = {
        {"D", 0, 0}, {"L", 0, 1}, {"M", 0, 2}, {"H", 0, 3}, {"medium", 0, 2}, {"DEFAULT", 0, 0}, {"High", 0, 3},
        {"m", ZBGSS_S_BAD_QOP, 0}, {"Med", ZBGSS_S_BAD_QOP, 0}, {"Highest", ZBGSS_S_BAD_QOP, 0}, {"", ZBGSS_S_BAD_QOP, 0},
    };
    // D, L, M and H map to 0 through 3, and whole words match in any case. A lowercase single
    // letter, a prefix such as "Med", a longer word and an empty text are all rejected.
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        zbgss_buffer_desc text = {std::string(w.word).size(), const_cast<char*>(w.word)};
        // The QOP is checked only on success, so its starting value of 99 is never compared.
        OM_uint32 qop = 99;
        EXPECT_EQ(gssp_qop_string_to_int_DLMH(nullptr, m_table.oid(0), &text, &qop), w.major);
        if (w.major == 0) {
            EXPECT_EQ(qop, w.qop);
        }
    }
    // Each of QOP values 0 to 3 gives its QopMap text, and 4 is out of range.
    for (OM_uint32 qop = 0; qop < 4; ++qop) {
        zbgss_buffer_desc text{};
        ASSERT_EQ(gssp_qop_int_to_string_DLMH(nullptr, m_table.oid(0), qop, &text), 0u);
        EXPECT_EQ(textOf(text), QopMap[qop].pszQopString);
        gssp_release_buffer(nullptr, &text);
    }
    zbgss_buffer_desc text{};
    EXPECT_EQ(gssp_qop_int_to_string_DLMH(nullptr, m_table.oid(0), 4, &text), ZBGSS_S_BAD_QOP);

    // The _None forms answer only for a mechanism that ignores the QOP, and the other way round.
    OM_uint32 minor = 0;
    OM_uint32 qop = 7;
    EXPECT_EQ(gssp_qop_string_to_int_None(&minor, m_table.oid(0), &text, &qop), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    // For a mechanism that ignores the QOP, any text maps to 0 and any number, such as 3, maps to
    // "Default".
    ASSERT_EQ(gssp_qop_string_to_int_None(nullptr, m_table.oid(1), &text, &qop), 0u);
    EXPECT_EQ(qop, 0u);
    ASSERT_EQ(gssp_qop_int_to_string_None(nullptr, m_table.oid(1), 3, &text), 0u);
    EXPECT_EQ(textOf(text), "Default");
    gssp_release_buffer(nullptr, &text);
    char h[] = "H";
    zbgss_buffer_desc high = {1, h};
    // The DLMH forms refuse a mechanism that ignores the QOP and report
    // ZBGSS_MINOR_IGNORES_QOP_PROPERTY.
    EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, m_table.oid(1), &high, &qop), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    // Without property 111 the walk's failure is passed on.
    EXPECT_EQ(gssp_qop_string_to_int_DLMH(&minor, m_table.oid(2), &high, &qop), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_PROPERTY_BUFFER);
}

TEST_F(Properties, QopDispatchAndLegacyQop) {
    // The generic call dispatches through the mechanism's ftn_gssp_qop_string_to_int, so with DLMH
    // installed, "Low" gives 1. Mechanism 1 keeps the table the fixture built and answers
    // ZBGSS_S_UNAVAILABLE.
    m_table.info(0).MechFtnTable.ftn_gssp_qop_string_to_int = gssp_qop_string_to_int_DLMH;
    char low[] = "Low";
    zbgss_buffer_desc text = {3, low};
    OM_uint32 qop = 0;
    ASSERT_EQ(gssp_qop_string_to_int(nullptr, m_table.oid(0), &text, &qop), 0u);
    EXPECT_EQ(qop, 1u);
    OM_uint32 minor = 0;
    EXPECT_EQ(gssp_qop_string_to_int(&minor, m_table.oid(1), &text, &qop), ZBGSS_S_UNAVAILABLE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);

    // With one legacy QOP, value 0 is valid and value 1 is out of range. Mechanism 2 fails with
    // ZBGSS_MINOR_NO_LEGACY_QOP.
    m_table.info(1).LegacyQopCount = 1;
    m_table.info(1).QopInfo.AlgQop = {1, ALG_CIPHER_BF, 0, 128, ALG_MODE_ECB, ALG_PAD_NONE, 0, 0};
    AlgQOP alg{};
    ASSERT_EQ(gssp_mechqop_to_algqop(&minor, m_table.oid(1), 0, &alg), 0u);
    EXPECT_EQ(minor, ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(alg.iCipher, ALG_CIPHER_BF);
    EXPECT_EQ(gssp_mechqop_to_algqop(&minor, m_table.oid(1), 1, &alg), ZBGSS_S_BAD_QOP);
    EXPECT_EQ(gssp_mechqop_to_algqop(&minor, m_table.oid(2), 0, &alg), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NO_LEGACY_QOP);
}

}  // namespace
