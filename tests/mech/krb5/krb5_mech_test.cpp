// The KRB5 mechanism against the stand-in system library: binding, the Kerberos-form header
// bytes, what the server's first reply decides (peer type, padding, protection form, logon
// data), the confirmation, the target and credential name transforms, the extra logon data,
// the request flags handed to the system library, message protection and status texts.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "krb5_test_support.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"

using namespace krb5test;

namespace {

class Krb5Mech : public ::testing::Test {
protected:
    void SetUp() override { fake = &configureLibrary(); }
    FakeGssState* fake = nullptr;
};

// Maps a KRB5 status number through GSSP2GSS_minor, so the case tables can list minors as 700, 704
// and the like.
OM_uint32 k(OM_uint32 number) { return GSSP2GSS_minor(number); }

// The fixed 16-byte header every KRB5 token starts with; the token must be at least that long.
Bytes header(const Bytes& token) { return Bytes(token.begin(), token.begin() + 16); }

}  // namespace

TEST_F(Krb5Mech, ConfigurationBindsTheNamedLibraryAndLeavesTheKeytabVariableAlone) {
    // RTLD_NOLOAD returns a handle only for a library already in the process, so success proves
    // configuration loaded this file; dlclose drops the reference this call added.
    void* fakeLibrary = dlopen(KRB5_FAKE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fakeLibrary, nullptr);
    // The init slot holds the fake's own symbol, and a symbol the fake lacks leaves its slot null
    // instead of failing the binding.
    EXPECT_EQ(Gssp2gssFtnTable[SYS_INIT_SEC_CONTEXT], dlsym(fakeLibrary, "gss_init_sec_context"));
    EXPECT_EQ(Gssp2gssFtnTable[SYS_ADD_CRED], nullptr) << "the fake has no gss_add_cred";
    dlclose(fakeLibrary);
    // A client reads no keytab: the host's own setting is kept.
    ASSERT_NE(std::getenv("KRB5_KTNAME"), nullptr);
    EXPECT_STREQ(std::getenv("KRB5_KTNAME"), kHostKeytab);
    EXPECT_EQ(fKrb5MechanismIgnoresQop, 1);
}

