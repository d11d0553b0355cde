/*
 * Encodes and decodes the gateway's wire formats with two big-endian helpers: 52-byte message
 * headers, the parcels inside a message body, WebSocket frame headers and the handshake accept
 * value. The decoders check the span's size before every read. Message body lengths are split
 * across two separated header fields.
 */
#include "peer/gateway_codec.h"

#include <openssl/evp.h>

namespace zbpeer {
namespace {

// Reads width bytes, most significant first; bytes 01 02 give 0x0102. The caller ensures offset +
// width is within the span.
uint64_t readBE(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

// Writes the low width bytes of value, most significant first; higher bits are dropped.
void writeBE(uint8_t* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<MessageHeader> decodeMessageHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMessageHeaderSize) return std::nullopt;
  MessageHeader h;
  h.version = bytes[0];
  h.messageClass = bytes[1];
  h.kind = bytes[2];
  // The 32-bit length is split: bytes 3-4 hold the high half and bytes 8-9 the low half. For
  // 0x00012345, bytes 3-4 are 00 01 and bytes 8-9 are 23 45.
  h.bodyLength = static_cast<uint32_t>(readBE(bytes, 3, 2) << 16 | readBE(bytes, 8, 2));
  h.flags = bytes[5];
  h.sessionNumber = static_cast<uint32_t>(readBE(bytes, 20, 4));
  h.nonce = readBE(bytes, 24, 8);
  h.requestNumber = static_cast<uint32_t>(readBE(bytes, 32, 4));
  h.charset = bytes[37];
  return h;
}

std::array<uint8_t, kMessageHeaderSize> encodeMessageHeader(const MessageHeader& h) {
  // Value-initialised, so every byte not written below is 0.
  std::array<uint8_t, kMessageHeaderSize> out{};
  out[0] = h.version;
  out[1] = h.messageClass;
  out[2] = h.kind;
  writeBE(&out[3], h.bodyLength >> 16, 2);
  out[5] = h.flags;
  writeBE(&out[8], h.bodyLength & 0xFFFF, 2);
  writeBE(&out[20], h.sessionNumber, 4);
  writeBE(&out[24], h.nonce, 8);
  writeBE(&out[32], h.requestNumber, 4);
  out[37] = h.charset;
  return out;
}

Bytes buildMessage(MessageHeader header, std::span<const uint8_t> body) {
  // The body length always comes from the body, overriding whatever the caller set.
  header.bodyLength = static_cast<uint32_t>(body.size());
  auto head = encodeMessageHeader(header);
  Bytes out;
  out.reserve(head.size() + body.size());
  out.assign(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes buildParcel(uint16_t flavor, std::span<const uint8_t> data) {
  Bytes out;
  // 10 data bytes give a short header with a total of 14. 70000 bytes need the long form: flavor |
  // 0x8000, two zero bytes, then a 32-bit total of 70008.
  if (data.size() + 4 <= 0xFFFF) {
    out.resize(4);
    writeBE(&out[0], flavor, 2);
    writeBE(&out[2], data.size() + 4, 2);
  } else {
    out.resize(8);
    writeBE(&out[0], flavor | 0x8000u, 2);
    writeBE(&out[4], data.size() + 8, 4);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An empty body gives an empty list, not nullopt. The parcels' data spans point into body, so body
// must outlive them.
std::optional<std::vector<Parcel>> splitParcels(std::span<const uint8_t> body) {
  std::vector<Parcel> parcels;
  size_t at = 0;
  while (at < body.size()) {
    std::span<const uint8_t> rest = body.subspan(at);
    if (rest.size() < 4) return std::nullopt;
    uint16_t rawFlavor = static_cast<uint16_t>(readBE(rest, 0, 2));
    bool longHeader = (rawFlavor & 0x8000u) != 0;
    size_t headerSize = longHeader ? 8 : 4;
    if (rest.size() < headerSize) return std::nullopt;
    uint64_t total = longHeader ? readBE(rest, 4, 4) : readBE(rest, 2, 2);
    // Rejecting a total smaller than the header also keeps at advancing, so a zero length cannot
    // loop forever.
    if (total < headerSize || total > rest.size()) return std::nullopt;
    parcels.push_back({static_cast<uint16_t>(rawFlavor & 0x7FFFu), longHeader,
                       rest.subspan(headerSize, total - headerSize)});
    at += total;
  }
  return parcels;
}

// Length codes 126 and 127 mean a 16-bit or 64-bit length follows, and the optional 4-byte mask
// comes after it. out is partly filled even when the result is Incomplete.
FrameDecode decodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader& out) {
  if (bytes.size() < 2) return FrameDecode::Incomplete;
  out.final = (bytes[0] & 0x80) != 0;
  out.opcode = bytes[0] & 0x0F;
  out.masked = (bytes[1] & 0x80) != 0;
  out.lengthCode = bytes[1] & 0x7F;
  size_t lengthBytes = out.lengthCode == 126 ? 2 : out.lengthCode == 127 ? 8 : 0;
  out.headerSize = 2 + lengthBytes + (out.masked ? 4 : 0);
  if (bytes.size() < out.headerSize) return FrameDecode::Incomplete;
  out.payloadLength = lengthBytes == 0 ? out.lengthCode : readBE(bytes, 2, lengthBytes);
  // A 64-bit length with the top bit set is Invalid, since that bit must be zero.
  if (lengthBytes == 8 && (out.payloadLength >> 63) != 0) return FrameDecode::Invalid;
  if (out.masked) {
    for (size_t i = 0; i < 4; ++i) out.maskKey[i] = bytes[2 + lengthBytes + i];
  }
  return FrameDecode::Ok;
}

// FIN is always set and the frame is never masked. A 300-byte payload gives 0x82, 126, 0x01, 0x2C.
Bytes encodeFrameHeader(uint64_t payloadLength, uint8_t opcode) {
  Bytes out{static_cast<uint8_t>(0x80 | opcode)};
  if (payloadLength <= 125) {
    out.push_back(static_cast<uint8_t>(payloadLength));
  } else if (payloadLength <= 0xFFFF) {
    out.push_back(126);
    out.resize(4);
    writeBE(&out[2], payloadLength, 2);
  } else {
    out.push_back(127);
    out.resize(10);
    writeBE(&out[2], payloadLength, 8);
  }
  return out;
}

// SHA-1 of the key followed by the fixed GUID that RFC 6455 defines, then base64. The 20-byte
// digest becomes 28 characters, and the buffer leaves room for the NUL that EVP_EncodeBlock
// writes.
std::string webSocketAccept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

}  // namespace zbpeer
