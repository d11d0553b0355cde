// Shared set-up of the ZB2 tests: the security library configured once per process from its
// embedded document with ZB2 bound, and an initiator/acceptor pair driven through ZB2's own
// operations (no trailer), with hooks to alter tokens on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "mech/zb2/zb2.h"

namespace zb2test {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const zbgss_buffer_desc& buffer);
// A buffer descriptor over the bytes (not owned).
zbgss_buffer_desc view(Bytes& bytes);
// Takes a buffer the library allocated: its bytes, and the buffer released.
Bytes take(zbgss_buffer_desc& buffer);

// Configures the library (once per process) with ZB2 bound.
void configureLibrary();

struct Status {
    OM_uint32 major;
    OM_uint32 minor;
};

// Initiator and acceptor contexts, released at the end.
struct Pair {
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    ~Pair();
    Zb2SecCtxDescStruct& init() { return *static_cast<Zb2SecCtxDescStruct*>(initiator); }
    Zb2SecCtxDescStruct& accept() { return *static_cast<Zb2SecCtxDescStruct*>(acceptor); }

    Status initStep(const Bytes* input, Bytes& output);
    Status acceptStep(const Bytes& input, Bytes& output);

    // Runs the whole exchange; `capabilities` replaces the offer's capabilities on the way
    // to the acceptor, `verify` makes the acceptor ask for proof of the secret.
    void establish(uint32_t capabilities = 0x15, bool verify = false);

    Status wrap(bool fromInitiator, const Bytes& message, bool conf, OM_uint32 qop, Bytes& token);
    Status unwrap(bool atInitiator, const Bytes& token, Bytes& message, int* conf = nullptr,
                  OM_uint32* qop = nullptr);
};

// Puts a 32-bit big-endian value into a token.
void put32(Bytes& token, size_t offset, uint32_t value);

}  // namespace zb2test
