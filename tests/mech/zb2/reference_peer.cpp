/*
 * Plays the acceptor of the ZB2 exchange on OpenSSL alone: the constructor builds the group prime,
 * the generator and a public value from a given or random exponent; answer checks token 1 and
 * emits token 2 carrying those values and an optional QOP parcel; takeKeys reads the initiator's
 * public value, derives the shared secret and per-QOP keys, and can check a wrapped proof of the
 * secret. wrap and unwrap then protect messages with those keys. The capability bits pick the
 * form: 0x10 a DER token with an HMAC, otherwise a 16-byte trailer header, keyed (0x01) or plain.
 * The calls must run in that order, since the keys stay empty until deriveKeys has run. Each side
 * keeps its own sequence counter, m_mySeq for sending and m_peerSeq for receiving, both starting
 * at 1.
 */
#include "mech/zb2/reference_peer.h"

#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace refpeer {

namespace {

// RFC 3526 group 14 and the 640-bit group of the embedded configuration, generator 2.
const char* kP2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A4"
    "31B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F2411"
    "7C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED"
    "529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C"
    "9DE2BCBF6955817183995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
// Chosen by the constructor whenever groupBytes is not 256, then left-padded to groupBytes bytes.
const char* kP640 =
    "EEB7D8C0C04E72C6891C18370663DF8FAD8B020D489FC831321FC0261591931E7956C01F646791F8DB8D56117B074267D8268BA8444AA"
    "FCD7D9EAAB4D8BCCC9D98C43EAE6A790682B2EADB234ED20FF7";

// Big-endian read of four bytes; the caller must ensure they exist. Example: 00 00 01 40 gives
// 320.
uint32_t be32(const uint8_t* at) { return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]; }
// Big-endian append, the inverse of be32: 320 appends 00 00 01 40; put64 does the same over eight
// bytes.
void put32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Left-pads with zeros to exactly width bytes, so values sit at fixed offsets in the tokens; the
// number must fit in width.
Bytes bnBytes(const BIGNUM* n, size_t width) {
    Bytes out(width, 0);
    BN_bn2binpad(n, out.data(), static_cast<int>(width));
    return out;
}

// DER tag-length-value with the shortest length form.
Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const size_t n = value.size();
    // Short form below 128; otherwise 0x80 plus the count of length bytes. Example: 300 (0x012C)
    // gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        append(out, len);
    }
    append(out, value);
    return out;
}
// Minimal big-endian bytes, with a zero prepended when the top bit is set so the value reads as
// non-negative: 2048 gives 08 00, 128 gives 00 80, and 0 still gives one byte 00 through the
// do-while.
Bytes derUnsigned(uint64_t v) {
    Bytes out;
    do {
        out.insert(out.begin(), static_cast<uint8_t>(v));
        v >>= 8;
    } while (v != 0);
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    return out;
}
// Reads one TLV with the given tag from [at, end); advances `at`.
bool readTlv(const uint8_t*& at, const uint8_t* end, uint8_t tag, Bytes& value) {
    // A tag and at least one length byte are needed before anything else is read.
    if (end - at < 2 || at[0] != tag) return false;
    size_t n = at[1];
    const uint8_t* v = at + 2;
    if (n & 0x80) {
        const size_t k = n & 0x7F;
        // A long form of zero length bytes or more than four is refused, as is one whose length
        // bytes run past end.
        if (k == 0 || k > 4 || static_cast<size_t>(end - v) < k) return false;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = (n << 8) | v[i];
        v += k;
    }
    // The value must lie wholly inside the range; `at` moves only on success, so a failed read
    // leaves the cursor where it was.
    if (static_cast<size_t>(end - v) < n) return false;
    value.assign(v, v + n);
    at = v + n;
    return true;
}

// Digest code 7 is SHA-512, 6 SHA-256, and every other code, 4 included, falls to SHA-1.
const EVP_MD* mdOf(int digest) { return digest == 7 ? EVP_sha512() : digest == 6 ? EVP_sha256() : EVP_sha1(); }

