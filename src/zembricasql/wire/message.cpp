/*
 * Builds and reads the fixed-size headers of protocol messages and assembles whole messages from
 * parcels. A message is built by summing the parcel lengths, writing the header with that body
 * length, then placing the parcels after it in order. The connection form takes the session number
 * and nonce from the connection, can draw the next request number, and advances the nonce for
 * every header it writes. parseMessageHeader and MessageBodyLength read the same offsets back. Two
 * bit tables answer whether an activity type produces result-set messages, and the quoting helpers
 * build the credential string.
 */
#include "zembricasql/wire/message.h"

#include <algorithm>
#include <array>
#include <bitset>

#include <fmt/format.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"

namespace zembrica {
namespace {

// Header offsets.
constexpr size_t kOffsetClass = 1;
// The body length is split into two 16-bit halves at offsets 3 and 8. A body of 70000 bytes
// (0x11170) puts 0x0001 at 3 and 0x1170 at 8.
constexpr size_t kOffsetKind = 2;
constexpr size_t kOffsetLengthHigh = 3;
constexpr size_t kOffsetFlags = 5;
constexpr size_t kOffsetLengthLow = 8;
constexpr size_t kOffsetSession = 20;
constexpr size_t kOffsetNonce = 24;
constexpr size_t kOffsetRequestNumber = 32;
constexpr size_t kOffsetCharset = 37;

// parseMessageHeader reads bit 0 of this same byte in a reply as inTransaction.
constexpr uint8_t kRequestFlags = 7;  // byte 5 of every request

// Both bounds are inclusive, so {6, 19} covers 14 activity types.
struct TypeRange {
    uint16_t first;
    uint16_t last;
};

// Each range here lies below 256. std::bitset::set throws std::out_of_range for a type of 256 or
// more, which would fail during static initialization.
template <size_t N>
constexpr std::bitset<256> activitySet(const std::array<TypeRange, N>& ranges) {
    std::bitset<256> set;
    for (const TypeRange& range : ranges) {
        for (size_t type = range.first; type <= range.last; ++type) {
            set.set(type);
        }
    }
    return set;
}

// The ranges {122, 126} here and {122, 123} in kResultSetTypes overlap, so types 122 and 123
// answer true to both tests.
const std::bitset<256> kMessagesResultSetTypes = activitySet(std::to_array<TypeRange>({
    {6, 19},    {23, 24},   {34, 35},   {46, 46},   {97, 101},  {103, 104}, {106, 107}, {114, 115},
    {118, 120}, {122, 126}, {130, 130}, {134, 151}, {154, 154}, {164, 164}, {169, 172}, {177, 183},
    {186, 194}, {216, 221}, {231, 231}, {233, 233}, {237, 238}, {242, 244},
}));

const std::bitset<256> kResultSetTypes = activitySet(std::to_array<TypeRange>({
    {1, 1},     {40, 40},   {49, 51},   {105, 105}, {122, 123}, {152, 153}, {176, 176}, {196, 197},
    {209, 209}, {230, 230}, {246, 246}, {248, 248}, {250, 250},
}));

// Appends the quote, the text with every quote doubled, and the quote again.
void appendQuoted(std::string& out, std::string_view text, char quote) {
    // With quote '"', the text a"b becomes "a""b".
    out.push_back(quote);
    for (char c : text) {
        out.push_back(c);
        if (c == quote) {
            out.push_back(quote);
        }
    }
    out.push_back(quote);
}

// The 52 header bytes: version 3, byte 5 = 7, every byte not named here 0.
void writeHeader(std::span<uint8_t, kMessageHeaderSize> out, uint8_t messageClass, uint8_t kind,
                 uint32_t sessionNumber, uint64_t nonce, uint32_t requestNumber, uint8_t byte37, size_t bodyLength) {
    // Message bodies are bounded by the session's largest body, far below the 4 GiB the
    // header can describe.
    const auto length32 = static_cast<uint32_t>(bodyLength);
    // Writes big-endian: put(20, 0x01020304, 4) stores 01 02 03 04 at offsets 20 to 23.
    auto put = [&](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    };
    // Zeroing first leaves every unnamed header byte 0, whatever the buffer held before.
    std::fill(out.begin(), out.end(), uint8_t{0});
    out[0] = kMessageVersion;
    out[kOffsetClass] = messageClass;
    out[kOffsetKind] = kind;
    put(kOffsetLengthHigh, length32 >> 16, 2);
    out[kOffsetFlags] = kRequestFlags;
    put(kOffsetLengthLow, length32 & 0xFFFF, 2);
    put(kOffsetSession, sessionNumber, 4);
    put(kOffsetNonce, nonce, 8);
    put(kOffsetRequestNumber, requestNumber, 4);
    out[kOffsetCharset] = byte37;
}

}  // namespace

std::optional<MessageHeader> parseMessageHeader(ByteView message) {
    // A message shorter than the header has no header, and nothing is read from it.
    if (message.size() < kMessageHeaderSize) {
        return std::nullopt;
    }
    ByteReader reader(message.first(kMessageHeaderSize));
    MessageHeader header;
    header.version = reader.readU8();
    const uint8_t classByte = reader.readU8();
    // The protected bit is removed from the class and reported in its own flag, so class names
    // match both forms.
    header.messageClass = classByte & ~kProtectedMessageBit;
    header.isProtected = (classByte & kProtectedMessageBit) != 0;
    header.kind = reader.readU8();
    header.bodyLength = MessageBodyLength(message);
    // The reader stands at offset 3 after the kind byte, so skipping 2 reaches the flags at 5. The
    // next skip of 14 reaches the session number at 20. Session, nonce and request number then
    // follow back to back, up to offset 36.
    reader.skip(kOffsetFlags - kOffsetLengthHigh);
    header.inTransaction = (reader.readU8() & 1) != 0;
    reader.skip(kOffsetSession - kOffsetFlags - 1);
    header.sessionNumber = reader.readU32();
    header.nonce = reader.readU64();
    header.requestNumber = reader.readU32();
    return header;
}

// Joins the high half at bytes 3–4 with the low half at bytes 8–9. A buffer too short to hold both
// gives 0.
uint32_t MessageBodyLength(ByteView header) {
    ByteReader reader(header);
    reader.skip(kOffsetLengthHigh);
    const uint32_t high = reader.readU16();
    reader.skip(kOffsetLengthLow - kOffsetLengthHigh - 2);
    const uint32_t low = reader.readU16();
    return reader.ok() ? (high << 16) | low : 0;
}

std::string MessageTitle(ByteView message) {
    // Both name lookups need the full header, so a shorter message gets an empty title.
    if (message.size() < kMessageHeaderSize) {
        return {};
    }
    return fmt::format("{} {}", MessageKind(message[kOffsetKind]),
                       MessageClass(message[kOffsetClass] & ~kProtectedMessageBit));
}

namespace {

// Lays out a header followed by the parcels in one buffer; writeHeaderBytes fills the header
// once the body length is known.
template <typename HeaderWriter>
std::vector<uint8_t> assembleMessage(std::span<const ByteView> parcels, HeaderWriter&& writeHeaderBytes) {
    // Reserving header plus body up front lets the parcels be appended without reallocating.
    size_t bodyLength = 0;
    for (ByteView parcel : parcels) {
        bodyLength += parcel.size();
    }
    std::vector<uint8_t> message;
    message.reserve(kMessageHeaderSize + bodyLength);
    // The buffer is sized to the header first, so the header can be written in place before the
    // parcels are added behind it.
    message.resize(kMessageHeaderSize);
    writeHeaderBytes(std::span<uint8_t, kMessageHeaderSize>(message.data(), kMessageHeaderSize), bodyLength);
    ByteWriter writer(message);
    for (ByteView parcel : parcels) {
        writer.writeBytes(parcel);
    }
    return message;
}

}  // namespace

std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t kind, uint32_t sessionNumber, uint64_t nonce,
                                 uint32_t requestNumber, uint8_t byte37, std::span<const ByteView> parcels) {
    // Every header value comes from the caller, so no connection counter changes.
    return assembleMessage(parcels, [&](std::span<uint8_t, kMessageHeaderSize> header, size_t bodyLength) {
        writeHeader(header, messageClass, kind, sessionNumber, nonce, requestNumber, byte37, bodyLength);
    });
}

