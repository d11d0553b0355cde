// The reader of a request's result sets: advancing through the reply's parcels (with Continue
// requests when a reply is used up), decoding one record into one value per column or handing
// its fields to a writer of the caller's, the end of a result set and the step to the next statement's bundle, the column types, and Close with
// the cancel request that frees the request's spool.
#include <algorithm>

#include "platform/byte_reader.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/rows/ZembricaRowsHandles.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/responses.h"

namespace zembrica {

namespace {

// Warning code that advanceToRecord and HasNextResultSet both take as the end of the rows,
// whatever parcel is current.
constexpr uint16_t kWarningNoMoreRows = 3514;

// Typed values travel inside the framework's value without an allocation of their own.
static_assert(sizeof(ZembricaValue) <= sqldriver::Value::kInlineCapacity);

// How a column's field lies in a record.
enum class FieldForm { Unsupported, Length8, Length2, Length1, Fixed };

// Inlined into both record walks (the row of values and the caller's writer), where it is a jump
// table; as a call it would be a good part of reading a short field.
[[gnu::always_inline]] inline FieldForm fieldForm(uint16_t cooked) {
    using namespace typecode;
    // Maps a cooked type to its field layout. Length8 fields carry an 8-byte length, Length2 a
    // 2-byte length, Length1 a 1-byte length, and Fixed fields take the column's metadata byte
    // count. Any type not listed here and outside the interval range makes walkRecord fail the
    // whole record.
    switch (cooked) {
        case kBlob: case kClob: case kXml: case kJson:
            return FieldForm::Length8;
        case kBlobLocator: case kClobLocator: case kVarbyte: case kLongVarbyte: case kXmlLocator: case kJsonLocator:
        case kPeriodTimestamp: case kPeriodTimestampWithTimeZone: case kVarchar: case kLongVarchar:
            return FieldForm::Length2;
        case kNumber:
            return FieldForm::Length1;
        case kDecimal: case kPeriodTime: case kPeriodTimeWithTimeZone: case kFloat: case kInteger: case kSmallint:
        case kBigint: case kByte: case kDateInteger: case kByteint: case kPeriodDate: case kChar: case kDateANSI:
        case kTime: case kTimestamp: case kTimeWithTimeZone: case kTimestampWithTimeZone:
            return FieldForm::Fixed;
        default:
            // The INTERVAL codes are tested as a range, so every code from kIntervalYear through
            // kIntervalSecond is read as a fixed field.
            return cooked >= kIntervalYear && cooked <= kIntervalSecond ? FieldForm::Fixed : FieldForm::Unsupported;
    }
}

// A present value keeps the metadata scale only for DECIMAL and the time-based PERIOD types.
bool presentKeepsScale(uint16_t cooked) {
    using namespace typecode;
    // Only these types pass the metadata scale to a present value; every other present value gets
    // scale 0.
    return cooked == kDecimal || cooked == kPeriodTime || cooked == kPeriodTimeWithTimeZone ||
           cooked == kPeriodTimestamp || cooked == kPeriodTimestampWithTimeZone;
}

// A NULL keeps it also for the INTERVAL types with seconds.
bool nullKeepsScale(uint16_t cooked) {
    using namespace typecode;
    // A NULL keeps the scale for the same types, plus the four interval types that carry seconds.
    return presentKeepsScale(cooked) || cooked == kIntervalDayToSecond || cooked == kIntervalHourToSecond ||
           cooked == kIntervalMinuteToSecond || cooked == kIntervalSecond;
}

// Stores the host value of a value into a destination of the row. A text goes into the string
// the destination still holds from the last row, and a number of the kind it holds is
// assigned in place: a fetch loop that reuses its row then allocates and rebuilds nothing once
// the strings are big enough.
// The typed value a destination of the row holds, made first when it holds another kind.
ZembricaValue& typedSlot(sqldriver::Value& dest) {
    // Reuses the ZembricaValue the slot already holds, so a row that is fetched again does not
    // rebuild it.
    if (ZembricaValue* held = dest.get_if<ZembricaValue>()) return *held;
    // Any other kind held by the slot, an empty one included, is replaced by a default value that
    // the caller then sets.
    dest.assign(ZembricaValue());
    return *dest.get_if<ZembricaValue>();
}

void assignHostValue(sqldriver::Value& dest, const ZembricaValue& value) {
    // Text goes through appendString into the string the slot kept from the last row. Once its
    // capacity has grown to fit, later rows reuse that buffer.
    if (value.HostTypeIsText()) {
        if (std::string* text = dest.get_if<std::string>()) {
            text->clear();
            value.appendString(*text);
        } else {
            // The slot held no string, so a new one is assigned; the next row can then reuse it.
            dest.assign(value.String());
        }
        return;
    }
    std::visit(
        [&dest](auto&& v) {
            // A host value of monostate (SQL NULL) leaves the slot empty rather than holding a
            // value.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                dest.reset();
            } else {
                dest.assign(std::move(v));
            }
        },
        value.AsHostType());
}

}  // namespace

