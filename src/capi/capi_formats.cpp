#include "capi/capi_formats.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "capi/capi_log.h"
#include "platform/byte_reader.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/values/bigint.h"
#include "zembricasql/values/copy_bytes.h"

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

// The writers append to any output with extend(n), which makes room for n more bytes at the
// end and answers where they begin: a std::vector for the metadata buffer, and for rows the
// thread's RowBuffer below, so that a value costs a few stores and no call per byte.
struct VectorOut {
    std::vector<uint8_t>& bytes;
    uint8_t* extend(size_t n) {
        const size_t used = bytes.size();
        bytes.resize(used + n);
        return bytes.data() + used;
    }
};

// The row buffer of a thread: its storage only grows, so encoding row after row allocates
// nothing once it has held the longest row. It also keeps the string that typed values render
// their texts into, for the same reason.
class RowBuffer {
public:
    void clear() { m_used = 0; }
    uint8_t* extend(size_t n) {
        if (n > m_storage.size() - m_used) grow(n);
        uint8_t* at = m_storage.data() + m_used;
        m_used += n;
        return at;
    }
    std::span<const uint8_t> bytes() const { return {m_storage.data(), m_used}; }
    std::string& text() { return m_text; }

    // How a present value of the column is written, which follows from the column's type
    // alone and so is worked out when the column first shows the type and then looked up: the
    // bytes after a tag and their count (the byte types, and the character types whose text
    // is their bytes), a big-endian integer of width bytes, a float, or through a typed value
    // (every other type, and an integer or float field of another width, whose text the typed
    // value gives). tag is the tag of the value's text, B for the byte types.
    enum class FieldKind : uint8_t { Counted, Integer, Float, Typed };
    struct FieldWay {
        bool known = false;
        uint16_t cooked = 0;
        FieldKind kind = FieldKind::Typed;
        uint8_t tag = 0;
        uint8_t width = 0;  // Integer
    };
    const FieldWay& fieldWay(size_t column, uint16_t cooked) {
        if (column >= m_fieldWays.size()) m_fieldWays.resize(column + 1);
        FieldWay& way = m_fieldWays[column];
        if (!way.known || way.cooked != cooked) way = fieldWayOf(cooked);
        return way;
    }

private:
    // Out of line, so that extend stays small enough to be inlined into every writer.
    [[gnu::noinline]] void grow(size_t n) {
        m_storage.resize(std::max({m_used + n, 2 * m_storage.size(), size_t{256}}));
    }

    static uint8_t textTag(uint16_t cooked);
    static FieldWay fieldWayOf(uint16_t cooked);

    std::vector<uint8_t> m_storage;  // m_used bytes written, the rest room to grow
    size_t m_used = 0;
    std::string m_text;
    std::vector<FieldWay> m_fieldWays;  // by column
};

// N = 4 or 8 bytes of v, most significant first, stored as one word.
template <size_t N>
void storeBigEndian(uint8_t* at, uint64_t v) {
    static_assert(N == 4 || N == 8);
    using Word = std::conditional_t<N == 8, uint64_t, uint32_t>;
    auto word = static_cast<Word>(v);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (N == 8) {
            word = __builtin_bswap64(word);
        } else {
            word = __builtin_bswap32(word);
        }
    }
    std::memcpy(at, &word, N);
}

// A tag and an N-byte big-endian number.
template <size_t N, class Out>
void serializeFixed(Out& out, uint8_t tag, uint64_t v) {
    uint8_t* at = out.extend(1 + N);
    at[0] = tag;
    storeBigEndian<N>(at + 1, v);
}

template <class Out>
void serializeNull(Out& out) {
    *out.extend(1) = kTagNull;
}

template <class Out>
void serializeInt(Out& out, int32_t v) {
    serializeFixed<4>(out, kTagInt, static_cast<uint32_t>(v));
}

// Inlined into every caller: a row writes several texts and byte arrays, and the call's own
// cost would be a good part of writing a short one.
template <class Out>
[[gnu::always_inline]] inline void serializeCharacterValue(Out& out, uint8_t tag, std::span<const uint8_t> bytes) {
    uint8_t* at = out.extend(9 + bytes.size());
    at[0] = tag;
    storeBigEndian<8>(at + 1, bytes.size());
    copyBytes(at + 9, bytes.data(), bytes.size());
}

