// Diffie-Hellman through the algorithm layer: two contexts agree, the secret equals an
// independent computation with GMP (also when it or a public value has a leading zero
// byte), and the statuses of misuse.
#include <gmp.h>

#include <cstring>
#include <functional>

#include "alg_test_support.h"

using namespace algtest;

namespace {

// RFC 3526, 2048-bit MODP group (group 14), generator 2.
const char* const kP2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
// A 512-bit safe prime made once with `openssl dhparam 512` (generator 2).
const char* const kP512 =
    "FAE13F7EB6F16244F50B34A87ADFB6C7589CBAB1BF62304AF499B1A1E20917F204328C7497268D3908D72BC9DDE93074"
    "0C521848A6B0822BFA9C28AA6EF3F997";

// 640-bit and 1024-bit safe primes made once with `openssl dhparam 640` and `1024` (generator 2).
const char* const kP640 =
    "8AA11EE8D8ABC96DC45EFEA2FB633FB01534A32785CBC8BEA5BB588DD8220771E7FE2012798B99A691DC8CD9565CEA85"
    "3C8515285B501B481CAB2B9165D49B022FB9D57B522DB9F2E93BB0736BF807B7";
const char* const kP1024 =
    "EF31A6AFE0F5779A4CE0D602A989D85C5C06C322EB849338B0413BF2A6FBDD67D6F1C265E526C1F831FE72A6A4756D2D"
    "EB125070E0214E2BCCF09C52E8FEE41B8E91D96BF59F5C8F0353D243E5373AC7BD51173A1D6EACD10FBDDBDCA1792FE9"
    "1000F05C3E4C4B0EEBE3C64BFAD076D41560E1DA8897F384D60C2ACCD0C3E34F";

class DhTest : public ::testing::Test {
protected:
    void SetUp() override { initLayer(); }
};

// Contexts are freed with a null status pointer, so a failed free goes unreported.
struct DhFree {
    void operator()(stAlgDHCtx* ctx) const { AlgDH_Free(ctx, nullptr); }
};
using DhPtr = std::unique_ptr<stAlgDHCtx, DhFree>;

// A big number as exactly `size` big-endian bytes.
std::vector<uint8_t> toBytes(const mpz_t value, size_t size) {
    // Right-aligns the value: the count significant bytes go to the end and the rest stay zero, so
    // 0x0102 with size 4 gives 00 00 01 02. The value must fit in size bytes, or the copy offset
    // would underflow.
    std::vector<uint8_t> bytes(size, 0);
    size_t count = 0;
    // mpz_sizeinbase reports 1 for zero, so raw always has room. For zero, mpz_export writes
    // nothing and count stays 0, giving all zeros.
    std::vector<uint8_t> raw((mpz_sizeinbase(value, 2) + 7) / 8 + 1);
    mpz_export(raw.data(), &count, 1, 1, 1, 0, value);
    std::memcpy(bytes.data() + size - count, raw.data(), count);
    return bytes;
}

struct Group {
    std::vector<uint8_t> p;
    std::vector<uint8_t> g;
    uint32_t bits;
};

Group makeGroup(const char* pHex, uint32_t bits) {
    // G is stored as a full-width big-endian number of bits / 8 bytes ending in 2, because
    // contextWithKey passes P's length for both values. For 512 bits that is 63 zero bytes and
    // then 0x02.
    Group group{fromHex(pHex), std::vector<uint8_t>(bits / 8, 0), bits};
    group.g.back() = 2;
    return group;
}

// The order matters: P and G must be set before GenerateKey, and neither can be set once a key
// pair exists (StatusesOfMisuse expects AlgMinor(227) and AlgMinor(217)). Failures are non-fatal,
// so a broken context is still returned.
DhPtr contextWithKey(const Group& group) {
    uint32_t status = 0;
    DhPtr ctx(AlgDH_Allocate(group.bits, &status));
    EXPECT_NE(ctx, nullptr) << std::hex << status;
    const auto size = static_cast<uint32_t>(group.p.size());
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_P, group.p.data(), size, &status), 1) << std::hex << status;
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_G, group.g.data(), size, &status), 1) << std::hex << status;
    EXPECT_EQ(AlgDH_GenerateKey(ctx.get(), &status), 1) << std::hex << status;
    return ctx;
}

