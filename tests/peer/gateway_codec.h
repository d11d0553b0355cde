// The test gateway's own reading and writing of messages, parcels and WebSocket frames.
// It is written independently of the driver's framing code on purpose: when the two disagree
// about a byte, an end-to-end test fails instead of the mistake cancelling itself out.
// Every decoder works on a byte span and answers "incomplete" or "invalid" instead of reading
// past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zbpeer {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMessageHeaderSize = 52;

// Message kinds and classes as they travel in header bytes 2 and 1.
enum MessageKind : uint8_t {
  kAssign = 1, kReassign = 2, kConnect = 3, kReconnect = 4, kStart = 5, kContinue = 6,
  kAbort = 7, kLogoff = 8, kTest = 9, kConfig = 10, kAuthMethods = 11, kSso = 12,
  kElicit = 13, kElicitStartResp = 14, kMessageReceived = 15,
};
constexpr uint8_t kClassRequest = 1;
constexpr uint8_t kClassResponse = 2;
constexpr uint8_t kClassProtectedBit = 0x80;

// The fields of a 52-byte message header that the gateway cares about.
struct MessageHeader {
  uint8_t version = 3;
  uint8_t messageClass = kClassResponse;  // with the protected bit when set
  uint8_t kind = 0;
  uint8_t flags = 0;                       // byte 5; bit 0 = inside a transaction in responses
  uint32_t bodyLength = 0;                 // bytes 3-4 (high half) and 8-9 (low half)
  uint32_t sessionNumber = 0;
  uint64_t nonce = 0;
  uint32_t requestNumber = 0;
  uint8_t charset = 0;                     // byte 37

  bool isProtected() const { return (messageClass & kClassProtectedBit) != 0; }
};

// Reads a header from the first 52 bytes; nullopt when fewer bytes are given.
std::optional<MessageHeader> decodeMessageHeader(std::span<const uint8_t> bytes);
// Writes the 52 header bytes; every byte the header does not name is 0.
std::array<uint8_t, kMessageHeaderSize> encodeMessageHeader(const MessageHeader& header);
// A whole message: the header (its body length set from the body) followed by the body.
Bytes buildMessage(MessageHeader header, std::span<const uint8_t> body);

// A parcel: short header (flavor, total length) when the total fits 16 bits, else the long
// header (flavor | 0x8000, 0, 32-bit total length).
Bytes buildParcel(uint16_t flavor, std::span<const uint8_t> data);

struct Parcel {
  uint16_t flavor = 0;  // without the long-header bit
  bool longHeader = false;
  std::span<const uint8_t> data;
};
// Splits a message body into parcels; nullopt when a parcel header or length does not fit.
std::optional<std::vector<Parcel>> splitParcels(std::span<const uint8_t> body);

// WebSocket frame header as the gateway reads it (RFC 6455 layout, any opcode, optional mask).
struct FrameHeader {
  bool final = true;
  uint8_t opcode = 2;
  bool masked = false;
  uint8_t lengthCode = 0;  // byte 1 without the mask bit: the length or 126/127
  uint64_t payloadLength = 0;
  std::array<uint8_t, 4> maskKey{};
  size_t headerSize = 2;
};
enum class FrameDecode { Ok, Incomplete, Invalid };
FrameDecode decodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader& out);
// The unmasked binary frame header the gateway writes before a message of the given length,
// always in the shortest length form.
Bytes encodeFrameHeader(uint64_t payloadLength, uint8_t opcode = 2);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string webSocketAccept(const std::string& key);

}  // namespace zbpeer
