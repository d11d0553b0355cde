// The property record a mechanism reads its settings from.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/api.h"
#include "zbgss/init.h"
#include "zbgss/mechprops.h"

namespace {

using gss_test::inChild;

// Copies `Length` bytes starting at `Data`; a zero length gives an empty vector.
std::vector<unsigned char> bytesOf(const gssp_keystring_desc& key) { return {key.Data, key.Data + key.Length}; }

TEST(InitMechprops, EmbeddedMechanisms) {
    inChild([] {
        // Also gives the ldap mechanism table B before `configureWithFakes`, so three built-in
        // mechanisms have fakes and all three can be queried below.
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ldapv3_vector", gss_test::fakeTableB()));
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;

        gssp_mechprops_t* zb2 = nullptr;
        ASSERT_EQ(gssp_get_mechprops(&minor, "ZB2", &zb2), ZBGSS_S_COMPLETE);
        EXPECT_EQ(minor, ZBGSS_MINOR_SUCCESS);
        EXPECT_STREQ(zb2->MechName, "ZB2");
        EXPECT_EQ(zb2->MechOID, &pMechInfo[0].MechOid);
        EXPECT_EQ(zb2->AuthenticationSupported, 0);
        EXPECT_EQ(zb2->MutualAuthentication, 1);
        EXPECT_EQ(zb2->MechanismEnabled, 1);
        EXPECT_EQ(zb2->MechanismRank, 0) << "a number read as a boolean";
        EXPECT_STREQ(zb2->LdapService.ts_servicename, "default_ZB2");
        EXPECT_EQ(zb2->LdapService.ts_port, 0) << "no LdapServerPort property";
        EXPECT_STREQ(zb2->LdapService.ts_basefqdn, "");
        EXPECT_STREQ(zb2->LdapService.ts_grpbasefqdn, "");
        // The 2048-bit prime read from the properties equals the 256-byte built-in value.
        EXPECT_EQ(bytesOf(zb2->DHKeyP2048),
                  std::vector<unsigned char>(ZBGSS_DH_DEFAULT_P2048, ZBGSS_DH_DEFAULT_P2048 + 256));
        // The generator is held in 80 bytes with its value in the last byte.
        EXPECT_EQ(bytesOf(zb2->DHKeyG).size(), 80u);
        EXPECT_EQ(zb2->DHKeyG.Data[79], 2);
        EXPECT_EQ(zb2->MechQop.iCipher, 2u);  // GLOBAL_QOP_1: AES OFB
        EXPECT_EQ(zb2->MechQop.iMode, 4u);
        // Releasing clears the caller's pointer.
        gssp_release_mechprops(&minor, &zb2);
        EXPECT_EQ(zb2, nullptr);

        gssp_mechprops_t* ldap = nullptr;
        ASSERT_EQ(gssp_get_mechprops(&minor, "ldap", &ldap), ZBGSS_S_COMPLETE);
        EXPECT_EQ(ldap->LdapService.ts_port, 389);
        EXPECT_STREQ(ldap->LdapService.ts_mechanism, "SASL/DIGEST-MD5");
        EXPECT_EQ(ldap->LdapService.ts_systemfqdn, nullptr) << "an empty text becomes absent";
        EXPECT_STREQ(ldap->LdapService.ts_ldapoptions.tl_ldapderef, "never");
        EXPECT_EQ(ldap->LdapService.ts_ldapoptions.tl_ldapdebug, 0);
        EXPECT_EQ(ldap->LdapService.ts_ldapoptions.tl_unsafeserverconnect, 1);
        EXPECT_EQ(ldap->LdapService.ts_ldapoptions.tl_tlsprops.tt_cacert, nullptr);
        EXPECT_STREQ(ldap->LdapService.ts_ldapoptions.tl_tlsprops.tt_reqcert, "never");
        gssp_release_mechprops(&minor, &ldap);

        gssp_mechprops_t* jwt = nullptr;
        ASSERT_EQ(gssp_get_mechprops(&minor, "JWT", &jwt), ZBGSS_S_COMPLETE);
        EXPECT_EQ(jwt->JWTSkewTime, 300);
        EXPECT_STREQ(jwt->JWTDecryptionKeyFile, "");
        EXPECT_EQ(bytesOf(jwt->DHKeyP), std::vector<unsigned char>(ZBGSS_DH_DEFAULT_P640, ZBGSS_DH_DEFAULT_P640 + 80))
            << "JWT carries no 640-bit group: the built-in one";
        EXPECT_EQ(jwt->MechQop.iCipher, 0u) << "no legacy QOP";
        gssp_release_mechprops(&minor, &jwt);

        // An empty name is rejected as an unreadable argument. KRB5 is only expected to fail in
        // some way, because no fake stands in for it.
        EXPECT_EQ(gssp_get_mechprops(&minor, "", &jwt), ZBGSS_S_CALL_INACCESSIBLE_READ);
        EXPECT_EQ(minor, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
        EXPECT_TRUE(ZBGSS_ERROR(gssp_get_mechprops(&minor, "KRB5", &jwt))) << "not usable here";
    });
}

// Values a hand-written document may hold.
TEST(InitMechprops, OddValues) {
    // `port` and `generator` are the property texts written into the document; the expectations
    // are what the library's record must hold afterwards.
    struct Case {
        const char* name;
        const char* port;
        std::string generator;
        int32_t expectedPort;
        std::vector<unsigned char> expectedGenerator;
    };
    // The generator expected whenever the document's value is not used: the 80-byte built-in one.
    std::vector<unsigned char> defaultG(ZBGSS_DH_DEFAULT_G640, ZBGSS_DH_DEFAULT_G640 + 80);
    // "05" followed by 158 zeros is 160 hex digits, which is 80 bytes. The first pair lands in the
    // last byte, so the expected value is 79 zero bytes and then 5.
    std::vector<unsigned char> five(80, 0);
    five[79] = 5;
    // "abc" and "-1" are not valid ports, so both expect 389. In "0A1" the odd last digit is
    // dropped, leaving the single byte 0x0A with no padding. 514 digits would be 257 bytes, and
    // that case expects the built-in generator.
    const Case cases[] = {
        {"port text", "abc", "", 389, defaultG},
        {"negative port", "-1", "zz", 389, defaultG},
        {"generator least significant byte first", "636", "05" + std::string(158, '0'), 636, five},
        {"odd digit count drops the last", "1", "0A1", 1, {0x0A}},
        {"too many digits keep the built-in value", "2", std::string(514, '1'), 2, defaultG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string generator = c.generator;
        // Each case runs in its own child, because a process configures only once.
        inChild([&] {
            ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("FAKE_vector", gss_test::fakeTableA()));
            const std::vector<uint8_t> bytes = zembrica::configwriter::writeDocument(gss_test::document(
                {gss_test::mechanism("A", "FAKE", "1.3.6.1.4.1.32473.9.1", true,
                                     {{"LdapServerPort", c.port}, {"DHKeyG", generator}})}));
            // The process id keeps each child's directory apart from the others.
            const std::string directory = ::testing::TempDir() + "gssapi_props_" + std::to_string(getpid());
            ASSERT_EQ(std::system(("mkdir -p " + directory + "/etc").c_str()), 0);
            FILE* file = std::fopen((directory + "/etc/zbgssconfig.bin").c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
            zbgss_buffer_desc path{directory.size(), const_cast<char*>(directory.data())};
            OM_uint32 minor = 0;
            ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_PATH, &path, nullptr), ZBGSS_S_COMPLETE);
            // The installation is removed before the properties are read, so the checks below rely
            // only on what configuration already loaded.
            const std::string removal = "rm -rf " + directory;
            EXPECT_EQ(std::system(removal.c_str()), 0) << removal;
            gssp_mechprops_t* props = nullptr;
            ASSERT_EQ(gssp_get_mechprops(&minor, "A", &props), ZBGSS_S_COMPLETE);
            EXPECT_EQ(props->LdapService.ts_port, c.expectedPort);
            EXPECT_EQ(bytesOf(props->DHKeyG), c.expectedGenerator);
            gssp_release_mechprops(&minor, &props);
        });
    }
}

// Installs a document at an installation path and configures the library from it.
void configureFrom(const gss_test::Element& root) {
    // Same installation steps as the odd-values cases; a failing configuration prints the minor
    // status in hex.
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("FAKE_vector", gss_test::fakeTableA()));
    const std::vector<uint8_t> bytes = zembrica::configwriter::writeDocument(root);
    const std::string directory = ::testing::TempDir() + "gssapi_walk_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p " + directory + "/etc").c_str()), 0);
    FILE* file = std::fopen((directory + "/etc/zbgssconfig.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    zbgss_buffer_desc path{directory.size(), const_cast<char*>(directory.data())};
    OM_uint32 minor = 0;
    ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_PATH, &path, nullptr), ZBGSS_S_COMPLETE) << std::hex << minor;
    const std::string removal = "rm -rf " + directory;
    EXPECT_EQ(std::system(removal.c_str()), 0) << removal;
}