std::vector<uint8_t> getValue(stAlgDHCtx* ctx, uint32_t which, uint32_t* status) {
    // 300 bytes covers the 256-byte values of the 2048-bit group. length goes in as the capacity
    // and comes back as the value's length. An empty result means the call failed and left its
    // status in *status, which StatusesOfMisuse relies on.
    std::vector<uint8_t> buffer(300, 0xee);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (AlgDH_GetDHKey(ctx, which, buffer.data(), &length, status) != 1) return {};
    buffer.resize(length);
    return buffer;
}

// The layer's form of a secret: the value without leading zero bytes, then zeros.
std::vector<uint8_t> unpaddedForm(const mpz_t secret, size_t size) {
    // For example, with size 4 the secret 0x123456 pads to 00 12 34 56 and becomes 12 34 56 00. A
    // zero secret stays all zeros.
    std::vector<uint8_t> padded = toBytes(secret, size);
    size_t leading = 0;
    while (leading < size && padded[leading] == 0) ++leading;
    std::vector<uint8_t> form(padded.begin() + static_cast<std::ptrdiff_t>(leading), padded.end());
    form.resize(size, 0);
    return form;
}

TEST_F(DhTest, TwoContextsAgreeOnTheSecretInEveryGroupSize) {
    // For each group the two contexts swap public values and each computes the secret, and the
    // secrets must match. Public values and the secret are exactly bits / 8 bytes, and P and G
    // come back as they were set.
    const std::pair<const char*, uint32_t> groups[] = {{kP512, 512}, {kP640, 640}, {kP1024, 1024}, {kP2048, 2048}};
    for (const auto& [pHex, bits] : groups) {
        SCOPED_TRACE(bits);
        const Group group = makeGroup(pHex, bits);
        const uint32_t size = bits / 8;
        ASSERT_EQ(group.p.size(), size);
        DhPtr a = contextWithKey(group);
        DhPtr b = contextWithKey(group);
        uint32_t status = 0;
        const std::vector<uint8_t> publicA = getValue(a.get(), ALG_DH_PUBLIC, &status);
        const std::vector<uint8_t> publicB = getValue(b.get(), ALG_DH_PUBLIC, &status);
        ASSERT_EQ(publicA.size(), size);
        ASSERT_EQ(publicB.size(), size);
        // Distinct public values show that each context drew its own key pair.
        EXPECT_NE(publicA, publicB);
        ASSERT_EQ(AlgDH_ComputeKey(a.get(), publicB.data(), size, &status), 1) << std::hex << status;
        ASSERT_EQ(AlgDH_ComputeKey(b.get(), publicA.data(), size, &status), 1) << std::hex << status;
        const std::vector<uint8_t> secretA = getValue(a.get(), ALG_DH_SECRET, &status);
        EXPECT_EQ(secretA.size(), size);
        EXPECT_EQ(secretA, getValue(b.get(), ALG_DH_SECRET, &status));
        EXPECT_EQ(getValue(a.get(), ALG_DH_P, &status), group.p);
        EXPECT_EQ(getValue(a.get(), ALG_DH_G, &status), group.g);
    }
}

// The test's own side of an exchange, computed with GMP.
class GmpPeer {
public:
    // The seed is fixed, so the same exponents come up in the same order on every run, and each
    // search below finds the same peer each time.
    explicit GmpPeer(const Group& group, unsigned long generator = 2) : size_(group.p.size()) {
        mpz_inits(p_, g_, x_, public_, nullptr);
        mpz_import(p_, group.p.size(), 1, 1, 1, 0, group.p.data());
        mpz_set_ui(g_, generator);
        gmp_randinit_mt(random_);
        gmp_randseed_ui(random_, 20261213);
    }
    ~GmpPeer() {
        mpz_clears(p_, g_, x_, public_, nullptr);
        gmp_randclear(random_);
    }
    // Copying is deleted because the mpz_t values and the random state hold allocations that the
    // destructor clears, so two copies would clear them twice.
    GmpPeer(const GmpPeer&) = delete;
    GmpPeer& operator=(const GmpPeer&) = delete;

