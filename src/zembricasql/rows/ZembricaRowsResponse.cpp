// The head of each response bundle: the statement status, failures and batch statement
// errors, the metadata parcels (DataInfo, PrepInfo, StatementInfo) and the messages result set
// of definition statements. Every count and length read from a parcel is checked against the
// bytes that are there; a parcel that does not add up gives a driver error.
#include <algorithm>

#include "platform/byte_reader.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/responses.h"

namespace zembrica {

namespace {

// Compares lengths first, then each byte folded to lower case through unsigned char, so bytes
// above 127 never reach std::tolower as negative values; a mismatch in length answers false
// without looking at any byte.
bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Answers 0 for an index past the end of the list, so the flavor switches below land in their
// default branches instead of indexing outside the list; an empty bundle therefore reaches the
// unexpected-response error.
uint16_t flavorAt(const ParcelList& parcels, size_t i) {
    return i < parcels.size() ? cookedParcelFlavor(parcels[i]) : 0;
}

// Reads a 2-byte length and then that many bytes of text; callers check in.ok() once after a group
// of reads rather than after each field.
std::string readVarchar(ByteReader& in) {
    const uint16_t length = in.readU16();
    return std::string(in.readText(length));
}

// Only the byte 'Y' counts as true; any other byte, including 'N' or a blank, gives false.
bool readFlag(ByteReader& in) { return in.readU8() == 'Y'; }

// Strips the six ASCII whitespace characters from both ends without copying; a line made only of
// whitespace comes back empty.
std::string_view trimSpace(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Builds a newline-joined text from trimmed, non-empty lines, e.g. "" then "  abc " then " " then
// "def" gives "abc\ndef"; blank lines add nothing, not even a separator.
void appendLine(std::string& text, std::string_view line) {
    line = trimSpace(line);
    if (line.empty()) return;
    if (!text.empty()) text += '\n';
    text += line;
}

// Reads a 2-byte (DATAINFO, PREPINFO) or 8-byte (the X forms) length field by the cooked type.
void readLengthField(ByteReader& in, bool wide, columnMetadata& m) {
    // DECIMAL and the PERIOD range carry two small numbers in the length field instead of a byte
    // count, so they are split out here; every other type stores the field as its byte count.
    const uint16_t cooked = m.M_uCookedDataType;
    const bool decimal = cooked == typecode::kDecimal;
    const bool period = cooked >= typecode::kPeriodDate && cooked <= typecode::kPeriodTimestampWithTimeZone;
    if (!decimal && !period) {
        m.M_uByteCount = wide ? in.readU64() : in.readU16();
        return;
    }
    uint8_t first = 0;
    uint8_t second = 0;
    if (wide) {
        // In the 8-byte form the two values sit at offsets 3 and 7; a short read leaves both at 0
        // and the caller's in.ok() check reports the parcel as malformed.
        const std::span<const uint8_t> field = in.readBytes(8);
        if (field.size() == 8) {
            first = field[3];
            second = field[7];
        }
    } else {
        first = in.readU8();
        second = in.readU8();
    }
    // For DECIMAL the pair is precision and scale, e.g. bytes 18, 2 give precision 18, scale 2 and
    // a byte count derived from 18; for PERIOD types the first byte is the byte count itself.
    if (decimal) {
        m.M_uPrecision = first;
        m.M_uScale = second;
        m.M_uByteCount = byteCountFromDecimalPrecision(first);
    } else {
        m.M_uByteCount = first;
        m.M_uScale = second;
    }
}

}  // namespace

// Picks the Go-side scan type for a column: when typed values are wanted every column is a
// T_ZembricaValue; otherwise binary and locator types scan as byte slices, the exact numeric types
// map to their sized numbers, and everything else is read as a string.
std::string_view outboundType(bool typedValues, uint16_t cooked) {
    if (typedValues) return T_ZembricaValue;
    switch (cooked) {
        case typecode::kBlob:
        case typecode::kBlobLocator:
        case typecode::kClobLocator:
        case typecode::kVarbyte:
        case typecode::kByte:
        case typecode::kLongVarbyte:
        case typecode::kXmlLocator:
        case typecode::kJsonLocator:
            return T_byteSlice;
        case typecode::kFloat: return T_float64;
        case typecode::kInteger: return T_int32;
        case typecode::kSmallint: return T_int16;
        case typecode::kBigint: return T_int64;
        case typecode::kByteint: return T_int8;
        default: return T_string;
    }
}

// Lists every field in one brace-wrapped line for the debug log; the doubled braces are literal
// braces in the format string.
std::string columnMetadata::fieldText() const {
    return fmt::format(
        "{{m_bHasPrecScale:{} m_bHasVarLength:{} M_uRawDataType:{} M_uCookedDataType:{} M_bNullable:{} M_sTypeName:{} "
        "M_sName:{} M_sTitle:{} M_sFormat:{} M_uByteCount:{} M_uPrecision:{} M_uScale:{} M_uServerCharsetCode:{} "
        "M_bCaseSensitive:{} M_sDatabaseName:{} M_sObjectName:{} M_uPosition:{} M_sAsClauseName:{} "
        "M_sDefaultValue:{} M_bIdentityColumn:{} M_bDefinitelyWritable:{} M_bMayBeNull:{} M_bSearchable:{} "
        "M_bWritable:{} M_uUDTKind:{} M_sUDTName:{} M_sDataTypeMiscInfo:{} M_uIntervalDigits:{} "
        "M_uMaxCharacterCount:{} M_bSigned:{} M_bKeyColumn:{} M_bUnique:{} M_bExpression:{} M_bSortable:{} "
        "M_uServerDataType:{}}}",
        m_bHasPrecScale, m_bHasVarLength, M_uRawDataType, M_uCookedDataType, M_bNullable, M_sTypeName, M_sName,
        M_sTitle, M_sFormat, M_uByteCount, M_uPrecision, M_uScale, M_uServerCharsetCode, M_bCaseSensitive,
        M_sDatabaseName, M_sObjectName, M_uPosition, M_sAsClauseName, M_sDefaultValue, M_bIdentityColumn,
        M_bDefinitelyWritable, M_bMayBeNull, M_bSearchable, M_bWritable, M_uUDTKind, M_sUDTName,
        M_sDataTypeMiscInfo, M_uIntervalDigits, M_uMaxCharacterCount, M_bSigned, M_bKeyColumn, M_bUnique,
        M_bExpression, M_bSortable, M_uServerDataType);
}

Error ZembricaRows::processResponseBundle(const Error& cause, ParcelList parcels) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "processResponseBundle {}", *this);
    // In the EXPORT partition the metadata from earlier bundles is kept, and later an unrecognised
    // metadata parcel is stepped over instead of rejected.
    const bool partitionExport = equalsNoCase(c.m_params.M_sPartition, "EXPORT");
    if (!partitionExport) {
        m_aParamMetadata.clear();
        m_aColumnMetadata.clear();
        m_asColumnNames.clear();
        m_atColumnScanTypes.clear();
    }
    // Marks the start of a fake result set for this bundle; fetchMessagesFromResultSet saves and
    // restores this state around its own reads.
    if (m_bFakeResultSets) m_nFakeState = 1;