// The elements below a mechanism, depth first, without its properties and QOP lists; an
// identity search among them asks for canonical names and a service bind.
TEST(InitMechprops, ElementWalkAndIdentitySearch) {
    inChild([] {
        using gss_test::Element;
        Element search{"IdentitySearch",
                       {{"Match", "*"}, {"Base", "o=x"}, {"Scope", "sub"}, {"Filter", "(uid=%s)"},
                        {"BindName", "b"}, {"DatabaseName", "d"}},
                       {},
                       {}};
        // The Group holds the identity search and an empty Note, so the walk must go one level
        // deeper than the mechanism's direct children.
        Element group{"Group", {{"Name", "g"}}, {}, {search, Element{"Note", {}, {}, {}}}};
        configureFrom(gss_test::document({gss_test::mechanism(
            "A", "FAKE", "1.3.6.1.4.1.32473.9.1", true, {},
            {gss_test::mechQop("Default", "QA"), group, Element{"IdentityMap", {{"Match", "*"}}, {}, {}}})}));

        // Static because the unary plus turns the lambda into a plain function pointer, which
        // cannot capture.
        static std::vector<std::string> seen;
        auto collect = +[](void*, const char* name, int count, const zbgss_attribute_t*) {
            seen.push_back(std::string(name) + "/" + std::to_string(count));
            return 0;
        };
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_inquire_elements_for_mech(&minor, nullptr, nullptr, collect), ZBGSS_S_COMPLETE);
        // Depth first: Group, then its children IdentitySearch and Note, then IdentityMap. The
        // number after each slash is its attribute count, and MechanismProperties and MechQop
        // never appear.
        EXPECT_EQ(seen, (std::vector<std::string>{"Group/1", "IdentitySearch/6", "Note/0", "IdentityMap/1"}));
        // Without a callback the call fails as an unwritable argument, with a bad-argument minor
        // status.
        EXPECT_EQ(zbgss_inquire_elements_for_mech(&minor, nullptr, nullptr, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_ARGUMENT);

        gssp_mechprops_t* props = nullptr;
        ASSERT_EQ(gssp_get_mechprops(&minor, "A", &props), ZBGSS_S_COMPLETE);
        // The identity search inside the Group is enough to set both flags.
        EXPECT_EQ(props->LdapNeedcanon, 1);
        EXPECT_EQ(props->LdapService.ts_svcbindrqd, 1);
        gssp_release_mechprops(&minor, &props);
    });
}

}  // namespace
