// What ZB2 refuses: answers that lie about their lengths or their sender, capability sets
// whose QOPs cannot work together, a failed key verification, and protection tokens that
// were altered, cut short, replayed, reflected or sent under a QOP not in force.
#include <cstring>

#include <gtest/gtest.h>

#include "mech/zb2/reference_peer.h"
#include "mech/zb2/zb2_test_support.h"
#include "zbgss/gssp_helpers.h"

using namespace zb2test;

namespace {

// Fixture whose SetUp makes sure the library is configured before each test; configureLibrary does
// its real work only once per program.
class Zb2Failures : public ::testing::Test {
protected:
    void SetUp() override { configureLibrary(); }
};

// Shorthand for the mechanism's minor status of a given number, so a row can list zb2(401) instead
// of the full encoded value.
OM_uint32 zb2(OM_uint32 number) { return ZB2_minor(number); }

// Token 2 from the reference acceptor for a fresh initiator's token 1.
struct Answer {
    // Each Answer owns its own Pair, so the initiator context lives exactly as long as the Answer
    // and a row that mutates t2 cannot disturb another row.
    Pair pair;
    Bytes t1, t2;
    // Runs the first two steps in order: the initiator's first step fills t1, then the reference
    // acceptor answers it into t2. A false answer is only a non-fatal failure, so construction
    // still finishes.
    explicit Answer(refpeer::Options options = {}) {
        refpeer::Acceptor peer(std::move(options));
        pair.initStep(nullptr, t1);
        EXPECT_TRUE(peer.answer(t1, t2));
    }
};

}  // namespace

// Each row changes a well-formed token 2 in one way and feeds it to the initiator's second step.
// That step must refuse it with the row's major and minor status, send no token 3, and leave the
// protection-ready flag at zero.
TEST_F(Zb2Failures, SecondTokenIsCheckedBeforeUse) {
    struct Row {
        const char* name;
        void (*mutate)(Bytes& t2);
        OM_uint32 major;
        OM_uint32 minor;
    };
    // put32 writes big-endian, so put32(t, 20, 0xFFFFFFF0u) stores FF FF FF F0 in bytes 20 to 23.
    // Each row rewrites one field by offset, or one byte directly.
    const Row rows[] = {
        {"one byte short", [](Bytes& t) { t.pop_back(); }, ZBGSS_S_FAILURE, zb2(401)},
        {"shorter than its block", [](Bytes& t) { t.resize(60); put32(t, 4, 44); }, ZBGSS_S_FAILURE, zb2(401)},
        {"public key shorter than the prime", [](Bytes& t) { put32(t, 28, 255); }, ZBGSS_S_FAILURE, zb2(401)},
        {"prime length past the end", [](Bytes& t) { put32(t, 20, 0xFFFFFFF0u); }, ZBGSS_S_FAILURE, zb2(401)},
        {"parcel past the end", [](Bytes& t) { put32(t, 36, 0x10000); }, ZBGSS_S_FAILURE, zb2(401)},
        {"generator longer than the prime", [](Bytes& t) { put32(t, 24, 257); }, ZBGSS_S_FAILURE, zb2(401)},
        {"version 2", [](Bytes& t) { t[0] = 2; }, ZBGSS_S_FAILURE, zb2(409)},
        {"initiator's message type", [](Bytes& t) { t[1] = 1; }, ZBGSS_S_FAILURE, zb2(413)},
        {"sent from the initiator's side", [](Bytes& t) { t[3] = 0; }, ZBGSS_S_FAILURE, zb2(413)},
        {"capability never offered", [](Bytes& t) { put32(t, 8, 0x1D); }, ZBGSS_S_FAILURE, zb2(408)},
        {"new form without four QOPs", [](Bytes& t) { put32(t, 8, 0x11); }, ZBGSS_S_FAILURE, zb2(408)},
        {"legacy forms with GCM QOPs", [](Bytes& t) { put32(t, 8, 0x05); }, ZBGSS_S_FAILURE, zb2(408)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Answer for every row, so no row sees another row's change or leftover initiator
        // state.
        Answer a;
        row.mutate(a.t2);
        Bytes t3;
        const Status s = a.pair.initStep(&a.t2, t3);
        EXPECT_EQ(s.major, row.major);
        EXPECT_EQ(s.minor, row.minor) << std::hex << s.minor;
        EXPECT_TRUE(t3.empty());
        EXPECT_EQ(a.pair.init().fProtReady, 0u);
    }
}

// The reference acceptor drops the last entry of its QOP list before answering. The initiator must
// refuse that answer with minor 431 rather than continue.
TEST_F(Zb2Failures, ParcelWithThreeQopsIsRefused) {
    refpeer::Options options;
    options.qops.pop_back();
    Answer a(options);
    Bytes t3;
    const Status s = a.pair.initStep(&a.t2, t3);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, zb2(431));
}

