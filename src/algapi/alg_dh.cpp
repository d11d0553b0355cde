// Diffie-Hellman key agreement over a group given as P and G (or generated), through EVP_PKEY
// in the layer's library context. Every value crosses the interface as exactly the group
// size in big-endian bytes; the shared secret is the unpadded value (no leading zero bytes)
// left-aligned in a group-size buffer whose remaining bytes are zero, which is what the peer
// computes too.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "algapi/alg_internal.h"

struct stAlgDHCtx {
    uint32_t iVersion;        // marker
    EVP_PKEY* AlgDHCtx;       // this side's key pair once generated
    BIGNUM* P;
    BIGNUM* G;
    BIGNUM* PublicKey;        // this side's public value once generated
    BIGNUM* BN;               // the peer's public value
    uint32_t iDHKeySize;      // group size in bytes
    uint32_t iState;
    unsigned char pSecretKey[ALG_DH_MAX_BYTES];
};

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

thread_local std::vector<unsigned char> t_fixedExponent;

// A DH key object from P and G, plus the public value when one is given (and the private
// one with it when given).
PkeyPtr makeDhKey(const BIGNUM* p, const BIGNUM* g, const BIGNUM* publicValue, const BIGNUM* privateValue = nullptr) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) != 1)
        return nullptr;
    if (publicValue != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicValue) != 1)
        return nullptr;
    if (privateValue != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateValue) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(algProviders().libctx, "DH", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    const int selection = privateValue != nullptr  ? EVP_PKEY_KEYPAIR
                          : publicValue != nullptr ? EVP_PKEY_PUBLIC_KEY
                                                   : EVP_PKEY_KEY_PARAMETERS;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    return PkeyPtr(key);
}

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The check of the peer's public value y, the test the dependency makes when it derives,
// at a fraction of its cost: 1 < y < P - 1 always; and where the group's order Q is known
// (the named groups), y must lie in the subgroup of order Q. For a safe prime, Q = (P - 1)/2,
// that subgroup is exactly the quadratic residues, so a Legendre symbol of 1 stands for the
// exponentiation y^Q mod P = 1 (about a tenth of its cost for 2048 bits). Any other Q gets
// the exponentiation.
bool peerValueAcceptable(const BIGNUM* p, const BIGNUM* y, EVP_PKEY* peerKey) {
    BnPtr upper(BN_dup(p));
    if (!upper || BN_sub_word(upper.get(), 1) != 1) return false;
    if (BN_cmp(y, BN_value_one()) <= 0 || BN_cmp(y, upper.get()) >= 0) return false;
    BIGNUM* found = nullptr;
    if (EVP_PKEY_get_bn_param(peerKey, OSSL_PKEY_PARAM_FFC_Q, &found) != 1 || found == nullptr) return true;
    BnPtr q(found);
    std::unique_ptr<BN_CTX, BnCtxFree> bc(BN_CTX_new_ex(algProviders().libctx));
    if (!bc) return false;
    BnPtr half(BN_new());
    if (!half || BN_rshift1(half.get(), upper.get()) != 1) return false;
    if (BN_cmp(q.get(), half.get()) == 0) return BN_kronecker(y, p, bc.get()) == 1;
    BnPtr power(BN_new());
    return power && BN_mod_exp(power.get(), y, q.get(), p, bc.get()) == 1 && BN_is_one(power.get());
}

// The key pair of the exponent a test fixed: y = G^x mod P.
PkeyPtr fixedKeyPair(const stAlgDHCtx* c) {
    BnPtr x(BN_bin2bn(t_fixedExponent.data(), static_cast<int>(t_fixedExponent.size()), nullptr));
    BnPtr y(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> bc(BN_CTX_new_ex(algProviders().libctx));
    if (!x || !y || !bc || BN_mod_exp(y.get(), c->G, x.get(), c->P, bc.get()) != 1) return nullptr;
    return makeDhKey(c->P, c->G, y.get(), x.get());
}

stAlgDHCtx* dhContext(stAlgDHCtx* pCtx, uint32_t* piStatus) {
    if (pCtx == nullptr) {
        algFail(piStatus, 210);
        return nullptr;
    }
    if (pCtx->iVersion != DH_CTX_MARKER) {
        algFail(piStatus, 211);
        return nullptr;
    }
    return pCtx;
}

void releaseKeyPair(stAlgDHCtx* c) {
    EVP_PKEY_free(c->AlgDHCtx);
    c->AlgDHCtx = nullptr;
    BN_clear_free(c->PublicKey);
    c->PublicKey = nullptr;
}

void releaseAll(stAlgDHCtx* c) {
    releaseKeyPair(c);
    BN_clear_free(c->BN);
    BN_clear_free(c->P);
    BN_clear_free(c->G);
    OPENSSL_cleanse(c, sizeof *c);
    delete c;
}

}  // namespace

