/*
 * Parses an AuthMech parcel in two passes. A header reader checks the flavor and the declared
 * length against the bytes given. A second reader, limited to the declared length, takes the OID
 * as a view into the parcel. When the indicator is 1, that reader then walks the property records
 * and sets the two default flags from non-zero values.
 */
#include "zembsso/authmech.h"

#include "platform/byte_reader.h"

namespace zembsso {

namespace {

constexpr size_t kFixedPart = 12;      // flavor, length, indicator, OID length
constexpr size_t kPropertyRecord = 12;  // DataId, length, type, value

}  // namespace

AuthMechParse parseAuthMechParcel(std::span<const uint8_t> parcel, AuthMechParcel& out) {
    out = AuthMechParcel{};
    zembrica::ByteReader header(parcel);
    const uint16_t flavor = header.readU16();
    const uint16_t declared = header.readU16();
    if (!header.ok()) return AuthMechParse::Malformed;
    if (flavor != kAuthMechFlavor) return AuthMechParse::OtherFlavor;
    // Under 12 bytes the fixed part cannot fit. Bytes past the declared length are never read.
    if (declared < kFixedPart || declared > parcel.size()) return AuthMechParse::Malformed;

    zembrica::ByteReader reader(parcel.first(declared));
    // The second reader starts at the parcel's first byte, so flavor and length are passed over
    // again.
    reader.skip(4);
    const uint32_t indicator = reader.readU32();
    const uint32_t oidLength = reader.readU32();
    if (!reader.ok() || oidLength > reader.remaining()) return AuthMechParse::Malformed;
    out.oid = reader.readBytes(oidLength);
    // Only an indicator of 1 leads to property records.
    if (indicator != 1) return AuthMechParse::Parsed;

    while (!reader.atEnd()) {
        // Each record is read through its own reader, and `reader` moves only by the checked
        // length. Example: DataId 16, length 12, any type, value 1 sets gatewayDefault and moves
        // 12 bytes on.
        zembrica::ByteReader record(reader.rest());
        const uint16_t dataId = record.readU16();
        const uint16_t length = record.readU16();
        if (!record.ok()) return AuthMechParse::Malformed;
        // A zero length ends the walk even when bytes remain.
        if (length == 0) break;
        if (length < kPropertyRecord || length > reader.remaining()) return AuthMechParse::Malformed;
        record.skip(4);  // type: the value field is read whatever the type
        const uint32_t value = record.readU32();
        if (value != 0 && dataId == kAuthMechDefaultMechanism) out.gatewayDefault = true;
        if (value != 0 && dataId == kAuthMechDefaultNegotiatingMechanism) out.gatewayDefaultNego = true;
        reader.skip(length);
    }
    return AuthMechParse::Parsed;
}

}  // namespace zembsso
