/*
 * Makes and checks JSON Web Tokens with one RSA key pair, generated once per process. makeJwt
 * writes a header naming the algorithm, then the payload, then a signature picked by JwtSigning:
 * RS256 with the private key, HS256 keyed with the public key's PEM text, or none. Each part is
 * base64url without padding. checkJwt splits a token at its two dots and decodes and parses the
 * header and payload. It accepts only an RS256 signature that verifies against the same key, then
 * tests exp, nbf, iss, aud and sub in that order. It returns the first refusal it meets, or the
 * subject.
 */
#include "peer/jwt_tokens.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace zbpeer {

namespace {

using Bytes = std::vector<uint8_t>;

// Each 3 bytes become 4 characters. A leftover byte gives 2 characters and two leftover bytes give
// 3, with no '=' padding. For example, "M" (0x4D) becomes "TQ".
std::string base64url(const Bytes& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (data.size() - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (data.size() - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        for (int s = 18; s >= 6; s -= 6) out += alphabet[(v >> s) & 63];
    }
    return out;
}

// Collects 6 bits per character and emits a byte each time 8 bits are ready; leftover bits are
// dropped. For example, "TQ" gives the one byte 0x4D. Any character outside the alphabet, '='
// included, makes the whole decode fail.
std::optional<Bytes> unbase64url(const std::string& text) {
    Bytes out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        int d = -1;
        if (c >= 'A' && c <= 'Z') d = c - 'A';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
        else if (c >= '0' && c <= '9') d = c - '0' + 52;
        else if (c == '-') d = 62;
        else if (c == '_') d = 63;
        if (d < 0) return std::nullopt;
        v = (v << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(v >> bits));
        }
    }
    return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Casts the type-erased key back to the OpenSSL type it was stored as.
EVP_PKEY* keyOf(const JwtTestKey& k) { return static_cast<EVP_PKEY*>(k.key.get()); }

// Two calls: the first asks for the signature size, the second signs. On any failure the signature
// stays empty.
Bytes rs256(const std::string& input) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    Bytes sig;
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, keyOf(jwtTestKey())) == 1 &&
        EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const uint8_t*>(input.data()), input.size()) == 1) {
        sig.resize(n);
        EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const uint8_t*>(input.data()), input.size());
        // The second resize keeps only the length actually written, which can be less than the
        // size reported first.
        sig.resize(n);
    }
    EVP_MD_CTX_free(md);
    return sig;
}

// HMAC-SHA256 always yields 32 bytes, so the buffer is sized for that.
Bytes hs256(const std::string& key, const std::string& input) {
    Bytes mac(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(input.data()),
         input.size(), mac.data(), &n);
    return mac;
}

}  // namespace

// call_once makes concurrent first callers generate the key only once. The static then serves
// every later call in the process.
const JwtTestKey& jwtTestKey() {
    static JwtTestKey k;
    static std::once_flag once;
    std::call_once(once, [] {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        // The shared_ptr's deleter frees the EVP_PKEY when the last copy goes away.
        k.key = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        // The memory BIO's data is not null-terminated, so it is copied by the length returned
        // here.
        const long n = BIO_get_mem_data(bio, &data);
        k.publicPem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    });
    return k;
}

std::string makeJwt(const nlohmann::json& payload, JwtSigning signing) {
    // Every value other than RS256 and None names HS256.
    const char* alg = signing == JwtSigning::RS256 ? "RS256" : signing == JwtSigning::None ? "none" : "HS256";
    const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
    const std::string input = base64url(bytesOf(header.dump())) + "." + base64url(bytesOf(payload.dump()));
    Bytes signature;
    if (signing == JwtSigning::RS256) signature = rs256(input);
    // None leaves the signature empty, so the token ends with a bare dot.
    if (signing == JwtSigning::HS256WithPublicKey) signature = hs256(jwtTestKey().publicPem, input);
    return input + "." + base64url(signature);
}

JwtVerdict checkJwt(const std::string& token, const JwtCheck& check, std::time_t now) {
    JwtVerdict verdict;
    // The token needs exactly two dots. A missing second dot, or a third one, fails before
    // anything is decoded.
    const size_t a = token.find('.');
    const size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
        verdict.refusal = "The token is not a signed JSON Web Token.";
        return verdict;
    }
    const auto header = unbase64url(token.substr(0, a));
    const auto payload = unbase64url(token.substr(a + 1, b - a - 1));
    const auto signature = unbase64url(token.substr(b + 1));
    if (!header || !payload || !signature) {
        verdict.refusal = "The token is not a signed JSON Web Token.";
        return verdict;
    }
    // Parsing without exceptions turns bad JSON into a discarded value, which then fails the
    // is_object test.
    const nlohmann::json h = nlohmann::json::parse(header->begin(), header->end(), nullptr, false);
    const nlohmann::json p = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
    // Only RS256 passes here, so "none" and HS256 tokens are refused before any signature is
    // checked.
    if (!h.is_object() || !p.is_object() || !h.contains("alg") || h["alg"] != "RS256") {
        verdict.refusal = "The token's signing algorithm is not accepted.";
        return verdict;
    }
    // The signed input is everything before the second dot, exactly as makeJwt built it.
    const std::string input = token.substr(0, b);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool signedWell =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, keyOf(jwtTestKey())) == 1 &&
        EVP_DigestVerify(md, signature->data(), signature->size(), reinterpret_cast<const uint8_t*>(input.data()),
                         input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!signedWell) {
        verdict.refusal = "The token's signature does not verify.";
        return verdict;
    }
    // A claim that is missing or not a number counts as absent; get<long> truncates a fractional
    // number.
    const auto number = [&](const char* name) -> std::optional<long> {
        if (!p.contains(name) || !p[name].is_number()) return std::nullopt;
        return p[name].get<long>();
    };
    const std::optional<long> exp = number("exp");
    const std::optional<long> nbf = number("nbf");
    // exp is required and the skew extends it. With exp 1000 and skew 60, the token passes until
    // now is 1060. nbf is optional and the skew moves it earlier.
    if (!exp || *exp + check.skewSeconds < now) {
        verdict.refusal = "The token has expired.";
        return verdict;
    }
    if (nbf && *nbf - check.skewSeconds > now) {
        verdict.refusal = "The token is not valid yet.";
        return verdict;
    }
    // iss must equal the expected issuer exactly; a claim that is not a string never matches.
    if (!p.contains("iss") || p["iss"] != check.issuer) {
        verdict.refusal = "The token's issuer is not trusted.";
        return verdict;
    }
    // A missing aud becomes a null JSON value, which is neither a string nor an array, so it is
    // refused.
    const nlohmann::json& aud = p.contains("aud") ? p["aud"] : nlohmann::json();
    const bool audienceMatches =
        (aud.is_string() && aud == check.audience) ||
        (aud.is_array() && std::find(aud.begin(), aud.end(), check.audience) != aud.end());
    if (!audienceMatches) {
        verdict.refusal = "The token is meant for another audience.";
        return verdict;
    }
    if (!p.contains("sub") || !p["sub"].is_string()) {
        verdict.refusal = "The token names no subject.";
        return verdict;
    }
    verdict.subject = p["sub"].get<std::string>();
    return verdict;
}

}  // namespace zbpeer