    // A new private exponent, and the secret this side would compute with the other's value.
    void newKey() {
        // The private exponent is 256 random bits, and public_ = g^x mod p.
        mpz_urandomb(x_, random_, 256);
        mpz_powm(public_, g_, x_, p_);
    }
    std::vector<uint8_t> publicValue() const { return toBytes(public_, size_); }
    // Computes other^x mod p into the caller's initialised secret. otherPublic is read big-endian,
    // so leading zero bytes in it do not change the value.
    void secretWith(const std::vector<uint8_t>& otherPublic, mpz_t secret) const {
        mpz_t other;
        mpz_init(other);
        mpz_import(other, otherPublic.size(), 1, 1, 1, 0, otherPublic.data());
        mpz_powm(secret, other, x_, p_);
        mpz_clear(other);
    }

private:
    size_t size_;
    mpz_t p_, g_, x_, public_;
    gmp_randstate_t random_;
};

TEST_F(DhTest, SecretMatchesGmpIncludingALeadingZeroByte) {
    const Group group = makeGroup(kP512, 512);
    GmpPeer peer(group);
    mpz_t secret, limit;
    mpz_inits(secret, limit, nullptr);
    mpz_ui_pow_ui(limit, 2, 8 * 63);  // below this a 64-byte secret starts with a zero byte
    for (bool wantLeadingZero : {false, true}) {
        SCOPED_TRACE(wantLeadingZero ? "leading zero" : "full length");
        DhPtr ctx = contextWithKey(group);
        uint32_t status = 0;
        const std::vector<uint8_t> ours = getValue(ctx.get(), ALG_DH_PUBLIC, &status);
        // Search this side's exponents for a secret of the wanted shape.
        for (int attempt = 0; attempt < 20000; ++attempt) {
            // Each attempt draws a new peer exponent until the secret has the wanted shape. In the
            // leading-zero case only about one exponent in a few hundred qualifies, so the limit
            // leaves a wide margin, and the ASSERT after the loop catches a search that ran out.
            peer.newKey();
            peer.secretWith(ours, secret);
            if ((mpz_cmp(secret, limit) < 0) == wantLeadingZero) break;
        }
        ASSERT_EQ(mpz_cmp(secret, limit) < 0, wantLeadingZero);
        const std::vector<uint8_t> theirs = peer.publicValue();
        // The layer's secret must equal GMP's in the layer's form, stripped of leading zero bytes
        // and filled with zeros at the end to 64 bytes.
        ASSERT_EQ(AlgDH_ComputeKey(ctx.get(), theirs.data(), 64, &status), 1) << std::hex << status;
        EXPECT_EQ(toHex(getValue(ctx.get(), ALG_DH_SECRET, &status)), toHex(unpaddedForm(secret, 64)));
    }
    mpz_clears(secret, limit, nullptr);
}

TEST_F(DhTest, PublicValueWithALeadingZeroByteIsRightAligned) {
    const Group group = makeGroup(kP512, 512);
    uint32_t status = 0;
    std::vector<uint8_t> ours;
    DhPtr ctx;
    // Whole contexts are regenerated until the public value starts with a zero byte, and
    // reassigning ctx frees the previous one. The size must still be 64, so public values stay
    // left-padded, unlike secrets.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        ctx = contextWithKey(group);
        ours = getValue(ctx.get(), ALG_DH_PUBLIC, &status);
        if (ours.size() == 64 && ours[0] == 0) break;
    }
    ASSERT_EQ(ours.size(), 64u);
    ASSERT_EQ(ours[0], 0);
    // If the value were misplaced in the buffer, GMP's secret from it would differ.
    GmpPeer peer(group);
    peer.newKey();
    mpz_t secret;
    mpz_init(secret);
    // GMP reads our bytes as a number. Only a right-aligned value gives the number the layer used,
    // and so the same secret.
    peer.secretWith(ours, secret);
    const std::vector<uint8_t> theirs = peer.publicValue();
    ASSERT_EQ(AlgDH_ComputeKey(ctx.get(), theirs.data(), 64, &status), 1);
    EXPECT_EQ(toHex(getValue(ctx.get(), ALG_DH_SECRET, &status)), toHex(unpaddedForm(secret, 64)));
    mpz_clear(secret);
}

