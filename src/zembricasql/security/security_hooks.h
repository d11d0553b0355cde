// The message-protection calls the transport makes into the security adapter: wrap an
// outgoing message's protected part, unwrap an incoming one, release the adapter's output
// buffer. The transport reaches the adapter only through this interface, so the adapter
// installs its implementation once (installMessageProtection) and tests install doubles.
// Until something is installed, every call answers the adapter's "Invalid parameter value"
// status, as the adapter itself does for a connection without a security record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct security_struct;

namespace zembrica {

// The adapter's invalid-parameter status: a call on a record that is absent.
inline constexpr uint32_t kSecurityStatusInvalidParameter = 1201;

// An output buffer allocated by the adapter: its bytes are copied out by the caller and the
// buffer is then handed back through releaseBuffer.
struct ProtectionBuffer {
    size_t length = 0;
    void* value = nullptr;

    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(value), length}; }
};

class MessageProtection {
public:
    virtual ~MessageProtection() = default;

    // Protects input under the security context of *record; confidentialityRequested is 0 or
    // 1, qop the quality of protection. Returns the major status (0 is success) and writes the
    // minor status, whether confidentiality was applied, and the token in output.
    virtual uint32_t wrap(security_struct** record, uint32_t& minorStatus, int confidentialityRequested, uint32_t qop,
                          std::span<const uint8_t> input, int& confidentialityApplied, ProtectionBuffer& output) = 0;

    // Turns a token made by the gateway's wrap back into the clear bytes.
    virtual uint32_t unwrap(security_struct** record, uint32_t& minorStatus, std::span<const uint8_t> input,
                            ProtectionBuffer& output, int& confidentialityApplied, uint32_t& qopApplied) = 0;

    // Frees an output buffer of wrap or unwrap.
    virtual uint32_t releaseBuffer(uint32_t& minorStatus, ProtectionBuffer& buffer) = 0;
};

// The implementation the transport calls from now on (nullptr restores the default that
// refuses every call). Thread-safe; a call already running keeps the implementation it began
// with.
void installMessageProtection(std::shared_ptr<MessageProtection> protection);
std::shared_ptr<MessageProtection> messageProtection();

}  // namespace zembrica