Bytes hashOf(int digest, const Bytes& data) {
    // Sized from the digest: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
    Bytes out(EVP_MD_get_size(mdOf(digest)));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, mdOf(digest), nullptr);
    return out;
}

Bytes hmacOf(int digest, const Bytes& key, const Bytes& data) {
    Bytes out(EVP_MD_get_size(mdOf(digest)));
    unsigned int n = 0;
    HMAC(mdOf(digest), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// Mode by mode: the EVP cipher, whether the layer pads (CBC with the cipher's block padding,
// CFB and OFB with the pad count), and how it sets the IV.
struct ModeRow {
    int mode;
    // Indexed 0, 1, 2 by key length; each entry returns the cipher for that size.
    const EVP_CIPHER* (*cipher[3])();  // 128, 192, 256 bits
    bool padded;
};
// A mode absent from this table makes modeOf throw.
const ModeRow kModes[] = {
    {1, {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc}, true},
    {2, {EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128}, true},
    {4, {EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb}, true},
    {5, {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm}, false},
    {6, {EVP_aes_128_ccm, EVP_aes_192_ccm, EVP_aes_256_ccm}, false},
    {7, {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr}, false},
};

const ModeRow& modeOf(const Qop& q) {
    for (const ModeRow& row : kModes) {
        if (row.mode == q.mode) return row;
    }
    throw std::invalid_argument("reference peer: unknown mode");
}

// Only GCM and CCM produce or check a tag.
bool aead(const Qop& q) { return q.mode == 5 || q.mode == 6; }

// Ciphertext length of n plaintext bytes: padded modes round up to the next whole block.
size_t cipherLength(const Qop& q, size_t n) { return modeOf(q).padded ? n - n % 16 + 16 : n; }

// Encrypts (or decrypts) with a 16-byte IV. CFB and OFB get the pad-count padding by hand
// (PKCS#7 over a stream that continues), CBC the cipher's own; GCM uses the whole IV, CCM
// bytes 4 to 15 of it; both carry a 16-byte tag.
bool crypt(const Qop& q, const Bytes& key, const Bytes& iv16, bool encrypt, const Bytes& in, Bytes& out,
           Bytes& tag) {
    const ModeRow& row = modeOf(q);
    // 128 picks index 0, 192 index 1, and any other key length index 2.
    const EVP_CIPHER* cipher = row.cipher[q.keyBits == 128 ? 0 : q.keyBits == 192 ? 1 : 2]();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // This first init sets only the cipher and direction, so the GCM and CCM IV length and the CCM
    // tag can be set before the key and IV arrive in the second init.
    bool ok = EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1;
    const uint8_t* iv = iv16.data();
    if (q.mode == 5) ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1;
    if (q.mode == 6) {
        // CCM takes a 12-byte nonce; on decryption the expected tag must be given here, before the
        // key.
        ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr) == 1;
        ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 16, encrypt ? nullptr : tag.data()) == 1;
        // Skipping four bytes makes bytes 4 to 15 of the 16-byte IV the CCM nonce.
        iv += 4;
    }
    // -1 keeps the direction chosen in the first init.
    ok = ok && EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv, -1) == 1;
    // Only CBC uses OpenSSL's own block padding; CFB and OFB pad by hand below, and the other
    // modes stay unpadded.
    EVP_CIPHER_CTX_set_padding(c, q.mode == 1 ? 1 : 0);
    Bytes input = in;
    const bool padByHand = q.mode == 2 || q.mode == 4;
    if (padByHand && encrypt) {
        // The pad is always 1 to 16 bytes, matching cipherLength: 15 bytes get one byte 01, and 16
        // bytes get a full block of sixteen 10s.
        const size_t pad = 16 - input.size() % 16;
        input.insert(input.end(), pad, static_cast<uint8_t>(pad));
    }
    // For GCM decryption the tag must be set before the final call, which checks it.
    if (q.mode == 5 && !encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    // The 32 spare bytes leave room for the block CBC padding adds on encryption.
    out.assign(input.size() + 32, 0);
    int n1 = 0, n2 = 0;
    // CCM takes one update with the whole input (an empty input still needs it) and no final.
    ok = ok && EVP_CipherUpdate(c, out.data(), &n1, input.empty() && q.mode == 6 ? nullptr : input.data(),
                                static_cast<int>(input.size())) == 1;
    // For GCM decryption, final fails on a tag mismatch; for CBC it fails on bad padding.
    if (q.mode != 6) ok = ok && EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    // On any failure the output is emptied.
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    if (ok && aead(q) && encrypt) {
        tag.assign(16, 0);
        // The tag can be read only after the final step, so it is fetched here.
        ok = EVP_CIPHER_CTX_ctrl(c, q.mode == 5 ? EVP_CTRL_GCM_GET_TAG : EVP_CTRL_CCM_GET_TAG, 16, tag.data()) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    if (ok && padByHand && !encrypt) {
        // The last byte gives the pad count; it must be 1 to 16 and no larger than the data, or
        // the call fails.
        const size_t pad = out.empty() ? 0 : out.back();
        if (pad == 0 || pad > 16 || pad > out.size()) return false;
        out.resize(out.size() - pad);
    }
    return ok;
}

}  // namespace

