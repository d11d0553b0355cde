// ZB2 as the library serves it: bound from the embedded configuration, reached through the
// public calls (with the message trailer on the first token), and a shared secret whose
// first byte is zero.
#include <cstring>

#include <gtest/gtest.h>

#include "mech/zb2/reference_peer.h"
#include "mech/zb2/zb2_test_support.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"

using namespace zb2test;

namespace {

class Zb2Library : public ::testing::Test {
protected:
    void SetUp() override { configureLibrary(); }
};

}  // namespace

TEST_F(Zb2Library, PublicCallsRunTheExchangeAndProtection) {
    OM_uint32 minor = 0;
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    zbgss_buffer_desc t1{}, t2{}, t3{}, t4{};
    OM_uint32 flags = 0;
    ASSERT_EQ(zbgss_init_sec_context(&minor, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr,
                                     &t1, &flags, nullptr),
              ZBGSS_S_CONTINUE_NEEDED)
        << std::hex << minor;
    EXPECT_EQ(flags, 48u);
    const OM_uint32 accepted = zbgss_accept_sec_context(&minor, &acceptor, nullptr, &t1, nullptr, nullptr, nullptr,
                                                        &t2, nullptr, nullptr, nullptr);
    ASSERT_EQ(accepted, ZBGSS_S_CONTINUE_NEEDED) << std::hex << minor;
    ASSERT_EQ(zbgss_init_sec_context(&minor, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, &t2, nullptr, &t3,
                                     &flags, nullptr),
              ZBGSS_S_COMPLETE)
        << std::hex << minor;
    EXPECT_EQ(flags, 432u | 4u | 8u);
    ASSERT_EQ(zbgss_accept_sec_context(&minor, &acceptor, nullptr, &t3, nullptr, nullptr, nullptr, &t4, nullptr,
                                       nullptr, nullptr),
              ZBGSS_S_COMPLETE)
        << std::hex << minor;
    EXPECT_EQ(t4.length, 0u);

    // The acceptor records the mechanism's information records; the initiator has none.
    zbgss_buffer_desc properties{};
    ASSERT_EQ(zbgss_inquire_properties_for_user(&minor, acceptor, &properties), ZBGSS_S_COMPLETE);
    EXPECT_GT(properties.length, 0u);
    gssp_release_buffer(nullptr, &properties);

    Bytes message(5000, 0x61);
    zbgss_buffer_desc in = view(message), wrapped{}, opened{};
    int conf = 0;
    OM_uint32 qop = 9;
    ASSERT_EQ(zbgss_wrap(&minor, initiator, 1, 2, &in, &conf, &wrapped), ZBGSS_S_COMPLETE) << std::hex << minor;
    ASSERT_EQ(zbgss_unwrap(&minor, acceptor, &wrapped, &opened, &conf, &qop), ZBGSS_S_COMPLETE) << std::hex << minor;
    EXPECT_EQ(bytesOf(opened), message);
    EXPECT_EQ(conf, 1);
    EXPECT_EQ(qop, 2u);
    for (zbgss_buffer_desc* b : {&t1, &t2, &t3, &t4, &wrapped, &opened}) gssp_release_buffer(nullptr, b);
    EXPECT_EQ(zbgss_delete_sec_context(&minor, &initiator, nullptr), ZBGSS_S_COMPLETE);
    EXPECT_EQ(zbgss_delete_sec_context(&minor, &acceptor, nullptr), ZBGSS_S_COMPLETE);
}