template <class Out>
[[gnu::always_inline]] inline void serializeCharacterValue(Out& out, uint8_t tag, std::string_view text) {
    serializeCharacterValue(out, tag, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// go: L and the 64 bits; jsgo: L and the decimal text of the signed value.
template <class Out>
void serializeLong(Out& out, int64_t v, Form form) {
    if (form == Form::Js) {
        // The driver's digit writer (two digits per step): somewhat quicker than to_chars for
        // the numbers of a BIGINT column, written once per row.
        char digits[40];
        char* const end = digits + sizeof digits;
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        char* first = formatUint128Backwards(end, magnitude);
        if (v < 0) *--first = '-';
        serializeCharacterValue(out, kTagLong, std::string_view(first, static_cast<size_t>(end - first)));
        return;
    }
    serializeFixed<8>(out, kTagLong, static_cast<uint64_t>(v));
}

template <class Out>
void serializeDouble(Out& out, double v) {
    serializeFixed<8>(out, kTagDouble, std::bit_cast<uint64_t>(v));
}

template <class Out>
void serializeBytes(Out& out, std::span<const uint8_t> bytes) {
    serializeCharacterValue(out, kTagBytes, bytes);
}

template <class Out>
void serializeBool(Out& out, bool v) {
    *out.extend(1) = v ? 'T' : 'F';
}

template <class Out>
void serializeTerminator(Out& out) {
    *out.extend(1) = kTagEnd;
}

uint8_t RowBuffer::textTag(uint16_t cooked) {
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

// The ways follow what AsHostType gives for a present value of the type: an integer of the
// type's width (a field of another width is text), a float of 8 bytes, the bytes of the byte
// and locator types, and the text, which for the character types is the bytes themselves.
RowBuffer::FieldWay RowBuffer::fieldWayOf(uint16_t cooked) {
    using namespace typecode;
    const uint8_t tag = textTag(cooked);
    const auto integer = [&](uint8_t width) { return FieldWay{true, cooked, FieldKind::Integer, tag, width}; };
    switch (cooked) {
        case kByteint: return integer(1);
        case kSmallint: return integer(2);
        case kInteger: return integer(4);
        case kBigint: return integer(8);
        case kFloat: return FieldWay{true, cooked, FieldKind::Float, tag, 8};
        default: break;
    }
    if (isByteArrayType(cooked)) return FieldWay{true, cooked, FieldKind::Counted, kTagBytes, 0};
    if (ZembricaValue::present(cooked, 0, ValueBytes()).textIsBytes()) {
        return FieldWay{true, cooked, FieldKind::Counted, tag, 0};
    }
    return FieldWay{true, cooked, FieldKind::Typed, tag, 0};
}

// Calls append with the held T; false when the value holds no T.
template <class T, class Append>
bool appendHeld(const sqldriver::Value& v, Append&& append) {
    const T* held = v.get_if<T>();
    if (held == nullptr) return false;
    append(*held);
    return true;
}

// Appends a plain host value (a text is S); false when its kind has no tag (then nothing is
// appended). The kind is one integer switch; the held object is then taken by its type (a
// kind shared by two types only by a hash clash finds no object, as a kind without a tag).
template <class Out>
bool serializeHostValue(Out& out, const sqldriver::Value& v, Form form) {
    using sqldriver::kindOf;
    switch (v.kind()) {
        case sqldriver::Value::kNoKind:
            serializeNull(out);
            return true;
        case kindOf<ValueBytes>():
            return appendHeld<ValueBytes>(v, [&](const ValueBytes& b) { serializeBytes(out, b.span()); });
        case kindOf<std::vector<uint8_t>>():
            return appendHeld<std::vector<uint8_t>>(v, [&](const std::vector<uint8_t>& b) { serializeBytes(out, b); });
        case kindOf<double>():
            return appendHeld<double>(v, [&](double d) { serializeDouble(out, d); });
        case kindOf<int8_t>():
            return appendHeld<int8_t>(v, [&](int8_t i) { serializeInt(out, i); });
        case kindOf<int16_t>():
            return appendHeld<int16_t>(v, [&](int16_t i) { serializeInt(out, i); });
        case kindOf<int32_t>():
            return appendHeld<int32_t>(v, [&](int32_t i) { serializeInt(out, i); });
        case kindOf<uint16_t>():
            return appendHeld<uint16_t>(v, [&](uint16_t u) { serializeInt(out, static_cast<int32_t>(u)); });
        case kindOf<int64_t>():
            return appendHeld<int64_t>(v, [&](int64_t i) { serializeLong(out, i, form); });
        case kindOf<uint32_t>():
            return appendHeld<uint32_t>(v, [&](uint32_t u) { serializeLong(out, static_cast<int64_t>(u), form); });
        case kindOf<uint64_t>():
            return appendHeld<uint64_t>(v, [&](uint64_t u) { serializeLong(out, static_cast<int64_t>(u), form); });
        case kindOf<std::string>():
            return appendHeld<std::string>(v, [&](const std::string& s) { serializeCharacterValue(out, kTagString, s); });
        default:
            return false;
    }
}

// Appends a typed value as the host value AsHostType gives, without building that value: the
// kind comes from one switch on the type, numbers are read from the value's bytes, a text that
// is the value's bytes is copied from them, and any other text is rendered into the string
// the thread reuses.
void serializeTypedValue(RowBuffer& out, const ZembricaValue& typed, Form form, size_t column) {
    using Kind = ZembricaValue::HostKind;
    switch (typed.hostKind()) {
        case Kind::Null:
            serializeNull(out);
            return;
        case Kind::Bytes:
            serializeBytes(out, typed.Bytes());
            return;
        case Kind::Double:
            serializeDouble(out, typed.hostDouble());
            return;
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Int32:
            serializeInt(out, static_cast<int32_t>(typed.hostInteger()));
            return;
        case Kind::Int64:
            serializeLong(out, typed.hostInteger(), form);
            return;
        case Kind::Text: {
            // A text value is never of a byte type, so Counted here means its bytes are its text.
            const RowBuffer::FieldWay& way = out.fieldWay(column, typed.CookedDataType());
            if (way.kind == RowBuffer::FieldKind::Counted) {
                serializeCharacterValue(out, way.tag, typed.Bytes());
                return;
            }
            const uint8_t tag = way.tag;
            std::string& text = out.text();
            text.clear();
            typed.appendString(text);
            serializeCharacterValue(out, tag, text);
            return;
        }
    }
}

RowBuffer& rowBufferOfThread() {
    thread_local RowBuffer buffer;
    return buffer;
}

// Writes the fields of a record as serializeTypedValue writes the typed values made from them:
// the ways of fieldWay straight from the bytes, and every other field through one typed value
// refilled field by field (which shares the reply block as the row's values would).
class RecordWriter final : public ZembricaRows::RecordFields {
public:
    RecordWriter(RowBuffer& out, Form form) : m_out(out), m_form(form) {}

    void present(size_t column, uint16_t cooked, uint8_t scale, const std::shared_ptr<const std::vector<uint8_t>>& block,
                 ByteView bytes) override {
        const RowBuffer::FieldWay& way = m_out.fieldWay(column, cooked);
        switch (way.kind) {
            case RowBuffer::FieldKind::Counted:
                serializeCharacterValue(m_out, way.tag, bytes);
                return;
            case RowBuffer::FieldKind::Integer:
                if (bytes.size() != way.width) break;
                if (way.width == 8) {
                    serializeLong(m_out, signedFromBigEndian(bytes), m_form);
                } else {
                    serializeInt(m_out, static_cast<int32_t>(signedFromBigEndian(bytes)));
                }
                return;
            case RowBuffer::FieldKind::Float:
                if (bytes.size() != 8) break;
                serializeFixed<8>(m_out, kTagDouble, static_cast<uint64_t>(signedFromBigEndian(bytes)));
                return;
            case RowBuffer::FieldKind::Typed:
                break;
        }
        m_value.setPresent(cooked, scale, block, bytes);
        serializeTypedValue(m_out, m_value, m_form, column);
    }

    void absent(size_t) override { serializeNull(m_out); }

private:
    RowBuffer& m_out;
    Form m_form;
    ZembricaValue m_value;
};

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

std::span<const uint8_t> serializeRowOfThread(const std::vector<sqldriver::Value>& row, Form form, uint64_t uLog) {
    RowBuffer& out = rowBufferOfThread();
    out.clear();
    const bool debug = hasDebugLog(uLog);
    const size_t count = row.size();
    for (size_t i = 0; i < count; ++i) {
        const sqldriver::Value& given = row[i];
        if (debug) {
            capiDebug(uLog, "goFetchRow column {} of {} type {} value {}", i + 1, count, sqldriver::typeName(given),
                      hostValueText(given));
        }
        bool ok = true;
        if (const auto* typed = given.get_if<ZembricaValue>()) {
            if (debug) {
                const sqldriver::Value host = fromHost(typed->AsHostType());
                capiDebug(uLog, "goFetchRow column {} of {} changed to type {} value {}", i + 1, count,
                          sqldriver::typeName(host), hostValueText(host));
            }
            serializeTypedValue(out, *typed, form, i);
        } else {
            ok = serializeHostValue(out, given, form);
        }
        if (!ok) {
            capiDebug(uLog, "goFetchRow column {} of {} serialize null for unknown type {} value {}", i + 1, count,
                      sqldriver::typeName(given), hostValueText(given));
            serializeNull(out);
        }
    }
    serializeTerminator(out);
    return out.bytes();
}

Result<bool> readRowOfThread(ZembricaRows& rows, Form form, std::span<const uint8_t>& out) {
    RowBuffer& buffer = rowBufferOfThread();
    buffer.clear();
    RecordWriter writer(buffer, form);
    Result<bool> more = rows.NextFields(writer);
    if (!more.ok() || !more.value()) return more;
    serializeTerminator(buffer);
    out = buffer.bytes();
    return true;
}

void serializeRow(std::vector<uint8_t>& out, const std::vector<sqldriver::Value>& row, Form form, uint64_t uLog) {
    const std::span<const uint8_t> encoded = serializeRowOfThread(row, form, uLog);
    out.insert(out.end(), encoded.begin(), encoded.end());
}

void serializeColumnMetadata(std::vector<uint8_t>& bytes, const std::vector<ColumnDescription>& columns, Form form) {
    VectorOut out{bytes};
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
