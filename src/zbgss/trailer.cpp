// The message trailer that follows a mechanism's first token and tells the accepting side
// which mechanism (and which legacy QOP) produced it:
//   06 n <mechanism OID> [46 m <QOP OID>] count(1) length(4, big-endian) version(1)
// The trailer is read from the end of a token that came from the peer, so every offset is
// checked against the token before it is used.
#include <cstring>

#include "platform/byte_reader.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zbgss_minor::fail;
using zbgss_minor::succeed;

// The parts of a trailer that passed every check; the OIDs point into the token.
struct ParsedTrailer {
    // Covers everything from the mechanism OID's tag byte through the version byte, so
    // gssp_remove_trailer can drop the whole trailer by subtracting this value from the token
    // length.
    size_t length = 0;  // T, the whole trailer
    uint8_t count = 0;
    // mech and qop point into the token's own bytes and stay valid only while that buffer does;
    // qop is empty when count is 0.
    zbgss_OID_desc mech{};
    zbgss_OID_desc qop{};
};

// Reads the fixed part from the token's last bytes first, then uses its length field to find where
// the variable part starts, checking each bound before the next read; out is written only when
// every check passes.
bool parseTrailer(const zbgss_buffer_desc& token, ParsedTrailer& out) {
    if (token.length < ZBGSS_TRAILER_FIXED_SIZE || token.value == nullptr) {
        return false;
    }
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(token.value), token.length);

    // The three reads take six bytes in the order count, length, version, mirroring the last three
    // writes in gssp_add_trailer.
    zembrica::ByteReader fixed(bytes.last(ZBGSS_TRAILER_FIXED_SIZE));
    const uint8_t count = fixed.readU8();
    const uint32_t length = fixed.readU32();
    const uint8_t version = fixed.readU8();
    // A count above 1 and any length of 65536 or more are refused.
    if (version != ZBGSS_TRAILER_VERSION || count > 1 || (length >> 16) != 0) {
        return false;
    }
    // The trailer must at least hold the OID's tag and length besides the fixed part.
    if (length > token.length || length < ZBGSS_TRAILER_FIXED_SIZE + 2) {
        return false;
    }

    // last(length) starts at the trailer's first byte and first(...) drops the fixed part, so the
    // reader sees only the tagged OIDs; the check above keeps both spans inside the token.
    zembrica::ByteReader reader(bytes.last(length).first(length - ZBGSS_TRAILER_FIXED_SIZE));
    if (reader.readU8() != ZBGSS_TRAILER_OID_TAG) {
        return false;
    }
    const uint8_t n = reader.readU8();
    // Needs room for the tag and length bytes plus n OID bytes, and with a QOP three more bytes
    // (tag, length, at least one byte). Example: n = 9 with count 1 needs at least 9 + 2 + 3 bytes
    // before the fixed part.
    if (length < size_t{n} + 2 + 3u * count + ZBGSS_TRAILER_FIXED_SIZE) {
        return false;
    }
    const std::span<const uint8_t> mech = reader.readBytes(n);
    std::span<const uint8_t> qop;
    if (count == 1) {
        if (reader.readU8() != ZBGSS_TRAILER_QOP_OID_TAG) {
            return false;
        }
        const uint8_t m = reader.readU8();
        // With a QOP the length must match exactly: n = 9 and m = 5 need 9 + 2 + 5 + 2 bytes
        // before the fixed part.
        if (length != size_t{n} + 2 + size_t{m} + 2 + ZBGSS_TRAILER_FIXED_SIZE) {
            return false;
        }
        qop = reader.readBytes(m);
    }
    // The reads above are not checked one by one; a result is produced only if the reader is still
    // ok after the last of them.
    if (!reader.ok()) {
        return false;
    }
    out.length = length;
    out.count = count;
    // const_cast only adapts to the descriptor's pointer type; the bytes stay in the token and are
    // not written here.
    out.mech = {n, const_cast<uint8_t*>(mech.data())};
    out.qop = {static_cast<OM_uint32>(qop.size()), const_cast<uint8_t*>(qop.data())};
    return true;
}

}  // namespace

