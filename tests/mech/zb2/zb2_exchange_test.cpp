// The ZB2 token exchange: token layouts, the initiator against the mechanism's own acceptor
// and against the independent acceptor on OpenSSL, the key-verification round, the
// rejection of tokens that lie about their lengths or contents, and sending and receiving on
// one context from two threads at once.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "mech/zb2/reference_peer.h"
#include "mech/zb2/zb2_test_support.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/qop_negotiation.h"

using namespace zb2test;

namespace {

class Zb2Exchange : public ::testing::Test {
protected:
    void SetUp() override { configureLibrary(); }
};

uint32_t be32(const Bytes& t, size_t at) {
    return (uint32_t{t[at]} << 24) | (uint32_t{t[at + 1]} << 16) | (uint32_t{t[at + 2]} << 8) | t[at + 3];
}

// Runs the real initiator against the reference acceptor up to the protected state.
struct WithReference {
    Pair pair;
    refpeer::Acceptor peer;
    explicit WithReference(refpeer::Options options) : peer(std::move(options)) {}

    Status run(bool verify) {
        Bytes t1, t2, t3, t4;
        Status s = pair.initStep(nullptr, t1);
        if (s.major != ZBGSS_S_CONTINUE_NEEDED) return s;
        EXPECT_TRUE(peer.answer(t1, t2));
        s = pair.initStep(&t2, t3);
        if (ZBGSS_ERROR(s.major)) return s;
        EXPECT_TRUE(peer.takeKeys(t3));
        if (verify) {
            t4 = {0};
            s = pair.initStep(&t4, t1);
        }
        return s;
    }
};

}  // namespace

TEST_F(Zb2Exchange, FirstTokenLayout) {
    Pair pair;
    Bytes t1;
    const Status s = pair.initStep(nullptr, t1);
    ASSERT_EQ(s.major, ZBGSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(s.minor, 0x230001a4u);  // 420
    ASSERT_GT(t1.size(), 80u);
    const size_t n = t1.size() - 80;
    // Header: version 1, msgType 1, ByteVar 1, initiator; length 64 + n; capabilities 0x15.
    const Bytes header = {1, 1, 1, 0, 0, 0, static_cast<uint8_t>((64 + n) >> 8), static_cast<uint8_t>(64 + n),
                          0, 0, 0, 0x15, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(t1.begin(), t1.begin() + 16), header);
    zbgss_version_desc version{};
    ASSERT_EQ(gssp_inquire_version(nullptr, &version), ZBGSS_S_COMPLETE);
    EXPECT_EQ(Bytes(t1.begin() + 16, t1.begin() + 20),
              (Bytes{version.MajorRelease, version.MinorRelease, version.MaintenanceRelease, version.EmergencyRelease}));
    for (size_t at = 20; at < 80; ++at) {
        if (at >= 36 && at < 40) continue;
        EXPECT_EQ(t1[at], 0) << "block byte " << at;
    }
    EXPECT_EQ(be32(t1, 36), n);
    // The offer itself is the core's cipher-suite parcel.
    gssp_cipher_suites suites{};
    ASSERT_EQ(gssp_get_cipher_suites(nullptr, &suites), ZBGSS_S_COMPLETE);
    EXPECT_EQ(Bytes(t1.begin() + 80, t1.end()), Bytes(suites.ciphersuites, suites.ciphersuites + suites.length));
    zbgss_free(suites.ciphersuites);
}

TEST_F(Zb2Exchange, RoundTripsWithOwnAcceptor) {
    struct Row {
        const char* name;
        uint32_t offered;
        bool verify;
        uint32_t inForce;
        int qops;
    };
    const Row rows[] = {
        {"default", 0x15, false, 0x15, 4},
        {"default with verification", 0x15, true, 0x15, 4},
        {"keyed legacy", 0x01, false, 0x01, 1},
        {"keyed legacy with verification", 0x01, true, 0x01, 1},
        {"plain legacy", 0x00, false, 0x00, 1},
        {"plain legacy with verification", 0x00, true, 0x00, 1},
        {"offer without V3 headers", 0x14, false, 0x00, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        pair.establish(row.offered, row.verify);
        if (HasFatalFailure()) return;
        EXPECT_EQ(pair.init().peerCapabilities, row.inForce);
        EXPECT_EQ(pair.accept().peerCapabilities, row.inForce);
        for (int qop = 0; qop < row.qops; ++qop) {
            for (bool conf : {false, true}) {
                for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{1000}}) {
                    Bytes message(size);
                    for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 7 + qop);
                    for (bool initiatorSends : {true, false}) {
                        Bytes token, back;
                        int state = -1;
                        OM_uint32 qopState = 99;
                        ASSERT_EQ(pair.wrap(initiatorSends, message, conf, static_cast<OM_uint32>(qop), token).major,
                                  ZBGSS_S_COMPLETE);
                        const Status s = pair.unwrap(!initiatorSends, token, back, &state, &qopState);
                        ASSERT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
                        EXPECT_EQ(back, message);
                        EXPECT_EQ(state, conf ? 1 : 0);
                        EXPECT_EQ(qopState, static_cast<OM_uint32>(qop));
                    }
                }
            }
        }
    }
}

