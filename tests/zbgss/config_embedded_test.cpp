// What the library reads from its embedded configuration document, and how it binds the
// mechanisms found there.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/config_document.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using gss_test::inChild;

// Feeds the reader a copy of the embedded bytes, then requires a complete read, printing minor in
// hex on failure. A failed ASSERT here returns only from this helper, so the calling test goes on.
void readEmbedded() {
    gss_test::useDocument(gss_test::keep({zbgssConfigData, zbgssConfigData + zbgssConfigDataSize}));
    OM_uint32 minor = 0;
    ASSERT_EQ(zbgss_INT_ReadConfig(&minor), ZBGSS_S_COMPLETE) << std::hex << minor;
}

// Scans the first MechCount entries in order, skipping unnamed ones; returns -1 when no name
// matches.
int mechNamed(const char* name) {
    for (int i = 0; i < MechCount; ++i) {
        if (pMechInfo[i].pszMechName != nullptr && std::strcmp(pMechInfo[i].pszMechName, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Fields of one property record: id, length and type from bytes 0, 2 and 4, then a 32-bit value or
// a string from byte 8.
struct Record {
    uint16_t id;
    uint16_t length;
    uint32_t type;
    int32_t value;
    std::string text;
};

// The property record with that number, walked from the mechanism's buffer.
bool findRecord(const MechInfo_t& mech, uint16_t wanted, Record* out) {
    const auto* bytes = static_cast<const uint8_t*>(mech.MechPropBuffer.value);
    size_t at = 0;
    // A full minimum record must fit before its header fields are read.
    while (at + ZBGSS_PROP_VALUE_RECORD_SIZE <= mech.MechPropBuffer.length) {
        Record r{};
        std::memcpy(&r.id, bytes + at, 2);
        std::memcpy(&r.length, bytes + at + 2, 2);
        std::memcpy(&r.type, bytes + at + 4, 4);
        if (r.length == 0) {
            return false;
        }
        if (r.id == wanted) {
            if (r.type == ZBGSS_PROP_STRING) {
                uint16_t n = 0;
                std::memcpy(&n, bytes + at + 8, 2);
                r.text.assign(reinterpret_cast<const char*>(bytes + at + 10), n);
            } else {
                std::memcpy(&r.value, bytes + at + 8, 4);
            }
            *out = r;
            return true;
        }
        at += r.length;
    }
    return false;
}

// MechElementId 5 + i ties each entry to the Mechanisms block 5 to 12 of the document, so entries
// follow document order whether enabled or not.
TEST(ConfigEmbedded, MechanismsInDocumentOrder) {
    inChild([] {
        readEmbedded();
        ASSERT_EQ(MechCount, 8);
        const char* names[] = {"ZB2", "ldap", "ZB1", "KRB5", "SPNEGO", "PROXY", "ZBNEGO", "JWT"};
        const char* prefixes[] = {"ZB2", "ldapv3", "ZB1", "gssp2gss", "spnego", "Proxy", "ZBNEGO", "JWT"};
        const bool enabled[] = {true, true, false, true, false, false, true, true};
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_STREQ(pMechInfo[i].pszMechName, names[i]);
            EXPECT_STREQ(pMechInfo[i].pszMechPrefix, prefixes[i]);
            EXPECT_EQ(pMechInfo[i].fEnabled != 0, enabled[i]);
            // Reading alone chooses no default; DefaultMech is checked after LibInitialize in the
            // last test.
            EXPECT_EQ(pMechInfo[i].fDefaultMech, 0);
            EXPECT_EQ(pMechInfo[i].MechElementId, 5 + i);
        }
        // Mech_ZB1 holds ZB1's index 2 even though ZB1 is disabled, while Mech_NTLMC and
        // Mech_KRB5C stay -1.
        EXPECT_EQ(Mech_ZB1, 2);
        EXPECT_EQ(Mech_NTLMC, -1);
        EXPECT_EQ(Mech_KRB5C, -1);
        // 1.2.840.113554.1.2.2 in DER contents.
        const std::vector<uint8_t> krb5 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
        const MechInfo_t& k = pMechInfo[3];
        // The OID is compared as raw contents: length first, then byte for byte.
        ASSERT_EQ(k.MechOid.length, krb5.size());
        EXPECT_EQ(std::memcmp(k.MechOid.elements, krb5.data(), krb5.size()), 0);
    });
}

// None of these rows has Low, Medium or High QOPs. A legacy QOP comes with its dotted OID string
// and a one-element OID set; without one, the set pointer stays null.
TEST(ConfigEmbedded, QopListsAndLegacyQops) {
    inChild([] {
        readEmbedded();
        struct Row {
            const char* name;
            int defaults;
            bool legacy;
            const char* qopOid;
        };
        const Row rows[] = {
            {"ZB2", 6, true, "0.0.2.128.4.4.4.0"},  {"ldap", 6, true, "0.0.1.128.3.0.0.0"},
            {"KRB5", 0, true, "0.0.1.128.3.0.0.0"}, {"ZBNEGO", 0, false, nullptr},
            {"JWT", 6, false, nullptr},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const MechInfo_t& mech = pMechInfo[mechNamed(row.name)];
            EXPECT_EQ(mech.DefaultQopCount, row.defaults);
            EXPECT_EQ(mech.LowQopCount + mech.MediumQopCount + mech.HighQopCount, 0);
            EXPECT_EQ(mech.LegacyQopCount, row.legacy ? 1u : 0u);
            if (row.legacy) {
                EXPECT_STREQ(mech.pszQopOid, row.qopOid);
                ASSERT_NE(mech.pQopOidSet, nullptr);
                EXPECT_EQ(mech.pQopOidSet->count, 1u);
            } else {
                EXPECT_EQ(mech.pQopOidSet, nullptr);
            }
        }
        const MechInfo_t& krb5 = pMechInfo[mechNamed("KRB5")];
        EXPECT_STREQ(krb5.pszGlobalQop, "GLOBAL_QOP_0");
        EXPECT_EQ(krb5.QopInfo.AlgQop.iCipher, 1u);  // Blowfish
        EXPECT_EQ(krb5.QopInfo.AlgQop.iMode, 3u);    // ECB

        // ZB2 alternates GCM and CBC; JWT lists the three GCM suites first.
        const MechInfo_t& zb2 = pMechInfo[0];
        const MechInfo_t& jwt = pMechInfo[mechNamed("JWT")];
        const uint32_t zb2Modes[] = {5, 1, 5, 1, 5, 1};
        const uint32_t jwtModes[] = {5, 5, 5, 1, 1, 1};
        const uint32_t zb2Keys[] = {128, 128, 192, 192, 256, 256};
        // Both ZB2 and JWT have six defaults per the table above, so indexes 0 to 5 stay in range;
        // key exchange and key size match across all six ZB2 entries.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(zb2.pDefaultQOPs[i].legacyQOP.iMode, zb2Modes[i]) << i;
            EXPECT_EQ(zb2.pDefaultQOPs[i].legacyQOP.iKeySize, zb2Keys[i]) << i;
            EXPECT_EQ(zb2.pDefaultQOPs[i].iMechQOP, 0u);
            EXPECT_EQ(zb2.pDefaultQOPs[i].iKeyExchAlg, 5u);
            EXPECT_EQ(zb2.pDefaultQOPs[i].iPKeySize, 2048u);
            EXPECT_EQ(jwt.pDefaultQOPs[i].legacyQOP.iMode, jwtModes[i]) << i;
        }
        EXPECT_EQ(zb2.pDefaultQOPs[0].legacyQOP.iDigest, 6u);  // GCM suites use SHA-256
        EXPECT_EQ(zb2.pDefaultQOPs[1].legacyQOP.iDigest, 4u);  // CBC suites SHA-1
    });
}

TEST(ConfigEmbedded, LibrariesAndNegotiatedMechanisms) {
    inChild([] {
        readEmbedded();
        const MechInfo_t& krb5 = pMechInfo[mechNamed("KRB5")];
        // Seven candidate paths, checked here through entries 0, 5 and 6.
        ASSERT_EQ(krb5.RequiredLibCount, 7u);
        EXPECT_STREQ(krb5.ppRequiredLib[0], "/usr/lib64/libgssapi_krb5.so");
        EXPECT_STREQ(krb5.ppRequiredLib[5], "/lib/libgssapi_krb5.so.2");
        // Last, the name the loader finds in its trusted directories (multiarch systems keep
        // the library where none of the fixed paths point).
        EXPECT_STREQ(krb5.ppRequiredLib[6], "libgssapi_krb5.so.2");

        const MechInfo_t& zbnego = pMechInfo[mechNamed("ZBNEGO")];
        // The negotiated mechanisms are held as dotted OID strings, all enabled.
        ASSERT_EQ(zbnego.NegotiatedMechCount, 4u);
        const char* oids[] = {"1.2.840.113554.1.2.2", "1.3.6.1.5.5.2", "1.3.6.1.4.1.32473.1.1.20",
                              "1.3.6.1.4.1.32473.1.1.1.9"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_STREQ(zbnego.pNegMechInfo[i].pNegotiatedMech, oids[i]);
            EXPECT_TRUE(zbnego.pNegMechInfo[i].fEnabled);
        }
        EXPECT_EQ(pMechInfo[mechNamed("SPNEGO")].NegotiatedMechCount, 1u);
    });
}

// Each row names a mechanism, a property id, the expected type, value or text, and the record
// length; integers and booleans take 12 bytes, as do empty strings.
TEST(ConfigEmbedded, PropertyRecords) {
    inChild([] {
        readEmbedded();
        struct Row {
            const char* mech;
            uint16_t id;
            uint32_t type;
            int32_t value;
            const char* text;
            uint16_t length;
        };
        const Row rows[] = {
            {"ZB2", 111, ZBGSS_PROP_BOOLEAN, 0, nullptr, 12},        // MechanismIgnoresQop no
            {"KRB5", 111, ZBGSS_PROP_BOOLEAN, 1, nullptr, 12},       // yes
            {"ZB2", 1, ZBGSS_PROP_BOOLEAN, 1, nullptr, 12},          // MechanismEnabled
            {"ZB2", 17, ZBGSS_PROP_INTEGER, 20, nullptr, 12},        // MechanismRank
            {"ldap", 29, ZBGSS_PROP_INTEGER, 389, nullptr, 12},      // LdapServerPort
            {"ldap", 43, ZBGSS_PROP_STRING, 0, "SASL/DIGEST-MD5", 28},
            {"ldap", 28, ZBGSS_PROP_STRING, 0, "", 12},              // empty LdapServerName
            {"KRB5", 110, ZBGSS_PROP_STRING, 0, "/etc/zembrica.keytab", 32},
            {"JWT", 116, ZBGSS_PROP_INTEGER, 300, nullptr, 12},
            {"ZB2", 24, ZBGSS_PROP_STRING, 0, "", 12},               // empty DesiredContextTime
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.mech) + " property " + std::to_string(row.id));
            Record record{};
            ASSERT_TRUE(findRecord(pMechInfo[mechNamed(row.mech)], row.id, &record));
            EXPECT_EQ(record.type, row.type);
            EXPECT_EQ(record.length, row.length);
            if (row.text != nullptr) {
                EXPECT_EQ(record.text, row.text);
            } else {
                EXPECT_EQ(record.value, row.value);
            }
        }
        // The two Diffie-Hellman groups: 160 and 512 hexadecimal digits.
        Record p{};
        // Properties 100 and 102 are looked up on ZB2, index 0; the same Record is reused, and
        // each find overwrites it.
        ASSERT_TRUE(findRecord(pMechInfo[0], 100, &p));
        EXPECT_EQ(p.text.size(), 160u);
        ASSERT_TRUE(findRecord(pMechInfo[0], 102, &p));
        EXPECT_EQ(p.text.size(), 512u);
        EXPECT_EQ(p.text.substr(0, 16), "FFFFFFFFFFFFFFFF");
        Record none{};
        EXPECT_FALSE(findRecord(pMechInfo[mechNamed("JWT")], 100, &none)) << "JWT has only the 2048-bit group";
    });
}

