/*
 * Checks QOP negotiation: this side's cipher-suite parcel, whether single QOPs or single
 * properties are supported by a peer's parcel, which QOP is chosen per security level, and how the
 * resulting QOP parcel encodes and decodes. ownParcel fetches this side's offer from
 * gssp_get_cipher_suites. Most tests feed that offer back in as the peer's parcel through view,
 * which only points at a test-owned vector. The QopCalculation fixture aims a fake mechanism's
 * four QOP lists at vectors it owns; gssp_calculate_qops picks from those lists, and
 * gssp_inquire_qops reads its parcel back. Every buffer the library hands out is released with
 * zbgss_free.
 */
#include "zbgss/qop_negotiation.h"

#include <gtest/gtest.h>

#include <vector>

#include "core_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zbgss_test::FakeMechTable;

// Builds one QOP record with version 1. The brace list follows legacyQOP's field order, not the
// parameter order, so digest sits right after cipher and the last two fields are zero. Key
// exchange defaults to Diffie-Hellman with a 2048 public key size.
AlgQOPEx qop(uint32_t cipher, uint32_t key_size, uint32_t mode, uint32_t padding, uint32_t digest,
             uint32_t key_exchange = ALG_KEYEXCH_DH, uint32_t public_key_size = 2048) {
    // Empty braces zero every field, including iMechQOP, which this helper never sets.
    AlgQOPEx q{};
    q.legacyQOP = {1, cipher, digest, key_size, mode, padding, 0, 0};
    q.iKeyExchAlg = key_exchange;
    q.iPKeySize = public_key_size;
    return q;
}

// Copies the library's parcel into a vector and frees the original at once, so callers hold a
// plain copy with no release duty. EXPECT is used because gtest's ASSERT cannot appear in a
// function that returns a value.
Bytes ownParcel() {
    gssp_cipher_suites parcel{};
    EXPECT_EQ(gssp_get_cipher_suites(nullptr, &parcel), 0u);
    Bytes bytes(parcel.ciphersuites, parcel.ciphersuites + parcel.length);
    zbgss_free(parcel.ciphersuites);
    return bytes;
}

// Wraps the vector without copying. The descriptor points into bytes, so the vector must outlive
// it and must not be resized while the descriptor is in use.
gssp_cipher_suites view(Bytes& bytes) { return {static_cast<uint32_t>(bytes.size()), bytes.data()}; }

// This side's offer: AES with its modes, padding and key sizes, three digests, and
// Diffie-Hellman 2048, as the 67-byte parcel the peers expect.
TEST(CipherSuites, OwnParcelBytes) {
    // Compared byte for byte, so any change to the order or content of this side's offer must be
    // mirrored here.
    const Bytes expected = {
        0xE1, 0x41,
        0xE2, 0x27, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x01, 0xD3, 0x01, 0x03, 0xD3, 0x01, 0x04, 0xD3, 0x01, 0x02,
        0xD3, 0x01, 0x05, 0xD3, 0x01, 0x06, 0xD3, 0x01, 0x07, 0xD4, 0x01, 0x04, 0xD5, 0x02, 0x00, 0x80,
        0xD5, 0x02, 0x00, 0xC0, 0xD5, 0x02, 0x01, 0x00,
        0xE2, 0x03, 0xD1, 0x01, 0x04,
        0xE2, 0x03, 0xD1, 0x01, 0x06,
        0xE2, 0x03, 0xD1, 0x01, 0x07,
        0xE2, 0x07, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00,
    };
    EXPECT_EQ(ownParcel(), expected);
    // Every call hands out its own copy of the same bytes.
    EXPECT_EQ(ownParcel(), expected);
}

