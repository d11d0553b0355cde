// The two parcels with which the database asks the client for data before it answers a
// request: ELICITFILE names a client file, ELICITDATA names a deferred large object by its
// token. The readers check every field against the parcel's bytes; a parcel too short for its
// fields is the driver's malformed-parcel error. The uploads themselves are ZembricaRows
// operations (ZembricaRows.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/errors/errors.h"
#include "zembricasql/wire/parcel.h"

namespace zembrica {

class zembricaConnection;

// What an ELICITFILE parcel asks for. Only the name steers the upload; the three leading
// bytes are shown in the DEBUG line.
struct elicitFileRequest {
    uint8_t uLanguage = 0;
    uint8_t uFileType = 0;
    uint8_t uFileSupplied = 0;
    std::string sFileName;
};

// Body: u8 language, u8 file type, u8 file-supplied flag, u8 unused, u16 name length, name.
Result<elicitFileRequest> readElicitFileParcel(const zembricaConnection& con, ByteView parcel);

// Body: the u32 token. The connection keeps tokens as signed 32-bit numbers; the result has
// the same 32 bits, so every token the connection hands out is found again.
Result<int32_t> readElicitDataParcel(const zembricaConnection& con, ByteView parcel);

// Whether the database may have the named file: the name is not empty, holds no NUL byte
// (the platform would open a shorter name), and a string literal of the request text
// (outside comments; doubled quotes undone) is the name or holds it as a word of its own,
// bounded by the literal's ends, white space or one of , ; ! ( ) =.
bool fileNamedByRequest(std::string_view requestText, std::string_view fileName);

// One Elicit message built in place, in a buffer that an upload allocates once and reuses for
// every chunk. The chunk's bytes are read or copied straight to payload(); layOut then writes
// the data parcel's header and prefix before them and the end parcel after them, and leaves
// the message header's bytes and room for a TLS frame header in front, so that the message
// goes out in one write without another copy of the chunk.
class ElicitMessage {
public:
    // Room for chunks of up to maxChunk bytes.
    explicit ElicitMessage(size_t maxChunk);

    // Where a chunk's bytes go (maxChunk bytes); the same place for every chunk.
    std::span<uint8_t> payload() const { return {m_payload, m_maxChunk}; }

    struct Layout {
        std::span<uint8_t> frameRoom;  // free bytes right before the message
        std::span<uint8_t> message;    // from the message header (still to be written) to the end
    };
    // The message around the first length payload bytes: one data parcel of the prefix (none,
    // or a large object's 8 leading bytes) and those bytes, then the end parcel when last.
    Layout layOut(size_t length, std::span<const uint8_t> prefix, bool last);

private:
    size_t m_maxChunk;
    std::unique_ptr<uint8_t[]> m_storage;
    uint8_t* m_payload = nullptr;
    std::vector<uint8_t> m_parcelHeader;  // reused for the parcel headers, which are built by the parcel code
};

}  // namespace zembrica
