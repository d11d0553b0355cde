#include "capi/capi_formats.h"

#include <bit>
#include <cstring>

#include "capi/capi_log.h"
#include "platform/byte_reader.h"
#include "zembricasql/rows/ZembricaRows.h"

namespace zembrica::capi {

namespace {

constexpr uint8_t kTagNull = 'N';
constexpr uint8_t kTagInt = 'I';
constexpr uint8_t kTagLong = 'L';
constexpr uint8_t kTagDouble = 'D';
constexpr uint8_t kTagBytes = 'B';
constexpr uint8_t kTagString = 'S';
constexpr uint8_t kTagNumber = 'M';
constexpr uint8_t kTagDate = 'U';
constexpr uint8_t kTagTime = 'V';
constexpr uint8_t kTagTimeWithTimeZone = 'W';
constexpr uint8_t kTagTimestamp = 'X';
constexpr uint8_t kTagTimestampWithTimeZone = 'Y';
constexpr uint8_t kTagEnd = 'Z';

Error cutOff(size_t row, size_t column, size_t offset) {
    return Error::fromText(
        fmt::format("Bind row {} column {} is cut off: the buffer ends at byte offset {}", row, column, offset));
}

// --- Writers ----------------------------------------------------------------------------------

void eightBytes(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void fourBytes(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void serializeNull(std::vector<uint8_t>& out) { out.push_back(kTagNull); }

void serializeInt(std::vector<uint8_t>& out, int32_t v) {
    out.push_back(kTagInt);
    fourBytes(out, static_cast<uint32_t>(v));
}

void serializeCharacterValue(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> bytes) {
    out.push_back(tag);
    eightBytes(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void serializeCharacterValue(std::vector<uint8_t>& out, uint8_t tag, std::string_view text) {
    serializeCharacterValue(out, tag, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// go: L and the 64 bits; jsgo: L and the decimal text of the signed value.
void serializeLong(std::vector<uint8_t>& out, int64_t v, Form form) {
    if (form == Form::Js) {
        char digits[24];
        const auto end = fmt::format_to(digits, "{}", v);
        serializeCharacterValue(out, kTagLong, std::string_view(digits, static_cast<size_t>(end - digits)));
        return;
    }
    out.push_back(kTagLong);
    eightBytes(out, static_cast<uint64_t>(v));
}

void serializeDouble(std::vector<uint8_t>& out, double v) {
    out.push_back(kTagDouble);
    eightBytes(out, std::bit_cast<uint64_t>(v));
}

void serializeBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    serializeCharacterValue(out, kTagBytes, bytes);
}

void serializeBool(std::vector<uint8_t>& out, bool v) { out.push_back(v ? 'T' : 'F'); }

void serializeTerminator(std::vector<uint8_t>& out) { out.push_back(kTagEnd); }

uint8_t textTagForCookedType(uint16_t cooked) {
    switch (cooked) {
        case typecode::kDecimal:
        case typecode::kNumber: return kTagNumber;
        case typecode::kDateANSI:
        case typecode::kDateInteger: return kTagDate;
        case typecode::kTime: return kTagTime;
        case typecode::kTimeWithTimeZone: return kTagTimeWithTimeZone;
        case typecode::kTimestamp: return kTagTimestamp;
        case typecode::kTimestampWithTimeZone: return kTagTimestampWithTimeZone;
        default: return kTagString;
    }
}

// Appends a host value; false when its kind has no tag (then nothing is appended).
bool serializeHostValue(std::vector<uint8_t>& out, const sqldriver::Value& v, uint16_t cooked, Form form) {
    if (!v.has_value()) {
        serializeNull(out);
    } else if (const auto* b = sqldriver::any_cast<ValueBytes>(&v)) {
        serializeBytes(out, b->span());
    } else if (const auto* bv = sqldriver::any_cast<std::vector<uint8_t>>(&v)) {
        serializeBytes(out, *bv);
    } else if (const auto* d = sqldriver::any_cast<double>(&v)) {
        serializeDouble(out, *d);
    } else if (const auto* i8 = sqldriver::any_cast<int8_t>(&v)) {
        serializeInt(out, *i8);
    } else if (const auto* i16 = sqldriver::any_cast<int16_t>(&v)) {
        serializeInt(out, *i16);
    } else if (const auto* i32 = sqldriver::any_cast<int32_t>(&v)) {
        serializeInt(out, *i32);
    } else if (const auto* u16 = sqldriver::any_cast<uint16_t>(&v)) {
        serializeInt(out, static_cast<int32_t>(*u16));
    } else if (const auto* i64 = sqldriver::any_cast<int64_t>(&v)) {
        serializeLong(out, *i64, form);
    } else if (const auto* u32 = sqldriver::any_cast<uint32_t>(&v)) {
        serializeLong(out, static_cast<int64_t>(*u32), form);
    } else if (const auto* u64 = sqldriver::any_cast<uint64_t>(&v)) {
        serializeLong(out, static_cast<int64_t>(*u64), form);
    } else if (const auto* s = sqldriver::any_cast<std::string>(&v)) {
        serializeCharacterValue(out, textTagForCookedType(cooked), *s);
    } else {
        return false;
    }
    return true;
}

sqldriver::Value fromHost(HostValue host) {
    return std::visit(
        [](auto&& v) -> sqldriver::Value {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                return sqldriver::Value();
            } else {
                return sqldriver::Value(std::move(v));
            }
        },
        std::move(host));
}

}  // namespace

// --- Decoder ----------------------------------------------------------------------------------

Result<std::vector<BindRow>> deserializeBindValues(const std::shared_ptr<const std::vector<uint8_t>>& buffer,
                                                   uint64_t uLog) {
    ByteReader reader(*buffer);
    std::vector<BindRow> rows;
    const bool debug = hasDebugLog(uLog);
    for (;;) {
        const size_t rowNumber = rows.size() + 1;
        if (!reader.has(1)) return cutOff(rowNumber, 1, reader.offset());
        if (reader.peekU8() == kTagEnd) break;
        BindRow row;
        for (;;) {
            const size_t column = row.size() + 1;
            const size_t tagOffset = reader.offset();
            if (!reader.has(1)) return cutOff(rowNumber, column, tagOffset);
            const uint8_t tag = reader.readU8();
            if (tag == kTagEnd) break;
            BindValue value;
            switch (tag) {
                case kTagNull: break;
                case kTagInt:
                    if (!reader.has(4)) return cutOff(rowNumber, column, reader.offset());
                    value = static_cast<int32_t>(reader.readU32());
                    break;
                case kTagLong:
                    if (!reader.has(8)) return cutOff(rowNumber, column, reader.offset());
                    value = static_cast<int64_t>(reader.readU64());
                    break;
                case kTagDouble:
                    if (!reader.has(8)) return cutOff(rowNumber, column, reader.offset());
                    value = std::bit_cast<double>(reader.readU64());
                    break;
                case kTagBytes:
                case kTagString:
                case kTagNumber:
                case kTagDate:
                case kTagTime:
                case kTagTimeWithTimeZone:
                case kTagTimestamp:
                case kTagTimestampWithTimeZone: {
                    if (!reader.has(8)) return cutOff(rowNumber, column, reader.offset());
                    const uint64_t n = reader.readU64();
                    // Compared with what is left, so that no length can wrap the position.
                    if (n > reader.remaining()) return cutOff(rowNumber, column, reader.offset());
                    const std::span<const uint8_t> bytes = reader.readBytes(static_cast<size_t>(n));
                    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                    switch (tag) {
                        case kTagBytes: value = ValueBytes(buffer, bytes); break;
                        case kTagString: value = std::string(text); break;
                        case kTagNumber: value = ParseZembricaValueNumber(text); break;
                        case kTagDate: value = NewZembricaValueDateANSI(text); break;
                        case kTagTime: value = NewZembricaValueTime(text); break;
                        case kTagTimeWithTimeZone: value = NewZembricaValueTimeWithTimeZone(text); break;
                        case kTagTimestamp: value = NewZembricaValueTimestamp(text); break;
                        default: value = NewZembricaValueTimestampWithTimeZone(text); break;
                    }
                    break;
                }
                default:
                    capiDebug(uLog, "goCreateRows bind row {} column {} unrecognized bind type {} at byte offset {}",
                              rowNumber, column, tag, tagOffset);
                    return Error::fromText(fmt::format("Bind row {} column {} unrecognized bind type {} at byte offset {}",
                                                       rowNumber, column, tag, tagOffset));
            }
            if (debug) {
                const int next = reader.has(1) ? reader.peekU8() : -1;
                capiDebug(uLog, "goCreateRows bind row {} column {} byte offset {} type {} value {}", rowNumber, column,
                          reader.offset(), next, bindValueText(value));
            }
            row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string bindValueText(const BindValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "<nil>";
            } else if constexpr (std::is_same_v<T, ValueBytes>) {
                return fmt::format("{:02x}", fmt::join(v.span(), ""));
            } else if constexpr (std::is_same_v<T, ZembricaValue>) {
                return v.String();
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

// The host kinds the driver's binding takes: no value for NULL, the signed integers, double,
// text, a byte array (sharing the decoder's buffer) and typed values as they are.
sqldriver::Value toFrameworkValue(BindValue value) {
    return std::visit(
        [](auto&& v) -> sqldriver::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqldriver::Value();
            } else {
                return sqldriver::Value(std::move(v));
            }
        },
        std::move(value));
}

std::vector<sqldriver::NamedValue> frameworkArguments(std::vector<BindRow> rows) {
    std::vector<sqldriver::NamedValue> args;
    if (rows.size() == 1) {
        int ordinal = 0;
        for (BindValue& v : rows.front()) args.push_back(sqldriver::NamedValue{++ordinal, toFrameworkValue(std::move(v))});
    } else if (rows.size() > 1) {
        sqldriver::Batch batch;
        batch.rows.reserve(rows.size());
        for (BindRow& row : rows) {
            std::vector<sqldriver::Value>& out = batch.rows.emplace_back();
            out.reserve(row.size());
            for (BindValue& v : row) out.push_back(toFrameworkValue(std::move(v)));
        }
        args.push_back(sqldriver::NamedValue{1, std::move(batch)});
    }
    return args;
}

// --- Encoders -------------------------------------------------------------------------------

void serializeRow(std::vector<uint8_t>& out, const std::vector<sqldriver::Value>& row, Form form, uint64_t uLog) {
    const bool debug = hasDebugLog(uLog);
    const size_t count = row.size();
    for (size_t i = 0; i < count; ++i) {
        const sqldriver::Value& given = row[i];
        if (debug) {
            capiDebug(uLog, "goFetchRow column {} of {} type {} value {}", i + 1, count, sqldriver::typeName(given),
                      hostValueText(given));
        }
        uint16_t cooked = 0;
        bool ok = false;
        if (const auto* typed = sqldriver::any_cast<ZembricaValue>(&given)) {
            cooked = typed->CookedDataType();
            const sqldriver::Value host = fromHost(typed->AsHostType());
            if (debug) {
                capiDebug(uLog, "goFetchRow column {} of {} changed to type {} value {}", i + 1, count,
                          sqldriver::typeName(host), hostValueText(host));
            }
            ok = serializeHostValue(out, host, cooked, form);
        } else {
            ok = serializeHostValue(out, given, cooked, form);
        }
        if (!ok) {
            capiDebug(uLog, "goFetchRow column {} of {} serialize null for unknown type {} value {}", i + 1, count,
                      sqldriver::typeName(given), hostValueText(given));
            serializeNull(out);
        }
    }
    serializeTerminator(out);
}

void serializeColumnMetadata(std::vector<uint8_t>& out, const std::vector<ColumnDescription>& columns, Form form) {
    for (const ColumnDescription& c : columns) {
        serializeCharacterValue(out, kTagString, c.name);
        serializeCharacterValue(out, kTagString, c.databaseTypeName);
        const char letter = typeCode(c.scanType, c.databaseTypeName);
        serializeCharacterValue(out, kTagString, std::string_view(&letter, 1));
        serializeLong(out, c.length, form);
        if (c.precisionScale) {
            serializeLong(out, c.precisionScale->first, form);
            serializeLong(out, c.precisionScale->second, form);
        } else {
            serializeNull(out);
            serializeNull(out);
        }
        serializeBool(out, c.nullable);
    }
    serializeTerminator(out);
}

std::string_view HostTypeFromDatabaseTypeName(std::string_view name) {
    static constexpr std::string_view byteNames[] = {"BLOB",          "BYTE",          "VARBYTE",
                                                     "LONG VARBYTE",  "LOCATOR(BLOB)", "LOCATOR(CLOB)",
                                                     "LOCATOR(XML)",  "LOCATOR(JSON)", "DATASET STORAGE FORMAT AVRO",
                                                     "DATASET STORAGE FORMAT CSV"};
    for (std::string_view b : byteNames) {
        if (name == b) return T_byteSlice;
    }
    if (name == "FLOAT") return T_float64;
    if (name == "BYTEINT") return T_int8;
    if (name == "SMALLINT") return T_int16;
    if (name == "INTEGER") return T_int32;
    if (name == "BIGINT") return T_int64;
    return T_string;
}

char typeCode(std::string_view scanType, std::string_view databaseTypeName) {
    std::string_view kind = scanType;
    if (scanType == T_ZembricaValue) {
        if (databaseTypeName == "NUMBER" || databaseTypeName == "DECIMAL") return 'm';
        if (databaseTypeName == "DATE") return 'u';
        if (databaseTypeName == "TIME") return 'v';
        if (databaseTypeName == "TIME WITH TIME ZONE") return 'w';
        if (databaseTypeName == "TIMESTAMP") return 'x';
        if (databaseTypeName == "TIMESTAMP WITH TIME ZONE") return 'y';
        kind = HostTypeFromDatabaseTypeName(databaseTypeName);
    }
    if (kind == T_byteSlice) return 'b';
    if (kind == T_float64) return 'd';
    if (kind == T_int8 || kind == T_int16 || kind == T_int32) return 'i';
    if (kind == T_int64) return 'l';
    return 's';
}

}  // namespace zembrica::capi