    // In a batch, any statement-error parcel anywhere in the bundle hands the whole bundle to
    // processStatementErrors, and none of the metadata handling below runs.
    if (m_bProcessingBatchRequest &&
        std::any_of(parcels.begin(), parcels.end(),
                    [](ByteView p) { return cookedParcelFlavor(p) == flavor::PCLSTMTERROR; })) {
        return processStatementErrors(parcels);
    }

    Error kept;
    // Copies the statement number, activity and warning of a status outcome into the rows object
    // so later calls can report them.
    auto store = [&](const StatementOutcome& outcome) {
        m_uStatementNumber = outcome.statementNumber;
        m_uActivityType = outcome.activityType;
        m_uActivityCount = outcome.activityCount;
        m_uWarningCode = outcome.warning.code;
        m_sRawWarningMsg = outcome.warning.rawText;
        m_sWarningMsg = outcome.warning.formattedText;
    };
    const uint16_t f0 = flavorAt(parcels, 0);
    switch (f0) {
        case flavor::PCLSUCCESS: {
            StatementOutcome outcome = processSuccessParcel(c, parcels[0]);
            if (outcome.error) return outcome.error;
            store(outcome);
            break;
        }
        case flavor::PCLFAILURE:
        case flavor::PCLERROR: {
            // Records the failure against the absolute batch row: segment start 100 and statement
            // number 3 give row 103. A later error for the same row replaces the earlier entry.
            if (m_bProcessingBatchRequest) {
                Result<ErrorParcelDetails> details = retrieveErrorParcelDetails(c, parcels[0]);
                if (!details.ok()) return details.error();
                if (!m_batchStatementErrorMap) m_batchStatementErrorMap.emplace();
                const uint32_t row = m_uBatchSegmentStartRow + details.value().statementNumber;
                (*m_batchStatementErrorMap)[row] = {details.value().errorCode, details.value().message};
            }
            ErrorParcelOutcome outcome = processErrorParcel(c, cause, parcels[0]);
            m_uWarningCode = outcome.warning.code;
            m_sRawWarningMsg = outcome.warning.rawText;
            m_sWarningMsg = outcome.warning.formattedText;
            // A failure or error ends the request, so the spool is marked as freed and nothing
            // after the first parcel is read.
            m_bFreedSpool = true;
            return outcome.error;
        }
        case flavor::PCLSTMTSTATUS: {
            StatementOutcome outcome = processStatementStatusParcel(c, parcels[0]);
            store(outcome);
            // The status error is held rather than returned so that the metadata that follows is
            // still parsed and the reader is positioned past it.
            kept = outcome.error;
            break;
        }
        default:
            return c.makeDriverError(Error(), "The Zembrica Database provided unexpected response parcel {} {}",
                                     flavorName(f0), f0);
    }