std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t kind, uint32_t sessionNumber, uint64_t nonce,
                                 uint32_t requestNumber, uint8_t byte37, std::initializer_list<ByteView> parcels) {
    return makeMessage(messageClass, kind, sessionNumber, nonce, requestNumber, byte37,
                       std::span<const ByteView>(parcels.begin(), parcels.size()));
}

// Unlike the form above, this one goes through writeMessageHeader, so it draws a request number
// when asked and uses up one nonce of the connection.
std::vector<uint8_t> makeMessage(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                                 std::span<const ByteView> parcels) {
    return assembleMessage(parcels, [&](std::span<uint8_t, kMessageHeaderSize> header, size_t bodyLength) {
        writeMessageHeader(con, messageClass, kind, requestNumber, bodyLength, header);
    });
}

std::vector<uint8_t> makeMessage(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                                 std::initializer_list<ByteView> parcels) {
    return makeMessage(con, messageClass, kind, requestNumber, std::span<const ByteView>(parcels.begin(), parcels.size()));
}

void writeMessageHeader(zembricaConnection& con, uint8_t messageClass, uint8_t kind, uint32_t requestNumber,
                        size_t bodyLength, std::span<uint8_t, kMessageHeaderSize> header) {
    const std::string_view kindName = MessageKind(kind);
    const std::string_view className = MessageClass(messageClass & ~kProtectedMessageBit);
    if (con.hasTraceLog()) {
        traceLog("> enter makeMessage {} {} {}", con, kindName, className);
    }
    // The current counter value is used and then advanced. A counter at 5 puts 5 in the header and
    // leaves 6.
    if (requestNumber == kNextRequestNumber) {
        requestNumber = con.m_uCurrentRequestNumber++;
    }
    writeHeader(header, messageClass, kind, con.m_uSessionNumber, con.m_uCryptoNonce, requestNumber, kCharsetCodeUTF8,
                bodyLength);
    // The nonce advances for every header written, so each message from a connection carries a
    // different nonce, even one that is never sent.
    ++con.m_uCryptoNonce;
    if (con.hasTraceLog()) {
        traceLog("< leave makeMessage {} req={} {} {} len={}", con, requestNumber, kindName, className,
                 kMessageHeaderSize + bodyLength);
    }
}