stAlgDHCtx* AlgDH_Allocate(uint32_t iBits, uint32_t* piStatus) {
    if (iBits != 512 && iBits != 640 && iBits != 1024 && iBits != 2048) {
        algFail(piStatus, 212);
        return nullptr;
    }
    if (!algGeneratorSeeded()) {
        algFail(piStatus, 213);
        return nullptr;
    }
    auto* c = new (std::nothrow) stAlgDHCtx{};
    if (c == nullptr) {
        algFail(piStatus, 214);
        return nullptr;
    }
    c->iVersion = DH_CTX_MARKER;
    c->P = BN_new();
    c->G = BN_new();
    c->BN = BN_new();
    if (c->P == nullptr || c->G == nullptr || c->BN == nullptr) {
        releaseAll(c);
        algFail(piStatus, 214);
        return nullptr;
    }
    c->iDHKeySize = iBits / 8;
    c->iState = 0;
    algSucceed(piStatus);
    return c;
}

int AlgDH_SetDHKey(stAlgDHCtx* pCtx, uint32_t iWhich, const unsigned char* pKey, uint32_t iLength,
                   uint32_t* piStatus) {
    stAlgDHCtx* c = dhContext(pCtx, piStatus);
    if (c == nullptr) return 0;
    if (pKey == nullptr) return algFail(piStatus, 238);
    if (iLength != c->iDHKeySize) return algFail(piStatus, 212);
    if ((c->iState & ALG_DH_STATE_KEYPAIR) != 0) return algFail(piStatus, 217);
    switch (iWhich) {
        case ALG_DH_P:
            if (BN_bin2bn(pKey, static_cast<int>(iLength), c->P) == nullptr) return algFail(piStatus, 218);
            c->iState |= ALG_DH_STATE_P;
            break;
        case ALG_DH_G:
            if (BN_bin2bn(pKey, static_cast<int>(iLength), c->G) == nullptr) return algFail(piStatus, 219);
            c->iState |= ALG_DH_STATE_G;
            break;
        default:
            return algFail(piStatus, 220);
    }
    c->iState &= ~(ALG_DH_STATE_KEYPAIR | ALG_DH_STATE_SECRET);
    return algSucceed(piStatus);
}

int AlgDH_GenerateParameters(stAlgDHCtx* pCtx, uint32_t* piStatus) {
    if (!algGeneratorSeeded()) return algFail(piStatus, 213);
    stAlgDHCtx* c = dhContext(pCtx, piStatus);
    if (c == nullptr) return 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        PkeyCtxPtr gen(EVP_PKEY_CTX_new_from_name(algProviders().libctx, "DH", nullptr));
        if (!gen || EVP_PKEY_paramgen_init(gen.get()) != 1) continue;
        size_t bits = c->iDHKeySize * 8;
        int generator = 5;
        char type[] = "generator";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
            OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &bits),
            OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &generator),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY* generated = nullptr;
        if (EVP_PKEY_CTX_set_params(gen.get(), params) != 1 || EVP_PKEY_paramgen(gen.get(), &generated) != 1)
            continue;
        PkeyPtr key(generated);
        // A full check: P a safe prime and G suitable.
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(algProviders().libctx, key.get(), nullptr));
        if (!check || EVP_PKEY_param_check(check.get()) != 1) continue;
        BIGNUM* p = nullptr;
        BIGNUM* g = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p) != 1 ||
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G, &g) != 1) {
            BN_free(p);
            continue;
        }
        BN_clear_free(c->P);
        BN_clear_free(c->G);
        c->P = p;
        c->G = g;
        releaseKeyPair(c);
        c->iState = ALG_DH_STATE_P | ALG_DH_STATE_G;
        return algSucceed(piStatus);
    }
    return algFail(piStatus, 215);
}

int AlgDH_GenerateKey(stAlgDHCtx* pCtx, uint32_t* piStatus) {
    stAlgDHCtx* c = dhContext(pCtx, piStatus);
    if (c == nullptr) return 0;
    const uint32_t needed = ALG_DH_STATE_P | ALG_DH_STATE_G;
    if ((c->iState & (needed | ALG_DH_STATE_KEYPAIR)) != needed) return algFail(piStatus, 227);

    PkeyPtr params = makeDhKey(c->P, c->G, nullptr);
    if (!params) return algFail(piStatus, 228);
    PkeyCtxPtr gen(EVP_PKEY_CTX_new_from_pkey(algProviders().libctx, params.get(), nullptr));
    // The private exponent has 512 bits, or one bit less than P where P is that small
    // (OpenSSL 3 refuses an exponent as long as P); the peer cannot tell the difference.
    int privateBits = std::min(ALG_DH_PRIVATE_BITS, BN_num_bits(c->P) - 1);
    OSSL_PARAM genParams[] = {
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &privateBits),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* generated = nullptr;
    if (!t_fixedExponent.empty()) {
        generated = fixedKeyPair(c).release();
    } else if (!gen || privateBits < 1 || EVP_PKEY_keygen_init(gen.get()) != 1 ||
               EVP_PKEY_CTX_set_params(gen.get(), genParams) != 1 || EVP_PKEY_generate(gen.get(), &generated) != 1) {
        return algFail(piStatus, 228);
    }
    if (generated == nullptr) return algFail(piStatus, 228);
    PkeyPtr keyPair(generated);
    BIGNUM* publicValue = nullptr;
    if (EVP_PKEY_get_bn_param(keyPair.get(), OSSL_PKEY_PARAM_PUB_KEY, &publicValue) != 1)
        return algFail(piStatus, 228);
    if (static_cast<uint32_t>(BN_num_bytes(publicValue)) > c->iDHKeySize) {
        BN_free(publicValue);
        return algFail(piStatus, 216);
    }
    releaseKeyPair(c);
    c->AlgDHCtx = keyPair.release();
    c->PublicKey = publicValue;
    c->iState |= ALG_DH_STATE_KEYPAIR;
    return algSucceed(piStatus);
}