// Turns any fetched value into text. Typed values use their own String(), byte values their text
// view, doubles appendShortestFloat, and signed integers to_string.
std::string hostValueText(const sqldriver::Value& value) {
    if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&value)) return typed->String();
    if (const auto* text = sqldriver::any_cast<std::string>(&value)) return *text;
    if (const auto* bytes = sqldriver::any_cast<ValueBytes>(&value)) return std::string(bytes->text());
    if (const auto* d = sqldriver::any_cast<double>(&value)) {
        std::string out;
        appendShortestFloat(out, *d);
        return out;
    }
    if (const auto* i = sqldriver::any_cast<int64_t>(&value)) return std::to_string(*i);
    if (const auto* i = sqldriver::any_cast<int32_t>(&value)) return std::to_string(*i);
    if (const auto* i = sqldriver::any_cast<int16_t>(&value)) return std::to_string(*i);
    if (const auto* i = sqldriver::any_cast<int8_t>(&value)) return std::to_string(*i);
    // Any other kind yields its type name, and an empty value yields "<nil>". Unsigned integers
    // therefore come back as a type name here; exportValue converts them before they reach this
    // point.
    return value.has_value() ? sqldriver::typeName(value) : std::string("<nil>");
}

// --- Advancing ------------------------------------------------------------------------------

Error ZembricaRows::fetchNextParcel() {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "fetchNextParcel {}", *this);
    // m_abyCurrentParcelHeader spans the current parcel and everything after it in the reply. Its
    // first parcel's length therefore tells whether another parcel follows in the same reply.
    const uint32_t length = parcelLength(m_abyCurrentParcelHeader);
    // Bytes remain past the current parcel, so the next parcel is already in memory. Advancing is
    // just a subspan, with no round trip to the database.
    if (m_abyCurrentParcelHeader.size() > length) {
        m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(length);
        return Error();
    }
    std::array<uint8_t, 4> limit{};
    // Writes the response limit big-endian. For example, 65536 becomes 00 01 00 00 in the body of
    // the Continue's parcel.
    for (size_t i = 0; i < 4; ++i) limit[i] = static_cast<uint8_t>(m_uResponseLimit >> (24 - 8 * i));
    const std::vector<uint8_t> parcel =
        makeParcel(keepResponse() ? flavor::PCLBIGKEEPRESP : flavor::PCLBIGRESP, {ByteView(limit)});
    const std::vector<uint8_t> message =
        makeMessage(c, message_class::Request, message_kind::Continue, m_uRequestNumber, {ByteView(parcel)});
    Result<std::vector<uint8_t>> reply = exchange(message, m_ctx);
    if (!reply.ok()) return reply.error();
    // The reply is checked before takeReply replaces m_reply. An error reply therefore leaves the
    // old reply and position as they were.
    if (Error failed = processMessageSuccessOrError(c, reply.value(), false)) return failed;
    // After this, views into the previous reply stay valid only through a shared_ptr someone still
    // holds; see advanceToRecord's kept.
    takeReply(std::move(reply.value()));
    Result<ParcelList> parcels = getParcelHeadersFromMessage(c, *m_reply);
    if (!parcels.ok()) return parcels.error();
    if (c.hasDebugLog()) debugLogParcelHeaders("fetchNextParcel", parcels.value());
    processEndRequest(parcels.value());
    // The new reply's first parcel becomes current. Its remaining parcels stay reachable through
    // the same span.
    positionAt(parcels.value().front());
    return Error();
}

// --- Rows -----------------------------------------------------------------------------------

