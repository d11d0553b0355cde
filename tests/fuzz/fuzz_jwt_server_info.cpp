// Feeds arbitrary bytes to JWT's ServerInfoToken decoder, the parser of the acceptor's
// answer: header, key exchange parameters and QOP parcel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mech/jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> token(data, data + size);
    zbgss_buffer_desc in{token.size(), token.empty() ? nullptr : token.data()};
    ServerInfoToken_desc decoded{};
    OM_uint32 minor = 0;
    if (!ZBGSS_ERROR(Jwt_DecodeServerInfoToken(&minor, &in, &decoded))) Jwt_ReleaseServerInfoToken(&decoded);
    return 0;
}
