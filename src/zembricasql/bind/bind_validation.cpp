#include "zembricasql/bind/bind_validation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "zembricasql/bind/host_values.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"

namespace zembrica {

std::string hostTypeName(const sqldriver::Value& host) {
    using sqldriver::kindOf;
    switch (host.kind()) {
        case sqldriver::Value::kNoKind: return "null";
        case kindOf<int8_t>(): return "int8";
        case kindOf<int16_t>(): return "int16";
        case kindOf<int32_t>(): return "int32";
        case kindOf<int64_t>(): return "int64";
        case kindOf<double>(): return "float64";
        case kindOf<std::string>(): return "string";
        case kindOf<std::vector<uint8_t>>():
        case kindOf<ValueBytes>(): return "bytes";
        case kindOf<sqldriver::RawBytes>(): return "RawBytes";
        case kindOf<sqldriver::NullInt64>(): return "NullInt64";
        case kindOf<sqldriver::NullFloat64>(): return "NullFloat64";
        case kindOf<sqldriver::NullString>(): return "NullString";
        case kindOf<sqldriver::Batch>(): return "Batch";
        case kindOf<ZembricaValue>(): return "ZembricaValue";
        default: return sqldriver::typeName(host);
    }
}

namespace {

bool isCharacterTimeOrDate(uint16_t type) {
    return type == typecode::kDateANSI || (type >= typecode::kTime && type <= typecode::kIntervalSecond);
}

void bareDebugLine(const bindContext& ctx, const std::string& text) {
    if (hasDebugLog(ctx.logMask())) writeLogText(text + "\n");
}

// A typed value given by the caller (or made from a fixed parameter type): its error is the
// parameter's; without a STATEMENTINFO parcel, character-form dates, times and intervals
// travel as VARCHAR texts.
Result<ZembricaValue> typedValue(bindContext& ctx, size_t n, const ZembricaValue& value) {
    if (value.Err()) return ctx.m_con.makeDriverError(value.Err(), "Parameter {} is an invalid value", n);
    if (!ctx.m_bSendSIP && isCharacterTimeOrDate(value.CookedDataType())) {
        return value.Valid() ? NewZembricaValueVarchar(value.String()) : NewZembricaNullVarchar();
    }
    return value;
}

// A typed value given by the caller, stored in out. Out of line, like the failure below, so
// that the common kinds above cost no more than they need.
[[gnu::noinline]] Error setTypedValue(bindContext& ctx, size_t n, const ZembricaValue& value, ZembricaValue& out) {
    Result<ZembricaValue> typed = typedValue(ctx, n, value);
    if (!typed.ok()) return typed.error();
    out = std::move(typed).value();
    return Error();
}

[[gnu::cold, gnu::noinline]] Error unexpectedHostKind(bindContext& ctx, size_t n, const sqldriver::Value& host) {
    return ctx.m_con.makeDriverError(Error(), "Parameter {} is unexpected host data type {}", n, hostTypeName(host));
}

// The present value of the type with these bytes, stored in place of out's contents: the
// value the typed constructor gives, without a temporary value to move.
void setPresentValue(ZembricaValue& out, uint16_t type, std::span<const uint8_t> bytes) {
    out.setPresent(type, 0, std::shared_ptr<const uint8_t>(), bytes);
}

// An integer (or a double's bits) as big-endian bytes, as NewZembricaValueBigint and its
// kin store it.
template <class Int>
void setIntegerValue(ZembricaValue& out, uint16_t type, Int value) {
    auto raw = static_cast<std::make_unsigned_t<Int>>(value);
    if constexpr (std::endian::native == std::endian::little && sizeof(Int) == 8) {
        raw = __builtin_bswap64(raw);
    } else if constexpr (std::endian::native == std::endian::little && sizeof(Int) == 4) {
        raw = __builtin_bswap32(raw);
    } else if constexpr (std::endian::native == std::endian::little && sizeof(Int) == 2) {
        raw = __builtin_bswap16(raw);
    }
    std::array<uint8_t, sizeof(Int)> bytes;
    std::memcpy(bytes.data(), &raw, sizeof(Int));
    setPresentValue(out, type, bytes);
}

void setTextValue(ZembricaValue& out, uint16_t type, std::string_view text) {
    setPresentValue(out, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The host value when it holds a T (kind is its kind), else null.
template <class T>
const T* heldAs(const sqldriver::Value& host, uint64_t kind) {
    return kind == sqldriver::kindOf<T>() ? host.get_if<T>() : nullptr;
}

// An integer host value of kind Int as a value of the type, stored in out; false for any
// other kind.
template <class Int>
bool setHeldInteger(const sqldriver::Value& host, uint64_t kind, uint16_t type, ZembricaValue& out) {
    const Int* v = heldAs<Int>(host, kind);
    if (v == nullptr) return false;
    setIntegerValue(out, type, *v);
    return true;
}

// A host value as the typed value of its kind, stored in out; n counts from 1. The kind is
// told by one switch on the value's kind, not by trying each type in turn.
Error setHostValue(bindContext& ctx, size_t n, const sqldriver::Value& host, ZembricaValue& out) {
    using sqldriver::kindOf;
    const uint64_t kind = host.kind();
    switch (kind) {
        case sqldriver::Value::kNoKind:
            out = NewZembricaNullVarchar();
            return Error();
        case kindOf<int8_t>():
            if (setHeldInteger<int8_t>(host, kind, typecode::kByteint, out)) return Error();
            break;
        case kindOf<int16_t>():
            if (setHeldInteger<int16_t>(host, kind, typecode::kSmallint, out)) return Error();
            break;
        case kindOf<int32_t>():
            if (setHeldInteger<int32_t>(host, kind, typecode::kInteger, out)) return Error();
            break;
        case kindOf<int64_t>():
            if (setHeldInteger<int64_t>(host, kind, typecode::kBigint, out)) return Error();
            break;
        case kindOf<double>():
            if (const auto* v = host.get_if<double>()) {
                setIntegerValue(out, typecode::kFloat, std::bit_cast<int64_t>(*v));
                return Error();
            }
            break;
        case kindOf<std::string>():
            if (const auto* v = host.get_if<std::string>()) {
                setTextValue(out, typecode::kVarchar, *v);
                return Error();
            }
            break;
        case kindOf<std::vector<uint8_t>>():
            if (const auto* v = host.get_if<std::vector<uint8_t>>()) {
                out = NewZembricaValueVarbyte(ValueBytes(std::span<const uint8_t>(*v)));
                return Error();
            }
            break;
        case kindOf<ValueBytes>():
            if (const auto* v = host.get_if<ValueBytes>()) {
                out = NewZembricaValueVarbyte(*v);
                return Error();
            }
            break;
        case kindOf<sqldriver::RawBytes>():
            if (const auto* raw = host.get_if<sqldriver::RawBytes>()) {
                out = NewZembricaValueVarbyte(ValueBytes(raw->bytes));
                return Error();
            }
            break;
        case kindOf<sqldriver::NullInt64>():
            if (const auto* v = host.get_if<sqldriver::NullInt64>()) {
                out = v->Valid ? NewZembricaValueBigint(v->Int64) : NewZembricaNullBigint();
                return Error();
            }
            break;
        case kindOf<sqldriver::NullFloat64>():
            if (const auto* v = host.get_if<sqldriver::NullFloat64>()) {
                out = v->Valid ? NewZembricaValueFloat(v->Float64) : NewZembricaNullFloat();
                return Error();
            }
            break;
        case kindOf<sqldriver::NullString>():
            if (const auto* v = host.get_if<sqldriver::NullString>()) {
                out = v->Valid ? NewZembricaValueVarchar(v->String) : NewZembricaNullVarchar();
                return Error();
            }
            break;
        case kindOf<ZembricaValue>():
            if (const auto* v = host.get_if<ZembricaValue>()) return setTypedValue(ctx, n, *v, out);
            break;
        default:
            break;
    }
    return unexpectedHostKind(ctx, n, host);
}

Result<ZembricaValue> hostValue(bindContext& ctx, size_t n, const sqldriver::Value& host) {
    ZembricaValue value;
    if (Error failed = setHostValue(ctx, n, host, value)) return failed;
    return value;
}

Error tooManyValues(bindContext& ctx, size_t count) {
    return ctx.m_con.makeDriverError(Error(), "Too many bound parameter values: {}", count);
}

// The fixed parameter types applied to one row: the kind check, then the conversion, whose
// result takes the place of the host value. mapped gets one entry per value.
Error applyFixedTypes(bindContext& ctx, std::span<const sqldriver::Value* const> row,
                      std::vector<bindMetadata>& metadata, std::vector<std::optional<ZembricaValue>>& mapped) {
    mapped.assign(row.size(), std::nullopt);
    for (const auto& [number, fixed] : ctx.m_mapParameterDataTypes) {
        if (number < 1) {
            return ctx.m_con.makeDriverError(
                Error(), "Parameter number {} specified in the zembrica_parameter escape function is less than 1",
                number);
        }
        if (static_cast<uint64_t>(number) > row.size()) {
            return ctx.m_con.makeDriverError(
                Error(),
                "Parameter number {} specified in the zembrica_parameter escape function exceeds the parameter count {}",
                number, row.size());
        }
        const size_t index = static_cast<size_t>(number - 1);
        if (Error err = validateMappedValue(ctx, number, fixed.m_uCookedDataType, *row[index])) return err;
        mapped[index] = convertMappedValue(ctx, fixed, metadata[index], *row[index]);
    }
    return Error();
}

// Walks the earlier rows of column c from row r-1 down to row 0 for a value whose type
// differs from the column's: NULLs take the value's type, texts become deferred objects when
// the value is one of their deferred type. True when every earlier row could follow.
bool reconcileEarlierRows(bindContext& ctx, std::string_view prefix, ValueRows& rows, size_t r, size_t c,
                          const ZembricaValue& value) {
    const bool debug = hasDebugLog(ctx.logMask());
    for (size_t q = r; q-- > 0;) {
        ZembricaValue& earlier = rows.at(q, c);
        const auto line = [&](std::string_view what) {
            return fmt::format("{}: {}: row={} col={} new uCookedDataType={} old uCookedDataType={} new uByteCount {} "
                               "new uScale {}",
                               prefix, what, q + 1, c + 1, value.CookedDataType(), earlier.CookedDataType(),
                               value.ByteCount(), value.Scale());
        };
        if (debug) logMsg("DEBUG", line("Updating null value"));
        if (!earlier.Valid()) {
            if (debug) bareDebugLine(ctx, line("Updating null value"));
            earlier = newZembricaBoundNull(value.CookedDataType(), 0, 0, static_cast<uint8_t>(value.Scale()),
                                           value.ByteCount());
        } else if (!isDeferredLobType(earlier.CookedDataType()) && isDeferredLobType(value.CookedDataType()) &&
                   value.CookedDataType() == deferredLobDataType(earlier.CookedDataType())) {
            if (debug) bareDebugLine(ctx, line("Updating data type"));
            earlier = deferredValue(ctx, earlier, value.CookedDataType());
        } else {
            return false;
        }
    }
    return true;
}

bool isLobCandidate(uint16_t type) {
    return type == typecode::kVarchar || type == typecode::kVarbyte || type == typecode::kXml ||
           type == typecode::kJson;
}

bool widensToColumn(uint16_t type) {
    return type == typecode::kChar || type == typecode::kByte ||
           (type >= typecode::kTime && type <= typecode::kIntervalSecond);
}

// The column types whose next values a batch makes without the checks and the merge, when
// the host value is of the kind that gives exactly the column's type: a value of a fixed-width
// number type breaks no rule and changes nothing in its column's encoding once the column's
// byte count holds the type's width, and a VARCHAR or VARBYTE value too short to be deferred
// breaks no rule and can only raise the column's byte count. Every other value (NULLs among
// them) takes the full way.
enum class quickColumn : uint8_t { none, byteint, smallint, integer, bigint, floating, varchar, varbyte };

quickColumn quickColumnOf(const bindMetadata& column) {
    // A fixed-width column described narrower than its type (its first value a typed value of
    // fewer bytes, or a typed NULL of width 0) is widened by the merge of its next host value,
    // so that value takes the full way.
    const auto fixedWidth = [&](quickColumn kind, uint64_t width) {
        return column.m_uByteCount >= width ? kind : quickColumn::none;
    };
    switch (column.m_uCookedDataType) {
        case typecode::kByteint: return fixedWidth(quickColumn::byteint, 1);
        case typecode::kSmallint: return fixedWidth(quickColumn::smallint, 2);
        case typecode::kInteger: return fixedWidth(quickColumn::integer, 4);
        case typecode::kBigint: return fixedWidth(quickColumn::bigint, 8);
        case typecode::kFloat: return fixedWidth(quickColumn::floating, 8);
        case typecode::kVarchar: return quickColumn::varchar;
        case typecode::kVarbyte: return quickColumn::varbyte;
        default: return quickColumn::none;
    }
}

// The longest present VARCHAR and VARBYTE values that are not deferred (useDeferredLob).
constexpr size_t kLongestUndeferredText = 32000;
constexpr size_t kLongestUndeferredBytes = 64000;

// The host value when it is a T, or the T inside a valid nullable kind; else null.
template <class T, class Nullable>
const T* heldOrValid(const sqldriver::Value& host, uint64_t kind, T Nullable::*field) {
    if (const T* v = heldAs<T>(host, kind)) return v;
    const Nullable* nullable = heldAs<Nullable>(host, kind);
    return nullable != nullptr && nullable->Valid ? &(nullable->*field) : nullptr;
}

// The next value of a column whose earlier values are all of its type, stored in out, when the
// host value is one the column's quick way takes; false leaves it to the full way.
bool setQuickValue(quickColumn column, const sqldriver::Value& host, bindMetadata& position, ZembricaValue& out) {
    const uint64_t kind = host.kind();
    switch (column) {
        case quickColumn::none:
            return false;
        case quickColumn::byteint:
            return setHeldInteger<int8_t>(host, kind, typecode::kByteint, out);
        case quickColumn::smallint:
            return setHeldInteger<int16_t>(host, kind, typecode::kSmallint, out);
        case quickColumn::integer:
            return setHeldInteger<int32_t>(host, kind, typecode::kInteger, out);
        case quickColumn::bigint:
            if (const int64_t* v = heldOrValid(host, kind, &sqldriver::NullInt64::Int64)) {
                setIntegerValue(out, typecode::kBigint, *v);
                return true;
            }
            return false;
        case quickColumn::floating:
            if (const double* v = heldOrValid(host, kind, &sqldriver::NullFloat64::Float64)) {
                setIntegerValue(out, typecode::kFloat, std::bit_cast<int64_t>(*v));
                return true;
            }
            return false;
        case quickColumn::varchar: {
            const std::string* text = heldOrValid(host, kind, &sqldriver::NullString::String);
            if (text == nullptr || text->size() > kLongestUndeferredText) return false;
            setTextValue(out, typecode::kVarchar, *text);
            position.m_uByteCount = std::max<uint64_t>(position.m_uByteCount, text->size());
            return true;
        }
        case quickColumn::varbyte: {
            const auto* bytes = heldAs<std::vector<uint8_t>>(host, kind);
            if (bytes == nullptr || bytes->size() > kLongestUndeferredBytes) return false;
            setPresentValue(out, typecode::kVarbyte, *bytes);
            position.m_uByteCount = std::max<uint64_t>(position.m_uByteCount, bytes->size());
            return true;
        }
    }
    return false;
}

}  // namespace

Error validateMappedValue(bindContext& ctx, int64_t n, uint16_t cookedType, const sqldriver::Value& host) {
    TraceScope trace(ctx.logMask(), "validateMappedValue {}", ctx.m_sRowsText);
    if (hostKindSuits(cookedType, host)) return Error();
    const std::string_view typeName = dataTypeInfo(cookedType).sqlTypeName;
    switch (mappedKindOf(cookedType)) {
        case mappedKind::locator:
            return ctx.m_con.makeDriverError(Error(), "Parameter {}, locator value must be a byte array not {}", n,
                                             hostTypeName(host));
        case mappedKind::integer:
            return ctx.m_con.makeDriverError(Error(), "Parameter {}, {} value must be a uint64 not a {}", n, typeName,
                                             hostTypeName(host));
        case mappedKind::bytes:
            return ctx.m_con.makeDriverError(Error(), "Parameter {}, {} value must be a byte array not {}", n, typeName,
                                             hostTypeName(host));
        case mappedKind::text:
            return ctx.m_con.makeDriverError(Error(), "Parameter {} {} value must be string not {}", n, typeName,
                                             hostTypeName(host));
        case mappedKind::any:
            break;
    }
    return Error();
}

Result<boundParameters> validateBindValues(bindContext& ctx, std::span<const sqldriver::NamedValue> args) {
    TraceScope trace(ctx.logMask(), "validateBindValues {}", ctx.m_sRowsText);
    if (args.size() > kMaxBoundParameters) return tooManyValues(ctx, args.size());

    boundParameters bound;
    bound.metadata.resize(args.size());
    std::vector<const sqldriver::Value*> row;
    row.reserve(args.size());
    for (const sqldriver::NamedValue& arg : args) row.push_back(&arg.value);
    std::vector<std::optional<ZembricaValue>> mapped;
    if (Error err = applyFixedTypes(ctx, row, bound.metadata, mapped)) return err;

    bound.values.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (hasDebugLog(ctx.logMask())) {
            debugLog("validateBindValues: iParam={} TypeOf={}", i, hostTypeName(args[i].value));
        }
        Result<ZembricaValue> converted = mapped[i] ? typedValue(ctx, i + 1, *mapped[i])
                                                    : hostValue(ctx, i + 1, args[i].value);
        if (!converted.ok()) return converted.error();
        ZembricaValue value = std::move(converted).value();
        if (useDeferredLob(value)) value = deferredValue(ctx, value, deferredLobDataType(value.CookedDataType()));
        if (Error err = validateZembricaValue(ctx, i, value)) return err;
        setBindMetadata(ctx, bound.metadata[i], value, ctx.fixedType(static_cast<int64_t>(i + 1)));
        bound.values.push_back(std::move(value));
    }
    return bound;
}

Result<boundBatch> validateBatchValues(bindContext& ctx, const sqldriver::Batch& batch, ValueRows storage) {
    TraceScope trace(ctx.logMask(), "validateBatchValues {}", ctx.m_sRowsText);
    if (batch.rows.empty()) return ctx.m_con.makeDriverErrorCode(Error(), 500, "Empty batch contains no rows");
    const size_t columns = batch.rows[0].size();
    if (columns > kMaxBoundParameters) return tooManyValues(ctx, columns);

    const bool debug = hasDebugLog(ctx.logMask());
    boundBatch bound;
    bound.metadata.resize(columns);
    // Rows are appended value by value into room reserved once, so that each value is built
    // where it stays while its memory is at hand (no pass that only clears the array first).
    bound.rows = std::move(storage);
    bound.rows.recycle(columns);
    bound.rows.reserveRows(batch.rows.size());
    bool anyWidening = false;  // a value of a type the widening pass may change
    std::vector<bindMetadata>& metadata = bound.metadata;
    ValueRows& rows = bound.rows;
    std::vector<const sqldriver::Value*> hostRow;
    std::vector<std::optional<ZembricaValue>> mapped;
    std::vector<escParamDataTypeMetadata> fixedTypes(columns);
    for (size_t c = 0; c < columns; ++c) fixedTypes[c] = ctx.fixedType(static_cast<int64_t>(c + 1));
    const bool anyFixed = !ctx.m_mapParameterDataTypes.empty();
    // The quick way writes no log lines and knows nothing of fixed parameter types.
    const bool quickColumns = !anyFixed && !debug && !hasTraceLog(ctx.logMask());
    std::vector<quickColumn> quick(columns, quickColumn::none);

    // Row numbers in texts count from 1 over the whole batch, however many rows it has.
    for (size_t r = 0; r < batch.rows.size(); ++r) {
        const std::vector<sqldriver::Value>& row = batch.rows[r];
        if (row.size() != columns) {
            return ctx.m_con.makeDriverErrorCode(
                Error(), 501, "Batch row 1 bound parameter count {} differs from batch row {} bound parameter count {}",
                columns, r + 1, row.size());
        }
        // Without fixed parameter types mapped stays empty.
        if (anyFixed) {
            hostRow.clear();
            for (const sqldriver::Value& value : row) hostRow.push_back(&value);
            if (Error err = applyFixedTypes(ctx, hostRow, metadata, mapped)) return err;
        }

        for (size_t c = 0; c < columns; ++c) {
            const sqldriver::Value& host = row[c];
            // Built in its place in the rows; every way below sets the whole value.
            ZembricaValue& value = rows.valueToSet();
            if (setQuickValue(quick[c], host, metadata[c], value)) continue;
            if (debug) debugLog("validateBatchValues: iParam={} TypeOf={}", c, hostTypeName(host));
            if (anyFixed && mapped[c]) {
                Result<ZembricaValue> converted = typedValue(ctx, c + 1, *mapped[c]);
                if (!converted.ok()) return converted.error();
                value = std::move(converted).value();
            } else if (r > 0 && isHostNull(host)) {
                // A NULL after the first row takes the column's type so far.
                const bindMetadata& m = metadata[c];
                value = newZembricaBoundNull(m.m_uCookedDataType, m.m_uPrecision, 0, m.m_uScale, m.m_uByteCount);
            } else if (Error failed = setHostValue(ctx, c + 1, host, value)) {
                return failed;
            }

            // Large objects: long values are deferred, and so is a value that follows a deferred
            // value of its type in the column, however short.
            if (isLobCandidate(value.CookedDataType())) {
                const uint16_t deferredType = deferredLobDataType(value.CookedDataType());
                if (useDeferredLob(value)) {
                    value = deferredValue(ctx, value, deferredType);
                } else if (r > 0 && rows.at(r - 1, c).CookedDataType() == deferredType) {
                    bareDebugLine(ctx, fmt::format("validateBatchValues: Updating data type {} to {}: row={} col={} new "
                                                   "uCookedDataType={} old uCookedDataType={} new uByteCount {}",
                                                   value.CookedDataType(), deferredType, r, c + 1,
                                                   value.CookedDataType(), rows.at(r - 1, c).CookedDataType(),
                                                   value.ByteCount()));
                    value = deferredValue(ctx, value, deferredType);
                }
            }

            if (r > 0 && metadata[c].m_uCookedDataType != value.CookedDataType()) {
                if (!reconcileEarlierRows(ctx, "validateBatchValues", rows, r, c, value)) {
                    const uint16_t was = metadata[c].m_uCookedDataType;
                    return ctx.m_con.makeDriverErrorCode(
                        Error(), 502, "Batch row {} bound parameter {} type {} ({}) differs from batch row 1 type {} ({})",
                        r + 1, c + 1, dataTypeInfo(value.CookedDataType()).sqlTypeName, value.CookedDataType(),
                        dataTypeInfo(was).sqlTypeName, was);
                }
                metadata[c] = bindMetadata{};
            }
            if (Error err = validateZembricaValue(ctx, c, value)) return err;
            setBindMetadata(ctx, metadata[c], value, fixedTypes[c]);
            anyWidening = anyWidening || widensToColumn(value.CookedDataType()) ||
                          value.CookedDataType() == typecode::kDecimal;
            // The column's type is now that of this value, and of every value before it.
            if (quickColumns) quick[c] = quickColumnOf(metadata[c]);
        }
        rows.commitRow();
    }

    // Widening: fixed-width values take their column's final width and DECIMAL scale. Earlier
    // values only ever take the type of a later one, so without such a value nothing widens.
    for (size_t r = 0; anyWidening && r < rows.rowCount(); ++r) {
        for (size_t c = 0; c < columns; ++c) {
            const bindMetadata& m = metadata[c];
            ZembricaValue& value = rows.at(r, c);
            const uint16_t type = value.CookedDataType();
            if (widensToColumn(type)) {
                if (m.m_uByteCount > value.ByteCount()) {
                    value = value.adjustByteLength(m.m_uByteCount, static_cast<uint8_t>(m.m_uScale - value.Scale()));
                }
            } else if (type == typecode::kDecimal) {
                if (value.Valid() && m.m_uScale > value.Scale()) {
                    value.adjustDecimalScale(m.m_uPrecision, m.m_uScale);
                    if (value.Err()) {
                        return ctx.m_con.makeDriverError(value.Err(), "Batch row {} bound parameter {} is an invalid value",
                                                         r + 1, c + 1);
                    }
                } else if (value.ByteCount() < m.m_uByteCount) {
                    value = value.adjustByteLength(m.m_uByteCount, m.m_uPrecision);
                }
            }
        }
    }
    return bound;
}

Result<std::vector<bindMetadata>> validateImportedFileValues(bindContext& ctx, ValueRows& segment) {
    TraceScope trace(ctx.logMask(), "validateImportedFileValues {}", ctx.m_sRowsText);
    const size_t columns = segment.columnCount();
    if (columns > kMaxBoundParameters) return tooManyValues(ctx, columns);
    const bool debug = hasDebugLog(ctx.logMask());
    std::vector<bindMetadata> metadata(columns);
    std::vector<escParamDataTypeMetadata> fixedTypes(columns);
    for (size_t c = 0; c < columns; ++c) fixedTypes[c] = ctx.fixedType(static_cast<int64_t>(c + 1));

    for (size_t r = 0; r < segment.rowCount(); ++r) {
        for (size_t c = 0; c < columns; ++c) {
            ZembricaValue& value = segment.at(r, c);
            if (value.Valid() && value.ByteCount() > 32000) {
                bareDebugLine(ctx, fmt::format("validateImportedFileValues: Updating data type: row={} col={} new "
                                               "uCookedDataType={} old uCookedDataType={}",
                                               r + 1, c + 1, typecode::kClobDeferred, typecode::kVarchar));
                value = deferredValue(ctx, value, typecode::kClobDeferred);
            } else if (r > 0 && segment.at(r - 1, c).CookedDataType() == typecode::kClobDeferred) {
                bareDebugLine(ctx, fmt::format("validateImportedFileValues: Updating data type {} to {}: row={} col={} "
                                               "new uCookedDataType={} old uCookedDataType={} new uByteCount {}",
                                               value.CookedDataType(), typecode::kClobDeferred, r, c + 1,
                                               value.CookedDataType(), segment.at(r - 1, c).CookedDataType(),
                                               value.ByteCount()));
                value = deferredValue(ctx, value, typecode::kClobDeferred);
            }
            if (r > 0 && metadata[c].m_uCookedDataType != value.CookedDataType()) {
                // Only NULLs and short texts can be behind; a walk that cannot finish leaves the
                // column as it is.
                if (reconcileEarlierRows(ctx, "validateImportedFileValues", segment, r, c, value)) {
                    metadata[c] = bindMetadata{};
                }
            }
            setBindMetadata(ctx, metadata[c], value, fixedTypes[c]);
            if (debug) {
                debugLog("validateImportedFileValues: iBindRow={} iParam={} uCookedDataType={}", r, c,
                         value.CookedDataType());
            }
        }
    }
    return metadata;
}

}  // namespace zembrica
