/*
 * Decodes the response parcels a reply carries: Error and Failure, Success, StatementStatus, the
 * logon sequence number and the security policy. Each decoder reads the parcel body through
 * parcelBodyReader and checks the reader once, after its fixed fields. A body that is too short,
 * or a parcel whose length does not fit, becomes the malformed-parcel error. Results go into an
 * outcome struct or, for the logon sequence number and the security policy, into the connection's
 * fields. processMessageSuccessOrError takes a whole message and decides from its first parcel
 * whether the reply is an error, and the connection formats every warning text.
 */
#include "zembricasql/wire/responses.h"

#include <fmt/format.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"

namespace zembrica {
namespace {

// Each status item begins with a 6-byte header, a u16 type and a u32 length. Type 1 is the warning
// item, the only type that is decoded.
constexpr uint16_t kWarningStatusItem = 1;
constexpr size_t kStatusItemHeaderLength = 6;      // u16 type, u32 length

// Copies the bytes as they are; no charset conversion is made.
std::string textOf(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The warning of a Success, Failure or Error parcel: the texts stay empty without a text.
DatabaseWarning makeWarning(const zembricaConnection& con, uint16_t code, std::string text) {
    DatabaseWarning warning;
    warning.code = code;
    // The code is kept even when there is no text, and formatting is done only when there is a
    // text to format.
    if (!text.empty()) {
        warning.rawText = std::move(text);
        warning.formattedText = con.formatDatabaseWarning(code, warning.rawText);
    }
    return warning;
}

}  // namespace

Result<ErrorParcelDetails> retrieveErrorParcelDetails(const zembricaConnection& con, ByteView parcel) {
    // Layout: a u16 statement number, 2 bytes passed over, a u16 error code, then a message with a
    // u16 length prefix. The reads are checked once, after the last one, so any short read fails
    // the whole parcel.
    ByteReader body = parcelBodyReader(parcel);
    ErrorParcelDetails details;
    details.statementNumber = body.readU16();
    body.skip(2);  // info
    details.errorCode = body.readU16();
    // The length is read before the bytes. Example: a declared length of 40 with only 12 bytes
    // left fails the reader, and the parcel is refused.
    const ByteView message = body.readBytes(body.readU16());
    if (body.failed()) {
        return makeMalformedParcelError(con, parcel);
    }
    details.message = textOf(message);
    return details;
}

ErrorParcelOutcome processErrorParcel(const zembricaConnection& con, const Error& cause, ByteView parcel) {
    TraceScope trace(con.m_params.M_uLog, "processErrorParcel {}", con);
    ErrorParcelOutcome outcome;
    Result<ErrorParcelDetails> details = retrieveErrorParcelDetails(con, parcel);
    // For an unreadable parcel, the caller's cause is chained to the malformed-parcel error.
    if (!details.ok()) {
        outcome.error = makeMalformedParcelError(con, parcel, cause);
        return outcome;
    }
    if (details.value().errorCode != kErrorCodeThatIsAWarning) {
        // The view runs to the end of the message body, so it is cut to this parcel's own bytes.
        // parcelLength fits here because parcelBodyReader has already accepted that length.
        outcome.error = con.makeChainedDatabaseError(cause, parcel.first(parcelLength(parcel)));
        return outcome;
    }
    // Only the code kErrorCodeThatIsAWarning becomes a warning, which carries the parcel's
    // message; outcome.error stays empty in that case.
    outcome.warning = makeWarning(con, kErrorCodeThatIsAWarning, std::move(details.value().message));
    if (con.hasDebugLog()) {
        debugLog("processErrorParcel {} errorIsReallyWarning {} {}", con, outcome.warning.code,
                 outcome.warning.rawText);
    }
    return outcome;
}

StatementOutcome processSuccessParcel(const zembricaConnection& con, ByteView parcel) {
    StatementOutcome outcome;
    ByteReader body = parcelBodyReader(parcel);
    // Layout: a u16 statement number, a u32 activity count, a u16 warning code, a u16 field count
    // that is only logged, a u16 activity type, then a warning text with a u16 length prefix.
    outcome.statementNumber = body.readU16();
    outcome.activityCount = body.readU32();
    const uint16_t warningCode = body.readU16();
    const uint16_t fieldCount = body.readU16();
    outcome.activityType = body.readU16();
    const ByteView warningText = body.readBytes(body.readU16());
    if (body.failed()) {
        outcome.error = makeMalformedParcelError(con, parcel);
        return outcome;
    }
    outcome.warning = makeWarning(con, warningCode, textOf(warningText));
    if (con.hasDebugLog()) {
        debugLog("processSuccessParcel: {} {} uStatementNumber={} uActivityCount={} uWarningCode={} uFieldCount={} "
                 "uActivityType={} sWarningMsg={}",
                 con, flavorName(parcelFlavor(parcel)), outcome.statementNumber, outcome.activityCount, warningCode,
                 fieldCount, outcome.activityType, outcome.warning.formattedText);
    }
    return outcome;
}

StatementOutcome processStatementStatusParcel(const zembricaConnection& con, ByteView parcel) {
    StatementOutcome outcome;
    ByteReader body = parcelBodyReader(parcel);
    // The fixed part is 28 bytes: status and response mode (1 byte each), 2 bytes passed over, a
    // u32 statement number, a u16 error code, a u16 activity type, a u64 activity count, a u32
    // field count and 4 more bytes passed over. Response mode, error code and field count are only
    // logged.
    const uint8_t status = body.readU8();
    const uint8_t responseMode = body.readU8();
    body.skip(2);
    outcome.statementNumber = body.readU32();
    const uint16_t errorCode = body.readU16();
    outcome.activityType = body.readU16();
    outcome.activityCount = body.readU64();
    const uint32_t fieldCount = body.readU32();
    body.skip(4);  // not read; the status items start at byte 28
    if (body.failed()) {
        outcome.error = makeMalformedParcelError(con, parcel);
        return outcome;
    }

    // Any nonzero status is an error, and the status items are not read.
    if (status != 0) {
        outcome.error = con.makeDriverErrorCode(Error(), kErrorNonSuccessfulStatementStatus,
                                                "The Zembrica Database reported non-successful status code {} for "
                                                "statement {}",
                                                status, outcome.statementNumber);
        return outcome;
    }

    // Status items while a whole item header remains. A warning item is read by its own
    // lengths; every other item is passed over by its declared body length.
    while (body.ok() && body.remaining() >= kStatusItemHeaderLength) {
        const uint16_t itemType = body.readU16();
        const uint32_t itemLength = body.readU32();
        if (itemType != kWarningStatusItem) {
            // A declared length that runs past the end fails the reader, which ends the loop; the
            // failure is reported below.
            body.skip(itemLength);
        } else {
            // itemLength is not used for a warning item; the item's own u32 text length decides
            // how far to read.
            const uint16_t warningCode = body.readU16();
            const uint16_t componentId = body.readU16();
            const ByteView text = body.readBytes(body.readU32());
            if (body.failed()) {
                break;
            }
            // With several warning items, the code and rawText come from the last item, while
            // formattedText joins the text of every item with a newline. Example: texts A then B
            // give rawText B and formattedText A, newline, B.
            outcome.warning.code = warningCode;
            if (!text.empty()) {
                outcome.warning.rawText = textOf(text);
                if (!outcome.warning.formattedText.empty()) {
                    outcome.warning.formattedText += '\n';
                }
                outcome.warning.formattedText += con.formatDatabaseWarning(warningCode, outcome.warning.rawText);
                if (con.hasDebugLog()) {
                    debugLog("processStatementStatusParcel: warning code={} ComponentID={} warning msg={}", warningCode,
                             componentId, outcome.warning.rawText);
                }
            }
        }
    }
    if (body.failed()) {
        // Warnings gathered before the fault are dropped, so the outcome carries only the error.
        outcome.warning = {};
        outcome.error = makeMalformedParcelError(con, parcel);
        return outcome;
    }

    if (con.hasDebugLog()) {
        debugLog("processStatementStatusParcel: {} {} uStatementNumber={} uActivityCount={} uLastWarningCode={} "
                 "uFieldCount={} uActivityType={} sWarningMsg={}, byResponseMode={}, uErrorCode={}",
                 con, flavorName(parcelFlavor(parcel)), outcome.statementNumber, outcome.activityCount,
                 outcome.warning.code, fieldCount, outcome.activityType, outcome.warning.formattedText, responseMode,
                 errorCode);
    }
    return outcome;
}

Error processMessageSuccessOrError(const zembricaConnection& con, ByteView message, bool required) {
    const std::string title = MessageTitle(message);
    TraceScope trace(con.m_params.M_uLog, "processMessageSuccessOrError {} {}", con, title);

    // A body without parcels has no flavor to refuse: where success is not required it is no
    // error, as any other flavor would be; where it is, the missing parcel is refused below.
    if (!required && message.size() == kMessageHeaderSize) {
        return Error();
    }
    // Only the first parcel decides, so only it has to be sound.
    const Result<ParcelList> first = getParcelHeadersFromMessage(con, message, 1);
    if (!first.ok()) {
        return first.error();
    }
    const ByteView parcel = first.value().front();
    const uint16_t flavor = cookedParcelFlavor(parcel);
    switch (flavor) {
        case flavor::PCLSUCCESS:
            return processSuccessParcel(con, parcel).error;
        case flavor::PCLFAILURE:
        case flavor::PCLERROR: {
            // The details are read only to confirm that the parcel holds its fields. Unlike
            // processErrorParcel, there is no warning-code case here and no cause is chained.
            const Result<ErrorParcelDetails> details = retrieveErrorParcelDetails(con, parcel);
            if (!details.ok()) {
                return details.error();
            }
            return con.makeDatabaseError(parcel.first(parcelLength(parcel)));
        }
        case flavor::PCLSTMTSTATUS:
            // A statement the database reports as not successful fails the reply, just as a
            // Failure parcel would; accepting it would report a failed step as success.
            return processStatementStatusParcel(con, parcel).error;
        default:
            // An unexpected first parcel fails the reply only when success is required; otherwise
            // the reply is accepted.
            if (required) {
                return con.makeDriverError(Error(), "{} message contains unexpected parcel {} {}", title,
                                           flavorName(flavor), flavor);
            }
            return Error();
    }
}

Error processLSNParcel(zembricaConnection& con, ByteView parcel) {
    ByteReader body = parcelBodyReader(parcel);
    // The u32 is stored only after the read succeeds, so a short parcel leaves the previous logon
    // sequence number in place.
    const uint32_t logonSequenceNumber = body.readU32();
    if (body.failed()) {
        return makeMalformedParcelError(con, parcel);
    }
    con.m_uLogonSequenceNumber = logonSequenceNumber;
    if (con.hasDebugLog()) {
        debugLog("processLSNParcel: {} {} m_uLogonSequenceNumber={}", con, flavorName(parcelFlavor(parcel)),
                 con.m_uLogonSequenceNumber);
    }
    return Error();
}

Error processSecurityPolicyParcel(zembricaConnection& con, ByteView parcel) {
    ByteReader body = parcelBodyReader(parcel);
    // Layout: two u8 flags, 2 bytes passed over, then a u32 security level. The three connection
    // fields are set together, and only when all reads succeed.
    const uint8_t securityRequired = body.readU8();
    const uint8_t confidentialityRequired = body.readU8();
    body.skip(2);
    const uint32_t securityLevel = body.readU32();
    if (body.failed()) {
        return makeMalformedParcelError(con, parcel);
    }
    con.m_uSecurityRequired = securityRequired;
    con.m_uConfidentialityRequired = confidentialityRequired;
    con.m_uSecurityLevel = securityLevel;
    if (con.hasDebugLog()) {
        debugLog("processSecurityPolicyParcel: {} {} con.m_uSecurityRequired={} con.m_uConfidentialityRequired={} "
                 "con.m_uSecurityLevel={}",
                 con, flavorName(parcelFlavor(parcel)), con.m_uSecurityRequired, con.m_uConfidentialityRequired,
                 con.m_uSecurityLevel);
    }
    return Error();
}

// A pure lookup that uses no connection state: it is true for exactly three codes and false for
// any other.
bool warningIsReallyError(uint16_t warningCode) {
    return warningCode == 5526 || warningCode == 5603 || warningCode == 7980;
}

}  // namespace zembrica