int AlgDH_GetDHKey(stAlgDHCtx* pCtx, uint32_t iWhich, unsigned char* pBuffer, uint32_t* piLength,
                   uint32_t* piStatus) {
    stAlgDHCtx* c = dhContext(pCtx, piStatus);
    if (c == nullptr) return 0;
    if (pBuffer == nullptr || piLength == nullptr) return algFail(piStatus, 238);
    if (*piLength < c->iDHKeySize) return algFail(piStatus, 216);
    const BIGNUM* number = nullptr;
    switch (iWhich) {
        case ALG_DH_P:
            if ((c->iState & ALG_DH_STATE_P) == 0) return algFail(piStatus, 221);
            number = c->P;
            break;
        case ALG_DH_G:
            if ((c->iState & ALG_DH_STATE_G) == 0) return algFail(piStatus, 222);
            number = c->G;
            break;
        case ALG_DH_PUBLIC:
            if ((c->iState & ALG_DH_STATE_KEYPAIR) == 0) return algFail(piStatus, 223);
            number = c->PublicKey;
            break;
        case ALG_DH_SECRET:
            if ((c->iState & ALG_DH_STATE_SECRET) == 0) return algFail(piStatus, 224);
            std::copy_n(c->pSecretKey, c->iDHKeySize, pBuffer);
            *piLength = c->iDHKeySize;
            return algSucceed(piStatus);
        default:
            return algFail(piStatus, 220);
    }
    // Right-aligned, left-padded with zeros to the group size.
    if (BN_bn2binpad(number, pBuffer, static_cast<int>(c->iDHKeySize)) < 0) return algFail(piStatus, 229);
    *piLength = c->iDHKeySize;
    return algSucceed(piStatus);
}

int AlgDH_ComputeKey(stAlgDHCtx* pCtx, const unsigned char* pPeerKey, uint32_t iLength,
                     uint32_t* piStatus) {
    if (pCtx == nullptr || pCtx->iVersion != DH_CTX_MARKER) return algFail(piStatus, 210);
    stAlgDHCtx* c = pCtx;
    const uint32_t needed = ALG_DH_STATE_KEYPAIR;
    if ((c->iState & (ALG_DH_STATE_KEYPAIR | ALG_DH_STATE_SECRET)) != needed) return algFail(piStatus, 227);
    // The peer's value is group-size bytes read from the caller's buffer, which must hold them.
    if (pPeerKey == nullptr) return algFail(piStatus, 238);
    if (iLength < c->iDHKeySize) return algFail(piStatus, 216);
    if (BN_bin2bn(pPeerKey, static_cast<int>(c->iDHKeySize), c->BN) == nullptr) return algFail(piStatus, 231);

    PkeyPtr peer = makeDhKey(c->P, c->G, c->BN);
    if (!peer || !peerValueAcceptable(c->P, c->BN, peer.get())) return algFail(piStatus, 231);
    PkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(algProviders().libctx, c->AlgDHCtx, nullptr));
    // The peer's value is checked above; the dependency's own check would repeat it.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(derive.get(), 0) != 1 ||
        EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 0) != 1)
        return algFail(piStatus, 231);
    // A secret shorter than the group leaves zeros after it, never bytes of an earlier one.
    OPENSSL_cleanse(c->pSecretKey, sizeof c->pSecretKey);
    size_t length = c->iDHKeySize;
    if (EVP_PKEY_derive(derive.get(), c->pSecretKey, &length) != 1 || length > c->iDHKeySize) {
        OPENSSL_cleanse(c->pSecretKey, sizeof c->pSecretKey);
        return algFail(piStatus, 231);
    }
    c->iState |= ALG_DH_STATE_SECRET;
    return algSucceed(piStatus);
}

void algDH_FixPrivateExponentForTest(const unsigned char* exponent, size_t length) {
    if (exponent == nullptr || length == 0) {
        OPENSSL_cleanse(t_fixedExponent.data(), t_fixedExponent.size());
        t_fixedExponent.clear();
        return;
    }
    t_fixedExponent.assign(exponent, exponent + length);
}

int AlgDH_Free(stAlgDHCtx* pCtx, uint32_t* piStatus) {
    stAlgDHCtx* c = dhContext(pCtx, piStatus);
    if (c == nullptr) return 0;
    releaseAll(c);
    return algSucceed(piStatus);
}