// No linked vector is registered here, so initialization binds nothing and fails with the
// no-valid-mechanisms minor code. It still fills the status text, which must be released.
TEST(ConfigEmbedded, NothingIsUsableWithoutLinkedMechanisms) {
    inChild([] {
        OM_uint32 minor = 0;
        zbgss_buffer_desc status{};
        EXPECT_EQ(zbgss_INT_LibInitialize(&minor, &status), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NO_VALID_MECHS);
        const std::string text = gss_test::textOf(status);
        // rfind from position 0 can only match at the start, so this is a starts-with check.
        EXPECT_EQ(text.rfind("Embedded configuration used.\n", 0), 0u) << text;
        // No library is loaded from the loader's search path by a bare file name.
        EXPECT_NE(text.find("libgssp2zb2.so: "), std::string::npos) << text;
        EXPECT_EQ(text.find("libgssp2zb1.so"), std::string::npos) << "disabled mechanisms are not bound";
        for (int i = 0; i < MechCount; ++i) {
            EXPECT_EQ(pMechInfo[i].fUseMech, 0) << pMechInfo[i].pszMechName;
        }
        gssp_release_buffer(nullptr, &status);
    });
}

// Vectors register as prefix plus _vector. ZB2 and JWT are enabled and bind, while SPNEGO and
// PROXY are disabled in the document and stay unbound despite a registration; ZB2, at index 0,
// becomes the default.
TEST(ConfigEmbedded, LinkedMechanismsAreBoundAndZb2IsTheDefault) {
    inChild([] {
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", gss_test::fakeTableA()));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("JWT_vector", gss_test::fakeTableB()));
        // Registered under their prefixes, SPNEGO and PROXY still stay unbound.
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("spnego_vector", gss_test::fakeTableA()));
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("Proxy_vector", gss_test::fakeTableA()));
        OM_uint32 minor = 0;
        // A null status pointer is accepted here.
        ASSERT_EQ(zbgss_INT_LibInitialize(&minor, nullptr), ZBGSS_S_COMPLETE) << std::hex << minor;
        EXPECT_EQ(DefaultMech, 0);
        EXPECT_EQ(pMechInfo[0].fUseMech, 1);
        // Matching function pointers show that the mechanism's table entries come from the
        // registered table.
        EXPECT_EQ(pMechInfo[0].MechFtnTable.ftn_gssp_wrap, gss_test::fakeTableA()->ftn_gssp_wrap);
        EXPECT_EQ(pMechInfo[mechNamed("JWT")].MechFtnTable.ftn_gssp_configure,
                  gss_test::fakeTableB()->ftn_gssp_configure);
        // ldap, KRB5 and ZBNEGO are enabled but have no registered vector; ZB1, SPNEGO and PROXY
        // are disabled.
        for (const char* name : {"ldap", "ZB1", "KRB5", "SPNEGO", "PROXY", "ZBNEGO"}) {
            EXPECT_EQ(pMechInfo[mechNamed(name)].fUseMech, 0) << name;
        }
    });
}

}  // namespace