    // A result-set parcel right after the status is dropped by erasing the first parcel; the
    // remaining parcels shift down one place, so index 1 then names the metadata parcel that
    // followed the result set.
    if (flavorAt(parcels, 1) == flavor::PCLRESULTSET) parcels.erase(parcels.begin());
    const uint16_t f1 = flavorAt(parcels, 1);
    const uint16_t f2 = flavorAt(parcels, 2);
    // A failed statement whose status is followed by metadata still fails: the metadata is read
    // (so the reader stands where it should) and the status error is reported with any other.
    auto finish = [&](Error advanced) { return c.chainErrors(kept, advanced); };
    switch (f1) {
        case flavor::PCLENDREQUEST:
            return kept;
        case flavor::PCLENDSTATEMENT:
            // Positions the reader at the end-statement parcel so the next fetch continues after
            // it.
            positionAt(parcels[1]);
            return kept;
        case flavor::PCLDATAINFO:
        case flavor::PCLDATAINFOX:
            if (Error failed = parseDataInfoParcel(f1, parcels[1])) return finish(failed);
            positionAt(parcels[1]);
            return finish(fetchNextParcel());
        case flavor::PCLPREPINFO:
        case flavor::PCLPREPINFOX:
            if (Error failed = parsePrepInfoParcel(f1, parcels[1])) return finish(failed);
            // When a DataInfo parcel follows the PrepInfo, the reader is positioned on the
            // DataInfo so both are stepped over; only the PrepInfo fields are used.
            positionAt((f2 == flavor::PCLDATAINFO || f2 == flavor::PCLDATAINFOX) ? parcels[2] : parcels[1]);
            return finish(fetchNextParcel());
        case flavor::PCLSTATEMENTINFO:
            // A StatementInfo parcel counts only when its end parcel follows it directly;
            // otherwise it falls through to the export or error handling below.
            if (f2 == flavor::PCLSTATEMENTINFOEND) {
                if (Error failed = parseStatementInfoParcel(parcels[1])) return finish(failed);
                positionAt(parcels[2]);
                return finish(fetchNextParcel());
            }
            break;
        default:
            break;
    }
    if (partitionExport) {
        // Steps past the first parcel and fetches on, whatever parcel follows it.
        positionAt(parcels[0]);
        return finish(fetchNextParcel());
    }
    return finish(c.makeDriverError(Error(), "The Zembrica Database provided unexpected metadata parcel {} {}",
                                    flavorName(f1), f1));
}