const std::vector<Qop>& standardQops() {
    // Built once; the position in this vector is the QOP index that wrap, unwrap and deriveKeys
    // use.
    static const std::vector<Qop> qops = {{5, 128, 6}, {1, 128, 4}, {5, 192, 6}, {1, 256, 4}};
    return qops;
}

// Each QOP becomes a set of items in the order D0, D3, D4, D5, D1, D2, D6, wrapped in tag E4 plus
// its index (E4 to E7 for four QOPs), all inside one E3.
Bytes qopParcel(const std::vector<Qop>& qops) {
    Bytes all;
    for (size_t i = 0; i < qops.size(); ++i) {
        const Qop& q = qops[i];
        Bytes items;
        append(items, tlv(0xD0, derUnsigned(2)));  // AES
        append(items, tlv(0xD3, derUnsigned(static_cast<uint64_t>(q.mode))));
        append(items, tlv(0xD4, derUnsigned(4)));  // pad count
        append(items, tlv(0xD5, derUnsigned(static_cast<uint64_t>(q.keyBits))));
        append(items, tlv(0xD1, derUnsigned(static_cast<uint64_t>(q.digest))));
        append(items, tlv(0xD2, derUnsigned(5)));  // Diffie-Hellman
        append(items, tlv(0xD6, derUnsigned(2048)));
        append(all, tlv(static_cast<uint8_t>(0xE4 + i), items));
    }
    return tlv(0xE3, all);
}