Result<bool> ZembricaRows::Next(std::vector<sqldriver::Value>& dest) {
    const zembricaConnection& c = con();
    if (c.hasTraceLog()) traceLog("> enter Rows.Next {}", String());
    // Dispatch order matters. A burst export manager wins over everything; fake state 1 serves the
    // fake row, and state 2 reports its end. Only state 0 reads the database's records.
    Result<bool> result = m_burstexportManager                             ? nextExport(dest)
                          : (m_nFakeState == 1 || m_nFakeState == 2) ? nextFake(dest)
                                                                     : nextRecord(dest);
    if (c.hasTraceLog()) {
        traceLog("< leave Rows.Next {} err={}", String(),
                 result.ok() ? (result.value() ? Error() : Error::fromText("EOF")) : result.error());
    }
    return result;
}

Result<bool> ZembricaRows::nextRecord(std::vector<sqldriver::Value>& dest) {
    // kept stays null unless the record must outlive the current reply. In that case decodeRecord
    // shares kept instead of m_reply.
    std::shared_ptr<const std::vector<uint8_t>> kept;
    ByteView record;
    Result<bool> more = advanceToRecord(kept, record);
    if (!more.ok() || !more.value()) return more;
    // The block handed to decodeRecord is the one the values may share. Passing m_reply after a
    // Continue would point them at the next reply.
    if (Error failed = decodeRecord(kept ? kept : m_reply, record, dest)) return failed;
    return true;
}

// NextFields bypasses fake rows, burst export, host values, export checks and Next's log lines.
// Callers must see true here before using it in place of Next.
bool ZembricaRows::fieldsReadable() const {
    const zembricaConnection& c = con();
    return !m_burstexportManager && m_nFakeState != 1 && m_nFakeState != 2 && !c.hasTraceLog() &&
           !c.hasDebugLog() && !m_bHostValues && m_sExportPathName.empty() &&
           m_nFileExporterType != kFileExporterCSV && m_fileExporter == nullptr;
}

Result<bool> ZembricaRows::NextFields(RecordFields& fields) {
    std::shared_ptr<const std::vector<uint8_t>> kept;
    ByteView record;
    Result<bool> more = advanceToRecord(kept, record);
    if (!more.ok() || !more.value()) return more;
    const std::shared_ptr<const std::vector<uint8_t>>& block = kept ? kept : m_reply;
    const Error failed = walkRecord(record, [&](size_t i, const columnMetadata& m, bool present, ByteView bytes) {
        const uint16_t cooked = m.M_uCookedDataType;
        if (present) {
            // Present fields get the same scale rule as decodeRecord's present branch. Absent
            // fields pass only their index, so no NULL scale reaches the writer.
            fields.present(i, cooked, presentKeepsScale(cooked) ? m.M_uScale : 0, block, bytes);
        } else {
            fields.absent(i);
        }
        return true;
    });
    if (failed) return failed;
    return true;
}

