// JSON Web Tokens for tests: an RSA test key, tokens signed with it (or with the forms an
// attacker tries: "alg":"none", HS256 keyed with the public key), and the check a gateway
// makes before it accepts one: RS256 signature against the key, expiry and not-before with a
// clock skew, issuer and audience.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zbpeer {

// The process's RSA test key pair (2048 bits, made on first use).
struct JwtTestKey {
    std::shared_ptr<void> key;  // EVP_PKEY
    std::string publicPem;
};
const JwtTestKey& jwtTestKey();

enum class JwtSigning { RS256, None, HS256WithPublicKey };

// header.payload.signature, each part base64url without padding.
std::string makeJwt(const nlohmann::json& payload, JwtSigning signing = JwtSigning::RS256);

struct JwtCheck {
    std::string issuer = "https://idp.example.test";
    std::string audience = "zembrica";
    long skewSeconds = 60;
};

// The subject of a token that passes every check, or the reason it is refused.
struct JwtVerdict {
    std::optional<std::string> subject;
    std::string refusal;
};
JwtVerdict checkJwt(const std::string& token, const JwtCheck& check, std::time_t now = std::time(nullptr));

}  // namespace zbpeer
