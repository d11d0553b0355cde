/*
 * Builds connections and their error texts and keeps each connection's registry of deferred large
 * objects. Each error constructor opens a trace scope, builds a prefix from the version text and
 * the current session number, passes it with the cause to formatErrorMessage, and logs the result
 * when debug logging is on. makeChainedDatabaseError first pulls the code and message out of a
 * Failure or Error parcel, reading no further than the parcel's bytes. chainErrors and
 * getErrorCode work only on error text. The registry hands out and takes back tokens under
 * m_mutexDeferredLobs, and its trace lines are written outside that lock.
 */
#include "zembricasql/wire/connection.h"

#include <charconv>
#include <limits>

#include "platform/byte_reader.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/errors/package_tables.h"

namespace zembrica {

// Atomic, so connections built on different threads get distinct identities. fetch_add returns the
// old count, so the first connection is "1" and the sixteenth is "10" in hex.
std::atomic<uint64_t> g_uConnectionCount{0};

// m_params is declared before m_uLogonSequenceNumber, so it is already moved in when the sequence
// number is read from it.
zembricaConnection::zembricaConnection(ConParams params)
    : m_sConnectionID(fmt::format("{:x}", g_uConnectionCount.fetch_add(1) + 1)),
      m_params(std::move(params)),
      m_uLogonSequenceNumber(m_params.M_uLogonSequenceNumber) {}

zembricaConnection::~zembricaConnection() = default;

std::string zembricaConnection::String() const {
    // The session number is 0 until the Assign reply sets it, so a trace line before logon shows
    // sess=0.
    return fmt::format("{} con={} sess={}", *G_sVersionNumber.get(), fmt::ptr(this), m_uSessionNumber);
}

Error zembricaConnection::makeDriverErrorMessage(const Error& cause, std::string message) const {
    TraceScope trace(m_params.M_uLog, "makeDriverError {}", *this);
    Error error = formatErrorMessage(cause, fmt::format("[Version {}] [Session {}] [Zembrica SQL Driver] {}",
                                                        *G_sVersionNumber.get(), m_uSessionNumber, message));
    if (hasDebugLog()) {
        debugLog("makeDriverError: {} {}", *this, error);
    }
    return error;
}

Error zembricaConnection::makeDriverErrorCodeMessage(const Error& cause, int number, std::string message) const {
    TraceScope trace(m_params.M_uLog, "makeDriverErrorCode {}", *this);
    Error error =
        formatErrorMessage(cause, fmt::format("[Version {}] [Session {}] [Zembrica SQL Driver] [Error {}] {}",
                                              *G_sVersionNumber.get(), m_uSessionNumber, number, message));
    if (hasDebugLog()) {
        debugLog("makeDriverErrorCode: {} {}", *this, error);
    }
    return error;
}

// Only the five statuses below get their own text. Any other status becomes plain "Error". Both
// statuses are printed in decimal and in hex, for example maj_stat=1206 (0x4B6).
Error zembricaConnection::makeSecurityError(std::string_view call, uint32_t majorStatus, uint32_t minorStatus,
                                            const Error& cause) const {
    TraceScope trace(m_params.M_uLog, "makeSecurityError {}", *this);
    std::string message;
    switch (majorStatus) {
        case 1200:
            message = fmt::format("[Error {}] Memory allocation failure", majorStatus);
            break;
        case 1201:
            message = fmt::format("[Error {}] Invalid parameter value", majorStatus);
            break;
        case 1206:
            message = fmt::format("[Error {}] Gateway does not support logon mechanism {}", majorStatus,
                                  m_params.M_sLogMech);
            break;
        case 1215:
            message = fmt::format("[Error {}] Invalid logon mechanism {}", majorStatus, m_params.M_sLogMech);
            break;
        case 1216:
            message = fmt::format("[Error {}] Character set not supported by logon mechanism {}", majorStatus,
                                  m_params.M_sLogMech);
            break;
        default:
            message = "Error";
            break;
    }
    Error error = formatErrorMessage(
        cause, fmt::format("[Version {}] [Session {}] [Zembrica Security] {} from {} maj_stat={} (0x{:X}) "
                             "min_stat={} (0x{:X})",
                             *G_sVersionNumber.get(), m_uSessionNumber, message, call, majorStatus, majorStatus,
                             minorStatus, minorStatus));
    if (hasDebugLog()) {
        debugLog("makeSecurityError: {} {}", *this, error);
    }
    return error;
}

Error zembricaConnection::formatDatabaseError(const Error& cause, uint16_t code, std::string_view text) const {
    return formatErrorMessage(cause, fmt::format("[Version {}] [Session {}] [Zembrica Database] [Error {}] {}",
                                                 *G_sVersionNumber.get(), m_uSessionNumber, code, text));
}

Error zembricaConnection::makeChainedDatabaseError(const Error& cause, std::span<const uint8_t> parcel) const {
    TraceScope trace(m_params.M_uLog, "makeChainedDatabaseError {}", *this);

    // Parcel header: flavor and 16-bit total length, or, with bit 15 of the flavor set, a
    // 16-bit zero and a 32-bit total length.
    ByteReader header(parcel);
    uint16_t flavor = header.readU16();
    uint64_t total = 0;
    // With bit 15 of the flavor set, the 16-bit length field is zero and a 32-bit total follows
    // it.
    if ((flavor & 0x8000) != 0) {
        header.skip(2);
        total = header.readU32();
    } else {
        total = header.readU16();
    }
    // When the parcel is too short for its header, headerLength becomes the whole parcel, so the
    // body below is empty. A 3-byte parcel gives code 0 and an empty message.
    size_t headerLength = header.ok() ? header.offset() : parcel.size();
    // The declared total is capped at the bytes actually present. A total of 500 on a 40-byte span
    // ends the body at 40, and a total shorter than the header gives an empty body.
    size_t end = static_cast<size_t>(std::min<uint64_t>(total, parcel.size()));
    std::span<const uint8_t> body = end > headerLength ? parcel.subspan(headerLength, end - headerLength)
                                                       : std::span<const uint8_t>();

    // Body: statement number (2), info (2), code (2), message length (2), message. A parcel cut
    // short gives the fields that are there; the message never reaches past the body.
    ByteReader fields(body);
    // Skips the statement number and info words. Only code and message go into the error text.
    fields.skip(4);
    uint16_t code = fields.readU16();
    uint16_t length = fields.readU16();
    // The message is cut to what remains. A length of 50 with 20 bytes left gives a 20-byte
    // message. A failed read of code or length gives an empty message.
    std::span<const uint8_t> message = fields.ok() ? fields.rest().first(std::min<size_t>(length, fields.remaining()))
                                                   : std::span<const uint8_t>();

    Error error = formatDatabaseError(
        cause, code, std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (hasDebugLog()) {
        debugLog("makeChainedDatabaseError: {} {} {}", *this, flavorName(flavor), error);
    }
    return error;
}

std::string zembricaConnection::formatDatabaseWarning(uint16_t code, std::string_view text) const {
    return fmt::format("[Zembrica Database] [Warning {}] {}", code, text);
}

Error zembricaConnection::chainErrors(const Error& chain, const Error& error) const {
    // The joined error is rebuilt from the two texts alone, so only their text carries over.
    if (chain && error) {
        return Error::fromText(chain.text() + "\n" + error.text());
    }
    return chain ? chain : error;
}

int64_t zembricaConnection::getErrorCode(const Error& error) const {
    std::string digits;
    // Uses the pattern from the package tables and takes its first match only, so "[Error 3807]
    // ... [Error 2631]" gives 3807.
    if (!error || !RE2::PartialMatch(error.text(), packageTables().regexErrorCode, &digits)) {
        return 0;
    }
    int64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Digits that overflow int64_t make from_chars report out of range, and the result is then 0,
    // not a truncated number.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return number;
}

int32_t zembricaConnection::registerDeferredLob(std::vector<uint8_t> bytes) {
    if (hasTraceLog()) {
        writeLogText(fmt::format("> enter registerDeferredLob {}\n", *this));
    }
    int32_t token = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
        // Tokens count up from 1. After the largest 32-bit token they start again at 1, passing
        // over tokens whose objects have not been taken back yet.
        constexpr int32_t kLastToken = std::numeric_limits<int32_t>::max();
        // Advances before each check, so the first token is 1. From the largest token, 2147483647,
        // the next try is 1, and if 1 is still held it tries 2, and so on.
        do {
            m_nDeferredLobToken = m_nDeferredLobToken == kLastToken ? 1 : m_nDeferredLobToken + 1;
        } while (m_mapDeferredLobs.contains(m_nDeferredLobToken));
        token = m_nDeferredLobToken;
        m_mapDeferredLobs[token] = std::move(bytes);
    }
    if (hasTraceLog()) {
        writeLogText(fmt::format("< leave registerDeferredLob {} token={}\n", *this, token));
    }
    return token;
}

// A token can be taken back once. The entry is erased, so a second call with the same token
// returns no bytes.
std::optional<std::vector<uint8_t>> zembricaConnection::unRegisterDeferredLob(int32_t token) {
    if (hasTraceLog()) {
        writeLogText(fmt::format("> enter unRegisterDeferredLob {} token={}\n", *this, token));
    }
    std::optional<std::vector<uint8_t>> bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
        auto found = m_mapDeferredLobs.find(token);
        if (found != m_mapDeferredLobs.end()) {
            bytes = std::move(found->second);
            m_mapDeferredLobs.erase(found);
        }
    }
    if (hasTraceLog()) {
        writeLogText(fmt::format("< leave unRegisterDeferredLob {} token={}\n", *this, token));
    }
    return bytes;
}

}  // namespace zembrica