// Inlined into both readers of records: a call, and the result passed back through it, would
// be a noticeable part of reading a short record.
[[gnu::always_inline]] inline Result<bool> ZembricaRows::advanceToRecord(std::shared_ptr<const std::vector<uint8_t>>& kept,
                                                                         ByteView& record) {
    zembricaConnection& c = con();
    // An empty span means nothing is left to read. Warning 3514 ends the rows even if parcels
    // remain.
    if (m_abyCurrentParcelHeader.empty() || m_uWarningCode == kWarningNoMoreRows) return false;
    uint16_t current = cookedParcelFlavor(m_abyCurrentParcelHeader);
    // An end-of-multipart-record marker is stepped over, so the parcel after it decides what
    // follows.
    if (current == flavor::PCLENDMULTIPARTRECORD) {
        if (Error failed = fetchNextParcel()) return failed;
        current = cookedParcelFlavor(m_abyCurrentParcelHeader);
    }
    if (current == flavor::PCLENDREQUEST) {
        if (c.hasDebugLog()) debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
        return false;
    }
    if (current == flavor::PCLENDSTATEMENT) {
        if (c.hasDebugLog()) debugLog("Rows.Next: positioned at PCLENDSTATEMENT, the result set ends");
        // When the statement's end is followed by the request's end, both are consumed, leaving
        // PCLENDREQUEST current. HasNextResultSet then answers false.
        if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == flavor::PCLENDREQUEST) {
            if (c.hasDebugLog()) debugLog("Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST");
            if (Error failed = fetchNextParcel()) return failed;
        } else if (c.hasDebugLog()) {
            // Staying on PCLENDSTATEMENT lets NextResultSet's consumeCurrentResultSet step over it
            // and move to the next statement's bundle.
            debugLog("Rows.Next: remain positioned at PCLENDSTATEMENT because another statement bundle follows");
        }
        return false;
    }
    if (current != flavor::PCLRECORD && current != flavor::PCLMULTIPARTRECORD) {
        return c.makeDriverError(Error(), "The Zembrica Database provided unexpected data parcel {} {}",
                                 flavorName(current), current);
    }

    // The record's bytes stay valid while a Continue replaces the reply: when the record is
    // the reply's last parcel, the block is held in kept and shared by the values made from
    // it. Otherwise the reply stays the current one and is not counted once more.
    if (parcelLength(m_abyCurrentParcelHeader) >= m_abyCurrentParcelHeader.size()) kept = m_reply;
    record = constrainedParcelBody(m_abyCurrentParcelHeader);
    // The position moves past the record now, so the next call starts at the following parcel. The
    // record view stays valid through kept or m_reply.
    if (Error failed = fetchNextParcel()) return failed;
    // Only a run of consecutive multipart parcels is gathered. A single multipart parcel followed
    // by another flavor is used as it stands.
    if (current == flavor::PCLMULTIPARTRECORD &&
        cookedParcelFlavor(m_abyCurrentParcelHeader) == flavor::PCLMULTIPARTRECORD) {
        auto gathered = std::make_shared<std::vector<uint8_t>>(record.begin(), record.end());
        while (cookedParcelFlavor(m_abyCurrentParcelHeader) == flavor::PCLMULTIPARTRECORD) {
            const ByteView more = constrainedParcelBody(m_abyCurrentParcelHeader);
            // The size is checked before inserting, so the gathered buffer never grows past
            // kMaxMultipartRecordBytes. For example, with a limit of 100 and 90 gathered, a
            // further 20-byte part fails.
            if (gathered->size() + more.size() > kMaxMultipartRecordBytes) {
                return c.makeDriverError(Error(), "A multipart record of more than {} bytes is not accepted",
                                         kMaxMultipartRecordBytes);
            }
            gathered->insert(gathered->end(), more.begin(), more.end());
            if (Error failed = fetchNextParcel()) return failed;
        }
        record = ByteView(*gathered);
        // Moving the shared_ptr keeps the vector's buffer where it is, so record still points at
        // the gathered bytes that values will share.
        kept = std::move(gathered);
    }
    return true;
}

template <class Field>
Error ZembricaRows::walkRecord(ByteView record, Field&& field) {
    zembricaConnection& c = con();
    const size_t n = m_aColumnMetadata.size();
    ByteReader in(record);
    // One indicator bit per column, rounded up to whole bytes; with no columns one byte is still
    // read. For example, 10 columns take (10+7)/8 = 2 bytes.
    const ByteView indicators = in.readBytes(n == 0 ? 1 : (n + 7) / 8);
    if (!in.ok()) return c.makeDriverError(Error(), "The record of {} bytes is too short for its null indicators", record.size());
    const bool debug = c.hasDebugLog();
    for (size_t i = 0; i < n; ++i) {
        const columnMetadata& m = m_aColumnMetadata[i];
        const uint16_t cooked = m.M_uCookedDataType;
        // Bit order is most significant first, and a set bit means NULL. Column 9 reads byte 1
        // with mask 0x80 >> 1 = 0x40.
        const bool present = (indicators[i / 8] & (0x80u >> (i % 8))) == 0;
        if (debug) {
            debugLog("Rows.Next: iColumn={} uCookedDataType={} uColumnByteCount={} uColumnScale={} bPresent={} "
                     "len(abyColumnValues)={}",
                     i, cooked, m.M_uByteCount, m.M_uScale, present, in.remaining());
        }
        ByteView bytes;
        switch (fieldForm(cooked)) {
            case FieldForm::Length8: {
                const uint64_t length = in.readU64();
                // An absent Length8 field consumes only its length. A length beyond what remains
                // becomes SIZE_MAX, which fails the reader instead of being narrowed by a cast to
                // size_t.
                if (present) bytes = in.readBytes(length > in.remaining() ? SIZE_MAX : static_cast<size_t>(length));
                break;
            }
            // Length-prefixed and fixed fields take their bytes whether present or not, so a NULL
            // still occupies its space in the record.
            case FieldForm::Length2: bytes = in.readBytes(in.readU16()); break;
            case FieldForm::Length1: bytes = in.readBytes(in.readU8()); break;
            case FieldForm::Fixed:
                // The metadata byte count is checked against what remains in the same way, so an
                // oversized count fails the reader rather than being cut down.
                bytes = in.readBytes(m.M_uByteCount > in.remaining() ? SIZE_MAX : static_cast<size_t>(m.M_uByteCount));
                break;
            case FieldForm::Unsupported:
                return c.makeDriverError(Error(), "Column {} unsupported data type {}", i + 1, cooked);
        }
        // A single check after the switch covers every form, since a failed read leaves the reader
        // not ok.
        if (!in.ok()) {
            return c.makeDriverError(Error(), "Column {} of data type {} runs past the end of its {}-byte record", i + 1,
                                     cooked, record.size());
        }
        // A callback returning false stops the walk without an error. decodeRecord uses this to
        // stop at a column that export refuses.
        if (!field(i, m, present, bytes)) break;
    }
    return Error();
}

