// The AuthMech parcel of the gateway's configuration response: one mechanism it offers, as
// the DER contents of its OID, and optionally property records saying whether it is the
// gateway's default (or default negotiating) mechanism. The parcel comes from the network,
// so every length in it is checked against the parcel before anything is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zembsso {

inline constexpr uint16_t kAuthMechFlavor = 167;

// Property records of the parcel that the adapter reads.
inline constexpr uint16_t kAuthMechDefaultMechanism = 16;
inline constexpr uint16_t kAuthMechDefaultNegotiatingMechanism = 112;

struct AuthMechParcel {
    std::span<const uint8_t> oid;  // view into the parcel
    bool gatewayDefault = false;   // DataId 16 with a non-zero value
    bool gatewayDefaultNego = false;  // DataId 112 with a non-zero value
};

enum class AuthMechParse { Parsed, OtherFlavor, Malformed };

// Reads the parcel (its first two bytes are the flavor). The declared parcel length must fit
// in the bytes given (bytes after it are ignored), the OID must fit in it, and each property
// record must hold its 12 bytes and end inside the parcel; the walk ends at the parcel's end
// or at a record whose length is 0.
AuthMechParse parseAuthMechParcel(std::span<const uint8_t> parcel, AuthMechParcel& out);

}  // namespace zembsso