// Passing an input token on the very first call is a defective token. The failure also deletes the
// initiator context, so the handle ends up null and Pair's destructor has nothing to free.
TEST_F(Zb2Failures, TokenInFirstStepDeletesTheContext) {
    Pair pair;
    Bytes input = {1, 2, 3}, output;
    const Status s = pair.initStep(&input, output);
    EXPECT_EQ(s.major, ZBGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(s.minor, zb2(413));
    EXPECT_EQ(pair.initiator, nullptr);
}

// After token 3 the acceptor's answer is a single byte: 0 completes and 1 fails with 415. No token
// at all, or two bytes, fails with 413. Each row builds a whole new exchange.
TEST_F(Zb2Failures, KeyVerificationAnswers) {
    struct Row {
        const char* name;
        Bytes answer;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Row rows[] = {
        {"match", {0}, ZBGSS_S_COMPLETE, zb2(400)},
        {"mismatch", {1}, ZBGSS_S_FAILURE, zb2(415)},
        {"empty", {}, ZBGSS_S_FAILURE, zb2(413)},
        {"two bytes", {0, 0}, ZBGSS_S_FAILURE, zb2(413)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        refpeer::Options options;
        options.verifyKey = true;
        refpeer::Acceptor peer(options);
        Pair pair;
        Bytes t1, t2, t3, out;
        pair.initStep(nullptr, t1);
        ASSERT_TRUE(peer.answer(t1, t2));
        // With verifyKey set, the initiator's second step continues instead of completing, because
        // it still expects the verification answer.
        ASSERT_EQ(pair.initStep(&t2, t3).major, ZBGSS_S_CONTINUE_NEEDED);
        ASSERT_TRUE(peer.takeKeys(t3));
        Bytes answer = row.answer;
        // The empty row passes a null input rather than a zero-length buffer, so it checks a call
        // made with no token at all.
        const Status s = pair.initStep(row.answer.empty() ? nullptr : &answer, out);
        EXPECT_EQ(s.major, row.major);
        EXPECT_EQ(s.minor, row.minor);
        EXPECT_TRUE(out.empty());
        if (row.major == ZBGSS_S_COMPLETE) {
            // Once complete, a further call completes again with nothing to send.
            const Status again = pair.initStep(nullptr, out);
            EXPECT_EQ(again.major, ZBGSS_S_COMPLETE);
            EXPECT_TRUE(out.empty());
        }
    }
}

// This test uses the library's own acceptor. It sets fVerifyDHKey and writes 1 at offset 32 of
// token 2, the same way Pair::establish does with verify, so the initiator sends a proof. Flipping
// the proof's last bit must make the acceptor fail with 415.
TEST_F(Zb2Failures, AcceptorRejectsAWrongProof) {
    Pair pair;
    Bytes t1, t2, t3, t4;
    pair.initStep(nullptr, t1);
    ASSERT_EQ(pair.acceptStep(t1, t2).major, ZBGSS_S_CONTINUE_NEEDED);
    pair.accept().fVerifyDHKey = 1;
    put32(t2, 32, 1);
    ASSERT_EQ(pair.initStep(&t2, t3).major, ZBGSS_S_CONTINUE_NEEDED);
    t3.back() ^= 0x01;  // inside the proof's wrap token
    const Status s = pair.acceptStep(t3, t4);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, zb2(415));
    // Even on failure the acceptor sends the one-byte answer 1, so the initiator can learn of the
    // mismatch.
    EXPECT_EQ(t4, Bytes{1});
}

// After only the first step no keys exist, so wrap and unwrap both fail with 429. A null context
// handle passed straight to ZB2_wrap fails in a different way, with minor 418.
TEST_F(Zb2Failures, ProtectionBeforeTheKeysExist) {
    Pair pair;
    Bytes t1, token, message = {1, 2, 3};
    pair.initStep(nullptr, t1);
    Status s = pair.wrap(true, message, true, 0, token);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, zb2(429));
    s = pair.unwrap(true, message, token);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, zb2(429));
    zbgss_buffer_desc in = view(message), out{};
    OM_uint32 minor = 0;
    EXPECT_EQ(ZB2_wrap(&minor, nullptr, 1, 0, &in, nullptr, &out), 0x1080000u);
    EXPECT_EQ(minor, zb2(418));
}

