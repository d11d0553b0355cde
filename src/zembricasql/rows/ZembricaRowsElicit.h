// The two parcels with which the database asks the client for data before it answers a
// request: ELICITFILE names a client file, ELICITDATA names a deferred large object by its
// token. The readers check every field against the parcel's bytes; a parcel too short for its
// fields is the driver's malformed-parcel error. The uploads themselves are ZembricaRows
// operations (ZembricaRows.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// (the platform would open a shorter name) and appears verbatim in the request text.
bool fileNamedByRequest(std::string_view requestText, std::string_view fileName);

}  // namespace zembrica