Error ZembricaRows::decodeRecord(const std::shared_ptr<const std::vector<uint8_t>>& block, ByteView record,
                                 std::vector<sqldriver::Value>& dest) {
    // Resizing keeps the earlier row's values in place, which typedSlot and assignHostValue then
    // reuse.
    dest.resize(m_aColumnMetadata.size());
    // Export checks apply when the exporter type is CSV or an exporter is already open, either one
    // alone.
    const bool exporting = m_nFileExporterType == kFileExporterCSV || m_fileExporter != nullptr;
    Error refused;
    Error lobError;
    // Typed values are handed out as they are, unless host values are asked for or the rows go
    // to an export file; host values are rendered from one value reused over the row.
    const bool typed = !m_bHostValues && m_sExportPathName.empty();
    ZembricaValue host;
    const Error failed = walkRecord(record, [&](size_t i, const columnMetadata& m, bool present, ByteView bytes) {
        const uint16_t cooked = m.M_uCookedDataType;
        if (present) {
            const uint8_t scale = presentKeepsScale(cooked) ? m.M_uScale : 0;
            if (typed) {
                typedSlot(dest[i]).setPresent(cooked, scale, block, bytes);
            } else {
                host.setPresent(cooked, scale, block, bytes);
                assignHostValue(dest[i], host);
            }
            if (exporting) {
                // exportColumn may replace dest[i] with a locator's text. A failed large-object
                // read lands in lobError and the row carries on, while a refusal stops the walk.
                refused = exportColumn(i, bytes, dest[i], lobError);
                if (refused) return false;
            }
        } else if (typed) {
            const uint8_t scale = nullKeepsScale(cooked) ? m.M_uScale : 0;
            // A NULL keeps the metadata byte count only for types without a length prefix, and 0
            // otherwise.
            const uint64_t byteCount = dataTypeInfo(cooked).prefixByteCount == 0 ? m.M_uByteCount : 0;
            typedSlot(dest[i]).setAbsent(cooked, scale, byteCount);
        } else {
            // With host values a NULL is simply an empty value.
            dest[i].reset();
        }
        return true;
    });
    // Precedence is a malformed record first, then an export refusal, then a large-object read
    // failure.
    if (failed) return failed;
    if (refused) return refused;
    return lobError;
}

std::vector<std::string> ZembricaRows::Columns() {
    TraceScope trace(con().m_params.M_uLog, "Rows.Columns {}", *this);
    // In burst export the control rows' metadata, names and scan types are copied here. The
    // per-column type methods then answer from this object's own fields.
    if (m_burstexportManager) {
        // The prepared descriptions of the current statement, kept here too so that the column
        // types answer for them.
        m_burstexportManager->copyColMDToControlRows();
        ZembricaRows* control = m_burstexportManager->getControlRows();
        // Without control rows the names already held are returned, and the metadata is left
        // unchanged.
        if (control == nullptr) return m_asColumnNames;
        m_aColumnMetadata = control->m_aColumnMetadata;
        m_asColumnNames = control->m_asColumnNames;
        m_atColumnScanTypes = control->m_atColumnScanTypes;
        // The column types follow the control rows' fake result set while it is served.
        m_nFakeState = control->m_nFakeState;
        return control->Columns();
    }
    // A request that is only described has a single column, the translated text, as in nextFake.
    if (m_bNoExecute) return {std::string(kFakeColumnNames[0])};
    if (m_nFakeState != 0) return {kFakeColumnNames.begin(), kFakeColumnNames.end()};
    return m_asColumnNames;
}