TEST_F(Zb2Library, CredentialsHoldANameAndNoSecret) {
    OM_uint32 minor = 0;
    zbgss_cred_id_t cred = nullptr;
    zbgss_OID_set actual = nullptr;
    OM_uint32 time = 0;
    ASSERT_EQ(ZB2_acquire_cred(&minor, nullptr, 0, nullptr, 1, &cred, &actual, &time), ZBGSS_S_COMPLETE);
    EXPECT_EQ(time, 0xFFFFFFFFu);
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(actual->count, 1u);
    gssp_release_oid_set(nullptr, &actual);
    zbgss_cred_id_t refused = nullptr;
    EXPECT_EQ(ZB2_acquire_cred(&minor, nullptr, 0, nullptr, 3, &refused, nullptr, nullptr), ZBGSS_S_FAILURE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(minor, ZB2_minor(430));
    EXPECT_EQ(ZB2_release_cred(&minor, &cred), ZBGSS_S_COMPLETE);
    EXPECT_EQ(ZB2_release_cred(&minor, &cred), ZBGSS_S_NO_CRED);
    EXPECT_EQ(minor, ZB2_minor(421));
}

TEST_F(Zb2Library, SecretWithLeadingZeroByte) {
    // The secret is used left-aligned as the group arithmetic yields it, so a leading zero
    // byte shifts every key slice; both sides must agree on that. Try exchanges until the
    // group arithmetic gives the reference acceptor a value shorter than the group.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        refpeer::Options options;
        options.capabilities = 0x01;
        options.groupBytes = 80;
        refpeer::Acceptor peer(options);
        Pair pair;
        Bytes t1, t2, t3;
        pair.initStep(nullptr, t1);
        ASSERT_TRUE(peer.answer(t1, t2));
        ASSERT_EQ(pair.initStep(&t2, t3).major, ZBGSS_S_COMPLETE);
        ASSERT_TRUE(peer.takeKeys(t3));
        if (!peer.secretWasShort()) continue;
        EXPECT_EQ(peer.secret().back(), 0);  // left-aligned: the zero moved to the end
        const Bytes message = {'z', 'e', 'r', 'o'};
        Bytes token, back;
        ASSERT_EQ(pair.wrap(true, message, true, 0, token).major, ZBGSS_S_COMPLETE);
        const std::optional<Bytes> opened = peer.unwrap(token);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, message);
        ASSERT_EQ(pair.unwrap(true, peer.wrap(message, true, 0), back).major, ZBGSS_S_COMPLETE);
        EXPECT_EQ(back, message);
        return;
    }
    FAIL() << "no secret with a leading zero byte in 5000 exchanges";
}

TEST_F(Zb2Library, ContextFactsAndExport) {
    Pair pair;
    pair.establish(0x15);
    OM_uint32 minor = 0;
    OM_uint32 flags = 0, lifetime = 0;
    int local = -1, open = -1;
    zbgss_OID mech = nullptr;
    ASSERT_EQ(ZB2_inquire_context(&minor, pair.initiator, nullptr, nullptr, &lifetime, &mech, &flags, &local, &open),
              ZBGSS_S_COMPLETE);
    EXPECT_EQ(flags, 432u | 4u | 8u);
    EXPECT_EQ(lifetime, 0xFFFFFFFFu);
    EXPECT_EQ(mech, ZB2_OID);
    EXPECT_EQ(local, 1);
    EXPECT_EQ(open, 1);
    ASSERT_EQ(ZB2_inquire_context(&minor, pair.acceptor, nullptr, nullptr, nullptr, nullptr, nullptr, &local, nullptr),
              ZBGSS_S_COMPLETE);
    EXPECT_EQ(local, 0);
    OM_uint32 time = 0;
    EXPECT_EQ(ZB2_context_time(&minor, pair.initiator, &time), ZBGSS_S_COMPLETE);
    EXPECT_EQ(time, 0xFFFFFFFFu);
    EXPECT_EQ(ZB2_context_time(&minor, nullptr, &time), ZBGSS_S_NO_CONTEXT);
    EXPECT_EQ(minor, ZB2_minor(418));

    // The size limit is a promise: a message of that size wraps into at most that many bytes.
    OM_uint32 limit = 0;
    ASSERT_EQ(ZB2_wrap_size_limit(&minor, pair.initiator, 1, 0, 4096, &limit), ZBGSS_S_COMPLETE);
    Bytes message(limit, 1), token;
    ASSERT_EQ(pair.wrap(true, message, true, 0, token).major, ZBGSS_S_COMPLETE);
    EXPECT_LE(token.size(), 4096u);
    EXPECT_EQ(ZB2_wrap_size_limit(&minor, pair.initiator, 1, 4, 4096, &limit), ZBGSS_S_BAD_QOP);
    EXPECT_EQ(ZB2_wrap_size_limit(&minor, pair.initiator, 1, 0, 15, &limit), ZBGSS_S_COMPLETE);
    EXPECT_EQ(limit, 0u);

    // Export: one byte 2, one unused byte, the secret's length in host order, the secret;
    // the context is gone afterwards.
    zbgss_buffer_desc exported{};
    ASSERT_EQ(ZB2_export_sec_context(&minor, &pair.initiator, &exported), ZBGSS_S_COMPLETE);
    EXPECT_EQ(pair.initiator, nullptr);
    const Bytes bytes = take(exported);
    ASSERT_EQ(bytes.size(), 4u + 256u);
    EXPECT_EQ(bytes[0], 2);
    uint16_t length = 0;
    std::memcpy(&length, bytes.data() + 2, 2);
    EXPECT_EQ(length, 256);
}