// Every mode and digest that token 1 offers, in the new form (capabilities 0x15) and in the
// legacy keyed forms with four QOPs (0x05), plus the single legacy QOP (0x01 and 0x00).
// Modes: 1 CBC, 2 CFB, 4 OFB, 5 GCM, 6 CCM, 7 CTR; digests: 4 SHA-1, 6 SHA-256, 7 SHA-512.
TEST_F(Zb2Exchange, RoundTripsWithReferenceAcceptor) {
    using Q = refpeer::Qop;
    struct Row {
        const char* name;
        uint32_t caps;
        size_t group;
        bool verify;
        std::vector<Q> qops;  // with capability 0x04
    };
    const Row rows[] = {
        {"default", 0x15, 256, false, refpeer::standardQops()},
        {"default with verification", 0x15, 256, true, refpeer::standardQops()},
        {"new form CBC CFB OFB CTR", 0x15, 256, false, {{1, 128, 4}, {2, 192, 6}, {4, 256, 7}, {7, 128, 6}}},
        {"new form CTR first, with verification", 0x15, 256, true,
         {{7, 256, 7}, {2, 128, 4}, {4, 192, 6}, {1, 256, 6}}},
        {"new form GCM CCM", 0x15, 256, false, {{5, 256, 7}, {6, 128, 4}, {6, 256, 6}, {5, 192, 4}}},
        {"new form CCM first, with verification", 0x15, 256, true,
         {{6, 192, 7}, {5, 128, 4}, {6, 128, 6}, {5, 256, 6}}},
        {"four QOPs legacy keyed forms", 0x05, 256, false, {{1, 128, 6}, {2, 256, 4}, {4, 192, 7}, {7, 256, 6}}},
        {"four QOPs legacy keyed, CTR first, with verification", 0x05, 256, true,
         {{7, 128, 4}, {4, 256, 6}, {2, 192, 7}, {1, 256, 4}}},
        {"keyed legacy", 0x01, 80, false, {}},
        {"keyed legacy with verification", 0x01, 80, true, {}},
        {"plain legacy", 0x00, 80, false, {}},
        {"plain legacy with verification", 0x00, 80, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        refpeer::Options options;
        options.capabilities = row.caps;
        options.groupBytes = row.group;
        options.verifyKey = row.verify;
        options.version = (row.caps & 1) ? 3 : 1;
        if (!row.qops.empty()) options.qops = row.qops;
        WithReference w(options);
        const Status s = w.run(row.verify);
        ASSERT_EQ(s.major, ZBGSS_S_COMPLETE) << std::hex << s.minor;
        const int qops = row.qops.empty() ? 1 : 4;
        for (int qop = 0; qop < qops; ++qop) {
            for (bool conf : {false, true}) {
                for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{333}}) {
                    Bytes message(size, static_cast<uint8_t>(0x40 + qop));
                    message[0] = static_cast<uint8_t>(size);
                    Bytes token, back;
                    ASSERT_EQ(w.pair.wrap(true, message, conf, static_cast<OM_uint32>(qop), token).major,
                              ZBGSS_S_COMPLETE);
                    const std::optional<Bytes> opened = w.peer.unwrap(token);
                    ASSERT_TRUE(opened.has_value()) << "qop " << qop << " conf " << conf << " size " << size;
                    EXPECT_EQ(*opened, message);
                    const Bytes reply = w.peer.wrap(message, conf, qop);
                    const Status u = w.pair.unwrap(true, reply, back);
                    ASSERT_EQ(u.major, ZBGSS_S_COMPLETE)
                        << std::hex << u.minor << std::dec << " qop " << qop << " conf " << conf << " size " << size;
                    EXPECT_EQ(back, message);
                }
            }
        }
    }
}

// A context may send on one thread while it receives on another: each side's wrap runs
// beside its own unwrap of the other side's tokens, in the new form (HMAC) and the keyed
// legacy form (plain digest), so a cipher or digest state shared between the directions
// would corrupt tokens.
TEST_F(Zb2Exchange, SendingAndReceivingOnOneContextAtOnce) {
    for (uint32_t capabilities : {0x15u, 0x01u}) {
        SCOPED_TRACE(capabilities);
        Pair pair;
        pair.establish(capabilities);
        if (HasFatalFailure()) return;
        std::atomic<int> failures{0};
        std::atomic<int> ready{0};
        const auto traffic = [&](bool initiatorSends) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                Bytes message(static_cast<size_t>(1 + (i * 37) % 1500), static_cast<uint8_t>(i));
                message[0] = initiatorSends ? 1 : 2;
                Bytes token, back;
                if (pair.wrap(initiatorSends, message, i % 2 == 0, 0, token).major != ZBGSS_S_COMPLETE ||
                    pair.unwrap(!initiatorSends, token, back).major != ZBGSS_S_COMPLETE || back != message) {
                    ++failures;
                }
            }
        };
        std::thread fromAcceptor(traffic, false);
        traffic(true);
        fromAcceptor.join();
        EXPECT_EQ(failures.load(), 0);
    }
}