Acceptor::Acceptor(Options options) : m_options(std::move(options)) {
    BIGNUM* p = nullptr;
    // BN_hex2bn allocates p, which is freed at the end of the constructor.
    BN_hex2bn(&p, m_options.groupBytes == 256 ? kP2048 : kP640);
    m_p = bnBytes(p, m_options.groupBytes);
    m_g.assign(m_options.groupBytes, 0);
    // The generator as groupBytes big-endian bytes with only the last set: the value 2.
    m_g.back() = 2;
    BIGNUM* x = BN_new();
    // With no exponent given, a random 256-bit one is drawn.
    if (m_options.privateKey.empty()) {
        BN_rand(x, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    } else {
        BN_bin2bn(m_options.privateKey.data(), static_cast<int>(m_options.privateKey.size()), x);
    }
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* y = BN_new();
    BN_CTX* bc = BN_CTX_new();
    // The public value is y = 2^x mod p, padded to groupBytes.
    BN_mod_exp(y, g, x, p, bc);
    m_public = bnBytes(y, m_options.groupBytes);
    // The exponent is kept as a BIGNUM owned by this object and freed in the destructor; copying
    // is deleted so there is only one owner.
    m_private = x;
    BN_free(p);
    BN_free(g);
    BN_free(y);
    BN_CTX_free(bc);
}

Acceptor::~Acceptor() { BN_clear_free(static_cast<BIGNUM*>(m_private)); }

Qop Acceptor::qopOf(int index) const {
    // With capability 0x04 the index selects from the configured QOPs without a range check;
    // otherwise every index maps to the one legacy QOP.
    if (m_options.capabilities & 0x04) return m_options.qops[static_cast<size_t>(index)];
    return Qop{4, 128, 4};  // the legacy QOP: AES-128 OFB with pad count, SHA-1
}

bool Acceptor::answer(const Bytes& t1, Bytes& t2) {
    // Token 1: 01 01 01 00, length 64 + n, capabilities 0x15, flags 0, then the block.
    if (t1.size() < 80 || t1[0] != 1 || t1[1] != 1 || t1[2] != 1 || t1[3] != 0) return false;
    // The block length at offset 36 ties the sizes together: a 16-byte header, a 64-byte block and
    // n offer bytes, so n = 100 needs a length field of 164 and a token of 180 bytes.
    const uint32_t n = be32(&t1[36]);
    if (be32(&t1[4]) != 64 + n || be32(&t1[8]) != 0x15 || t1[12] != 0 || t1.size() != 80 + n) return false;
    // The QOP parcel is sent only under capability 0x04; otherwise its length word below is 0.
    Bytes parcel = (m_options.capabilities & 0x04) ? qopParcel(m_options.qops) : Bytes{};
    const size_t p = m_options.groupBytes;
    Bytes body;
    body.insert(body.end(), &t1[16], &t1[20]);  // version, echoed
    // Three lengths, one each for the prime, the generator and the public value, each p bytes.
    put32(body, static_cast<uint32_t>(p));
    put32(body, static_cast<uint32_t>(p));
    put32(body, static_cast<uint32_t>(p));
    // This word lands at token 2 offset 32; initiatorKeyMessage reads it there to decide whether
    // to send the proof.
    put32(body, m_options.verifyKey ? 1 : 0);
    put32(body, static_cast<uint32_t>(parcel.size()));
    // The block is padded to 64 bytes, so the values start at token offset 80 and the public value
    // at 80 + 2p.
    body.resize(64, 0);
    append(body, m_p);
    append(body, m_g);
    append(body, m_public);
    append(body, parcel);
    t2 = {m_options.version, 2, 1, 1};
    put32(t2, static_cast<uint32_t>(body.size()));
    put32(t2, m_options.capabilities);
    put32(t2, 0);
    append(t2, body);
    return true;
}

void Acceptor::deriveKeys(const uint8_t* peerPublic) {
    const size_t p = m_options.groupBytes;
    BIGNUM* peer = BN_bin2bn(peerPublic, static_cast<int>(p), nullptr);
    BIGNUM* prime = BN_bin2bn(m_p.data(), static_cast<int>(p), nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* bc = BN_CTX_new();
    // The shared value is s = peer^x mod p.
    BN_mod_exp(s, peer, static_cast<BIGNUM*>(m_private), prime, bc);
    // The secret as the protocol uses it: the unpadded value, left-aligned in p bytes.
    m_secret.assign(p, 0);
    // BN_bn2bin writes no leading zeros, so a short value sits at the front with zeros after it:
    // with p = 80, a 79-byte value leaves byte 79 zero.
    m_secretShort = static_cast<size_t>(BN_num_bytes(s)) < p;
    BN_bn2bin(s, m_secret.data());
    BN_free(peer);
    BN_free(prime);
    BN_clear_free(s);
    BN_CTX_free(bc);
    // Keys are cut one after another from the secret, and their lengths together must not exceed
    // groupBytes: the standard QOPs take 16, 16, 24 and 32 bytes at offsets 0, 16, 32 and 56.
    if (m_options.capabilities & 0x04) {
        size_t offset = 0;
        for (int i = 0; i < 4; ++i) {
            const Qop& q = m_options.qops[static_cast<size_t>(i)];
            const size_t k = static_cast<size_t>(q.keyBits / 8);
            m_keys[i].key.assign(m_secret.begin() + static_cast<long>(offset), m_secret.begin() + static_cast<long>(offset + k));
            m_keys[i].hashedKey = hashOf(q.digest, m_keys[i].key);
            offset += k;
        }
    } else {
        // The legacy form uses the first 16 bytes as the key and the SHA-1 of the whole secret as
        // the hashed key.
        m_keys[0].key.assign(m_secret.begin(), m_secret.begin() + 16);
        m_keys[0].hashedKey = hashOf(4, m_secret);
    }
}

bool Acceptor::takeKeys(const Bytes& t3) {
    const size_t p = m_options.groupBytes;
    const bool keyed = (m_options.capabilities & 0x01) != 0;
    // The first byte must be 3 under capability 0x01 and 1 otherwise, and the length field must
    // equal the size minus the 16-byte header.
    if (t3.size() < 16 + p || t3[0] != (keyed ? 3 : 1) || t3[1] != 1 || t3[2] != 2 || t3[3] != 0 ||
        be32(&t3[4]) != t3.size() - 16 || be32(&t3[8]) != 0) {
        return false;
    }
    deriveKeys(&t3[16]);
    if (m_options.verifyKey) {
        // The bytes after the public value are a wrap of the secret, opened with the keys just
        // derived; this uses receive sequence 1.
        const std::optional<Bytes> proof = unwrap(Bytes(t3.begin() + static_cast<long>(16 + p), t3.end()));
        return proof.has_value() && *proof == m_secret;
    }
    // Without verification, no bytes may follow the public value.
    return t3.size() == 16 + p;
}

Bytes Acceptor::initiatorKeyMessage(Options options, const Bytes& t2, const Bytes& privateKey, const Bytes& message,
                                    bool conf, int qop, Bytes& wrapToken) {
    options.privateKey = privateKey;
    Acceptor initiator(options);
    // This flag clears the sender bit in the headers it builds, which is the bit unwrap requires
    // to be clear.
    initiator.m_asInitiator = true;
    const size_t p = options.groupBytes;
    // Token 2 needs its header, the block, and p, g and the public value: 80 + 3p bytes.
    if (t2.size() < 80 + 3 * p) throw std::invalid_argument("reference peer: short token 2");
    initiator.deriveKeys(&t2[80 + 2 * p]);
    Bytes t3 = {static_cast<uint8_t>((options.capabilities & 0x01) ? 3 : 1), 1, 2, 0};
    Bytes body = initiator.m_public;
    // The proof is the secret wrapped with confidentiality under QOP 0, and it moves the send
    // counter to 2 before the message wrap.
    if (be32(&t2[32]) != 0) append(body, initiator.wrap(initiator.m_secret, true, 0));
    put32(t3, static_cast<uint32_t>(body.size()));
    put32(t3, 0);
    put32(t3, 0);
    append(t3, body);
    wrapToken = initiator.wrap(message, conf, qop);
    return t3;
}

Bytes Acceptor::header(bool conf, int qop, uint32_t length) const {
    Bytes h;
    if (m_options.capabilities & 0x01) {
        // Keyed header, 16 bytes: 3, 7, a flags byte (0x80 from the acceptor, 0x04 for
        // confidentiality), the QOP index, the length and the 64-bit send sequence.
        h = {3, 7, static_cast<uint8_t>((m_asInitiator ? 0 : 0x80) | (conf ? 0x04 : 0)), static_cast<uint8_t>(qop)};
        put32(h, length);
        put64(h, m_mySeq);
    } else {
        // Legacy header: 1, 3, 2, a direction byte (0 from the initiator), the length, a zero
        // word, the confidentiality flag at byte 12 and three zeros.
        h = {1, 3, 2, static_cast<uint8_t>(m_asInitiator ? 0 : 1)};
        put32(h, length);
        put32(h, 0);
        h.push_back(conf ? 0x04 : 0);
        h.insert(h.end(), 3, 0);
    }
    return h;
}

Bytes Acceptor::wrap(const Bytes& message, bool conf, int qopIndex) {
    const Qop q = qopOf(qopIndex);
    const Keys& keys = m_keys[qopIndex];
    const size_t D = static_cast<size_t>(EVP_MD_get_size(mdOf(q.digest)));
    Bytes token;
    if (m_options.capabilities & 0x10) {
        Bytes data, tag, mac, h;
        if (!conf) {
            // The length counts the message, the 16-byte header and the MAC.
            h = header(false, qopIndex, static_cast<uint32_t>(message.size() + 16 + D));
            Bytes signedPart = message;
            append(signedPart, h);
            mac = hmacOf(q.digest, keys.key, signedPart);
            data = message;
        } else {
            // The ciphertext length is needed in the header before the header is the IV.
            const size_t c = cipherLength(q, message.size() + 16);
            h = header(true, qopIndex, static_cast<uint32_t>(c + D + 16));
            Bytes plain = message;
            append(plain, h);
            if (corruptInnerHeader) plain[plain.size() - 1] ^= 1;
            // The header doubles as the IV, all of it for GCM and bytes 4 to 15 for CCM; the HMAC
            // below covers the ciphertext.
            crypt(q, keys.key, h, true, plain, data, tag);
            mac = hmacOf(q.digest, keys.key, data);
        }
        Bytes items;
        // The header fields are sent again as DER items C0 to C5; the sequence item is 0 outside
        // the keyed form.
        const uint64_t fields[6] = {h[0], h[1], h[2], h[3], be32(&h[4]),
                                    (m_options.capabilities & 0x01) ? (uint64_t{be32(&h[8])} << 32 | be32(&h[12])) : 0};
        for (int i = 0; i < 6; ++i) append(items, tlv(static_cast<uint8_t>(0xC0 + i), derUnsigned(fields[i])));
        // Token layout: E0 holding C0 data, E1 items, C2 MAC, then C3 tag for AEAD modes only.
        Bytes content = tlv(0xC0, data);
        append(content, tlv(0xE1, items));
        append(content, tlv(0xC2, mac));
        if (!tag.empty()) append(content, tlv(0xC3, tag));
        token = tlv(0xE0, content);
    } else {
        const bool keyed = (m_options.capabilities & 0x01) != 0;
        Bytes h;
        if (!conf) {
            h = header(false, qopIndex, static_cast<uint32_t>(message.size() + D + 16));
            Bytes hashed = message;
            // The keyed digest covers the message, the hashed key and the header; the plain form
            // hashes the message alone.
            if (keyed) {
                append(hashed, keys.hashedKey);
                append(hashed, h);
            }
            token = message;
            append(token, hashOf(q.digest, hashed));
            append(token, h);
        } else {
            // The keyed form also encrypts a copy of the header: a 15-byte message with SHA-1
            // under CBC is 15 + 20 + 16 = 51, which pads to 64.
            const size_t plainLength = message.size() + D + (keyed ? 16 : 0);
            h = header(true, qopIndex, static_cast<uint32_t>(cipherLength(q, plainLength)));
            Bytes hashed = message;
            if (keyed) {
                append(hashed, keys.hashedKey);
                append(hashed, h);
            }
            Bytes plain = message;
            append(plain, hashOf(q.digest, hashed));
            if (keyed) append(plain, h);
            Bytes tag;
            // The keyed form uses the header as the IV, the plain legacy form a zero IV.
            crypt(q, keys.key, keyed ? h : Bytes(16, 0), true, plain, token, tag);
            append(token, h);
        }
    }
    // Every wrap counts, the proof of the secret included.
    ++m_mySeq;
    return token;
}

std::optional<Bytes> Acceptor::unwrap(const Bytes& token) {
    const bool keyed = (m_options.capabilities & 0x01) != 0;
    if (m_options.capabilities & 0x10) {
        const uint8_t* at = token.data();
        const uint8_t* end = at + token.size();
        Bytes content, data, items, mac, tag;
        if (!readTlv(at, end, 0xE0, content)) return std::nullopt;
        at = content.data();
        end = at + content.size();
        // C0, E1 and C2 must come in that order; a C3 tag is allowed only as the last item.
        if (!readTlv(at, end, 0xC0, data) || !readTlv(at, end, 0xE1, items) || !readTlv(at, end, 0xC2, mac)) {
            return std::nullopt;
        }
        if (at != end && !readTlv(at, end, 0xC3, tag)) return std::nullopt;
        uint64_t fields[6] = {};
        const uint8_t* i = items.data();
        for (int k = 0; k < 6; ++k) {
            Bytes v;
            if (!readTlv(i, items.data() + items.size(), static_cast<uint8_t>(0xC0 + k), v)) return std::nullopt;
            // Folds the big-endian bytes, so the zero byte derUnsigned may prepend drops out.
            for (uint8_t b : v) fields[k] = (fields[k] << 8) | b;
        }
        Bytes h = {static_cast<uint8_t>(fields[0]), static_cast<uint8_t>(fields[1]), static_cast<uint8_t>(fields[2]),
                   static_cast<uint8_t>(fields[3])};
        put32(h, static_cast<uint32_t>(fields[4]));
        put64(h, fields[5]);
        // Rejects a set sender bit and any sequence other than the next expected one, so a
        // replayed or skipped token fails.
        if (h[0] != 3 || h[1] != 7 || (h[2] & 0x80) != 0 || fields[5] != m_peerSeq) return std::nullopt;
        const Qop q = qopOf(h[3]);
        const Keys& keys = m_keys[h[3]];
        if (!(h[2] & 0x04)) {
            Bytes signedPart = data;
            append(signedPart, h);
            if (hmacOf(q.digest, keys.key, signedPart) != mac) return std::nullopt;
            ++m_peerSeq;
            return data;
        }
        // The MAC over the ciphertext is checked before any decryption.
        if (hmacOf(q.digest, keys.key, data) != mac) return std::nullopt;
        Bytes plain;
        if (!crypt(q, keys.key, h, false, data, plain, tag) || plain.size() < 16) return std::nullopt;
        // The decrypted header copy must match the one sent in clear, which is what
        // corruptInnerHeader breaks.
        if (!std::equal(h.begin(), h.end(), plain.end() - 16)) return std::nullopt;
        plain.resize(plain.size() - 16);
        ++m_peerSeq;
        return plain;
    }
    if (token.size() < 16) return std::nullopt;
    const Bytes h(token.end() - 16, token.end());
    // Plain legacy tokens always use QOP 0; keyed ones take the index from header byte 3.
    const int qopIndex = keyed ? h[3] : 0;
    const Qop q = qopOf(qopIndex);
    const Keys& keys = m_keys[qopIndex];
    const size_t D = static_cast<size_t>(EVP_MD_get_size(mdOf(q.digest)));
    // A plain legacy header must have a zero direction byte, which only an initiator's header
    // carries.
    if (keyed ? (h[0] != 3 || h[1] != 7 || (h[2] & 0x80) != 0) : (h[0] != 1 || h[1] != 3 || h[3] != 0)) {
        return std::nullopt;
    }
    if (keyed && (uint64_t{be32(&h[8])} << 32 | be32(&h[12])) != m_peerSeq) return std::nullopt;
    // The confidentiality flag is in byte 2 of a keyed header and byte 12 of a legacy one.
    const bool conf = ((keyed ? h[2] : h[12]) & 0x04) != 0;
    Bytes plain(token.begin(), token.end() - 16);
    if (conf) {
        Bytes out, tag;
        if (!crypt(q, keys.key, keyed ? h : Bytes(16, 0), false, plain, out, tag)) return std::nullopt;
        plain = out;
        if (keyed) {
            if (plain.size() < 16 || !std::equal(h.begin(), h.end(), plain.end() - 16)) return std::nullopt;
            plain.resize(plain.size() - 16);
        }
    }
    // The digest trailer takes D bytes from the end of what is left.
    if (plain.size() < D) return std::nullopt;
    const Bytes digest(plain.end() - static_cast<long>(D), plain.end());
    plain.resize(plain.size() - D);
    Bytes hashed = plain;
    if (keyed) {
        append(hashed, keys.hashedKey);
        append(hashed, h);
    }
    if (hashOf(q.digest, hashed) != digest) return std::nullopt;
    // The receive counter moves only after the digest matches.
    ++m_peerSeq;
    return plain;
}

}  // namespace refpeer