Error ZembricaRows::processStatementErrors(const ParcelList& parcels) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "processStatementErrors {}", *this);
    // Holds the status error, if any, to return once every parcel has been looked at.
    Error kept;
    for (const ByteView parcel : parcels) {
        const uint16_t f = cookedParcelFlavor(parcel);
        // Status is taken only while m_uStatementNumber is still zero, so once a parcel sets a
        // nonzero number, later status parcels in the bundle are ignored.
        if ((f == flavor::PCLSTMTSTATUS || f == flavor::PCLSUCCESS) && m_uStatementNumber == 0) {
            StatementOutcome outcome =
                f == flavor::PCLSUCCESS ? processSuccessParcel(c, parcel) : processStatementStatusParcel(c, parcel);
            m_uStatementNumber = outcome.statementNumber;
            m_uActivityType = outcome.activityType;
            m_uActivityCount = outcome.activityCount;
            m_uWarningCode = outcome.warning.code;
            m_sRawWarningMsg = outcome.warning.rawText;
            m_sWarningMsg = outcome.warning.formattedText;
            if (outcome.error) kept = outcome.error;
        } else if (f == flavor::PCLSTMTERROR) {
            // A statement-error parcel that cannot be decoded stops the loop at once, and its
            // error is returned in place of any held status error.
            Result<ErrorParcelDetails> details = retrieveErrorParcelDetails(c, parcel);
            if (!details.ok()) return details.error();
            if (!m_batchStatementErrorMap) m_batchStatementErrorMap.emplace();
            // Uses the same absolute row numbering as processResponseBundle, so errors from either
            // path land under the same keys.
            const uint32_t row = m_uBatchSegmentStartRow + details.value().statementNumber;
            (*m_batchStatementErrorMap)[row] = {details.value().errorCode, details.value().message};
        }
    }
    return kept;
}

Error ZembricaRows::fetchMessagesFromResultSet() {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "fetchMessagesFromResultSet {}", *this);
    // Only an activity type that messagesResultSet accepts, with exactly one column, is read as
    // messages; any other result set is left untouched and no error is given.
    const bool messages = messagesResultSet(m_uActivityType) && m_asColumnNames.size() == 1;
    if (c.hasDebugLog()) debugLog("fetchMessagesFromResultSet: {} bIsMessagesResultSet={}", String(), messages);
    if (!messages) return Error();
    // The fake-result-set state is cleared while the rows are read here and put back afterwards,
    // whether the loop ends normally or on an error.
    const int fakeState = m_nFakeState;
    m_nFakeState = 0;
    // The single column's name is taken as the first message line, and each row's value is
    // appended after it.
    appendLine(m_sWarningMsg, m_asColumnNames.front());
    std::vector<sqldriver::Value> row(1);
    Error err;
    for (;;) {
        // Next reports false once no rows are left; an error ends the loop and is returned to the
        // caller after the state is restored.
        Result<bool> more = Next(row);
        if (!more.ok()) {
            err = more.error();
            break;
        }
        if (!more.value()) {
            if (c.hasDebugLog()) {
                debugLog("fetchMessagesFromResultSet: {} code={} msg={}", String(), m_uWarningCode, m_sWarningMsg);
            }
            break;
        }
        appendLine(m_sWarningMsg, hostValueText(row.front()));
    }
    m_nFakeState = fakeState;
    return err;
}

