// A small acceptor written directly on OpenSSL (BIGNUM, EVP, HMAC), independent of the
// project's algorithm layer and token code: it reads token 1, answers with token 2, takes
// token 3, and wraps and unwraps messages in the three protection forms. Tests run the real
// initiator against it, so that a misreading of byte order, IV or key slices shows up as a
// failure instead of cancelling out between two halves of the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace refpeer {

using Bytes = std::vector<uint8_t>;

struct Qop {
    int mode;     // 1 CBC, 2 CFB, 4 OFB, 5 GCM, 6 CCM, 7 CTR
    int keyBits;  // 128, 192, 256
    int digest;   // 4 SHA-1, 6 SHA-256, 7 SHA-512
};

// The four QOPs the reference acceptor negotiates: GCM and CBC alternating, by key length.
const std::vector<Qop>& standardQops();

struct Options {
    uint32_t capabilities = 0x15;  // the set token 2 announces
    bool verifyKey = false;
    std::vector<Qop> qops = standardQops();  // with capability 0x04; parcel order
    size_t groupBytes = 256;                 // 256 (2048-bit group) or 80 (640-bit group)
    uint8_t version = 3;                     // token 2's version byte
    Bytes privateKey;                        // big-endian exponent; empty: a random one
};

class Acceptor {
public:
    explicit Acceptor(Options options);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Checks token 1's layout (false when it is not as expected) and builds token 2.
    bool answer(const Bytes& token1, Bytes& token2);
    // Reads token 3: the initiator's public key, then the proof of the secret when asked.
    // Derives the keys; false when the layout or the proof is wrong.
    bool takeKeys(const Bytes& token3);

    Bytes wrap(const Bytes& message, bool conf, int qop);
    std::optional<Bytes> unwrap(const Bytes& token);

    const Bytes& secret() const { return m_secret; }
    // Whether the group arithmetic gave a value shorter than the group (a leading zero).
    bool secretWasShort() const { return m_secretShort; }
    // Makes the next new-form wraps with confidentiality encrypt a header that differs from
    // the one sent in the clear (a forgery only a key holder can make).
    bool corruptInnerHeader = false;
    uint64_t sendCounter() const { return m_mySeq; }

    // The initiator's side of the same exchange, for known-answer vectors: the token 3 an
    // initiator with this private exponent sends after `token2` (with the proof of the
    // secret when token 2 asks for it), and its wrap of `message` once keyed.
    static Bytes initiatorKeyMessage(Options options, const Bytes& token2, const Bytes& privateKey,
                                     const Bytes& message, bool conf, int qop, Bytes& wrapToken);

private:
    struct Keys {
        Bytes key;       // cipher and HMAC key
        Bytes hashedKey; // K'
    };
    Qop qopOf(int index) const;
    Bytes header(bool conf, int qop, uint32_t length) const;
    // The secret from the peer's public value, and the keys from the secret.
    void deriveKeys(const uint8_t* peerPublic);

    bool m_asInitiator = false;  // the sender flag of headers, and which flag unwrap expects

    Options m_options;
    Bytes m_p;
    Bytes m_g;
    void* m_private = nullptr;  // BIGNUM
    Bytes m_public;
    Bytes m_secret;
    bool m_secretShort = false;
    Keys m_keys[4];
    uint64_t m_mySeq = 1;
    uint64_t m_peerSeq = 1;
};

// Hand-made DER of this side: a QOP parcel of the given QOPs.
Bytes qopParcel(const std::vector<Qop>& qops);

}  // namespace refpeer
