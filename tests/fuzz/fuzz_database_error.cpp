// The database error of a Failure or Error parcel from the peer: any bytes, with either header
// form and any declared lengths, give an error text built from the bytes present only.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zembricasql/wire/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zembrica::zembricaConnection con{zembrica::ConParams{}};
    std::span<const uint8_t> parcel(data, size);
    zembrica::Error error = con.makeDatabaseError(parcel);
    if (!error || error.text().find("[Zembrica Database] [Error ") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