bool messagesResultSet(uint16_t activityType) {
    // Types of 256 or more answer false here instead of reaching std::bitset::test, which would
    // throw.
    return activityType < kMessagesResultSetTypes.size() && kMessagesResultSetTypes.test(activityType);
}

bool resultSetExpected(uint16_t activityType) {
    return activityType < kResultSetTypes.size() && kResultSetTypes.test(activityType);
}

std::string quoteString(std::string_view text, char quote) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    appendQuoted(quoted, text, quote);
    return quoted;
}

std::string doubleQuote(std::string_view text) { return quoteString(text, '"'); }

std::string singleQuote(std::string_view text) { return quoteString(text, '\''); }

// With user u, password p and account a, the result is "u","p",'a'. With omitUserAndPassword set
// and account a, it is ,,'a'. With all three empty, it is empty.
std::string composeCredString(bool omitUserAndPassword, std::string_view user, std::string_view password,
                              std::string_view account) {
    if (omitUserAndPassword) {
        user = {};
        password = {};
    }
    // Room for every quote doubled, reserved up front so that no reallocation leaves a copy
    // of the password behind in freed memory.
    std::string cred;
    // The extra 8 covers the six enclosing quotes and the two commas, and doubling the lengths
    // covers text that is entirely quotes.
    cred.reserve(2 * (user.size() + password.size() + account.size()) + 8);
    if (!user.empty()) {
        appendQuoted(cred, user, '"');
    }
    if (!password.empty() || !account.empty()) {
        cred += ',';
    }
    if (!password.empty()) {
        appendQuoted(cred, password, '"');
    }
    if (!account.empty()) {
        cred += ',';
        appendQuoted(cred, account, '\'');
    }
    return cred;
}

}  // namespace zembrica