TEST_F(DhTest, GeneratedParametersWork) {
    uint32_t status = 0;
    DhPtr a(AlgDH_Allocate(512, &status));
    // There are no SetDHKey calls: GenerateParameters fills P and G itself, and the test expects G
    // to be 5 in its last byte.
    ASSERT_EQ(AlgDH_GenerateParameters(a.get(), &status), 1) << std::hex << status;
    const std::vector<uint8_t> p = getValue(a.get(), ALG_DH_P, &status);
    const std::vector<uint8_t> g = getValue(a.get(), ALG_DH_G, &status);
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(g.back(), 5);
    DhPtr b(AlgDH_Allocate(512, &status));
    // b takes a's parameters as 64-byte values. Both contexts then generate key pairs and must
    // agree.
    ASSERT_EQ(AlgDH_SetDHKey(b.get(), ALG_DH_P, p.data(), 64, &status), 1);
    ASSERT_EQ(AlgDH_SetDHKey(b.get(), ALG_DH_G, g.data(), 64, &status), 1);
    ASSERT_EQ(AlgDH_GenerateKey(a.get(), &status), 1) << std::hex << status;
    ASSERT_EQ(AlgDH_GenerateKey(b.get(), &status), 1) << std::hex << status;
    const std::vector<uint8_t> pa = getValue(a.get(), ALG_DH_PUBLIC, &status);
    const std::vector<uint8_t> pb = getValue(b.get(), ALG_DH_PUBLIC, &status);
    ASSERT_EQ(AlgDH_ComputeKey(a.get(), pb.data(), 64, &status), 1);
    ASSERT_EQ(AlgDH_ComputeKey(b.get(), pa.data(), 64, &status), 1);
    EXPECT_EQ(getValue(a.get(), ALG_DH_SECRET, &status), getValue(b.get(), ALG_DH_SECRET, &status));
}

TEST_F(DhTest, ASecondSecretOnOneContextLeavesNothingOfTheFirst) {
    // New parameters make room for a new key pair and secret on the same context. A shorter
    // second secret must be followed by zeros, not by the tail of the first one.
    uint32_t status = 0;
    DhPtr ctx(AlgDH_Allocate(512, &status));
    mpz_t secret, limit;
    mpz_inits(secret, limit, nullptr);
    mpz_ui_pow_ui(limit, 2, 8 * 63);
    for (bool wantLeadingZero : {false, true}) {
        SCOPED_TRACE(wantLeadingZero ? "second, shorter secret" : "first, full-length secret");
        // On the second pass this context already has a key pair and a secret. New parameters let
        // GenerateKey succeed again, whereas a second GenerateKey alone fails with AlgMinor(227).
        ASSERT_EQ(AlgDH_GenerateParameters(ctx.get(), &status), 1) << std::hex << status;
        Group group{getValue(ctx.get(), ALG_DH_P, &status), getValue(ctx.get(), ALG_DH_G, &status), 512};
        ASSERT_EQ(AlgDH_GenerateKey(ctx.get(), &status), 1) << std::hex << status;
        const std::vector<uint8_t> ours = getValue(ctx.get(), ALG_DH_PUBLIC, &status);
        // Generator 5 matches the G the layer generates, as GeneratedParametersWork checks.
        GmpPeer peer(group, 5);
        for (int attempt = 0; attempt < 20000; ++attempt) {
            peer.newKey();
            peer.secretWith(ours, secret);
            const bool shortSecret = mpz_cmp(secret, limit) < 0;
            // The first secret must end in a non-zero byte, so a leftover would show.
            if (shortSecret == wantLeadingZero && (wantLeadingZero || mpz_odd_p(secret))) break;
        }
        ASSERT_EQ(mpz_cmp(secret, limit) < 0, wantLeadingZero);
        const std::vector<uint8_t> theirs = peer.publicValue();
        ASSERT_EQ(AlgDH_ComputeKey(ctx.get(), theirs.data(), 64, &status), 1) << std::hex << status;
        const std::vector<uint8_t> got = getValue(ctx.get(), ALG_DH_SECRET, &status);
        EXPECT_EQ(toHex(got), toHex(unpaddedForm(secret, 64)));
        // The second secret has 63 bytes or fewer, so its form ends in zero. A last byte left over
        // from the odd first secret would be non-zero. For example, if the first secret ends in
        // 0x37, byte 63 must now read 0x00, not 0x37.
        if (wantLeadingZero) {
            EXPECT_EQ(got.back(), 0);
        }
    }
    mpz_clears(secret, limit, nullptr);
}