// A QOP counts as supported only if every property it lists is in the offer. Changing just the
// padding, digest, cipher, key size, public key size or mode to something outside the offer turns
// the result to 0.
TEST(CipherSuites, AlgQopSupportAgainstOwnParcel) {
    Bytes parcel = ownParcel();
    const gssp_cipher_suites peer = view(parcel);
    const struct {
        const char* name;
        AlgQOPEx qop;
        int supported;
    } cases[] = {
        {"gcm_192_sha256", qop(ALG_CIPHER_AES, 192, ALG_MODE_GCM, ALG_PAD_COUNT, ALG_DIGEST_SHA256), 1},
        {"cbc_256_sha1", qop(ALG_CIPHER_AES, 256, ALG_MODE_CBC, ALG_PAD_COUNT, ALG_DIGEST_SHA1), 1},
        {"no_padding", qop(ALG_CIPHER_AES, 192, ALG_MODE_GCM, ALG_PAD_NONE, ALG_DIGEST_SHA256), 0},
        {"md5", qop(ALG_CIPHER_AES, 192, ALG_MODE_GCM, ALG_PAD_COUNT, ALG_DIGEST_MD5), 0},
        {"blowfish", qop(ALG_CIPHER_BF, 128, ALG_MODE_ECB, ALG_PAD_COUNT, ALG_DIGEST_SHA1), 0},
        {"key_size_512", qop(ALG_CIPHER_AES, 512, ALG_MODE_CBC, ALG_PAD_COUNT, ALG_DIGEST_SHA1), 0},
        {"dh_1024", qop(ALG_CIPHER_AES, 128, ALG_MODE_CBC, ALG_PAD_COUNT, ALG_DIGEST_SHA1, ALG_KEYEXCH_DH, 1024), 0},
        {"mode_8", qop(ALG_CIPHER_AES, 128, 8, ALG_PAD_COUNT, ALG_DIGEST_SHA1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with -1 so that a call which never writes the flag fails against both 0 and 1.
        int supported = -1;
        EXPECT_EQ(gssp_test_algqop_supported(nullptr, &c.qop, &peer, &supported), 0u);
        EXPECT_EQ(supported, c.supported);
    }
}

TEST(CipherSuites, PropertyMustSitInTheEntryOfItsAlgorithm) {
    // Entry 1: Blowfish with key size 256. Entry 2: AES with key size 127.
    Bytes parcel = {0xE1, 0x11, 0xE2, 0x07, 0xD0, 0x01, 0x01, 0xD5, 0x02, 0x01, 0x00,
                    0xE2, 0x06, 0xD0, 0x01, 0x02, 0xD5, 0x01, 0x7F};
    const gssp_cipher_suites peer = view(parcel);
    int supported = -1;
    // 256 does appear in the parcel, but only inside the Blowfish entry. Asking for it under AES
    // gives 0 while asking under Blowfish gives 1, so a value is looked up only within the entry
    // of the named algorithm.
    ASSERT_EQ(gssp_test_qop_property_supported(nullptr, 16, ALG_CIPHER_AES, 21, 256, &peer, &supported), 0u);
    EXPECT_EQ(supported, 0);
    ASSERT_EQ(gssp_test_qop_property_supported(nullptr, 16, ALG_CIPHER_BF, 21, 256, &peer, &supported), 0u);
    EXPECT_EQ(supported, 1);
    // With NONE for both the property and its value, the call still reports 1, because an AES
    // entry exists.
    ASSERT_EQ(gssp_test_qop_property_supported(nullptr, 16, ALG_CIPHER_AES, GSSP_QOP_PROPERTY_NONE,
                                               GSSP_QOP_PROPERTY_NONE, &peer, &supported),
              0u);
    EXPECT_EQ(supported, 1);
}

// Every malformed parcel sets supported to 0 rather than leaving the -1 seed. An empty parcel is a
// bad argument. Parcels that fail decoding, whether by tag, by element kind or by running short,
// all share the decode minor.
TEST(CipherSuites, MalformedPeerParcels) {
    const struct {
        const char* name;
        Bytes parcel;
        OM_uint32 major;
        OM_uint32 minor;
    } cases[] = {
        {"empty", {}, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT},
        {"wrong_outer_tag", {0xE3, 0x05, 0xE2, 0x03, 0xD1, 0x01, 0x04}, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_DECODE},
        {"entry_not_constructed", {0xE1, 0x03, 0xC2, 0x01, 0x04}, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_DECODE},
        {"element_not_primitive", {0xE1, 0x04, 0xE2, 0x02, 0xF1, 0x00}, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_DECODE},
        {"truncated", {0xE1, 0x41, 0xE2}, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_DECODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.parcel;
        const gssp_cipher_suites peer = view(bytes);
        int supported = -1;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_test_qop_property_supported(&minor, 17, 4, GSSP_QOP_PROPERTY_NONE, GSSP_QOP_PROPERTY_NONE, &peer,
                                                   &supported),
                  c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(supported, 0);
    }
}

class QopCalculation : public ::testing::Test {
protected:
    QopCalculation() : m_table({FakeMechTable::mech("ZB2", "1.3.6.1.4.1.32473.1.1.1.9")}) {}

    // Moves the lists into m_lists in the order default, low, medium, high, and points the
    // mechanism's counts and pointers at them. An empty list becomes a null pointer with count 0.
    // The pointers stay valid only while the fixture lives and until configure runs again.
    void configure(std::vector<AlgQOPEx> defaults, std::vector<AlgQOPEx> low, std::vector<AlgQOPEx> medium,
                   std::vector<AlgQOPEx> high) {
        m_lists[0] = std::move(defaults);
        m_lists[1] = std::move(low);
        m_lists[2] = std::move(medium);
        m_lists[3] = std::move(high);
        MechInfo_t& info = m_table.info(0);
        auto set = [](std::vector<AlgQOPEx>& list, int32_t& count, AlgQOPEx*& pointer) {
            count = static_cast<int32_t>(list.size());
            pointer = list.empty() ? nullptr : list.data();
        };
        set(m_lists[0], info.DefaultQopCount, info.pDefaultQOPs);
        set(m_lists[1], info.LowQopCount, info.pLowQOPs);
        set(m_lists[2], info.MediumQopCount, info.pMediumQOPs);
        set(m_lists[3], info.HighQopCount, info.pHighQOPs);
    }

    FakeMechTable m_table;
    std::vector<AlgQOPEx> m_lists[4];
};

TEST_F(QopCalculation, ChoosesPerLevelAndEncodesTheParcel) {
    const AlgQOPEx unsupported = qop(ALG_CIPHER_AES, 128, ALG_MODE_GCM, ALG_PAD_NONE, ALG_DIGEST_SHA256);
    const AlgQOPEx ofb128 = qop(ALG_CIPHER_AES, 128, ALG_MODE_OFB, ALG_PAD_COUNT, ALG_DIGEST_SHA1);
    const AlgQOPEx cbc256 = qop(ALG_CIPHER_AES, 256, ALG_MODE_CBC, ALG_PAD_COUNT, ALG_DIGEST_SHA512);
    const AlgQOPEx md5 = qop(ALG_CIPHER_AES, 192, ALG_MODE_CBC, ALG_PAD_COUNT, ALG_DIGEST_MD5);
    // Traced: default skips `unsupported`, whose NONE padding is not offered, and takes ofb128.
    // Low is empty. Medium holds md5, whose digest is not offered, and `unsupported`, so nothing
    // matches. High skips `unsupported` and takes cbc256.
    configure({unsupported, ofb128}, {}, {md5, unsupported}, {unsupported, cbc256});

    Bytes own = ownParcel();
    const gssp_cipher_suites peer = view(own);
    gssp_qop_parcel parcel{};
    uint32_t count = 0;
    AlgQOPEx* chosen = nullptr;
    // count and chosen are optional outputs. Here both are asked for; chosen is a library
    // allocation of count records.
    ASSERT_EQ(gssp_calculate_qops(nullptr, m_table.oid(0), &peer, &parcel, &count, &chosen), 0u);
    ASSERT_EQ(count, 4u);

    // Default: the first supported entry; Low: no list, so the Default choice; Medium:
    // nothing supported, so its first entry marked as unsupported; High: first supported.
    EXPECT_EQ(chosen[0].legacyQOP.iMode, ALG_MODE_OFB);
    EXPECT_EQ(chosen[0].iMechQOP, ZBGSS_C_QOP_DEFAULT);
    EXPECT_EQ(chosen[1].legacyQOP.iMode, ALG_MODE_OFB);
    EXPECT_EQ(chosen[1].iMechQOP, ZBGSS_C_QOP_LOW);
    EXPECT_EQ(chosen[2].legacyQOP.iDigest, ALG_DIGEST_MD5);
    EXPECT_EQ(chosen[2].iMechQOP, ZBGSS_C_QOP_NO_SUPPORT);
    EXPECT_EQ(chosen[3].legacyQOP.iKeySize, 256u);
    EXPECT_EQ(chosen[3].iMechQOP, ZBGSS_C_QOP_HIGH);

    // The Default item in the documented byte form (AES, OFB, padding 4, 128, SHA-1, DH 2048).
    const Bytes default_item = {0xE4, 0x17, 0xD0, 0x01, 0x02, 0xD3, 0x01, 0x04, 0xD4, 0x01, 0x04, 0xD5, 0x02,
                                0x00, 0x80, 0xD1, 0x01, 0x04, 0xD2, 0x01, 0x05, 0xD6, 0x02, 0x08, 0x00};
    // Guards the slice below, which reads the Default item right after the parcel's two leading
    // bytes.
    ASSERT_GT(parcel.length, 2 + default_item.size());
    EXPECT_EQ(parcel.qopparcel[0], 0xE3);
    EXPECT_EQ(Bytes(parcel.qopparcel + 2, parcel.qopparcel + 2 + default_item.size()), default_item);

    // Decoding gives the four records back, the level taken from each item's tag.
    uint32_t decoded_count = 0;
    AlgQOPEx* decoded = nullptr;
    ASSERT_EQ(gssp_inquire_qops(nullptr, &parcel, &decoded_count, &decoded), 0u);
    ASSERT_EQ(decoded_count, 4u);
    // A decoded record's level comes from its item's tag, so medium returns as level 2 rather than
    // the NO_SUPPORT marker the calculation gave it. Every other byte must match the chosen
    // record.
    for (uint32_t level = 0; level < 4; ++level) {
        SCOPED_TRACE(level);
        AlgQOPEx expected = chosen[level];
        expected.iMechQOP = level;
        EXPECT_EQ(std::memcmp(&decoded[level], &expected, sizeof(AlgQOPEx)), 0);
    }
    zbgss_free(decoded);
    zbgss_free(chosen);
    zbgss_free(parcel.qopparcel);
}

TEST_F(QopCalculation, Failures) {
    Bytes own = ownParcel();
    const gssp_cipher_suites peer = view(own);
    gssp_qop_parcel parcel{};
    OM_uint32 minor = 0;

    configure({}, {}, {}, {});
    // count and chosen are null here, so only the parcel is requested.
    EXPECT_EQ(gssp_calculate_qops(&minor, m_table.oid(0), &peer, &parcel, nullptr, nullptr), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NO_DEFAULT_QOP);

    configure({qop(ALG_CIPHER_BF, 128, ALG_MODE_ECB, ALG_PAD_NONE, ALG_DIGEST_MD5)}, {}, {}, {});
    // A default list whose only entry is not offered fails the whole calculation and leaves the
    // output parcel null.
    EXPECT_EQ(gssp_calculate_qops(&minor, m_table.oid(0), &peer, &parcel, nullptr, nullptr), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, ZBGSS_MINOR_DEFAULT_QOP_UNSUPPORTED);
    EXPECT_EQ(parcel.qopparcel, nullptr);

    uint8_t unknown_bytes[] = {0x2A, 0x03};
    zbgss_OID_desc unknown = {sizeof(unknown_bytes), unknown_bytes};
    EXPECT_EQ(gssp_calculate_qops(&minor, &unknown, &peer, &parcel, nullptr, nullptr), ZBGSS_S_BAD_MECH);
    // Nothing asked for: success without looking at the mechanism.
    EXPECT_EQ(gssp_calculate_qops(&minor, &unknown, &peer, nullptr, nullptr, nullptr), 0u);
}

TEST(QopParcel, MalformedParcelsAreRefused) {
    const struct {
        const char* name;
        Bytes parcel;
    } cases[] = {
        {"wrong_outer_tag", {0xE1, 0x05, 0xE4, 0x03, 0xD0, 0x01, 0x02}},
        {"item_tag_8", {0xE3, 0x05, 0xE8, 0x03, 0xD0, 0x01, 0x02}},
        {"item_not_constructed", {0xE3, 0x03, 0xC4, 0x01, 0x02}},
        {"element_too_long", {0xE3, 0x0D, 0xE4, 0x0B, 0xD0, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.parcel;
        const gssp_qop_parcel parcel = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        // Seeded with 7 so the check proves a failed call resets the count.
        uint32_t count = 7;
        AlgQOPEx* qops = nullptr;
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp_inquire_qops(&minor, &parcel, &count, &qops), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_QOP_PARCEL_DECODE);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(qops, nullptr);
    }
    // Unknown integer elements are skipped; an empty parcel is a bad argument.
    Bytes extra = {0xE3, 0x08, 0xE5, 0x06, 0xD9, 0x01, 0x07, 0xD0, 0x01, 0x02};
    const gssp_qop_parcel parcel = {static_cast<uint32_t>(extra.size()), extra.data()};
    uint32_t count = 0;
    AlgQOPEx* qops = nullptr;
    ASSERT_EQ(gssp_inquire_qops(nullptr, &parcel, &count, &qops), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(qops[0].iMechQOP, ZBGSS_C_QOP_LOW);
    EXPECT_EQ(qops[0].legacyQOP.iCipher, ALG_CIPHER_AES);
    EXPECT_EQ(qops[0].legacyQOP.iVersion, 1u);
    zbgss_free(qops);
    const gssp_qop_parcel empty = {0, nullptr};
    EXPECT_EQ(gssp_inquire_qops(nullptr, &empty, &count, &qops), ZBGSS_S_CALL_INACCESSIBLE_READ);
}

}  // namespace
