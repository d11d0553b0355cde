/*
 * Builds parcels and reads the chain of parcels in a received message body. Every reader decodes
 * headers through readParcelHeader. Every accessor that returns a body, a rest or a next parcel
 * first passes through checkParcel, which refuses a header cut short, a total length below the
 * header length, or one past the bytes given; such a parcel yields an empty view, a failed reader
 * or 0. walkParcels checks the whole chain before it collects any views, and
 * getParcelHeadersFromCurrent and getParcelHeadersFromMessage turn its fault text into a driver
 * error. Building appends to a caller's vector through ByteWriter, the header first and then the
 * pieces in order.
 */
#include "zembricasql/wire/parcel.h"

#include <fmt/format.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"

namespace zembrica {
namespace {

// The decoded header of one parcel. The flavor keeps its long-header bit, headerLength is 4 or 8
// depending on that bit, and totalLength counts the header as well.
struct ParcelHeader {
    uint16_t flavor = 0;
    size_t headerLength = 0;
    uint64_t totalLength = 0;
};

// Reads a parcel header; the reader fails when the header is cut short.
ParcelHeader readParcelHeader(ByteReader& reader) {
    ParcelHeader header;
    header.flavor = reader.readU16();
    // With bit 15 set the header is 8 bytes: the flavor, 2 bytes passed over, then a u32 total
    // length. Otherwise a u16 total length follows the flavor.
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

enum class ParcelFault { None, HeaderCutShort, LengthBelowHeader, LengthPastEnd };

// Reads the header of the parcel at the start of bytes and checks its length against them.
ParcelFault checkParcel(ByteView bytes, ParcelHeader& header) {
    ByteReader reader(bytes);
    header = readParcelHeader(reader);
    if (reader.failed()) {
        return ParcelFault::HeaderCutShort;
    }
    // This check means every sound parcel spans at least its own header. A walk that advances by
    // totalLength therefore always moves forward, and the body length totalLength minus
    // headerLength cannot wrap.
    if (header.totalLength < header.headerLength) {
        return ParcelFault::LengthBelowHeader;
    }
    // The bytes given may run on past this parcel to the end of the body, so only an overrun is
    // refused; extra bytes are not.
    if (header.totalLength > bytes.size()) {
        return ParcelFault::LengthPastEnd;
    }
    return ParcelFault::None;
}

std::string describeFault(ParcelFault fault, const ParcelHeader& header, size_t offset, size_t bodySize) {
    // The walk only checks offsets below bodySize, so at least one byte is left here and the
    // subtraction cannot wrap.
    const size_t left = bodySize - offset;
    switch (fault) {
        case ParcelFault::HeaderCutShort:
            return fmt::format("parcel header cut short: {} bytes left at byte offset {} of {}", left, offset, bodySize);
        case ParcelFault::LengthBelowHeader:
            return fmt::format("parcel length {} is less than its {}-byte header at byte offset {} of {}",
                               header.totalLength, header.headerLength, offset, bodySize);
        case ParcelFault::LengthPastEnd:
            return fmt::format("parcel length {} runs past the {} bytes left at byte offset {} of {}",
                               header.totalLength, left, offset, bodySize);
        case ParcelFault::None:
            break;
    }
    return {};
}

}  // namespace

void appendParcelHeader(std::vector<uint8_t>& out, uint16_t flavor, uint64_t bodyLength) {
    ByteWriter writer(out);
    // Example: a body of 65531 bytes gives a total of 65535 and the short header; a body of 65532
    // bytes gives the long header with a total of 65540.
    if (bodyLength + kShortParcelHeaderLength <= kMaxShortParcelLength) {
        writer.writeU16(flavor);
        writer.writeU16(static_cast<uint16_t>(bodyLength + kShortParcelHeaderLength));
    } else {
        // Bodies are bounded by the largest message body the session allows, far below 4 GiB.
        writer.writeU16(static_cast<uint16_t>(flavor | kLongParcelHeaderBit));
        // These are the 2 bytes that readParcelHeader passes over in the long form.
        writer.writeU16(0);
        writer.writeU32(static_cast<uint32_t>(bodyLength + kLongParcelHeaderLength));
    }
}

void appendParcel(std::vector<uint8_t>& out, uint16_t flavor, std::span<const ByteView> pieces) {
    // The pieces are summed first because the header that holds their total is written before
    // them.
    uint64_t bodyLength = 0;
    for (ByteView piece : pieces) {
        bodyLength += piece.size();
    }
    appendParcelHeader(out, flavor, bodyLength);
    ByteWriter writer(out);
    for (ByteView piece : pieces) {
        writer.writeBytes(piece);
    }
}

std::vector<uint8_t> makeParcel(uint16_t flavor, std::span<const ByteView> pieces) {
    size_t bodyLength = 0;
    for (ByteView piece : pieces) {
        bodyLength += piece.size();
    }
    std::vector<uint8_t> parcel;
    // Room is reserved for the long header whichever form is chosen, so the vector is allocated
    // once.
    parcel.reserve(kLongParcelHeaderLength + bodyLength);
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

uint16_t cookedParcelFlavor(ByteView parcel) { return parcelFlavor(parcel) & ~kLongParcelHeaderBit; }

bool isAPH(ByteView parcel) { return (parcelFlavor(parcel) & kLongParcelHeaderBit) != 0; }

size_t parcelHeaderLength(ByteView parcel) { return isAPH(parcel) ? kLongParcelHeaderLength : kShortParcelHeaderLength; }

uint32_t parcelLength(ByteView parcel) {
    ByteReader reader(parcel);
    const ParcelHeader header = readParcelHeader(reader);
    // Returns 0 when the header is cut short, the same case the walk refuses.
    return reader.ok() ? static_cast<uint32_t>(header.totalLength) : 0;
}

ByteView constrainedParcelBody(ByteView parcel) {
    ParcelHeader header;
    if (checkParcel(parcel, header) != ParcelFault::None) {
        return {};
    }
    // Example: a short header declaring 10 bytes, over a view of 30 bytes, gives the 6 bytes at
    // offsets 4 to 9; the 20 bytes of later parcels are left out.
    return parcel.subspan(header.headerLength, header.totalLength - header.headerLength);
}

ByteReader parcelBodyReader(ByteView parcel) {
    ParcelHeader header;
    if (checkParcel(parcel, header) != ParcelFault::None) {
        // A default reader is marked failed, so every read the caller makes fails and its single
        // failed() check reports the parcel as malformed.
        ByteReader failed;
        failed.fail();
        return failed;
    }
    return ByteReader(parcel.subspan(header.headerLength, header.totalLength - header.headerLength));
}

size_t remainingBytesAfterParcel(ByteView parcel) {
    ParcelHeader header;
    if (checkParcel(parcel, header) != ParcelFault::None) {
        return 0;
    }
    // This never wraps, because checkParcel has ensured that totalLength is at most parcel.size().
    return parcel.size() - header.totalLength;
}

// An unsound parcel has no next one, so a loop over nextParcel() always ends.
ByteView nextParcel(ByteView parcel) {
    ParcelHeader header;
    if (checkParcel(parcel, header) != ParcelFault::None) {
        return {};
    }
    return parcel.subspan(header.totalLength);
}

Error makeMalformedParcelError(const zembricaConnection& con, ByteView parcel, const Error& cause) {
    // Only the unchecked accessors are used, and they read as 0 on a cut-short header, so this
    // error can be built for any bytes.
    return con.makeDriverError(cause, "Malformed parcel {} {} of {} bytes", flavorName(parcelFlavor(parcel)),
                               cookedParcelFlavor(parcel), parcelLength(parcel));
}

ParcelWalk walkParcels(ByteView body, size_t maxParcels) {
    ParcelWalk walk;
    if (body.empty()) {
        walk.fault = "the message body holds no parcel";
        return walk;
    }
    // First pass: check every parcel and count them, so the list is allocated once.
    size_t count = 0;
    size_t offset = 0;
    ParcelHeader header;
    ParcelFault fault = ParcelFault::None;
    // The loop stops at maxParcels without checking any further parcels, so a fault beyond them is
    // not reported.
    while (count < maxParcels && offset < body.size()) {
        fault = checkParcel(body.subspan(offset), header);
        if (fault != ParcelFault::None) {
            break;
        }
        ++count;
        offset += header.totalLength;  // at least the header length, so the walk always moves on
    }
    // header still holds the fields of the refused parcel, which describeFault reports together
    // with the offset where that parcel began.
    if (fault != ParcelFault::None) {
        walk.fault = describeFault(fault, header, offset, body.size());
    }
    // Second pass over the parcels found sound.
    walk.parcels.reserve(count);
    offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const ByteView rest = body.subspan(offset);
        walk.parcels.push_back(rest);
        // parcelLength equals the totalLength checked in the first pass, so the offsets repeat
        // exactly. Example: a 10-byte body holding a 6-byte and a 4-byte short parcel gives views
        // at offsets 0 and 6.
        offset += parcelLength(rest);
    }
    return walk;
}

Result<ParcelList> getParcelHeadersFromCurrent(const zembricaConnection& con, ByteView body, size_t maxParcels) {
    ParcelWalk walk = walkParcels(body, maxParcels);
    if (!walk.fault.empty()) {
        // Any fault refuses the whole body, even when sound parcels come before it; the parcels
        // already found are dropped.
        return con.makeDriverError(Error(), "Malformed message body: {}", walk.fault);
    }
    return std::move(walk.parcels);
}

Result<ParcelList> getParcelHeadersFromMessage(const zembricaConnection& con, ByteView message, size_t maxParcels) {
    // This is checked first because a subspan starting past the end of a std::span is undefined.
    if (message.size() < kMessageHeaderSize) {
        return con.makeDriverError(Error(), "Malformed message body: message of {} bytes is shorter than its header",
                                   message.size());
    }
    return getParcelHeadersFromCurrent(con, message.subspan(kMessageHeaderSize), maxParcels);
}

uint16_t peekCookedParcelFlavor(const ParcelList& parcels) {
    return parcels.empty() ? 0 : cookedParcelFlavor(parcels.front());
}

uint16_t peekNextCookedParcelFlavor(ByteView parcel) {
    const ByteView next = nextParcel(parcel);
    // nextParcel is empty at the end of the body or for an unsound parcel, and at least 2 bytes
    // are needed to hold a flavor.
    return next.size() >= 2 ? cookedParcelFlavor(next) : 0;
}

}  // namespace zembrica
