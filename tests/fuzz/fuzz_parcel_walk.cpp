// Walks arbitrary bytes as a message body and checks that every parcel handed out lies
// inside the body and that the accessors agree with the walk.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zembricasql/wire/message.h"
#include "zembricasql/wire/parcel.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView body(data, size);
    const ParcelWalk walk = walkParcels(body);

    size_t offset = 0;
    for (ByteView parcel : walk.parcels) {
        check(parcel.data() == data + offset);
        check(parcel.size() == size - offset);
        const uint32_t length = parcelLength(parcel);
        check(length >= parcelHeaderLength(parcel) && length <= parcel.size());
        const ByteView parcelBody = constrainedParcelBody(parcel);
        check(parcelBody.data() == parcel.data() + parcelHeaderLength(parcel));
        check(parcelBody.size() + parcelHeaderLength(parcel) == length);
        check(remainingBytesAfterParcel(parcel) == parcel.size() - length);
        (void)peekNextCookedParcelFlavor(parcel);
        offset += length;
    }
    if (walk.fault.empty()) {
        check(offset == size && !walk.parcels.empty());
    } else {
        check(offset < size || size == 0);
    }

    // Following nextParcel() by hand ends, whatever the bytes.
    size_t steps = 0;
    for (ByteView parcel = body; !parcel.empty(); parcel = nextParcel(parcel)) {
        check(++steps <= size);
    }

    // The same bytes as a whole message.
    (void)parseMessageHeader(body);
    (void)MessageBodyLength(body);
    (void)MessageTitle(body);
    return 0;
}