Error ZembricaRows::parseDataInfoParcel(uint16_t parcelFlavor, ByteView parcel) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "parseDataInfoParcel {}", *this);
    const bool wide = parcelFlavor == flavor::PCLDATAINFOX;
    ByteReader in = parcelBodyReader(parcel);
    // The X form has a 4-byte count and 10-byte items (2-byte type plus 8-byte length); the plain
    // form has a 2-byte count and 4-byte items.
    const uint64_t count = wide ? in.readU32() : in.readU16();
    // Every field item takes at least 4 bytes, so a count larger than the body allows is refused
    // before anything is reserved for it.
    if (!in.ok() || count > in.remaining() / (wide ? 10 : 4)) return makeMalformedParcelError(c, parcel);
    for (uint64_t i = 0; i < count; ++i) {
        columnMetadata m;
        m.M_uRawDataType = in.readU16();
        m.M_uCookedDataType = cookedDataType(m.M_uRawDataType);
        // The lowest bit of the raw type marks the column as nullable.
        m.M_bNullable = (m.M_uRawDataType & 1) != 0;
        readLengthField(in, wide, m);
        if (!in.ok()) return makeMalformedParcelError(c, parcel);
        const DataTypeFacts facts = dataTypeInfo(m.M_uCookedDataType);
        m.m_bHasVarLength = facts.variableLength;
        m.M_sTypeName = facts.sqlTypeName;
        if (c.hasDebugLog()) debugLog("parseDataInfoParcel: {} nColumn={} {}", flavorName(parcelFlavor), i + 1, m.fieldText());
        m_atColumnScanTypes.push_back(outboundType(!m_bHostValues, m.M_uCookedDataType));
        // DataInfo carries no names, so an empty name is added to keep the names, scan types and
        // metadata lists the same length.
        m_asColumnNames.emplace_back();
        m_aColumnMetadata.push_back(std::move(m));
    }
    return Error();
}

Error ZembricaRows::parsePrepInfoParcel(uint16_t parcelFlavor, ByteView parcel) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "parsePrepInfoParcel {}", *this);
    const bool extended = parcelFlavor == flavor::PCLPREPINFOX;
    ByteReader in = parcelBodyReader(parcel);
    // Skips the first 8 bytes of the body, which are not used, to reach the two counts.
    in.skip(8);
    const uint16_t summaries = in.readU16();
    const uint16_t count = in.readU16();
    if (!in.ok()) return makeMalformedParcelError(c, parcel);
    // A nonzero summary count is refused outright, because summary items would change how the
    // column items are laid out.
    if (summaries != 0) return c.makeDriverError(Error(), "Summary items are not supported");
    for (uint16_t i = 0; i < count; ++i) {
        columnMetadata m;
        m.M_uRawDataType = in.readU16();
        m.M_uCookedDataType = cookedDataType(m.M_uRawDataType);
        m.M_bNullable = (m.M_uRawDataType & 1) != 0;
        readLengthField(in, extended, m);
        // The X form adds a charset byte and a byte whose top bit marks the column as case
        // sensitive.
        if (extended) {
            m.M_uServerCharsetCode = in.readU8();
            m.M_bCaseSensitive = (in.readU8() & 0x80) != 0;
        }
        m.M_sName = readVarchar(in);
        m.M_sFormat = readVarchar(in);
        m.M_sTitle = readVarchar(in);
        // A truncated item fails here; a count larger than the body allows fails on the first item
        // that runs short, not before the loop.
        if (!in.ok()) return makeMalformedParcelError(c, parcel);
        const DataTypeFacts facts = dataTypeInfo(m.M_uCookedDataType);
        m.m_bHasVarLength = facts.variableLength;
        m.M_sTypeName = facts.sqlTypeName;
        if (c.hasDebugLog()) debugLog("parsePrepInfoParcel: {} nColumn={} {}", flavorName(parcelFlavor), i + 1, m.fieldText());
        // Input parameters are read in full so the reader keeps its place, but they add no result
        // column.
        if (isInParam(m.M_uRawDataType)) continue;
        m_atColumnScanTypes.push_back(outboundType(!m_bHostValues, m.M_uCookedDataType));
        m_asColumnNames.push_back(m.M_sName);
        m_aColumnMetadata.push_back(std::move(m));
    }
    return Error();
}