// Two pairs, one set up with 0x15 and one with 0x01, so the same wrap call can be checked against
// each. Every refused row must leave token empty; the token vector is reused across rows, so a
// leftover would show.
TEST_F(Zb2Failures, ArgumentAndQopChecks) {
    Pair pair;
    pair.establish(0x15);
    Pair legacy;
    legacy.establish(0x01);
    Bytes token, message = {9, 8, 7}, empty;
    struct Row {
        const char* name;
        Pair* pair;
        Bytes* message;
        OM_uint32 qop;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Row rows[] = {
        {"QOP 4", &pair, &message, 4, ZBGSS_S_BAD_QOP, zb2(430)},
        {"QOP 1 without four QOPs", &legacy, &message, 1, ZBGSS_S_BAD_QOP, zb2(430)},
        {"empty message", &pair, &empty, 0, ZBGSS_S_FAILURE, zb2(413)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Status s = row.pair->wrap(true, *row.message, true, row.qop, token);
        EXPECT_EQ(s.major, row.major);
        EXPECT_EQ(s.minor, row.minor);
        EXPECT_TRUE(token.empty());
    }
    // Unwrapping an empty token at the acceptor is refused with 430.
    const Status s = pair.unwrap(false, empty, token);
    EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
    EXPECT_EQ(s.minor, zb2(430));
    // A failed wrap leaves the send counter where it was.
    EXPECT_EQ(pair.init().mySeqNum, 1u);
}

// For each capability set and each confidentiality choice, one good token is changed in every byte
// in turn and also cut short. Every variant must fail with no output and must leave the receive
// counter unchanged. The original token must still unwrap afterwards, which shows the refused
// attempts used up no sequence number.
TEST_F(Zb2Failures, AlteredTokensAreRefused) {
    for (uint32_t caps : {0x15u, 0x01u, 0x00u}) {
        for (bool conf : {false, true}) {
            SCOPED_TRACE(testing::Message() << "capabilities " << caps << " conf " << conf);
            Pair pair;
            pair.establish(caps);
            Bytes message(100, 0x5A), token, out;
            ASSERT_EQ(pair.wrap(true, message, conf, 0, token).major, ZBGSS_S_COMPLETE);
            // Every single-byte change anywhere in the token is caught, and a caught token
            // leaves the receive counter alone.
            const uint64_t before = pair.accept().peerSeqNum;
            for (size_t at = 0; at < token.size(); ++at) {
                Bytes altered = token;
                altered[at] ^= 0x20;
                const Status s = pair.unwrap(false, altered, out);
                EXPECT_TRUE(ZBGSS_ERROR(s.major)) << "byte " << at << " of " << token.size();
                EXPECT_TRUE(out.empty());
            }
            for (size_t cut : {size_t{1}, size_t{16}, token.size() - 1}) {
                // Drops cut bytes from the end; with cut equal to token.size() - 1, only the first
                // byte remains.
                Bytes shorter(token.begin(), token.end() - static_cast<long>(cut));
                EXPECT_EQ(pair.unwrap(false, shorter, out).major, ZBGSS_S_FAILURE) << "cut " << cut;
            }
            EXPECT_EQ(pair.accept().peerSeqNum, before);
            ASSERT_EQ(pair.unwrap(false, token, out).major, ZBGSS_S_COMPLETE);
            EXPECT_EQ(out, message);
        }
    }
}

// A token the initiator wrapped and then handed to the initiator's own unwrap must be refused with
// 409, under each capability set.
TEST_F(Zb2Failures, ReflectedTokensAreRefused) {
    for (uint32_t caps : {0x15u, 0x01u, 0x00u}) {
        SCOPED_TRACE(caps);
        Pair pair;
        pair.establish(caps);
        Bytes message = {1, 2, 3, 4}, token, out;
        ASSERT_EQ(pair.wrap(true, message, true, 0, token).major, ZBGSS_S_COMPLETE);
        const Status s = pair.unwrap(true, token, out);
        EXPECT_EQ(s.major, ZBGSS_S_FAILURE);
        EXPECT_EQ(s.minor, zb2(409));
    }
}

// Four one-byte tokens from the initiator, all wrapped before any is read. Replaying the third is
// reported as a duplicate but still delivers its message. Receiving the first again after the
// third is reported as both old and out of sequence.
TEST_F(Zb2Failures, SequenceBitsOnReplayOrderAndGaps) {
    Pair pair;
    pair.establish(0x15);
    Bytes tokens[4], out;
    for (Bytes& t : tokens) ASSERT_EQ(pair.wrap(true, Bytes{7}, false, 0, t).major, ZBGSS_S_COMPLETE);
    // Tokens 1, 2 and 3 in order, then token 3 again, then token 1 (old), then token 4 after a
    // skipped number.
    ASSERT_EQ(pair.unwrap(false, tokens[0], out).major, ZBGSS_S_COMPLETE);
    ASSERT_EQ(pair.unwrap(false, tokens[1], out).major, ZBGSS_S_COMPLETE);
    ASSERT_EQ(pair.unwrap(false, tokens[2], out).major, ZBGSS_S_COMPLETE);
    Status s = pair.unwrap(false, tokens[2], out);
    EXPECT_EQ(s.major, ZBGSS_S_DUPLICATE_TOKEN);
    EXPECT_EQ(out, Bytes{7});  // delivered all the same
    s = pair.unwrap(false, tokens[0], out);
    EXPECT_EQ(s.major, ZBGSS_S_OLD_TOKEN | ZBGSS_S_UNSEQ_TOKEN);
    // A second pair checks the other direction: the acceptor wraps two tokens with QOP 1, and the
    // initiator receives only the second. That is reported as a gap, and the message is still
    // delivered.
    Pair gap;
    gap.establish(0x15);
    Bytes first, second;
    ASSERT_EQ(gap.wrap(false, Bytes{1}, true, 1, first).major, ZBGSS_S_COMPLETE);
    ASSERT_EQ(gap.wrap(false, Bytes{2}, true, 1, second).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(gap.unwrap(true, second, out).major, ZBGSS_S_GAP_TOKEN);
    EXPECT_EQ(out, Bytes{2});
}

// Against the reference acceptor without key verification, the initiator's second step completes
// at once. The peer is then set to corrupt the inner header of its wrap tokens, and for QOP 0 and
// 1 the initiator must refuse with 425 and deliver nothing.
TEST_F(Zb2Failures, InnerHeaderMustMatchTheOuterOne) {
    refpeer::Options options;
    refpeer::Acceptor peer(options);
    Pair pair;
    Bytes t1, t2, t3, out;
    pair.initStep(nullptr, t1);
    ASSERT_TRUE(peer.answer(t1, t2));
    ASSERT_EQ(pair.initStep(&t2, t3).major, ZBGSS_S_COMPLETE);
    ASSERT_TRUE(peer.takeKeys(t3));
    peer.corruptInnerHeader = true;
    for (int qop : {0, 1}) {  // GCM and CBC
        const Bytes token = peer.wrap(Bytes(20, 3), true, qop);
        const Status s = pair.unwrap(true, token, out);
        EXPECT_EQ(s.major, ZBGSS_S_FAILURE) << qop;
        EXPECT_EQ(s.minor, zb2(425)) << qop;
        EXPECT_TRUE(out.empty());
    }
}

// Each row asks ZB2_display_status about one value. Known minor codes of this mechanism yield text
// with a complete status. An unlisted number, a core status, another mechanism's OID, or status
// type 1 fail with the row's major and minor.
TEST_F(Zb2Failures, StatusTexts) {
    struct Row {
        const char* name;
        OM_uint32 value;
        int type;
        zbgss_OID mech;
        OM_uint32 major;
        OM_uint32 minor;
        const char* text;
    };
    // A three-byte OID that is not ZB2_OID, used by the "another mechanism" row.
    zbgss_OID_desc other = {3, const_cast<char*>("\x2a\x03\x04")};
    const Row rows[] = {
        {"secret mismatch", 0xe300019f, 2, ZB2_OID, ZBGSS_S_COMPLETE, zb2(400),
         "Secret key different from that of peer."},
        {"continue", 0x230001a4, 2, ZB2_OID, ZBGSS_S_COMPLETE, zb2(400),
         "Continue needed. Application needs to call this API again with a new input token."},
        {"number without text", 0xe30001d0, 2, ZB2_OID, ZBGSS_S_BAD_STATUS, 0xa300019a, nullptr},
        {"core status", 0xe1000065, 2, ZB2_OID, ZBGSS_S_BAD_STATUS, 0xa300019a, nullptr},
        {"another mechanism", 0xe300019f, 2, &other, ZBGSS_S_BAD_MECH, 0xa300019b, nullptr},
        {"major status type", 0xe300019f, 1, ZB2_OID, ZBGSS_S_BAD_STATUS, 0xa300019b, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zbgss_buffer_desc text{};
        OM_uint32 minor = 0, context = 5;
        EXPECT_EQ(ZB2_display_status(&minor, row.value, row.type, row.mech, &context, &text), row.major);
        EXPECT_EQ(minor, row.minor);
        if (row.text != nullptr) {
            EXPECT_EQ(std::string(static_cast<const char*>(text.value), text.length), row.text);
        }
        // Released on every row, including those that fail before any text is produced.
        gssp_release_buffer(nullptr, &text);
    }
}

TEST_F(Zb2Failures, AnswerAfterARefusedOneStartsClean) {
    // A refused answer leaves the initiator where it was; a good answer then completes it,
    // with nothing of the refused one mixed in (and, under the sanitizers, nothing leaked).
    refpeer::Options three;
    three.qops.pop_back();
    refpeer::Acceptor refused(three);
    refpeer::Acceptor good(refpeer::Options{});
    Pair pair;
    Bytes t1, bad, t2, t3, back;
    pair.initStep(nullptr, t1);
    ASSERT_TRUE(refused.answer(t1, bad));
    // Both acceptors answer the same t1, so the good answer still fits the initiator after the
    // refused one has been tried.
    ASSERT_TRUE(good.answer(t1, t2));
    EXPECT_EQ(pair.initStep(&bad, t3).minor, zb2(431));
    ASSERT_EQ(pair.initStep(&t2, t3).major, ZBGSS_S_COMPLETE);
    ASSERT_TRUE(good.takeKeys(t3));
    const Bytes message = {4, 5, 6};
    // The good acceptor wraps with QOP 3. An unwrap that completes with the same message shows the
    // initiator keyed from the good answer alone.
    ASSERT_EQ(pair.unwrap(true, good.wrap(message, true, 3), back).major, ZBGSS_S_COMPLETE);
    EXPECT_EQ(back, message);
}