TEST_F(Krb5Mech, TokensCarryTheKerberosFormHeader) {
    Client client;
    Bytes first;
    // The first step takes no input token and must produce one.
    ASSERT_EQ(client.step(nullptr, first).major, ZBGSS_S_CONTINUE_NEEDED);
    const std::string body = "AP-REQ:ZEMBRICA/db.example.com";
    // Byte 2 is 1 for the first token, byte 7 holds the body length (30 for this body), and byte
    // 12 is 2 only in this first token.
    const Bytes expectedFirst = {2, 1, 1, 0, 0, 0, 0, static_cast<uint8_t>(body.size()), 1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(header(first), expectedFirst);
    EXPECT_EQ(Bytes(first.begin() + 16, first.end()), bytesOf(body));

    // A continuation: ByteVar 2, no capabilities.
    Bytes second;
    const Bytes more = serverToken(2, 2, 1, 0, bytesOf(std::string("MORE")));
    ASSERT_EQ(client.step(&more, second).major, ZBGSS_S_CONTINUE_NEEDED);
    // Byte 2 becomes 2, byte 7 is 7, the length of the fake's "AP-REQ2", and byte 12 drops back to
    // 0.
    const Bytes expectedSecond = {2, 1, 2, 0, 0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(header(second), expectedSecond);

    // A wrap token: MsgType 3, ByteVar 255.
    Bytes ignored;
    const Bytes reply = serverToken(2, 1, 1, 0, bytesOf(std::string("AP-REP")));
    // The fake's "AP-REP" completes the context.
    ASSERT_EQ(client.step(&reply, ignored).major, ZBGSS_S_COMPLETE);
    Bytes message = bytesOf(std::string("hello"));
    zbgss_buffer_desc in{message.size(), message.data()}, out{};
    int conf = 0;
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp2gss_wrap(&minor, client.context, 1, 3, &in, &conf, &out), ZBGSS_S_COMPLETE);
    const Bytes wrapped = take(out);
    // Byte 7 is 7 because the fake's wrap of "hello" is 'W', the confidentiality byte and five
    // XOR'd bytes.
    const Bytes expectedWrap = {2, 3, 255, 0, 0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(header(wrapped), expectedWrap);
    EXPECT_EQ(conf, 1);
}

TEST_F(Krb5Mech, TheServersFirstReplyFixesPeerTypeAndProtectionForm) {
    struct Case {
        const char* name;
        uint8_t flag;
        uint8_t peerType;
        uint8_t peerMachineType;
        gssp2gss::Server_enc_type_e style;
    };
    // Per case: flag 0x01 gives peer type 2 and no padding, 0x00 gives type 1 with 8 zero bytes of
    // padding, 0x03 also gives machine type 2, and 0x11 selects the ZB2 form.
    const Case cases[] = {
        {"bit 0: no padding", 0x01, 2, 1, gssp2gss::KERBEROSSTYLE},
        {"bit 0 clear: 8 zero bytes", 0x00, 1, 1, gssp2gss::KERBEROSSTYLE},
        {"big-endian server", 0x03, 2, 2, gssp2gss::KERBEROSSTYLE},
        {"session-key form", 0x11, 2, 1, gssp2gss::ZB2STYLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Bytes out;
        // Capability 0 means no logon data is sent, so completing leaves out empty.
        ASSERT_EQ(client.establish(c.flag, 0, out).major, ZBGSS_S_COMPLETE);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(client.ctx().ContextAddOn.PeerType, c.peerType);
        EXPECT_EQ(client.ctx().ContextAddOn.PeerMachineType, c.peerMachineType);
        EXPECT_EQ(client.ctx().ContextAddOn.ServerEncStyle, c.style);
        EXPECT_EQ(client.ctx().ContextAddOn.CompletionStatusFlag, gssp2gss::CTX_SETUP_COMPLETE);

        Bytes message = bytesOf(std::string("select 1"));
        zbgss_buffer_desc in{message.size(), message.data()}, wrapped{}, opened{};
        OM_uint32 minor = 0;
        const OM_uint32 major = gssp2gss_wrap(&minor, client.context, 1, 0, &in, nullptr, &wrapped);
        // In the ZB2 form every wrap fails with the same minor, so the padding checks below run
        // only for the Kerberos form.
        if (c.style == gssp2gss::ZB2STYLE) {
            // No session key ever reaches a client.
            EXPECT_EQ(major, ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, 0xe40000cau);
            continue;
        }
        ASSERT_EQ(major, ZBGSS_S_COMPLETE);
        const Bytes token = bytesOf(wrapped);
        // For "select 1" (8 bytes) the token is 16 + 2 + 8 = 26 bytes from a type-2 peer and 34
        // from a type-1 peer, whose byte 7 then reads 18.
        const size_t padding = c.peerType == 1 ? 8 : 0;
        ASSERT_EQ(token.size(), 16 + 2 + message.size() + padding);
        EXPECT_EQ(token[7], 2 + message.size() + padding) << "the length covers the padding";
        // The trailing padding must be all zero; with no padding both ranges are empty and compare
        // equal.
        EXPECT_EQ(Bytes(token.end() - static_cast<long>(padding), token.end()), Bytes(padding, 0));
        // The gateway's tokens are read the same way: the padding is cut before unwrapping.
        ASSERT_EQ(gssp2gss_unwrap(&minor, client.context, &wrapped, &opened, nullptr, nullptr), ZBGSS_S_COMPLETE)
            << std::hex << minor;
        EXPECT_EQ(take(opened), message);
        gssp_release_buffer(nullptr, &wrapped);
    }
}

TEST_F(Krb5Mech, OnlyASuccessConfirmationAfterKerberosCompletedCompletes) {
    // sizeof counts the constants' terminating zero byte, so the bodies include it; noZero drops
    // that byte to show it is required.
    const Bytes success(GSSP2GSS_CONFIRM_SUCCESS, GSSP2GSS_CONFIRM_SUCCESS + sizeof GSSP2GSS_CONFIRM_SUCCESS);
    const Bytes failure(GSSP2GSS_CONFIRM_FAILURE, GSSP2GSS_CONFIRM_FAILURE + sizeof GSSP2GSS_CONFIRM_FAILURE);
    const Bytes noZero(GSSP2GSS_CONFIRM_SUCCESS, GSSP2GSS_CONFIRM_SUCCESS + sizeof GSSP2GSS_CONFIRM_SUCCESS - 1);
    struct Case {
        const char* name;
        bool kerberosDone;
        Bytes body;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Case cases[] = {
        {"success after Kerberos", true, success, ZBGSS_S_COMPLETE, k(700)},
        {"success before Kerberos finished", false, success, ZBGSS_S_DEFECTIVE_TOKEN, k(704)},
        {"failure text", true, failure, ZBGSS_S_FAILURE, k(701)},
        {"success without its zero byte", true, noZero, ZBGSS_S_DEFECTIVE_TOKEN, k(704)},
        {"empty body", true, {}, ZBGSS_S_DEFECTIVE_TOKEN, k(704)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // A credential with "user=dbu" gives the mechanism logon data to send once the server
        // offers capability 2.
        ASSERT_EQ(client.acquire("user=dbu").major, ZBGSS_S_COMPLETE);
        Bytes out;
        if (c.kerberosDone) {
            // Logon data sent: the context is complete, and the server confirms.
            ASSERT_EQ(client.establish(1, 2, out).major, ZBGSS_S_COMPLETE);
        } else {
            // Kerberos is left mid-exchange, so the confirmation arrives before the context could
            // complete.
            ASSERT_EQ(client.step(nullptr, out).major, ZBGSS_S_CONTINUE_NEEDED);
        }
        const Bytes confirmation = serverToken(2, 4, 1, 0, c.body);
        const Status s = client.step(&confirmation, out);
        EXPECT_EQ(s.major, c.major);
        EXPECT_EQ(s.minor, c.minor);
        // Whatever the outcome, nothing is answered back to a confirmation.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(Krb5Mech, TargetHostPartIsLowerCasedInAscii) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"ZEMBRICA/DB.Example.COM", "ZEMBRICA/db.example.com"},
        {"ZEMBRICA/DB.EXAMPLE.COM@REALM.EXAMPLE", "ZEMBRICA/db.example.com@REALM.EXAMPLE"},
        {"SERVICE@REALM.EXAMPLE", "service@REALM.EXAMPLE"},
        {"SVC@REALM/HOST.PART", "SVC@REALM/host.part"},
        {"WHOLE.HOST", "whole.host"},
        {"ZEMBRICA/H\xC3\x96ST", "ZEMBRICA/h\xC3\x96st"},  // bytes of a multi-byte character stay as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string text = c.input;
        // Lower-cases only ASCII letters in place: after a '/' it runs to the next '@' or the end,
        // and with no '/' it covers the text before any '@', so "SVC@REALM/HOST.PART" keeps "SVC"
        // and lowers only "HOST.PART".
        gssp2gss_INT_LowerHostPart(text.data(), text.size());
        EXPECT_EQ(text, c.expected);
    }
    // Through the first step: the system library receives the transformed principal.
    Client client;
    Bytes out;
    ASSERT_EQ(client.step(nullptr, out).major, ZBGSS_S_CONTINUE_NEEDED);
    // The fake records the target it was handed, showing the transform happens before the system
    // library sees the principal.
    EXPECT_EQ(fake->lastTarget, "ZEMBRICA/db.example.com");
}

TEST_F(Krb5Mech, CredentialNamesBecomePrincipalsAndLogonData) {
    struct Case {
        const char* name;
        std::string logon;
        zbgss_OID type;
        OM_uint32 major;
        OM_uint32 minor;
        std::string principal;  // "" for the default credential
    };
    // Per case: a principal before "@@" keeps only that part; text starting with an item asks for
    // the default credential; password or authcid items are refused with 745; non-ASCII is refused
    // (756) only in the word before the first blank; a hostbased-service name is refused with 754.
    const Case cases[] = {
        {"principal with password part", "alice@EXAMPLE.TEST@@secret", GSS_C_NT_ZBAT_MECHDATA, ZBGSS_S_COMPLETE,
         0, "alice@EXAMPLE.TEST"},
        {"user and profile only", "user=dbu profile=p1", GSS_C_NT_ZBAT_MECHDATA, ZBGSS_S_COMPLETE, 0, ""},
        {"password item", "alice user=dbu password=x", GSS_C_NT_ZBAT_MECHDATA, ZBGSS_S_FAILURE, k(745), ""},
        {"authcid item", "authcid=bob", GSS_C_NT_ZBAT_MECHDATA, ZBGSS_S_FAILURE, k(745), ""},
        {"non-ASCII before the first blank", "\xC3\xA4lice user=x", GSS_C_NT_ZBAT_MECHDATA_UTF8, ZBGSS_S_FAILURE,
         k(756), ""},
        {"non-ASCII after the first blank", "alice user=\xC3\xA4", GSS_C_NT_ZBAT_MECHDATA_UTF8, ZBGSS_S_COMPLETE, 0,
         "alice"},
        {"a name type KRB5 does not take", "alice", GSS_C_NT_HOSTBASED_SERVICE, ZBGSS_S_FAILURE, k(754), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that a successful acquire overwrites, so a name left by an earlier case cannot
        // pass for this case's principal.
        fake->credentialName = "(none)";
        Client client;
        const Status s = client.acquire(c.logon, c.type);
        EXPECT_EQ(s.major, c.major);
        if (c.major != ZBGSS_S_COMPLETE) {
            EXPECT_EQ(s.minor, c.minor);
            // On failure no credential handle is produced.
            EXPECT_EQ(client.cred, nullptr);
            continue;
        }
        EXPECT_EQ(fake->credentialName, c.principal);
    }
}

TEST_F(Krb5Mech, ExtraLogonDataQuotesValuesByTheirCharacters) {
    struct Case {
        const char* user;
        const char* profile;
        const char* expected;
    };
    // Each item ends with a blank; a value with a blank or an apostrophe goes in double quotes,
    // one with double quotes but no apostrophe goes in apostrophes, and a null user or profile
    // leaves its item out, so both null give an empty buffer.
    const Case cases[] = {
        {"dbu", "p1", "user=dbu profile=p1 "},
        {"two words", nullptr, "user=\"two words\" "},
        {"o'brien", nullptr, "user=\"o'brien\" "},
        {"say \"hi\"", nullptr, "user='say \"hi\"' "},
        {"both ' and \"", nullptr, "user=\"both ' and \"\" "},
        {nullptr, "only", "profile=only "},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        zbgss_buffer_desc logdata{};
        ASSERT_EQ(gssp2gss_INT_ComposeExtraLogdata(nullptr, c.user, c.profile, &logdata), ZBGSS_S_COMPLETE);
        EXPECT_EQ(take(logdata), bytesOf(std::string(c.expected)));
    }
}

TEST_F(Krb5Mech, LogonDataTravelsWrappedWhenTheServerTakesIt) {
    Client client;
    // The apostrophe-quoted value is parsed and re-quoted by the composer's rules, coming out as
    // user="a b".
    ASSERT_EQ(client.acquire("user='a b' profile=p1").major, ZBGSS_S_COMPLETE);
    Bytes out;
    // Server flag 1 and capability 2: Kerberos completes on the reply and the logon data goes out
    // in the same step.
    const Status s = client.establish(1, 2, out);
    ASSERT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
    ASSERT_GE(out.size(), 32u);
    // Byte 2 is 5 for a logon-data token and byte 7 is the body length, which fits in one byte for
    // this short payload.
    const Bytes expectedHeader = {2, 1, 5, 0, 0, 0, 0, static_cast<uint8_t>(out.size() - 16), 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(header(out), expectedHeader);
    // Inside: a wrap token (its own header) of the fake's confidential form.
    const Bytes inner(out.begin() + 16, out.end());
    // The body is a whole wrap token with MsgType 3, whose own 16-byte header precedes the fake's
    // 'W', confidentiality byte and XOR'd text.
    EXPECT_EQ(inner[1], 3);
    ASSERT_EQ(inner[16], 'W');
    EXPECT_EQ(inner[17], 1) << "with confidentiality";
    std::string clear;
    // Undoes the fake's XOR to read the composed logon data.
    for (size_t i = 18; i < inner.size(); ++i) clear += static_cast<char>(inner[i] ^ 0x5A);
    EXPECT_EQ(clear, "user=\"a b\" profile=p1 ");

    // Without capability 2 the logon data cannot be sent, and the step fails.
    Client refused;
    ASSERT_EQ(refused.acquire("user=dbu").major, ZBGSS_S_COMPLETE);
    const Status noCapability = refused.establish(1, 0, out);
    EXPECT_EQ(noCapability.major, ZBGSS_S_FAILURE);
    // Logon data with no capability 2 to carry it fails with 761 and sends nothing.
    EXPECT_EQ(noCapability.minor, k(761));
    EXPECT_TRUE(out.empty());
}

// The server's first reply completes the context only when the system library has completed it
// with that reply: a reply the library takes but still wants to go on from (here the fake's
// "MORE") neither sends the logon data nor completes, whether or not the server takes logon
// data and whether or not there is any to send.
TEST_F(Krb5Mech, TheServersFirstReplyCompletesOnlyWhatKerberosCompleted) {
    struct Case {
        const char* name;
        const char* logonText;  // empty: no credential
        uint32_t capabilities;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Case cases[] = {
        {"logon data, capability 2", "user=dbu", 2, ZBGSS_S_FAILURE, k(701)},
        {"no logon data, capability 2", "", 2, ZBGSS_S_FAILURE, k(701)},
        {"logon data, no capability", "user=dbu", 0, ZBGSS_S_FAILURE, k(761)},
        {"no logon data, no capability: the exchange goes on", "", 0, ZBGSS_S_CONTINUE_NEEDED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // An empty logonText leaves the client without a credential, so there is no logon data to
        // send.
        if (*c.logonText != '\0') {
            ASSERT_EQ(client.acquire(c.logonText).major, ZBGSS_S_COMPLETE);
        }
        Bytes out;
        ASSERT_EQ(client.step(nullptr, out).major, ZBGSS_S_CONTINUE_NEEDED);
        // The fake answers "MORE" with another token and a continue status, so Kerberos is still
        // open after the server's first reply.
        const Bytes unfinished = serverToken(2, 1, 1, c.capabilities, bytesOf(std::string("MORE")));
        const Status s = client.step(&unfinished, out);
        EXPECT_EQ(s.major, c.major);
        if (c.minor != 0) {
            EXPECT_EQ(s.minor, c.minor);
        }
        EXPECT_NE(client.ctx().ContextAddOn.CompletionStatusFlag, gssp2gss::CTX_SETUP_COMPLETE);
        if (s.major == ZBGSS_S_CONTINUE_NEEDED) {
            ASSERT_GE(out.size(), 16u);
            EXPECT_EQ(out[2], 2) << "the library's next token, as a continuation";
        } else {
            EXPECT_TRUE(out.empty()) << "nothing goes to the server";
        }
    }
}

TEST_F(Krb5Mech, DelegationIsLeftToTheRealmAndMutualAuthenticationIsRequired) {
    Client client;
    Bytes out;
    // Requested flags 63 reach the library as 62 | 0x8000: the value 1 is cleared and 0x8000
    // added; with 0 requested it still asks for 2.
    ASSERT_EQ(client.step(nullptr, out, 63).major, ZBGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(fake->lastRequestFlags, (63u & ~1u) | 0x8000u);
    Client plain;
    ASSERT_EQ(plain.step(nullptr, out, 0).major, ZBGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(fake->lastRequestFlags, 2u);

    // A system context that completes without mutual authentication is refused.
    fake->completeFlags = 16 | 32;
    Client unproven;
    const Status s = unproven.establish(1, 0, out);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, k(701));
}

TEST_F(Krb5Mech, TokensThatCannotBeReadAreRefused) {
    Client client;
    Bytes out;
    const Bytes something = {1, 2, 3};
    // A first call must come without an input token; it fails with 704 and creates no context.
    EXPECT_EQ(client.step(&something, out).minor, k(704)) << "a first call with an input token";
    EXPECT_EQ(client.context, nullptr);
    ASSERT_EQ(client.step(nullptr, out).major, ZBGSS_S_CONTINUE_NEEDED);
    // 15 bytes is one short of the header, so the token cannot be read.
    const Bytes shortToken(15, 2);
    const Status s = client.step(&shortToken, out);
    EXPECT_EQ(s.major, ZBGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(s.minor, k(704));
    EXPECT_NE(client.context, nullptr) << "a failed later step leaves the context to its owner";

    const Bytes reply = serverToken(2, 1, 1, 0, bytesOf(std::string("AP-REP")));
    ASSERT_EQ(client.step(&reply, out).major, ZBGSS_S_COMPLETE);
    struct Case {
        const char* name;
        Bytes token;
        OM_uint32 minor;
    };
    Bytes oldVersion = serverToken(3, 255, 1, 0, {'W', 1, 'x'});
    oldVersion[0] = 1;
    Bytes badLength = serverToken(3, 255, 1, 0, {'W', 1, 'x'});
    // Byte 7 claims 9 body bytes while only 3 follow, a length mismatch refused as 704.
    badLength[7] = 9;
    const Case cases[] = {
        {"version 1", oldVersion, k(732)},
        {"length field", badLength, k(704)},
        {"shorter than a header", Bytes(10, 2), k(704)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes token = c.token;
        zbgss_buffer_desc in{token.size(), token.data()}, opened{};
        OM_uint32 minor = 0;
        EXPECT_EQ(gssp2gss_unwrap(&minor, client.context, &in, &opened, nullptr, nullptr), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, c.minor);
        // A refused token leaves the output buffer unset.
        EXPECT_EQ(opened.value, nullptr);
    }
}

TEST_F(Krb5Mech, MicTokensCarryTheHeaderAndVerify) {
    Client client;
    Bytes out;
    ASSERT_EQ(client.establish(1, 0, out).major, ZBGSS_S_COMPLETE);
    Bytes message = bytesOf(std::string("check me"));
    zbgss_buffer_desc in{message.size(), message.data()}, mic{};
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp2gss_get_mic(&minor, client.context, 0, &in, &mic), ZBGSS_S_COMPLETE);
    Bytes token = take(mic);
    // MIC tokens carry 4 in byte 1 and 255 in byte 2, where a wrap token has 3 and 255.
    EXPECT_EQ(token[1], 4);
    EXPECT_EQ(token[2], 255);
    zbgss_buffer_desc tokenView{token.size(), token.data()};
    // The descriptors point into message and token, so changing those vectors below changes what
    // the later checks see.
    EXPECT_EQ(gssp2gss_verify_mic(&minor, client.context, &in, &tokenView, nullptr), ZBGSS_S_COMPLETE);
    message[0] ^= 1;
    // The fake's bad-signature major 6u << 16 for the changed message is passed up unchanged.
    EXPECT_EQ(gssp2gss_verify_mic(&minor, client.context, &in, &tokenView, nullptr), 6u << 16);
    token[0] = 1;
    // A header version of 1 is refused by the mechanism with 732.
    EXPECT_EQ(gssp2gss_verify_mic(&minor, client.context, &in, &tokenView, nullptr), ZBGSS_S_FAILURE);
    EXPECT_EQ(minor, k(732));
}

TEST_F(Krb5Mech, StatusTextsComeFromTheMechanismOrTheSystemLibrary) {
    struct Case {
        OM_uint32 status;
        const char* expected;
    };
    const Case cases[] = {
        {k(745), "The user's principal name contains an unknown property."},
        {k(700), "Successful."},
        {kFakeNoCredMinor, kFakeNoCredText},  // a system code shows no KRB5 text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        OM_uint32 minor = 0;
        OM_uint32 context = 0;
        zbgss_buffer_desc text{};
        ASSERT_EQ(zbgss_display_status(&minor, c.status, 2, GSSP2GSS_OID, &context, &text), ZBGSS_S_COMPLETE);
        const Bytes shown = take(text);
        std::string value(shown.begin(), shown.end());
        // Cuts at the first zero byte so the counted terminator takes no part in the comparison.
        value = value.c_str();  // the helper counts a terminating zero byte
        EXPECT_EQ(value, c.expected);
    }
    EXPECT_STREQ(gssperrtostr(0xe30002ffu), "?");
    EXPECT_STREQ(gssperrtostr(0x230002bdu), "?") << "701 is an error, never a success";
}

TEST_F(Krb5Mech, UserPropertiesSplitTheInitiatorsName) {
    Client client;
    Bytes out;
    ASSERT_EQ(client.establish(1, 0, out).major, ZBGSS_S_COMPLETE);
    fake->initiator = "carol@REALM.TEST";
    zbgss_buffer_desc properties{};
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp2gss_inquire_properties_for_user(&minor, client.context, &properties), ZBGSS_S_COMPLETE)
        << std::hex << minor;
    const Bytes records = take(properties);
    // User name "carol" (record 9, 5 bytes -> 12), then domain "REALM.TEST" (10, 10 bytes -> 20).
    ASSERT_GE(records.size(), 32u);
    // Each record opens with three 16-bit fields read in host order: record type, record size and
    // data length; the second record starts at 12, the size of the first.
    uint16_t fields[3];
    std::memcpy(fields, records.data(), 6);
    EXPECT_EQ(fields[0], 9);
    EXPECT_EQ(fields[1], 12);
    EXPECT_EQ(fields[2], 5);
    EXPECT_EQ(std::string(records.begin() + 6, records.begin() + 11), "carol");
    std::memcpy(fields, records.data() + 12, 6);
    EXPECT_EQ(fields[0], 10);
    EXPECT_EQ(fields[2], 10);
}

TEST_F(Krb5Mech, NoTicketAnswersTheSystemStatus) {
    // acquire_cred now fails with 7u << 16 and kFakeNoCredMinor, and the mechanism passes both
    // through unchanged.
    fake->noCredential = true;
    Client client;
    const Status s = client.acquire("user=dbu");
    EXPECT_EQ(s.major, 7u << 16);
    EXPECT_EQ(s.minor, kFakeNoCredMinor);
    EXPECT_EQ(client.cred, nullptr);
}

TEST_F(Krb5Mech, NothingOfTheSystemLibraryIsLeftBehind) {
    // Counts are taken before and compared after, so the test sees only what this client adds.
    const int contexts = fake->liveContexts, names = fake->liveNames, creds = fake->liveCredentials;
    {
        // The enclosing block ends the Client's life before the counts are compared.
        Client client;
        ASSERT_EQ(client.acquire("alice@EXAMPLE.TEST user=dbu").major, ZBGSS_S_COMPLETE);
        Bytes out;
        ASSERT_EQ(client.establish(1, 2, out).major, ZBGSS_S_COMPLETE);
        zbgss_name_t source = nullptr;
        OM_uint32 minor = 0;
        ASSERT_EQ(gssp2gss_inquire_context(&minor, client.context, &source, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr),
                  ZBGSS_S_COMPLETE);
        // inquire_context hands back a new source name, which would otherwise stay counted in
        // liveNames.
        gssp2gss_release_name(&minor, &source);
    }
    EXPECT_EQ(fake->liveContexts, contexts);
    EXPECT_EQ(fake->liveNames, names);
    EXPECT_EQ(fake->liveCredentials, creds);
}