Error ZembricaRows::parseStatementInfoParcel(ByteView parcel) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "parseStatementInfoParcel {}", *this);
    ByteReader body = parcelBodyReader(parcel);
    if (!body.ok()) return makeMalformedParcelError(c, parcel);
    uint16_t previousContent = 0;
    int running = 0;
    // Each item is a layout/content/length header followed by that many bytes; the outer reader
    // moves past the whole item, so an unknown layout or leftover bytes inside an item are
    // skipped.
    while (!body.atEnd()) {
        const uint16_t layout = body.readU16();
        const uint16_t content = body.readU16();
        const uint16_t length = body.readU16();
        ByteReader in = body.readReader(length);
        if (!body.ok()) return makeMalformedParcelError(c, parcel);
        // Content type 3 is refused, because summary items are not supported here.
        if (content == 3) return c.makeDriverError(Error(), "Summary items are not supported");

        columnMetadata m;
        std::string extra;
        if (layout == 1) {
            m.M_sDatabaseName = readVarchar(in);
            m.M_sObjectName = readVarchar(in);
            m.M_sName = readVarchar(in);
            m.M_uPosition = in.readU16();
            m.M_sAsClauseName = readVarchar(in);
            m.M_sTitle = readVarchar(in);
            m.M_sFormat = readVarchar(in);
            m.M_sDefaultValue = readVarchar(in);
            m.M_bIdentityColumn = readFlag(in);
            m.M_bDefinitelyWritable = readFlag(in);
            // For this layout nullability comes from its own flag, not from the low bit of the raw
            // type.
            m.M_bNullable = readFlag(in);
            m.M_bMayBeNull = readFlag(in);
            m.M_bSearchable = readFlag(in);
            m.M_bWritable = readFlag(in);
            m.M_uRawDataType = in.readU16();
            m.M_uUDTKind = in.readU16();
            m.M_sUDTName = readVarchar(in);
            m.M_sDataTypeMiscInfo = readVarchar(in);
            m.M_uByteCount = in.readU64();
            m.M_uPrecision = static_cast<uint8_t>(in.readU16());
            m.M_uIntervalDigits = in.readU16();
            m.M_uScale = static_cast<uint8_t>(in.readU16());
            m.M_uServerCharsetCode = in.readU8();
            m.M_uMaxCharacterCount = in.readU64();
            m.M_bCaseSensitive = readFlag(in);
            m.M_bSigned = readFlag(in);
            m.M_bKeyColumn = readFlag(in);
            m.M_bUnique = readFlag(in);
            m.M_bExpression = readFlag(in);
            m.M_bSortable = readFlag(in);
            const uint8_t direction = in.readU8();
            uint16_t structDepth = 0;
            uint8_t temporal = 0;
            std::string attributeName;
            // The optional tail needs at least 7 bytes, that is the depth, temporal byte, an empty
            // attribute name's length and the server type; shorter items keep the defaults.
            if (in.ok() && in.remaining() >= 7) {
                structDepth = in.readU16();
                temporal = in.readU8();
                attributeName = readVarchar(in);
                m.M_uServerDataType = in.readU16();
            }
            std::vector<uint32_t> maxCardinalities;
            std::vector<uint32_t> lowerBounds;
            if (in.ok() && in.remaining() >= 2) {
                const uint16_t dimensions = in.readU16();
                // Two u32 per dimension must be there before anything is reserved for them.
                if (dimensions > in.remaining() / 8) return makeMalformedParcelError(c, parcel);
                for (uint16_t d = 0; d < dimensions; ++d) maxCardinalities.push_back(in.readU32());
                for (uint16_t d = 0; d < dimensions; ++d) lowerBounds.push_back(in.readU32());
            }
            if (!in.ok()) return makeMalformedParcelError(c, parcel);
            if (c.hasDebugLog()) {
                extra = fmt::format(
                    "{{uSPParameterDirection:{} uStructDepth:{} uTemporal:{} sAttributeName:{} "
                    "nArrayNumberOfDimensions:{} auArrayMaxCardinalities:[{}] auArrayLowerBounds:[{}]}}",
                    direction, structDepth, temporal, attributeName, maxCardinalities.size(),
                    fmt::join(maxCardinalities, " "), fmt::join(lowerBounds, " "));
            }
        } else if (layout == 2) {
            // The short layout carries only the type and size fields, so names stay empty and the
            // column name chosen below ends up empty.
            m.M_uRawDataType = in.readU16();
            m.M_uByteCount = in.readU64();
            m.M_uPrecision = static_cast<uint8_t>(in.readU16());
            m.M_uIntervalDigits = in.readU16();
            m.M_uScale = static_cast<uint8_t>(in.readU16());
            if (!in.ok()) return makeMalformedParcelError(c, parcel);
        }
        m.M_uCookedDataType = cookedDataType(m.M_uRawDataType);
        if (m.M_uCookedDataType == typecode::kNumber) {
            // For NUMBER, 0x80 marks an unspecified precision or scale; it becomes precision 40
            // and scale 0.
            if (m.M_uPrecision == 0x80) m.M_uPrecision = 40;
            if (m.M_uScale == 0x80) m.M_uScale = 0;
        }
        const bool described = layout == 1 || layout == 2;
        if (described) {
            // Counts consecutive described items with the same content type, starting again at 1
            // when it changes; the count appears only in the debug log.
            running = content == previousContent ? running + 1 : 1;
            previousContent = content;
        }
        if (c.hasDebugLog()) {
            debugLog("parseStatementInfoParcel: uItemLayoutType={}-{} uItemContentType={}-{}{}", layout,
                     nameOf(LAYOUT_TYPE, layout), content, nameOf(CONTENT_TYPE, content),
                     described ? fmt::format(" nColumn={} {} {}", running, m.fieldText(), extra) : std::string());
        }
        if (!described || isInParam(m.M_uRawDataType)) continue;
        // Only content types 1, 2, 4, 5 and 6 are kept; type 1 becomes parameter metadata and the
        // rest become result columns.
        if (content != 1 && content != 2 && content != 4 && content != 5 && content != 6) continue;
        const DataTypeFacts facts =
            dataTypeInfo(m.M_uServerDataType != 0 ? m.M_uServerDataType : m.M_uCookedDataType);
        m.m_bHasVarLength = facts.variableLength;
        m.m_bHasPrecScale = facts.precisionAndScale;
        m.M_sTypeName = facts.sqlTypeName;
        if (content == 1) {
            m_aParamMetadata.push_back(std::move(m));
            continue;
        }
        // With the column-name option set, the plain name is used even when it is empty; otherwise
        // the AS-clause name, then the plain name, then the title are tried in turn.
        std::string name = c.m_params.M_bColumnName ? m.M_sName
                           : !m.M_sAsClauseName.empty() ? m.M_sAsClauseName
                           : !m.M_sName.empty()         ? m.M_sName
                                                        : m.M_sTitle;
        m_asColumnNames.push_back(std::move(name));
        m_atColumnScanTypes.push_back(outboundType(!m_bHostValues, m.M_uCookedDataType));
        m_aColumnMetadata.push_back(std::move(m));
    }
    return Error();
}

}  // namespace zembrica
