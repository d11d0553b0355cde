// Small documents that drive the configuration's three kinds of issue: fatal (the whole
// configuration ends), disable (one mechanism is dropped, reading goes on) and warning (the
// element is skipped, the mechanism keeps its enabled state).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/config_document.h"
#include "zbgss/init.h"
#include "zbgss/status_texts.h"

namespace {

using gss_test::Element;
using gss_test::inChild;
using gss_test::mechanism;
using gss_test::mechQop;

// Builds small configuration documents as Element trees, damages one part of each, and checks how
// zbgss_INT_ReadConfig, zbgss_INT_BindMechanisms and zbgss_INT_ConfigureLibrary react. Each test
// starts from twoMechanisms or a similar list wrapped by gss_test::document, edits it with the
// helpers below, turns it into bytes with configwriter::writeDocument and reads it inside inChild.
// Results are checked in the globals pMechInfo, MechCount and DefaultMech, and in the text
// gss_test::takeLoadStatus returns. The table-driven tests give each case its expected minor code
// and wrap it in SCOPED_TRACE, so a failure names the case that broke.
constexpr const char* kOidA = "1.3.6.1.4.1.32473.9.1";
constexpr const char* kOidB = "1.3.6.1.4.1.32473.9.2";

// Two mechanisms: A with a legacy QOP and a Default list, B plain.
std::vector<Element> twoMechanisms() {
    // The cases below depend on the order of A's children: index 1 is the legacy QOP "0" entry and
    // index 2 is the Default list. Changing the order given to mechanism means changing every
    // children[1] and children[2] below.
    return {mechanism("A", "PA", kOidA, true, {}, {mechQop("0", "Q0"), mechQop("Default", "QA QG")}),
            mechanism("B", "PB", kOidB, true)};
}

// Returns the first child with this exact name, or nullptr if there is none. Callers dereference
// the result directly, so the named child must exist in the document they pass.
Element* child(Element& parent, const std::string& name) {
    for (Element& c : parent.children) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Removes every child with this name, not only the first.
void removeChild(Element& parent, const std::string& name) {
    std::erase_if(parent.children, [&](const Element& c) { return c.name == name; });
}

void removeAttribute(Element& element, const std::string& name) {
    std::erase_if(element.attributes, [&](const auto& a) { return a.first == name; });
}

// Replaces the value of the first attribute with this name. If no attribute has the name, it
// appends a new one, so the call works whether or not the attribute already exists.
void setAttribute(Element& element, const std::string& name, const std::string& value) {
    for (auto& attribute : element.attributes) {
        if (attribute.first == name) {
            attribute.second = value;
            return;
        }
    }
    element.attributes.emplace_back(name, value);
}

// Takes the first entry under Mechanisms, which is A in twoMechanisms. Mechanisms must exist and
// be non-empty, so the "no Mechanisms" case never calls this.
Element& mechA(Element& root) { return child(root, "Mechanisms")->children[0]; }

// Builds the exact line the load status holds for one warning: the prefix, the text zbgsserrtostr
// gives for the minor code, and a newline.
std::string warningLine(OM_uint32 minor) { return std::string("ConfigureWarning: ") + zbgsserrtostr(minor) + "\n"; }

struct Outcome {
    OM_uint32 major;
    OM_uint32 minor;
    std::string loadStatus;
};

// Writes the tree, installs the bytes as the document source, then reads the configuration.
// Value-initialising outcome makes minor start at zero. The load status is taken after the read,
// so it holds only what this read reported.
Outcome readDocument(const Element& root) {
    std::vector<uint8_t>& bytes = gss_test::keep(zembrica::configwriter::writeDocument(root));
    gss_test::useDocument(bytes);
    Outcome outcome{};
    outcome.major = zbgss_INT_ReadConfig(&outcome.minor);
    outcome.loadStatus = gss_test::takeLoadStatus();
    return outcome;
}

// The undamaged baseline: it reads with no status text, both mechanisms stay enabled, and A's
// Default list produces two default QOPs.
TEST(ConfigIssues, TheSmallDocumentReadsCleanly) {
    inChild([] {
        const Outcome outcome = readDocument(gss_test::document(twoMechanisms()));
        ASSERT_EQ(outcome.major, ZBGSS_S_COMPLETE) << std::hex << outcome.minor;
        EXPECT_EQ(outcome.loadStatus, "");
        ASSERT_EQ(MechCount, 2);
        const MechInfo_t& a = pMechInfo[0];
        EXPECT_EQ(a.fEnabled, 1);
        EXPECT_STREQ(a.pszQopOid, "0.0.1.128.3.0.0.0");
        EXPECT_EQ(a.DefaultQopCount, 2);
        EXPECT_EQ(a.pDefaultQOPs[1].legacyQOP.iKeySize, 256u);
        EXPECT_EQ(pMechInfo[1].fEnabled, 1);
    });
}

// Issues that end the whole configuration.
TEST(ConfigIssues, FatalIssues) {
    struct Case {
        const char* name;
        std::function<void(Element&)> damage;
        OM_uint32 minor;
    };
    // Every case must end the read with ZBGSS_S_FAILURE and its own minor code. Some cases share a
    // code: 0xe10000b7 covers an unknown QOP name in either list and an unknown level name.
    const std::vector<Case> cases = {
        {"no LegalValues", [](Element& r) { removeChild(r, "LegalValues"); }, 0xe100009d},
        {"no AlgorithmName", [](Element& r) { removeChild(*child(r, "LegalValues"), "AlgorithmName"); }, 0xe100009e},
        {"no KeyLengthP", [](Element& r) { removeChild(*child(r, "LegalValues"), "KeyLengthP"); }, 0xe10000e5},
        {"no legal MechanismProperties",
         [](Element& r) { removeChild(*child(r, "LegalValues"), "MechanismProperties"); }, 0xe10000a6},
        {"no Mechanisms", [](Element& r) { removeChild(r, "Mechanisms"); }, 0xe10000a8},
        {"legacy QOP names an unknown global QOP",
         [](Element& r) { mechA(r).children[1] = mechQop("0", "NOSUCH"); }, 0xe10000b7},
        {"Default list names an unknown global QOP",
         [](Element& r) { mechA(r).children[2] = mechQop("Default", "QA NOSUCH"); }, 0xe10000b7},
        {"level other than Default, Low, Medium, High",
         [](Element& r) { mechA(r).children[2] = mechQop("Extreme", "QA"); }, 0xe10000b7},
        {"cipher outside its legal list",
         [](Element& r) { setAttribute(child(r, "GlobalQOPs")->children[1], "ConfidentialityAlgorithm", "Rot13"); },
         0xe10000b9},
        {"global QOP with nothing but its Value",
         [](Element& r) { child(r, "GlobalQOPs")->children[0].attributes = {{"Value", "Q0"}}; }, 0xe10000b9},
        {"mode outside its legal list",
         [](Element& r) { setAttribute(child(r, "GlobalQOPs")->children[0], "Mode", "XTS"); }, 0xe10000bb},
        {"key exchange outside its legal list",
         [](Element& r) { setAttribute(child(r, "GlobalQOPs")->children[2], "KeyExchangeAlgorithm", "ECDH"); },
         0xe10000e7},
        {"Default QOP this side cannot perform",
         [](Element& r) { mechA(r).children[2] = mechQop("Default", "Q0"); }, 0xe10000dd},
        {"High QOP this side cannot perform",
         [](Element& r) { mechA(r).children.push_back(mechQop("High", "Q0")); }, 0xe10000e0},
    };
    // Each case starts from a fresh twoMechanisms document, so one case's damage never carries
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inChild([&] {
            Element root = gss_test::document(twoMechanisms());
            c.damage(root);
            const Outcome outcome = readDocument(root);
            EXPECT_EQ(outcome.major, ZBGSS_S_FAILURE);
            EXPECT_EQ(outcome.minor, c.minor) << std::hex << outcome.minor;
        });
    }
}

TEST(ConfigIssues, UnreadableRootIsFatal) {
    inChild([] {
        std::vector<uint8_t>& bytes = gss_test::keep(zembrica::configwriter::writeDocument(gss_test::document({})));
        // Byte 0 is overwritten with 3 so the root cannot be read, and the read must fail with its
        // own minor code.
        bytes[0] = 3;  // version
        gss_test::useDocument(bytes);
        OM_uint32 minor = 0;
        EXPECT_EQ(zbgss_INT_ReadConfig(&minor), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, 0xe100009cu);
    });
}

// Issues that drop mechanism A and leave B.
TEST(ConfigIssues, IssuesThatDisableOneMechanism) {
    struct Case {
        const char* name;
        std::function<void(Element&)> damage;
        OM_uint32 minor;
    };
    // Each case breaks only mechanism A. The read still returns ZBGSS_S_COMPLETE, and the load
    // status must contain exactly one warning line. Removing GlobalQOPs counts here too, because A
    // names global QOPs and B does not.
    const std::vector<Case> cases = {
        {"no Name", [](Element& r) { removeAttribute(mechA(r), "Name"); }, 0xe10000aa},
        {"no LibraryName", [](Element& r) { removeAttribute(mechA(r), "LibraryName"); }, 0xe10000ab},
        {"no Prefix", [](Element& r) { removeAttribute(mechA(r), "Prefix"); }, 0xe10000ac},
        {"no InterfaceType", [](Element& r) { removeAttribute(mechA(r), "InterfaceType"); }, 0xe10000ad},
        {"no ObjectId", [](Element& r) { removeAttribute(mechA(r), "ObjectId"); }, 0xe10000ae},
        {"no MechanismProperties", [](Element& r) { removeChild(mechA(r), "MechanismProperties"); }, 0xe10000af},
        {"no GlobalQOPs", [](Element& r) { removeChild(r, "GlobalQOPs"); }, 0xe10000b4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inChild([&] {
            Element root = gss_test::document(twoMechanisms());
            c.damage(root);
            const Outcome outcome = readDocument(root);
            ASSERT_EQ(outcome.major, ZBGSS_S_COMPLETE) << std::hex << outcome.minor;
            EXPECT_EQ(outcome.loadStatus, warningLine(c.minor));
            ASSERT_EQ(MechCount, 2);
            // A stays in the table, so MechCount is still 2, but it is marked both not enabled and
            // not usable. B must stay enabled and keep its name at index 1.
            EXPECT_EQ(pMechInfo[0].fEnabled, 0);
            EXPECT_EQ(pMechInfo[0].fUseMech, 0);
            EXPECT_EQ(pMechInfo[1].fEnabled, 1);
            EXPECT_STREQ(pMechInfo[1].pszMechName, "B");
        });
    }
}

// Issues that skip an element and keep the mechanism.
TEST(ConfigIssues, Warnings) {
    struct Case {
        const char* name;
        std::function<void(Element&)> damage;
        OM_uint32 minor;
        std::function<void(const MechInfo_t&)> check;
    };
    // In these cases the bad element is skipped and A keeps fEnabled at 1. Each check then
    // inspects what was actually recorded.
    const std::vector<Case> cases = {
        {"RequiredLibrary without Path",
         [](Element& r) {
             mechA(r).children.push_back(Element{"RequiredLibrary", {{"Path", "/lib/one.so"}}, {}, {}});
             // Of the three entries, only the one without Path is skipped. The lower-case
             // "requiredlibrary" is still counted, so the count is 2 and the second stored path is
             // "/lib/three.so".
             mechA(r).children.push_back(Element{"RequiredLibrary", {}, {}, {}});
             mechA(r).children.push_back(Element{"requiredlibrary", {{"Path", "/lib/three.so"}}, {}, {}});
         },
         ZBGSS_MINOR_MECH_DISABLED_REQUIRED_LIBRARY,
         [](const MechInfo_t& a) {
             ASSERT_EQ(a.RequiredLibCount, 2u);
             EXPECT_STREQ(a.ppRequiredLib[1], "/lib/three.so");
         }},
        {"NegotiatedMechanism without Enable",
         [](Element& r) {
             // Both entries are kept. The entry that has no Enable attribute reads as enabled, and
             // the one with Enable "no" is disabled.
             mechA(r).children.push_back(Element{"NegotiatedMechanism", {{"ObjectId", kOidB}}, {}, {}});
             mechA(r).children.push_back(
                 Element{"NegotiatedMechanism", {{"ObjectId", "1.2.3"}, {"Enable", "no"}}, {}, {}});
         },
         ZBGSS_MINOR_NEGOTIATED_MECH_NOT_FOUND,
         [](const MechInfo_t& a) {
             ASSERT_EQ(a.NegotiatedMechCount, 2u);
             EXPECT_TRUE(a.pNegMechInfo[0].fEnabled);
             EXPECT_STREQ(a.pNegMechInfo[1].pNegotiatedMech, "1.2.3");
             EXPECT_FALSE(a.pNegMechInfo[1].fEnabled) << "each entry keeps its own Enable";
         }},
        {"MechQop without Value",
         [](Element& r) { mechA(r).children[2] = Element{"MechQop", {}, {"QA"}, {}}; }, 0xe10000b2,
         [](const MechInfo_t& a) { EXPECT_EQ(a.DefaultQopCount, 0); }},
        {"MechQop with two data tokens",
         [](Element& r) { mechA(r).children[2].data = {"QA", "QG"}; }, 0xe10000b3,
         [](const MechInfo_t& a) { EXPECT_EQ(a.DefaultQopCount, 0); }},
        {"global QOP without Value",
         [](Element& r) { removeAttribute(child(r, "GlobalQOPs")->children[1], "Value"); }, 0xe10000b6,
         [](const MechInfo_t& a) { EXPECT_EQ(a.LegacyQopCount, 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inChild([&] {
            Element root = gss_test::document(twoMechanisms());
            c.damage(root);
            // Only the case with minor 0xe10000b6 needs this extra edit, because it removes QA's
            // Value.
            if (c.minor == 0xe10000b6) {
                // With QA's Value gone the Default list must not name it.
                mechA(root).children[2] = mechQop("Default", "QG");
            }
            const Outcome outcome = readDocument(root);
            ASSERT_EQ(outcome.major, ZBGSS_S_COMPLETE) << std::hex << outcome.minor;
            // This uses find rather than equality because other lines may come before or after the
            // expected warning.
            EXPECT_NE(outcome.loadStatus.find(warningLine(c.minor)), std::string::npos) << outcome.loadStatus;
            EXPECT_EQ(pMechInfo[0].fEnabled, 1);
            c.check(pMechInfo[0]);
        });
    }
}

// How MechanismProperties values become records: booleans, integers, texts.
TEST(ConfigIssues, PropertyValueKinds) {
    struct Case {
        const char* value;
        uint32_t type;
        uint16_t length;
        int32_t number;
    };
    // Worked lengths for string records: the header is 10 bytes plus the text, rounded up to a
    // multiple of 4. "" gives 10, rounded to 12. "abc" gives 13, rounded to 16. "12345678901"
    // gives 21, rounded to 24. "SASL/DIGEST-MD5" gives 25, rounded to 28. "12345678901" is stored
    // as a string because it does not fit in int32. Booleans accept either case, and signed
    // numbers become 12-byte integer records.
    const Case cases[] = {
        {"yes", ZBGSS_PROP_BOOLEAN, 12, 1},    {"YES", ZBGSS_PROP_BOOLEAN, 12, 1},
        {"no", ZBGSS_PROP_BOOLEAN, 12, 0},     {"0", ZBGSS_PROP_INTEGER, 12, 0},
        {"+5", ZBGSS_PROP_INTEGER, 12, 5},     {"-389", ZBGSS_PROP_INTEGER, 12, -389},
        {"12345678901", ZBGSS_PROP_STRING, 24, 0}, {"SASL/DIGEST-MD5", ZBGSS_PROP_STRING, 28, 0},
        {"", ZBGSS_PROP_STRING, 12, 0},        {"abc", ZBGSS_PROP_STRING, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        inChild([&] {
            // LdapClientMechanism (43) is legal; "Unlisted" is not and makes no record.
            Element root = gss_test::document(
                {mechanism("A", "PA", kOidA, true, {{"LdapClientMechanism", c.value}, {"Unlisted", "yes"}})});
            ASSERT_EQ(readDocument(root).major, ZBGSS_S_COMPLETE);
            // Each record starts with a 2-byte id, a 2-byte total length and a 4-byte type. Value
            // records then hold an int32 at offset 8. String records hold a 2-byte text length at
            // offset 8 and the text from offset 10. The fields are read with memcpy in host byte
            // order.
            const auto* bytes = static_cast<const uint8_t*>(pMechInfo[0].MechPropBuffer.value);
            // Records in attribute order (sorted by name): LdapClientMechanism, MechanismEnabled.
            uint16_t id = 0;
            uint16_t length = 0;
            uint32_t type = 0;
            std::memcpy(&id, bytes, 2);
            std::memcpy(&length, bytes + 2, 2);
            std::memcpy(&type, bytes + 4, 4);
            EXPECT_EQ(id, 43);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(length, c.length);
            if (c.type != ZBGSS_PROP_STRING) {
                int32_t number = -1;
                std::memcpy(&number, bytes + 8, 4);
                EXPECT_EQ(number, c.number);
            } else {
                uint16_t textLength = 0;
                std::memcpy(&textLength, bytes + 8, 2);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 10), textLength), c.value);
            }
            // The buffer holds the LdapClientMechanism record plus one 12-byte MechanismEnabled
            // record. "Unlisted" adds nothing, so the total is c.length + 12.
            EXPECT_EQ(pMechInfo[0].MechPropBuffer.length, static_cast<size_t>(c.length) + 12u);
        });
    }
}

// Writes a document as <directory>/etc/zbgssconfig.bin, where an installation path points.
std::string installDocument(const Element& root) {
    // The directory name includes the process id, so runs in different processes do not share
    // files. The caller removes the directory once it is done.
    const std::string directory = ::testing::TempDir() + "gssapi_install_" + std::to_string(getpid());
    EXPECT_EQ(std::system(("mkdir -p " + directory + "/etc").c_str()), 0);
    const std::vector<uint8_t> bytes = zembrica::configwriter::writeDocument(root);
    // The test expects fopen to succeed, but it does not stop when it fails, so the fwrite and
    // fclose below still run.
    FILE* file = std::fopen((directory + "/etc/zbgssconfig.bin").c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return directory;
}

// The whole configuration on a document named by an installation path: binding and the
// choice of the default mechanism.
TEST(ConfigIssues, DefaultMechanismChoice) {
    struct Case {
        const char* name;
        std::vector<Element> mechanisms;
        OM_uint32 major;
        OM_uint32 minor;
        // This is the index DefaultMech is expected to hold; -1 is used for the failing cases.
        int defaultMech;
    };
    auto mech = [](const char* name, const char* prefix, const char* oid, bool enabled, bool isDefault) {
        return mechanism(name, prefix, oid, enabled, {{"DefaultMechanism", isDefault ? "yes" : "no"}});
    };
    // "FAKE" binds through the registered FAKE_vector and "NOTLINKED" has no table. The first case
    // shows that, with no mechanism marked default, the first enabled one (B, index 1) is chosen.
    const std::vector<Case> cases = {
        {"first enabled mechanism",
         {mech("A", "FAKE", kOidA, false, false), mech("B", "FAKE", kOidB, true, false)}, ZBGSS_S_COMPLETE, 0, 1},
        {"the one marked default",
         {mech("A", "FAKE", kOidA, true, false), mech("B", "FAKE", kOidB, true, true)}, ZBGSS_S_COMPLETE, 0, 1},
        {"two defaults", {mech("A", "FAKE", kOidA, true, true), mech("B", "FAKE", kOidB, true, true)},
         ZBGSS_S_FAILURE, ZBGSS_MINOR_MULTIPLE_DEFAULTS, -1},
        {"default not usable",
         {mech("A", "NOTLINKED", kOidA, true, false), mech("B", "FAKE", kOidB, true, false)}, ZBGSS_S_FAILURE,
         ZBGSS_MINOR_BAD_DEFAULT, -1},
        {"nothing usable", {mech("A", "NOTLINKED", kOidA, true, false)}, ZBGSS_S_FAILURE,
         ZBGSS_MINOR_NO_VALID_MECHS, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inChild([&] {
            // The fake function table is registered under the name FAKE_vector, which mechanisms
            // with prefix FAKE bind to.
            ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("FAKE_vector", gss_test::fakeTableA()));
            const std::string directory = installDocument(gss_test::document(c.mechanisms));
            const zbgss_buffer_desc path{directory.size(), const_cast<char*>(directory.data())};
            zbgss_buffer_desc information{};
            OM_uint32 minor = 0;
            const OM_uint32 major = zbgss_INT_ConfigureLibrary(&minor, ZBGSS_CONFIGURE_PATH, &path, &information);
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(minor, c.minor) << std::hex << minor;
            EXPECT_EQ(DefaultMech, c.defaultMech);
            const std::string text = gss_test::textOf(information);
            // rfind with start position 0 tests whether the text begins with the line naming the
            // document that was used.
            EXPECT_EQ(text.rfind(directory + "/etc/zbgssconfig.bin used.\n", 0), 0u) << text;
            if (std::string(c.name) == "default not usable") {
                // A library is looked for only in the installation's library directory.
                EXPECT_NE(text.find(directory + "/lib64/libgsspNOTLINKED.so: "), std::string::npos) << text;
            }
            const std::string removal = "rm -rf " + directory;
            EXPECT_EQ(std::system(removal.c_str()), 0) << removal;
        });
    }
}

// A mechanism that is not linked in is loaded only from a directory the configuration names;
// a library that cannot be loaded is reported in the load status with the loader's reason.
TEST(ConfigIssues, LibraryLoading) {
    inChild([] {
        // A gets an explicit Directory and B gets none. The load status should then show a load
        // attempt with the loader's reason for A, and only "not loaded" for B.
        Element withDirectory = mechanism("A", "NOTLINKED", kOidA, true);
        withDirectory.attributes.emplace_back("Directory", "/nonexistent/mechanisms/");
        Element bare = mechanism("B", "ALSONOTLINKED", kOidB, true);
        gss_test::useDocument(gss_test::keep(zembrica::configwriter::writeDocument(gss_test::document({withDirectory, bare}))));
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_INT_ReadConfig(&minor), ZBGSS_S_COMPLETE);
        EXPECT_EQ(pMechInfo[0].fUseDirectoryName, 1);
        // Binding runs as a separate step after a successful read. Its results appear in the load
        // status and in fUseMech.
        zbgss_INT_BindMechanisms();
        const std::string status = gss_test::takeLoadStatus();
        EXPECT_NE(status.find("/nonexistent/mechanisms/libgsspNOTLINKED.so: "), std::string::npos) << status;
        EXPECT_NE(status.find("cannot open shared object file"), std::string::npos) << status;
        EXPECT_NE(status.find("libgsspALSONOTLINKED.so: not loaded"), std::string::npos) << status;
        EXPECT_EQ(pMechInfo[0].fUseMech, 0);
        EXPECT_EQ(pMechInfo[1].fUseMech, 0);
        EXPECT_EQ(pMechInfo[0].LibHandle, nullptr);
    });
}

// Two mechanisms with the same library and prefix must both bind, with no status text, to the same
// function table. The check compares the ftn_gssp_wrap pointers with the registered fake table.
TEST(ConfigIssues, MechanismsWithOneLibraryAndPrefixShareOneTable) {
    inChild([] {
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("FAKE_vector", gss_test::fakeTableA()));
        Element root = gss_test::document({mechanism("A", "FAKE", kOidA, true), mechanism("B", "FAKE", kOidB, true)});
        gss_test::useDocument(gss_test::keep(zembrica::configwriter::writeDocument(root)));
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_INT_ReadConfig(&minor), ZBGSS_S_COMPLETE);
        zbgss_INT_BindMechanisms();
        EXPECT_EQ(gss_test::takeLoadStatus(), "");
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(pMechInfo[i].fUseMech, 1);
            EXPECT_EQ(pMechInfo[i].MechFtnTable.ftn_gssp_wrap, gss_test::fakeTableA()->ftn_gssp_wrap);
        }
    });
}

}  // namespace