std::vector<sqldriver::ColumnType> ZembricaRows::ColumnTypes() {
    // Each per-column method is asked with the indexes of this name list, so fake and real columns
    // line up with their names.
    std::vector<std::string> names = Columns();
    std::vector<sqldriver::ColumnType> types;
    for (size_t i = 0; i < names.size(); ++i) {
        sqldriver::ColumnType type;
        type.name = std::move(names[i]);
        type.databaseTypeName = ColumnTypeDatabaseTypeName(i);
        const auto [length, variable] = ColumnTypeLength(i);
        // A length is reported only for columns with a variable length.
        if (variable) type.length = length;
        const PrecisionScale ps = ColumnTypePrecisionScale(i);
        if (ps.ok) {
            type.precision = ps.precision;
            type.scale = ps.scale;
        }
        const auto [nullable, known] = ColumnTypeNullable(i);
        if (known) type.nullable = nullable;
        type.scanType = std::string(ColumnTypeScanType(i));
        types.push_back(std::move(type));
    }
    return types;
}

std::string ZembricaRows::ColumnTypeDatabaseTypeName(size_t i) const {
    TraceScope trace(con().m_params.M_uLog, "RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName col={} {}", i,
                     *this);
    // While a fake result set is served, or nothing is executed, types come from the fake column
    // tables. An index past them gives an empty name.
    if (m_nFakeState != 0 || m_bNoExecute) return i < kFakeColumnCount ? std::string(kFakeColumnTypeNames[i]) : "";
    return i < m_aColumnMetadata.size() ? m_aColumnMetadata[i].M_sTypeName : "";
}

std::pair<int64_t, bool> ZembricaRows::ColumnTypeLength(size_t i) const {
    TraceScope trace(con().m_params.M_uLog, "RowsColumnTypeLength.ColumnTypeLength col={} {}", i, *this);
    if (m_nFakeState != 0 || m_bNoExecute) {
        return i < kFakeColumnCount ? std::pair{kFakeColumnLengths[i], kFakeColumnHasVarLen[i]} : std::pair{0L, false};
    }
    if (i >= m_aColumnMetadata.size()) return {0, false};
    return {static_cast<int64_t>(m_aColumnMetadata[i].M_uByteCount), m_aColumnMetadata[i].m_bHasVarLength};
}

std::pair<bool, bool> ZembricaRows::ColumnTypeNullable(size_t i) const {
    TraceScope trace(con().m_params.M_uLog, "RowsColumnTypeNullable.ColumnTypeNullable col={} {}", i, *this);
    // Fake columns and indexes out of range report non-nullable, with the answer marked as known.
    if (m_nFakeState != 0 || m_bNoExecute || i >= m_aColumnMetadata.size()) return {false, true};
    return {m_aColumnMetadata[i].M_bNullable, true};
}

ZembricaRows::PrecisionScale ZembricaRows::ColumnTypePrecisionScale(size_t i) const {
    TraceScope trace(con().m_params.M_uLog, "RowsColumnTypePrecisionScale.ColumnTypePrecisionScale col={} {}", i,
                     *this);
    // An empty PrecisionScale has ok false, so ColumnTypes sets no precision or scale.
    if (m_nFakeState != 0 || m_bNoExecute || i >= m_aColumnMetadata.size()) return {};
    const columnMetadata& m = m_aColumnMetadata[i];
    return {m.M_uPrecision, m.M_uScale, m.m_bHasPrecScale};
}

std::string_view ZembricaRows::ColumnTypeScanType(size_t i) const {
    TraceScope trace(con().m_params.M_uLog, "RowsColumnTypeScanType.ColumnTypeScanType col={} {}", i, *this);
    if (m_nFakeState != 0 || m_bNoExecute) return i < kFakeColumnCount ? kFakeColumnScanTypes[i] : T_string;
    return i < m_atColumnScanTypes.size() ? m_atColumnScanTypes[i] : T_string;
}

// --- Result sets ----------------------------------------------------------------------------

