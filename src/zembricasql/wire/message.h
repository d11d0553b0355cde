// Messages: the 52-byte header and a body of parcels. This file builds messages (alone and
// with a connection's session number, nonce and request number), reads the header of a
// received one, names it for logs and errors, and holds two small protocol texts: the
// credential text of the logon parcel and the quoting it uses. The builders do not fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/wire/parcel.h"

namespace zembrica {

class zembricaConnection;

inline constexpr size_t kMessageHeaderSize = 52;      // bytes before the first parcel
inline constexpr uint8_t kMessageVersion = 3;
inline constexpr uint8_t kProtectedMessageBit = 0x80;   // in the class byte: bytes 24 on are protected
inline constexpr uint8_t kCharsetCodeUTF8 = 191;         // byte 37 of every request
inline constexpr uint32_t kNextRequestNumber = 0xFFFFFFFF;

// The fields of a received header that the driver reads.
struct MessageHeader {
    uint8_t version = 0;
    uint8_t messageClass = 0;   // protection bit cleared
    bool isProtected = false;
    uint8_t kind = 0;
    uint32_t bodyLength = 0;
    bool inTransaction = false; // bit 0 of byte 5
    uint32_t sessionNumber = 0;
    uint64_t nonce = 0;
    uint32_t requestNumber = 0;
};

// The header of a message, or none when fewer than 52 bytes are given.
std::optional<MessageHeader> parseMessageHeader(ByteView message);

// Body length from bytes 3-4 (high half) and 8-9 (low half); 0 when the header is cut short.
uint32_t MessageBodyLength(ByteView header);

// "KIND CLASS" (for example "Start Request"), each name "unknown" when not in its table;
// empty when the message is shorter than its header.
std::string MessageTitle(ByteView message);

// The message: the header filled from the arguments (version 3, byte 5 = 7, every other
// byte 0) followed by the parcels. The class is written as given, protection bit included.
std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t kind, uint32_t sessionNumber, uint64_t nonce,
                                 uint32_t requestNumber, uint8_t byte37, std::span<const ByteView> parcels);
std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t kind, uint32_t sessionNumber, uint64_t nonce,
                                 uint32_t requestNumber, uint8_t byte37, std::initializer_list<ByteView> parcels);

// The message with the connection's session number and nonce and the UTF-8 code in byte 37.
// kNextRequestNumber takes the connection's next request number and advances it; any other
// number is used as given. The nonce advances after every message, so no two messages of a
// connection carry the same one.
std::vector<uint8_t> makeMessage(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                                 std::span<const ByteView> parcels);
std::vector<uint8_t> makeMessage(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                                 std::initializer_list<ByteView> parcels);

// The header of a message whose body of bodyLength bytes the caller places right after it,
// written into the first kMessageHeaderSize bytes of header, with the connection's numbers as
// makeMessage takes them (the same TRACE lines, request number and nonce): for a large body
// built in place in a buffer the caller reuses.
void writeMessageHeader(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                        size_t bodyLength, std::span<uint8_t, kMessageHeaderSize> header);

// Whether a result set of a statement of this activity type is the statement's messages
// (the statements that create, replace, alter, rename or drop database objects).
bool messagesResultSet(uint16_t activityType);

// Whether a statement of this activity type produces a result set.
bool resultSetExpected(uint16_t activityType);

// The quote, the text with every quote doubled, and the quote again.
std::string quoteString(std::string_view text, char quote);
std::string doubleQuote(std::string_view text);
std::string singleQuote(std::string_view text);

// The credential text of the logon parcel: "user","password",'account' with empty parts
// left out as the logon expects ("u",,'a' and ,,'a'). omitUserAndPassword treats both as
// empty, for mechanisms that derive the credential from the logon itself. The text holds
// the password: callers wipe it after use.
std::string composeCredString(bool omitUserAndPassword, std::string_view user, std::string_view password,
                              std::string_view account);

}  // namespace zembrica