TEST_F(DhTest, StatusesOfMisuse) {
    const Group group = makeGroup(kP512, 512);
    uint32_t status = 0;
    // A block that is not a context: its first word is not the marker.
    alignas(16) unsigned char notAContext[512] = {};
    auto* forged = reinterpret_cast<stAlgDHCtx*>(notAContext);

    // 768 is not among the group sizes the other tests use. Allocation returns null with
    // AlgMinor(212), the same status a 63-byte P gets.
    EXPECT_EQ(AlgDH_Allocate(768, &status), nullptr);
    EXPECT_EQ(status, AlgMinor(212));

    DhPtr fresh(AlgDH_Allocate(512, &status));
    DhPtr keyed = contextWithKey(group);
    const std::vector<uint8_t> ours = getValue(keyed.get(), ALG_DH_PUBLIC, &status);
    std::vector<uint8_t> one(64, 0);
    one.back() = 1;
    std::vector<uint8_t> pMinusOne = group.p;
    // A prime's last byte is odd, so subtracting 1 there never borrows.
    pMinusOne.back() -= 1;
    std::vector<uint8_t> buffer(64);
    uint32_t shortLength = 63;

    // Each call returns the layer's result, or for getValue, 1 if a value came back. Every case
    // must return 0 with its expected status. The lambdas capture by reference, so all cases share
    // the same contexts: fresh never gets P or G, and keyed has a key pair but no secret.
    struct Case {
        const char* name;
        std::function<int()> call;
        uint32_t status;
    } cases[] = {
        {"set key, no context", [&] { return AlgDH_SetDHKey(nullptr, 1, group.p.data(), 64, &status); }, AlgMinor(210)},
        {"set key, bad marker", [&] { return AlgDH_SetDHKey(forged, 1, group.p.data(), 64, &status); }, AlgMinor(211)},
        {"set key, no bytes", [&] { return AlgDH_SetDHKey(fresh.get(), 1, nullptr, 64, &status); }, AlgMinor(238)},
        {"set key, 63 bytes", [&] { return AlgDH_SetDHKey(fresh.get(), 1, group.p.data(), 63, &status); }, AlgMinor(212)},
        {"set key, which 3", [&] { return AlgDH_SetDHKey(fresh.get(), 3, group.p.data(), 64, &status); }, AlgMinor(220)},
        {"set key after key pair", [&] { return AlgDH_SetDHKey(keyed.get(), 1, group.p.data(), 64, &status); }, AlgMinor(217)},
        {"generate without P and G", [&] { return AlgDH_GenerateKey(fresh.get(), &status); }, AlgMinor(227)},
        {"generate twice", [&] { return AlgDH_GenerateKey(keyed.get(), &status); }, AlgMinor(227)},
        {"get P unset", [&] { return getValue(fresh.get(), 1, &status).empty() ? 0 : 1; }, AlgMinor(221)},
        {"get G unset", [&] { return getValue(fresh.get(), 2, &status).empty() ? 0 : 1; }, AlgMinor(222)},
        {"get public unset", [&] { return getValue(fresh.get(), 3, &status).empty() ? 0 : 1; }, AlgMinor(223)},
        {"get secret unset", [&] { return getValue(keyed.get(), 4, &status).empty() ? 0 : 1; }, AlgMinor(224)},
        {"get which 5", [&] { return getValue(keyed.get(), 5, &status).empty() ? 0 : 1; }, AlgMinor(220)},
        {"get into 63 bytes",
         [&] { return AlgDH_GetDHKey(keyed.get(), 3, buffer.data(), &shortLength, &status); }, AlgMinor(216)},
        {"get without buffer", [&] { return AlgDH_GetDHKey(keyed.get(), 3, nullptr, &shortLength, &status); },
         AlgMinor(238)},
        {"compute without key pair", [&] { return AlgDH_ComputeKey(fresh.get(), ours.data(), 64, &status); },
         AlgMinor(227)},
        {"compute, bad marker", [&] { return AlgDH_ComputeKey(forged, ours.data(), 64, &status); }, AlgMinor(210)},
        {"compute, peer shorter than the group",
         [&] { return AlgDH_ComputeKey(keyed.get(), ours.data(), 63, &status); }, AlgMinor(216)},
        {"compute, no peer", [&] { return AlgDH_ComputeKey(keyed.get(), nullptr, 64, &status); }, AlgMinor(238)},
        {"compute, peer value 1", [&] { return AlgDH_ComputeKey(keyed.get(), one.data(), 64, &status); },
         AlgMinor(231)},
        {"compute, peer value P-1", [&] { return AlgDH_ComputeKey(keyed.get(), pMinusOne.data(), 64, &status); },
         AlgMinor(231)},
        {"free, bad marker", [&] { return AlgDH_Free(forged, &status); }, AlgMinor(211)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is reset so a value left by the previous case cannot satisfy this one.
        status = 0;
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(status, c.status) << std::hex << status;
    }
    // After the refused peer values the context still computes with a good one.
    std::vector<uint8_t> other = getValue(contextWithKey(group).get(), ALG_DH_PUBLIC, &status);
    EXPECT_EQ(AlgDH_ComputeKey(keyed.get(), other.data(), 64, &status), 1) << std::hex << status;
}

// In the 2048-bit group (a safe prime, P = 2Q + 1, generator 2) a peer value must lie in the
// subgroup of order Q, the quadratic residues: -1 (P - 1) and -2 (P - 2) are non-residues,
// since P = 7 mod 8, and so is -4 (P - 4), which the range check alone would let through.
TEST_F(DhTest, PeerValueCheckInTheSafePrimeGroup) {
    const Group group = makeGroup(kP2048, 2048);
    const size_t size = group.p.size();
    // Writes a small integer as a full-width big-endian value. For example, small(4) is size - 1
    // zero bytes followed by 0x04.
    const auto small = [size](uint8_t value) {
        std::vector<uint8_t> bytes(size, 0);
        bytes.back() = value;
        return bytes;
    };
    const auto pMinus = [&group](uint8_t value) {
        std::vector<uint8_t> bytes = group.p;
        bytes.back() = static_cast<uint8_t>(bytes.back() - value);  // P ends in 0xFF: no borrow
        return bytes;
    };
    uint32_t status = 0;
    const std::vector<uint8_t> valid = getValue(contextWithKey(group).get(), ALG_DH_PUBLIC, &status);
    struct Case {
        const char* name;
        std::vector<uint8_t> value;
        bool accepted;
    };
    const Case cases[] = {
        {"a generated public value", valid, true},
        {"4, a residue", small(4), true},
        {"0", small(0), false},
        {"1", small(1), false},
        {"P - 1", pMinus(1), false},
        {"P", group.p, false},
        {"P - 2, a non-residue", pMinus(2), false},
        {"P - 4, a non-residue", pMinus(4), false},
    };
    // Each case gets a new context so a refusal in one cannot affect the next. Refused values must
    // report AlgMinor(231).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhPtr ctx = contextWithKey(group);
        status = 0;
        EXPECT_EQ(AlgDH_ComputeKey(ctx.get(), c.value.data(), static_cast<uint32_t>(size), &status),
                  c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_EQ(status, AlgMinor(231)) << std::hex << status;
        }
    }
}

TEST_F(DhTest, SeventyNineBytesForA640BitGroup) {
    uint32_t status = 0;
    // 640 bits needs 80 bytes. A 79-byte P is one byte short and is refused with AlgMinor(212),
    // even though the allocation itself succeeded.
    DhPtr ctx(AlgDH_Allocate(640, &status));
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> p(79, 0xab);
    EXPECT_EQ(AlgDH_SetDHKey(ctx.get(), ALG_DH_P, p.data(), 79, &status), 0);
    EXPECT_EQ(status, AlgMinor(212));
}

}  // namespace