bool ZembricaRows::HasNextResultSet() {
    TraceScope trace(con().m_params.M_uLog, "RowsNextResultSet.HasNextResultSet {}", *this);
    if (m_bNoExecute) return false;
    if (m_burstexportManager) {
        ZembricaRows* control = m_burstexportManager->getControlRows();
        return control != nullptr && control->HasNextResultSet();
    }
    // A fake result set in progress always has the statement's own rows after it.
    if (m_nFakeState != 0) return true;
    if (m_abyCurrentParcelHeader.empty() || m_uWarningCode == kWarningNoMoreRows) return false;
    // Any current parcel other than the request's end starts another statement's bundle.
    return cookedParcelFlavor(m_abyCurrentParcelHeader) != flavor::PCLENDREQUEST;
}

Error ZembricaRows::NextResultSet() {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "RowsNextResultSet.NextResultSet {}", *this);
    if (m_burstexportManager) {
        ZembricaRows* control = m_burstexportManager->getControlRows();
        if (control == nullptr) return sqldriver::EndOfRows();
        // Past a statement's fake result set comes the same statement's own rows.
        if (control->m_nFakeState == 0) {
            // Only once the control's fake result set is over does the manager move to its next
            // export result set. It does this before the control itself advances.
            if (Error failed = m_burstexportManager->nextExportResultSet()) return failed;
        }
        return control->NextResultSet();
    }
    if (m_nFakeState != 0) {
        // Leaving the fake result set needs no parcel work, because the reply is still positioned
        // at this statement's own rows.
        m_nFakeState = 0;
        return Error();
    }
    // Unread rows of the current set are skipped, along with its end-of-statement parcel, before
    // the next bundle is examined.
    if (Error failed = consumeCurrentResultSet()) return failed;
    if (!HasNextResultSet()) return sqldriver::EndOfRows();
    // Parcel headers are parsed from the current position, not from the start of the reply.
    // processResponseBundle then sets up the next statement's result set.
    Result<ParcelList> parcels = getParcelHeadersFromCurrent(c, m_abyCurrentParcelHeader);
    if (!parcels.ok()) return parcels.error();
    return processResponseBundle(Error(), std::move(parcels.value()));
}

Error ZembricaRows::consumeCurrentResultSet() {
    TraceScope trace(con().m_params.M_uLog, "consumeCurrentResultSet {}", *this);
    while (!m_abyCurrentParcelHeader.empty()) {
        const uint16_t current = cookedParcelFlavor(m_abyCurrentParcelHeader);
        // Each skipped record parcel may cost a Continue when it is the last one in its reply.
        if (current == flavor::PCLRECORD || current == flavor::PCLMULTIPARTRECORD ||
            current == flavor::PCLENDMULTIPARTRECORD) {
            if (Error failed = fetchNextParcel()) return failed;
            continue;
        }
        // The loop stops just past the statement's end, which leaves the next bundle's first
        // parcel current.
        if (current == flavor::PCLENDSTATEMENT) return fetchNextParcel();
        break;
    }
    return Error();
}

Error ZembricaRows::Close() {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "Rows.Close {}", *this);
    // The m_bClosed flag makes a second Close return success without sending anything.
    if (m_bClosed) return Error();
    m_bClosed = true;
    // Before any route of closing (a bulk manager's included), so that no closed rows object
    // stays findable by its handle.
    removeRowsHandle(*this);
    if (m_burstexportManager) return closeBurstExportRequest();
    // A spool already marked freed needs no cancel. The flag is set before sending, so a failed
    // exchange is not retried by a later Close.
    if (m_bFreedSpool) return Error();
    m_bFreedSpool = true;
    const std::vector<uint8_t> cancel = makeParcel(flavor::PCLCANCEL);
    const std::vector<uint8_t> message =
        makeMessage(c, message_class::Request, message_kind::Continue, m_uRequestNumber, {ByteView(cancel)});
    // The cancel request is sent whatever became of the query's context.
    Result<std::vector<uint8_t>> reply = exchange(message, Context::background());
    if (!reply.ok()) return reply.error();
    if (Error failed = processMessageSuccessOrError(c, reply.value(), false)) return failed;
    if (c.hasDebugLog()) {
        // Headers are parsed here only to log them; a parse failure is ignored.
        Result<ParcelList> parcels = getParcelHeadersFromMessage(c, reply.value());
        if (parcels.ok()) debugLogParcelHeaders("Rows.Close", parcels.value());
    }
    return Error();
}

}  // namespace zembrica