// Builds the trailer in a local vector, then allocates one buffer for token plus trailer; the
// token is replaced only after that allocation succeeds, so any failure leaves it as it was.
OM_uint32 gssp_add_trailer(OM_uint32* minor, zbgss_buffer_desc* token, int mech_index) {
    if (token == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_NULL_BUFFER);
    }
    if (pMechInfo == nullptr || mech_index < 0 || mech_index >= MechCount) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
    }
    const MechInfo_t& mech = pMechInfo[mech_index];
    const zbgss_OID_set_desc* qops = mech.pQopOidSet;
    const size_t qop_count = qops == nullptr ? 0 : qops->count;
    // Every length travels in one byte, and the count byte must read back as 0 or 1.
    if (mech.MechOid.length > 255 || qop_count > 1) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
    }
    // Example: a 9-byte mechanism OID and one 5-byte QOP give 9 + 2 + 5 + 2 bytes plus the fixed
    // part; the loop adds the QOP share.
    size_t trailer_length = mech.MechOid.length + 2 + ZBGSS_TRAILER_FIXED_SIZE;
    for (size_t i = 0; i < qop_count; ++i) {
        if (qops->elements[i].length > 255) {
            return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_PROPERTIES_INDEX);
        }
        trailer_length += qops->elements[i].length + 2;
    }

    std::vector<uint8_t> trailer;
    trailer.reserve(trailer_length);
    zembrica::ByteWriter writer(trailer);
    writer.writeU8(ZBGSS_TRAILER_OID_TAG);
    writer.writeU8(static_cast<uint8_t>(mech.MechOid.length));
    writer.writeBytes({static_cast<const uint8_t*>(mech.MechOid.elements), mech.MechOid.length});
    for (size_t i = 0; i < qop_count; ++i) {
        const zbgss_OID_desc& qop = qops->elements[i];
        writer.writeU8(ZBGSS_TRAILER_QOP_OID_TAG);
        writer.writeU8(static_cast<uint8_t>(qop.length));
        writer.writeBytes({static_cast<const uint8_t*>(qop.elements), qop.length});
    }
    // Count, total length and version go last, in the order parseTrailer reads them back from the
    // token's end.
    writer.writeU8(static_cast<uint8_t>(qop_count));
    writer.writeU32(static_cast<uint32_t>(trailer_length));
    writer.writeU8(ZBGSS_TRAILER_VERSION);

    auto* grown = static_cast<unsigned char*>(zbgss_alloc(token->length + trailer_length));
    if (grown == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    // An empty or null token yields a buffer holding only the trailer.
    if (token->length != 0 && token->value != nullptr) {
        std::memcpy(grown, token->value, token->length);
    }
    std::memcpy(grown + token->length, trailer.data(), trailer.size());
    // The old value is released with zbgss_free only after its bytes were copied.
    zbgss_free(token->value);
    token->value = grown;
    token->length += trailer_length;
    return succeed(minor);
}

// Checks structure only: the token is left unchanged and the mechanism OID is not looked up.
OM_uint32 gssp_validate_trailer(OM_uint32* minor, const zbgss_buffer_desc* token) {
    if (token == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_NULL_BUFFER);
    }
    ParsedTrailer parsed;
    if (!parseTrailer(*token, parsed)) {
        return fail(minor, ZBGSS_S_DEFECTIVE_TOKEN, ZBGSS_MINOR_BAD_TRAILER);
    }
    return succeed(minor);
}

// Parses the trailer, maps its mechanism OID to an index, checks any QOP against that mechanism's
// set, and on success hides the trailer by shortening token->length; the bytes stay in the buffer.
OM_uint32 gssp_remove_trailer(OM_uint32* minor, zbgss_buffer_desc* token, int* mech_index,
                              zbgss_OID_set* qop_oid_set, int* trailer_version) {
    // Cleared first so every failure return leaves the caller without a set.
    if (qop_oid_set != nullptr) {
        *qop_oid_set = nullptr;
    }
    if (token == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_NULL_BUFFER);
    }
    ParsedTrailer parsed;
    if (!parseTrailer(*token, parsed)) {
        return fail(minor, ZBGSS_S_DEFECTIVE_TOKEN, ZBGSS_MINOR_BAD_TRAILER);
    }
    // Set before the mechanism lookup, so it is filled even when a later check fails; mech_index
    // is likewise written before the QOP check.
    if (trailer_version != nullptr) {
        *trailer_version = ZBGSS_TRAILER_VERSION;
    }
    // An empty OID would otherwise select the default mechanism.
    const int index = parsed.mech.length == 0 ? -1 : zbgss_INT_OidToMechIndex(&parsed.mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_TRAILER_MECH);
    }
    if (mech_index != nullptr) {
        *mech_index = index;
    }
    if (parsed.count >= 2) {
        return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_TRAILER_QOP);
    }
    const zbgss_OID_set_desc* expected = pMechInfo[index].pQopOidSet;
    // The QOP is compared only when the trailer carries one and the mechanism expects exactly one;
    // in every other case it goes unchecked and *qop_oid_set stays null.
    if (parsed.count == 1 && expected != nullptr && expected->count == 1) {
        zbgss_OID_set received = nullptr;
        OM_uint32 major = gssp_create_empty_oid_set(minor, &received);
        if (!ZBGSS_ERROR(major)) {
            major = gssp_add_oid_set_member(minor, &parsed.qop, &received);
        }
        if (ZBGSS_ERROR(major)) {
            gssp_release_oid_set(nullptr, &received);
            return major;
        }
        int equal = 0;
        // The return status is ignored; equal starts at 0, so if the call leaves it untouched the
        // QOP counts as a mismatch.
        gssp_compare_oid_set(nullptr, received, expected, &equal);
        if (!equal) {
            gssp_release_oid_set(nullptr, &received);
            return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_TRAILER_QOP);
        }
        // On success the caller owns the set; otherwise it is released here.
        if (qop_oid_set != nullptr) {
            *qop_oid_set = received;
        } else {
            gssp_release_oid_set(nullptr, &received);
        }
    }
    token->length -= parsed.length;
    return succeed(minor);
}
