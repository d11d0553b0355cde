// One fixed ZB2 exchange: the reference acceptor (on OpenSSL alone) answers with a fixed
// private exponent, the library's initiator keys with another fixed one, and token 3 (the
// public value and the wrapped proof of the secret) and the first wrap token after it must be
// the bytes stored in zb2_known_answer.h.
#include <gtest/gtest.h>

#include "algapi/alg_internal.h"
#include "mech/zb2/reference_peer.h"
#include "mech/zb2/zb2_known_answer.h"
#include "mech/zb2/zb2_test_support.h"

using namespace zb2test;

namespace {

refpeer::Options knownAnswerOptions() {
    refpeer::Options options;
    options.capabilities = 0x15;
    options.verifyKey = true;
    options.privateKey = Bytes(std::begin(zb2kat::kAcceptorExponent), std::end(zb2kat::kAcceptorExponent));
    return options;
}

struct FixedExponent {
    FixedExponent() {
        algDH_FixPrivateExponentForTest(zb2kat::kInitiatorExponent, sizeof zb2kat::kInitiatorExponent);
    }
    ~FixedExponent() { algDH_FixPrivateExponentForTest(nullptr, 0); }
};

}  // namespace

TEST(Zb2KnownAnswer, Token3AndWrapTokenOfAFixedExchange) {
    configureLibrary();
    const Bytes message(std::begin(zb2kat::kMessage), std::end(zb2kat::kMessage));
    const Bytes expectedToken3(std::begin(zb2kat::kToken3), std::end(zb2kat::kToken3));
    const Bytes expectedWrap(std::begin(zb2kat::kWrapToken), std::end(zb2kat::kWrapToken));
    refpeer::Acceptor peer(knownAnswerOptions());
    Pair pair;
    Bytes t1, t2, t3;
    ASSERT_EQ(pair.initStep(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
    ASSERT_TRUE(peer.answer(t1, t2));
    {
        FixedExponent fixed;
        const Status s = pair.initStep(&t2, t3);
        ASSERT_EQ(s.major, ZBGSS_S_CONTINUE_NEEDED) << std::hex << s.minor;
    }
    Bytes referenceWrap;
    const Bytes referenceToken3 = refpeer::Acceptor::initiatorKeyMessage(
        knownAnswerOptions(), t2, Bytes(std::begin(zb2kat::kInitiatorExponent), std::end(zb2kat::kInitiatorExponent)),
        message, true, 0, referenceWrap);
    EXPECT_EQ(referenceToken3, expectedToken3) << "the reference peer no longer computes the stored token 3";
    EXPECT_EQ(referenceWrap, expectedWrap) << "the reference peer no longer computes the stored wrap token";
    EXPECT_EQ(t3, expectedToken3);
    ASSERT_TRUE(peer.takeKeys(t3));
    Bytes t4{0};
    Bytes none;
    ASSERT_EQ(pair.initStep(&t4, none).major, ZBGSS_S_COMPLETE);
    Bytes wrapped;
    ASSERT_EQ(pair.wrap(true, message, true, 0, wrapped).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(wrapped, expectedWrap);
    const std::optional<Bytes> opened = peer.unwrap(wrapped);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, message);
}
