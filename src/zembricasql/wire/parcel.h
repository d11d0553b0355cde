// Parcels: the units a message body is made of. A parcel is a header (flavor and total
// length) and its data; the short header is 4 bytes, the long one (bit 15 of the flavor set)
// 8 bytes. This file builds parcels, walks the parcels of a received body and gives the
// accessors every parcel reader uses. The walk hands out views into the message and checks
// every declared length against the bytes that are there; a chain that does not add up is
// refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/errors/errors.h"

namespace zembrica {

class zembricaConnection;

using ByteView = std::span<const uint8_t>;

inline constexpr uint16_t kLongParcelHeaderBit = 0x8000;
inline constexpr size_t kShortParcelHeaderLength = 4;
inline constexpr size_t kLongParcelHeaderLength = 8;
inline constexpr size_t kMaxShortParcelLength = 65535;

// The parcel: the short header when the whole parcel fits in 65535 bytes, else the long
// header; then the pieces in order. Flavors are passed below 0x8000.
std::vector<uint8_t> makeParcel(uint16_t flavor, std::span<const ByteView> pieces);
std::vector<uint8_t> makeParcel(uint16_t flavor, std::initializer_list<ByteView> pieces = {});

// The same, appended to out, for callers that compose a body in place.
void appendParcel(std::vector<uint8_t>& out, uint16_t flavor, std::span<const ByteView> pieces);

// The header alone of a parcel with a body of bodyLength bytes, appended to out: for callers
// that send a large body as a separate piece of the message, so it is copied only once.
void appendParcelHeader(std::vector<uint8_t>& out, uint16_t flavor, uint64_t bodyLength);

// Accessors of a parcel given as the bytes from its header on (to the end of its body or of
// the message body). They are safe on any input: a header cut short reads as flavor 0 and
// length 0, and a body whose length does not fit the bytes given is empty.
uint16_t parcelFlavor(ByteView parcel);
uint16_t cookedParcelFlavor(ByteView parcel);
bool isAPH(ByteView parcel);                          // long header
size_t parcelHeaderLength(ByteView parcel);           // 8 for the long form, 4 for the short
uint32_t parcelLength(ByteView parcel);               // total length, header included
ByteView constrainedParcelBody(ByteView parcel);      // between the header and the total length
size_t remainingBytesAfterParcel(ByteView parcel);
ByteView nextParcel(ByteView parcel);                 // from the next parcel's header on

// A reader over the parcel's body, for the parcel readers; failed when the parcel's header
// or declared length does not fit the bytes given.
ByteReader parcelBodyReader(ByteView parcel);

// The driver error of a parcel whose body is too short for its fields or whose inner
// lengths run past its end: "Malformed parcel NAME NUMBER of LENGTH bytes", with the cause.
Error makeMalformedParcelError(const zembricaConnection& con, ByteView parcel, const Error& cause = Error());

// One entry per parcel of a body, each the bytes from that parcel's header to the end of
// the body (views into the message, which must outlive the list).
using ParcelList = std::vector<ByteView>;

// The parcels of a body as far as the chain is sound, and the reason it is not ("" when the
// whole body is a sound chain of parcels). Stops after maxParcels entries.
struct ParcelWalk {
    ParcelList parcels;
    std::string fault;
};
ParcelWalk walkParcels(ByteView body, size_t maxParcels = SIZE_MAX);

// The parcels of a body, or a driver error naming the malformed parcel: an empty body, a
// header cut short, a total length below the header length or past the end of the body.
// With maxParcels only the first parcels are walked, and only they must be sound.
Result<ParcelList> getParcelHeadersFromCurrent(const zembricaConnection& con, ByteView body,
                                               size_t maxParcels = SIZE_MAX);

// getParcelHeadersFromCurrent of the body of a whole message (the bytes after its header).
Result<ParcelList> getParcelHeadersFromMessage(const zembricaConnection& con, ByteView message,
                                               size_t maxParcels = SIZE_MAX);

// Cooked flavor of the first entry; 0 for an empty list.
uint16_t peekCookedParcelFlavor(const ParcelList& parcels);

// Cooked flavor of the parcel after this one; 0 when this one reaches the end.
uint16_t peekNextCookedParcelFlavor(ByteView parcel);

}  // namespace zembrica
