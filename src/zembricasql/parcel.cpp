/*
 * Builds and reads parcels. A parcel is a 16-bit flavor followed by a total length that counts the
 * header too. The short form stores that length in 16 bits; the long form sets the long-header bit
 * in the flavor, then has two unused bytes and a 32-bit length. The reading functions go through
 * readParcelHeader and parcelFault, and on a fault they return an empty view, a failed reader or 0
 * instead of reading past the bytes. walkParcels steps through a message body one parcel at a time
 * and keeps the first fault with its offset. The getParcelHeaders functions turn that fault into a
 * driver error of the connection.
 */
#include "zembricasql/parcel.h"

#include <fmt/format.h>

#include "zembricasql/connection.h"
#include "zembricasql/message.h"
#include "zembricasql/names.h"

namespace zembrica {
namespace {

// Reads a parcel header. ok() on the reader is false when the header is cut short.
struct ParcelHeader {
    // The flavor as stored, so it still carries the long-header bit when the long form was read.
    uint16_t flavor = 0;
    size_t headerLength = 0;
    uint64_t totalLength = 0;
};

ParcelHeader readParcelHeader(ByteReader& reader) {
    ParcelHeader header;
    header.flavor = reader.readU16();
    // The long-header bit alone decides the form, so the flavor has to be read before the length.
    if ((header.flavor & kLongParcelHeaderBit) != 0) {
        header.headerLength = kLongParcelHeaderLength;
        reader.skip(2);
        header.totalLength = reader.readU32();
    } else {
        header.headerLength = kShortParcelHeaderLength;
        header.totalLength = reader.readU16();
    }
    return header;
}

// The reason the parcel at the start of bytes is not sound, or "" when it is.
std::string parcelFault(ByteView bytes, ParcelHeader& header) {
    ByteReader reader(bytes);
    header = readParcelHeader(reader);
    if (reader.failed()) {
        return fmt::format("parcel header cut short: {} bytes left", bytes.size());
    }
    // Without this check, callers that compute totalLength - headerLength would wrap around, and
    // walkParcels would never move its offset forward.
    if (header.totalLength < header.headerLength) {
        return fmt::format("parcel length {} is less than its {}-byte header", header.totalLength,
                           header.headerLength);
    }
    // This bound is what keeps every later subspan on the parcel inside the bytes given.
    if (header.totalLength > bytes.size()) {
        return fmt::format("parcel length {} runs past the {} bytes left", header.totalLength, bytes.size());
    }
    return {};
}

}  // namespace

void appendParcel(std::vector<uint8_t>& out, uint16_t flavor, std::span<const ByteView> pieces) {
    uint64_t bodyLength = 0;
    for (ByteView piece : pieces) {
        bodyLength += piece.size();
    }
    ByteWriter writer(out);
    // For a 100-byte body, the short form is used whenever 100 plus the short header length fits
    // kMaxShortParcelLength, and its length field holds that sum.
    if (bodyLength + kShortParcelHeaderLength <= kMaxShortParcelLength) {
        out.reserve(out.size() + kShortParcelHeaderLength + bodyLength);
        writer.writeU16(flavor);
        writer.writeU16(static_cast<uint16_t>(bodyLength + kShortParcelHeaderLength));
    } else {
        // Bodies are bounded by the largest message body the session allows, far below 4 GiB.
        out.reserve(out.size() + kLongParcelHeaderLength + bodyLength);
        writer.writeU16(static_cast<uint16_t>(flavor | kLongParcelHeaderBit));
        // The reader skips these two bytes.
        writer.writeU16(0);
        writer.writeU32(static_cast<uint32_t>(bodyLength + kLongParcelHeaderLength));
    }
    for (ByteView piece : pieces) {
        writer.writeBytes(piece);
    }
}

std::vector<uint8_t> makeParcel(uint16_t flavor, std::span<const ByteView> pieces) {
    std::vector<uint8_t> parcel;
    appendParcel(parcel, flavor, pieces);
    return parcel;
}

std::vector<uint8_t> makeParcel(uint16_t flavor, std::initializer_list<ByteView> pieces) {
    return makeParcel(flavor, std::span<const ByteView>(pieces.begin(), pieces.size()));
}

uint16_t parcelFlavor(ByteView parcel) {
    ByteReader reader(parcel);
    return reader.readU16();
}

// Clears the long-header bit, so both forms of the same parcel kind give one value.
uint16_t cookedParcelFlavor(ByteView parcel) { return parcelFlavor(parcel) & ~kLongParcelHeaderBit; }

bool isAPH(ByteView parcel) { return (parcelFlavor(parcel) & kLongParcelHeaderBit) != 0; }

size_t parcelHeaderLength(ByteView parcel) { return isAPH(parcel) ? kLongParcelHeaderLength : kShortParcelHeaderLength; }

uint32_t parcelLength(ByteView parcel) {
    ByteReader reader(parcel);
    const ParcelHeader header = readParcelHeader(reader);
    // Gives 0 only when the header is cut short; the length is not checked against the bytes that
    // follow.
    return reader.ok() ? static_cast<uint32_t>(header.totalLength) : 0;
}

ByteView constrainedParcelBody(ByteView parcel) {
    ParcelHeader header;
    if (!parcelFault(parcel, header).empty()) {
        return {};
    }
    // The body stops at totalLength, so any parcels that follow are not part of it.
    return parcel.subspan(header.headerLength, header.totalLength - header.headerLength);
}

ByteReader parcelBodyReader(ByteView parcel) {
    ParcelHeader header;
    if (!parcelFault(parcel, header).empty()) {
        ByteReader failed;
        failed.fail();
        return failed;
    }
    return ByteReader(parcel.subspan(header.headerLength, header.totalLength - header.headerLength));
}

size_t remainingBytesAfterParcel(ByteView parcel) {
    ParcelHeader header;
    if (!parcelFault(parcel, header).empty()) {
        return 0;
    }
    // These are the bytes of the parcels after this one.
    return parcel.size() - header.totalLength;
}

// An unsound parcel has no next one, so a loop over nextParcel() always ends.
ByteView nextParcel(ByteView parcel) {
    ParcelHeader header;
    if (!parcelFault(parcel, header).empty()) {
        return {};
    }
    return parcel.subspan(header.totalLength);
}

Error makeMalformedParcelError(const zembricaConnection& con, ByteView parcel, const Error& cause) {
    return con.makeDriverError(cause, "Malformed parcel {} {} of {} bytes", flavorName(parcelFlavor(parcel)),
                               cookedParcelFlavor(parcel), parcelLength(parcel));
}

ParcelWalk walkParcels(ByteView body, size_t maxParcels) {
    ParcelWalk walk;
    if (body.empty()) {
        walk.fault = "the message body holds no parcel";
        return walk;
    }
    size_t offset = 0;
    // The walk ends at maxParcels, at the exact end of the body, or at the first fault. Parcels
    // read before a fault stay in walk.parcels, and each one runs from its header to the end of
    // the body.
    while (walk.parcels.size() < maxParcels) {
        const ByteView rest = body.subspan(offset);
        ParcelHeader header;
        std::string fault = parcelFault(rest, header);
        if (!fault.empty()) {
            walk.fault = fmt::format("{} at byte offset {} of {}", fault, offset, body.size());
            break;
        }
        walk.parcels.push_back(rest);
        offset += header.totalLength;  // at least the header length, so the walk always moves on
        // parcelFault has checked totalLength against the bytes left, so offset can reach
        // body.size() but never pass it.
        if (offset == body.size()) {
            break;
        }
    }
    return walk;
}

Result<ParcelList> getParcelHeadersFromCurrent(const zembricaConnection& con, ByteView body) {
    ParcelWalk walk = walkParcels(body);
    // One fault rejects the whole body, even when earlier parcels were read.
    if (!walk.fault.empty()) {
        return con.makeDriverError(Error(), "Malformed message body: {}", walk.fault);
    }
    return std::move(walk.parcels);
}

Result<ParcelList> getParcelHeadersFromMessage(const zembricaConnection& con, ByteView message) {
    // The parcels start right after the fixed message header.
    if (message.size() < kMessageHeaderSize) {
        return con.makeDriverError(Error(), "Malformed message body: message of {} bytes is shorter than its header",
                                   message.size());
    }
    return getParcelHeadersFromCurrent(con, message.subspan(kMessageHeaderSize));
}

uint16_t peekCookedParcelFlavor(const ParcelList& parcels) {
    return parcels.empty() ? 0 : cookedParcelFlavor(parcels.front());
}

uint16_t peekNextCookedParcelFlavor(ByteView parcel) {
    const ByteView next = nextParcel(parcel);
    // Two bytes are enough to read a flavor. An unsound parcel, or one that ends the bytes, gives
    // 0, the same value an empty list gives in peekCookedParcelFlavor.
    return next.size() >= 2 ? cookedParcelFlavor(next) : 0;
}

}  // namespace zembrica
