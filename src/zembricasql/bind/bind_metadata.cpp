/*
 * Turns host-language bind values into typed server values, checks each converted value against
 * per-type length rules, and merges its type and sizes into the metadata of its parameter
 * position. convertMappedValue uses mappedKindOf and hostKindSuits to check the host value's kind
 * before converting it. validateZembricaValue then reports the first rule the value breaks, and
 * setBindMetadata widens the position's byte count, precision, scale and interval digits. Large
 * values can travel as deferred LOBs: the bytes are registered with the connection, the value
 * carries only a 4-byte token, and deferredLobTokens keeps those tokens so release() can
 * unregister them. Connection, log mask, deferred-LOB registry and the SIP flag all come from the
 * shared bindContext.
 */
#include "zembricasql/bind/bind_metadata.h"

#include <algorithm>
#include <limits>

#include "zembricasql/bind/host_values.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/values/datetime.h"

namespace zembrica {

namespace {

// Relies on the interval type codes forming one contiguous range, with both ends included.
bool isInterval(uint16_t type) { return type >= typecode::kIntervalYear && type <= typecode::kIntervalSecond; }

// Every code from kTime through kIntervalSecond, both ends included, gets its byte count checked
// against timeRanges in firstBrokenRule.
bool isCharacterTime(uint16_t type) { return type >= typecode::kTime && type <= typecode::kIntervalSecond; }

// Packs the token most significant byte first, so 258 becomes 00 00 01 02. The cast to uint32_t
// keeps the bit pattern of negative tokens, so -1 becomes FF FF FF FF.
ValueBytes tokenBytes(int32_t token) {
    const auto u = static_cast<uint32_t>(token);
    const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                              static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    return ValueBytes(std::span<const uint8_t>(bytes));
}

// Views the string's characters as bytes without copying, so the span is usable only while the
// string lives and stays unchanged.
std::span<const uint8_t> textBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// An integer bound to a narrower type must fit it; out of range is an error inside the value
// instead of a silent cut to the low bytes.
template <class Narrow>
ZembricaValue narrowInteger(int64_t value, uint16_t type, ZembricaValue (*make)(Narrow)) {
    // Both limits are promoted to int64_t for the comparison. For example, 40000 bound to int16_t
    // is above 32767, so the result is a failed value naming the SQL type rather than a wrapped
    // number.
    if (value < std::numeric_limits<Narrow>::min() || value > std::numeric_limits<Narrow>::max()) {
        return ZembricaValue::failed(formatError(Error(), "Value {} is out of range for SQL data type {}", value,
                                                 dataTypeInfo(type).sqlTypeName));
    }
    // After the range check this cast is exact.
    return make(static_cast<Narrow>(value));
}

}  // namespace

// Hands the connection its own vector copy of the bytes and records the returned token, so that
// release() can unregister it later.
int32_t deferredLobTokens::registerLob(std::span<const uint8_t> bytes) {
    const int32_t token = m_con.registerDeferredLob(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    m_tokens.push_back(token);
    return token;
}

// Clearing the list after unregistering means a second call does nothing.
void deferredLobTokens::release() {
    for (const int32_t token : m_tokens) m_con.unRegisterDeferredLob(token);
    m_tokens.clear();
}

// Sorts declared types by the host representation they need. Locators and byte types take a byte
// array, integer types take an int64, and the listed text types take a string. Anything not
// matched falls to mappedKind::any, which skips the kind check.
mappedKind mappedKindOf(uint16_t type) {
    using namespace typecode;
    switch (type) {
        case kBlobLocator:
        case kClobLocator:
        case kXmlLocator:
        case kJsonLocator:
            return mappedKind::locator;
        case kInteger:
        case kSmallint:
        case kBigint:
        case kByteint:
            return mappedKind::integer;
        case 512:
        case kVarbyte:
        case kByte:
        case kLongVarbyte:
            return mappedKind::bytes;
        case kChar:
        case kLongVarchar:
        case kFloat:
        case kDecimal:
        case 516:
        case kNumber:
        case kDateANSI:
        case kDateInteger:
        case kXml:
        case kJson:
            return mappedKind::text;
        default:
            // Codes from kTime through kPeriodTimestampWithTimeZone that are multiples of 4 are
            // also text, except 828.
            if (type >= kTime && type <= kPeriodTimestampWithTimeZone && type % 4 == 0 && type != 828) {
                return mappedKind::text;
            }
            return mappedKind::any;
    }
}

// Null is accepted for every kind except locator.
bool hostKindSuits(uint16_t type, const sqldriver::Value& host) {
    switch (mappedKindOf(type)) {
        case mappedKind::locator:
            // A locator must have a byte array; a null host value gets no separate pass here.
            return hostByteArray(host).has_value();
        case mappedKind::integer:
            return isHostNull(host) || hostInt64(host) != nullptr;
        case mappedKind::bytes:
            return isHostNull(host) || hostByteArray(host).has_value();
        case mappedKind::text:
            return isHostNull(host) || hostText(host) != nullptr;
        case mappedKind::any:
            break;
    }
    return true;
}

// An unknown parameter number gives default-constructed metadata instead of an error.
escParamDataTypeMetadata bindContext::fixedType(int64_t number) const {
    const auto found = m_mapParameterDataTypes.find(number);
    return found == m_mapParameterDataTypes.end() ? escParamDataTypeMetadata{} : found->second;
}

// An invalid (null) value becomes a null deferred LOB of the given type. Otherwise the bytes are
// registered, and the value holds only the 4-byte token.
ZembricaValue deferredValue(bindContext& ctx, const ZembricaValue& value, uint16_t deferredType) {
    if (!value.Valid()) return NewZembricaNullLobDeferred(deferredType);
    return NewZembricaValueLobDeferred(deferredType, tokenBytes(ctx.m_deferredLobs.registerLob(value.Bytes())));
}

// Lengths above the limit are deferred. A 32000-byte VARCHAR stays inline, while a 32001-byte one
// is deferred; VARBYTE allows up to 64000. Null values and all other types are never deferred.
bool useDeferredLob(const ZembricaValue& value) {
    if (!value.Valid()) return false;
    switch (value.CookedDataType()) {
        case typecode::kVarbyte:
            return value.ByteCount() > 64000;
        case typecode::kVarchar:
        case typecode::kXml:
        case typecode::kJson:
            return value.ByteCount() > 32000;
        default:
            return false;
    }
}

// Returns the input unchanged for types that have no deferred form, so a result equal to the input
// means "not deferrable".
uint16_t deferredLobDataType(uint16_t cookedType) {
    switch (cookedType) {
        case typecode::kVarbyte:
            return typecode::kBlobDeferred;
        case typecode::kVarchar:
            return typecode::kClobDeferred;
        case typecode::kXml:
            return typecode::kXmlDeferred;
        case typecode::kJson:
            return typecode::kJsonDeferred;
        default:
            return cookedType;
    }
}

bool isDeferredLobType(uint16_t cookedType) {
    return cookedType == typecode::kBlobDeferred || cookedType == typecode::kClobDeferred ||
           cookedType == typecode::kXmlDeferred || cookedType == typecode::kJsonDeferred;
}

// Reads the host value once as null, text, bytes or integer, then builds a value of the declared
// cooked type. Null host values become typed nulls that carry the declared length, precision and
// scale. Only the two dataset cases change position.
ZembricaValue convertMappedValue(bindContext& ctx, const escParamDataTypeMetadata& fixed, bindMetadata& position,
                                 const sqldriver::Value& host) {
    if (hasTraceLog(ctx.logMask())) traceLog("> enter convertMappedValue {} {}", ctx.m_sRowsText, fixed);
    uint16_t t = fixed.m_uCookedDataType;
    const uint64_t b = fixed.m_uByteCount;
    const uint8_t p = fixed.m_uPrecision;
    const uint8_t s = fixed.m_uScale;
    const bool null = isHostNull(host);
    const std::string* text = hostText(host);
    const std::optional<std::span<const uint8_t>> bytes = hostByteArray(host);
    const int64_t* integer = hostInt64(host);
    const std::string_view textView = text != nullptr ? std::string_view(*text) : std::string_view();
    const ValueBytes byteArray = bytes ? ValueBytes(*bytes) : ValueBytes();

    using namespace typecode;
    ZembricaValue result;
    // kVarchar is missing from mappedKindOf's lists, so it maps to any and passes hostKindSuits.
    // The second test therefore rejects a non-null VARCHAR that is not text.
    if (!hostKindSuits(t, host) || (t == kVarchar && !null && text == nullptr)) {
        // The caller skipped the kind check; refuse instead of reading a value that is not there.
        result = ZembricaValue::failed(formatError(Error(), "{} value must not be {}", dataTypeInfo(t).sqlTypeName,
                                                   hostTypeName(host)));
        t = 0;
    }
    switch (t) {
        case kBlobLocator:
            result = NewZembricaValueBlobLocator(byteArray);
            break;
        case kClobLocator:
            result = NewZembricaValueClobLocator(byteArray);
            break;
        case kXmlLocator:
            result = NewZembricaValueXmlLocator(byteArray);
            break;
        case kJsonLocator:
            result = NewZembricaValueJsonLocator(byteArray);
            break;
        case kVarchar:
            result = null ? NewZembricaNullVarchar() : NewZembricaValueVarchar(textView);
            break;
        case kChar:
            if (null) {
                result = NewZembricaNullChar(b);
            } else {
                result = NewZembricaValueChar(textView);
                // A declared length of 0 keeps the text's own length.
                if (b > 0) result = result.adjustByteLength(b, 0);
            }
            break;
        case kLongVarchar:
            result = null ? NewZembricaNullLongVarchar() : NewZembricaValueLongVarchar(textView);
            break;
        case kFloat:
            result = null ? NewZembricaNullFloat() : ParseZembricaValueFloat(textView);
            break;
        case kDecimal:
            if (null) {
                result = NewZembricaNullDecimal(p, s);
                break;
            }
            result = ParseZembricaValueDecimal(textView);
            // A parse failure is returned as it is, without scale handling.
            if (!result.Err()) {
                // If the parsed scale is below the declared one, the scale is raised to it. For
                // example, "1.5" bound with s=2 is rescaled. "1.234" keeps scale 3, and only its
                // byte encoding is resized to precision p.
                if (result.Scale() < s) {
                    result.adjustDecimalScale(p, s);
                } else {
                    const auto scale = static_cast<uint8_t>(result.Scale());
                    result = NewZembricaValueDecimal(scale, adjustDecimalLength(result.Bytes(), p, scale));
                }
            }
            break;
        case kInteger:
            // The host integer is always int64, so INTEGER, SMALLINT and BYTEINT go through the
            // range check; BIGINT needs none.
            result = null ? NewZembricaNullInteger() : narrowInteger<int32_t>(*integer, t, NewZembricaValueInteger);
            break;
        case kSmallint:
            result = null ? NewZembricaNullSmallint() : narrowInteger<int16_t>(*integer, t, NewZembricaValueSmallint);
            break;
        case kByteint:
            result = null ? NewZembricaNullByteint() : narrowInteger<int8_t>(*integer, t, NewZembricaValueByteint);
            break;
        case kBigint:
            result = null ? NewZembricaNullBigint() : NewZembricaValueBigint(*integer);
            break;
        case kNumber:
            result = null ? NewZembricaNullNumber() : ParseZembricaValueNumber(textView);
            break;
        case 512:  // DATASET STORAGE FORMAT AVRO
            // The position's server data type is overwritten, and the value is always sent as a
            // deferred BLOB token, whatever its size.
            position.m_uServerDataType = 513;
            result = null ? NewZembricaNullLobDeferred(kBlobDeferred)
                          : NewZembricaValueLobDeferred(kBlobDeferred,
                                                        tokenBytes(ctx.m_deferredLobs.registerLob(byteArray.span())));
            break;
        case 516:  // DATASET STORAGE FORMAT CSV
            position.m_uServerDataType = 517;
            result = null ? NewZembricaNullLobDeferred(kClobDeferred)
                          : NewZembricaValueLobDeferred(kClobDeferred,
                                                        tokenBytes(ctx.m_deferredLobs.registerLob(textBytes(*text))));
            break;
        case kVarbyte:
            result = null ? NewZembricaNullVarbyte() : NewZembricaValueVarbyte(byteArray);
            break;
        case kByte:
            if (null) {
                result = NewZembricaNullByte(b);
            } else {
                result = NewZembricaValueByte(byteArray);
                // As with CHAR, a declared length of 0 keeps the byte array's own length.
                if (b > 0) result = result.adjustByteLength(b, 0);
            }
            break;
        case kLongVarbyte:
            result = null ? NewZembricaNullLongVarbyte() : NewZembricaValueLongVarbyte(byteArray);
            break;
        case kDateANSI:
            result = null ? NewZembricaNullDateANSI() : NewZembricaValueDateANSI(textView);
            break;
        case kDateInteger:
            result = null ? NewZembricaNullDateInteger() : ParseZembricaValueDateInteger(textView);
            break;
        case kTime:
            // Time-based nulls carry the declared scale s, so a null still reports the column's
            // fractional precision.
            result = null ? NewZembricaNullTime(s) : NewZembricaValueTime(textView);
            break;
        case kTimestamp:
            result = null ? NewZembricaNullTimestamp(s) : NewZembricaValueTimestamp(textView);
            break;
        case kTimeWithTimeZone:
            result = null ? NewZembricaNullTimeWithTimeZone(s) : NewZembricaValueTimeWithTimeZone(textView);
            break;
        case kTimestampWithTimeZone:
            result = null ? NewZembricaNullTimestampWithTimeZone(s) : NewZembricaValueTimestampWithTimeZone(textView);
            break;
        case kPeriodDate:
            result = null ? NewZembricaNullPeriodDate() : ParseZembricaValuePeriodDate(textView);
            break;
        case kPeriodTime:
            result = null ? NewZembricaNullPeriodTime(s) : ParseZembricaValuePeriodTime(textView);
            break;
        case kPeriodTimeWithTimeZone:
            result = null ? NewZembricaNullPeriodTimeWithTimeZone(s) : ParseZembricaValuePeriodTimeWithTimeZone(textView);
            break;
        case kPeriodTimestamp:
            result = null ? NewZembricaNullPeriodTimestamp(s) : ParseZembricaValuePeriodTimestamp(textView);
            break;
        case kPeriodTimestampWithTimeZone:
            result = null ? NewZembricaNullPeriodTimestampWithTimeZone(s)
                          : ParseZembricaValuePeriodTimestampWithTimeZone(textView);
            break;
        case kXml:
            result = null ? NewZembricaNullXml() : NewZembricaValueXml(textView);
            break;
        case kJson:
            result = null ? NewZembricaNullJson() : NewZembricaValueJson(textView);
            break;
        default:
            // A non-null interval keeps its text as raw bytes; a null one carries the declared
            // interval digits and scale.
            if (isInterval(t)) {
                result = null ? newZembricaBoundNull(t, 0, fixed.m_uIntervalDigits, s, 0)
                              : newZembricaValue(t, 0, ValueBytes::fromText(textView));
            }
            // Any other declared type: an absent value of type 0, which the check reports.
            break;
    }
    if (hasTraceLog(ctx.logMask())) {
        traceLog("< leave convertMappedValue {} {}", ctx.m_sRowsText, result.CookedDataType());
    }
    return result;
}

namespace {

// The rules of validateZembricaValue, in order; the first one a value breaks.
enum class brokenRule { none, unsupported, tooLarge, invalidLength };

// The rules are checked in order and the first one broken wins. With a one-byte length prefix,
// c=300 exceeds 255 and is too large. A DECIMAL of 3 bytes fits the prefix limit but is not 1, 2,
// 4, 8 or 16 bytes, so it has an invalid length. A NUMBER over 19 bytes is too large.
inline brokenRule firstBrokenRule(uint16_t k, uint64_t c, const DataTypeFacts& facts) {
    if (!facts.supported) return brokenRule::unsupported;
    if (c > (facts.prefixByteCount == 1 ? 255u : 65535u)) return brokenRule::tooLarge;
    if (k == typecode::kDecimal && c != 1 && c != 2 && c != 4 && c != 8 && c != 16) return brokenRule::invalidLength;
    if (k == typecode::kNumber && c > 19) return brokenRule::tooLarge;
    if (isCharacterTime(k)) {
        const TimeRanges ranges = timeRanges(k);
        // A time-like length passes if it lies in the plain range or, for types that have a scaled
        // form, in the scaled range.
        const bool plain = c >= ranges.minimum && c <= ranges.maximum;
        const bool scaled = ranges.scaled && c >= ranges.minimumScaled && c <= ranges.maximumScaled;
        if (!plain && !scaled) return brokenRule::invalidLength;
    }
    return brokenRule::none;
}

// The error of a broken rule; kept out of line, as values seldom break one.
[[gnu::cold, gnu::noinline]] Error brokenRuleError(bindContext& ctx, size_t iParam, uint16_t k, uint64_t c,
                                                  std::string_view name, brokenRule rule) {
    // Messages count parameters from 1.
    const size_t n = iParam + 1;
    switch (rule) {
        case brokenRule::unsupported:
            return ctx.m_con.makeDriverError(Error(), "Parameter {} has unsupported SQL data type {} {}", n, name, k);
        case brokenRule::tooLarge:
            return ctx.m_con.makeDriverError(Error(), "Parameter {} SQL data type {} {} length {} is too large", n,
                                             name, k, c);
        case brokenRule::invalidLength:
            return ctx.m_con.makeDriverError(Error(), "Parameter {} SQL data type {} {} invalid length {}", n, name, k,
                                             c);
        case brokenRule::none:
            break;
    }
    // An empty Error means the value passed, as in the callers.
    return Error();
}

// validateZembricaValue with its log lines.
[[gnu::noinline]] Error validateLoggedZembricaValue(bindContext& ctx, size_t iParam, const ZembricaValue& value,
                                                    const DataTypeFacts& facts, uint64_t mask) {
    TraceScope trace(mask, "validateZembricaValue {}", ctx.m_sRowsText);
    const uint16_t k = value.CookedDataType();
    const uint64_t c = value.ByteCount();
    if (const brokenRule rule = firstBrokenRule(k, c, facts); rule != brokenRule::none) {
        return brokenRuleError(ctx, iParam, k, c, facts.sqlTypeName, rule);
    }
    if (hasDebugLog(mask)) {
        debugLog("validateZembricaValue: iParam={} uCookedDataType={} sTypeName={} ByteCount={}", iParam, k,
                 facts.sqlTypeName, c);
    }
    return Error();
}

}  // namespace

// Runs the same rules on both paths. The logged variant is used only when trace or debug output is
// on, so the common path stays a plain check with no log work.
Error validateZembricaValue(bindContext& ctx, size_t iParam, const ZembricaValue& value) {
    const DataTypeFacts& facts = dataTypeInfo(value.CookedDataType());
    const uint64_t mask = ctx.logMask();
    // Called for every bound value: without log lines to write, only the rules run.
    if (hasTraceLog(mask) || hasDebugLog(mask)) return validateLoggedZembricaValue(ctx, iParam, value, facts, mask);
    const uint16_t k = value.CookedDataType();
    const uint64_t c = value.ByteCount();
    const brokenRule rule = firstBrokenRule(k, c, facts);
    if (rule == brokenRule::none) [[likely]] return Error();
    return brokenRuleError(ctx, iParam, k, c, facts.sqlTypeName, rule);
}

namespace {

// The merge of setBindMetadata, without its log lines.
inline void mergeBindMetadata(bool sendSIP, bindMetadata& position, const ZembricaValue& value,
                              const escParamDataTypeMetadata& fixed) {
    // The first value bound at a position (cooked type 0) fixes its type, sets the nullable type
    // to that code plus 1, and sets the byte count. Later values never change the type; every size
    // field only grows, taking the maximum of the old and new value.
    const uint64_t c = value.ByteCount();
    if (position.m_uCookedDataType == 0) {
        position.m_uCookedDataType = value.CookedDataType();
        position.m_uNullableDataType = static_cast<uint16_t>(value.CookedDataType() + 1);
        position.m_uByteCount = c;
    }

    uint64_t byteCount = c;
    uint32_t precision = 0;
    uint32_t scale = 0;
    uint32_t intervalDigits = 0;
    const uint16_t type = position.m_uCookedDataType;
    // Only the time-based, PERIOD and INTERVAL positions look at the scale.
    const auto largerScale = [&] { return std::max<uint32_t>(value.Scale(), fixed.m_uScale); };
    using namespace typecode;
    switch (type) {
        case kBlobDeferred:
        case kClobDeferred:
        case kXmlDeferred:
            // Deferred BLOB, CLOB and XML positions report one fixed byte count, whatever the
            // value's size; kJsonDeferred is grouped with the JSON types below.
            byteCount = 2097088000;
            break;
        case kJson:
        case kJsonLocator:
        case kJsonDeferred:
            byteCount = 16776192;
            break;
        case kVarchar:
        case kVarbyte:
            // Takes the larger of the value's length and the declared length, so a 10-byte value
            // declared as 50 reports 50.
            byteCount = std::max(c, fixed.m_uByteCount);
            break;
        case kLongVarchar:
            // These floors match the inline limits useDeferredLob applies to VARCHAR and VARBYTE.
            byteCount = std::max<uint64_t>(c, 32000);
            break;
        case kLongVarbyte:
            byteCount = std::max<uint64_t>(c, 64000);
            break;
        case kDecimal:
            // Clamps the byte count into 32-bit range before deriving precision from it.
            precision = decimalPrecisionFromByteCount(static_cast<uint32_t>(std::min<uint64_t>(c, 0xFFFFFFFF)));
            scale = value.Scale();
            break;
        case kNumber:
            byteCount = 19;
            precision = 128;
            scale = 128;
            break;
        case kTime:
        case kTimestamp:
        case kTimeWithTimeZone:
        case kTimestampWithTimeZone:
        case kPeriodDate:
        case kPeriodTime:
        case kPeriodTimeWithTimeZone:
            // Precision holds the byte count cut to its low 8 bits.
            precision = static_cast<uint8_t>(c);
            scale = largerScale();
            break;
        case kPeriodTimestamp:
            byteCount = 20;
            precision = 20;
            scale = largerScale();
            break;
        case kPeriodTimestampWithTimeZone:
            byteCount = 24;
            precision = 24;
            scale = largerScale();
            break;
        default:
            // Interval digits are derived only when SIP is sent. With a scale v > 0 they are c -
            // minimumScaled - v + 2, otherwise c - minimum + 1. For example, a minimum of 2 and c
            // = 4 give 3 digits, and the declared digits win if they are larger. A negative result
            // counts as 0.
            if (isInterval(type) && sendSIP) {
                scale = largerScale();
                const TimeRanges ranges = timeRanges(type);
                const int64_t v = value.Scale();
                const int64_t derived = v > 0 ? static_cast<int64_t>(c) - ranges.minimumScaled - v + 2
                                              : static_cast<int64_t>(c) - ranges.minimum + 1;
                intervalDigits = static_cast<uint32_t>(std::max<int64_t>({derived, fixed.m_uIntervalDigits, 0}));
            }
            break;
    }
    // Each field is widened with max, then cast to its stored width.
    position.m_uByteCount = std::max(position.m_uByteCount, byteCount);
    position.m_uPrecision = static_cast<uint8_t>(std::max<uint32_t>(position.m_uPrecision, precision));
    position.m_uScale = static_cast<uint8_t>(std::max<uint32_t>(position.m_uScale, scale));
    position.m_uIntervalDigits = static_cast<uint16_t>(std::max<uint32_t>(position.m_uIntervalDigits, intervalDigits));
}

}  // namespace

// When tracing, logs the position before and after the merge; otherwise it only merges.
void setBindMetadata(bindContext& ctx, bindMetadata& position, const ZembricaValue& value,
                     const escParamDataTypeMetadata& fixed) {
    if (!hasTraceLog(ctx.logMask())) [[likely]] {
        mergeBindMetadata(ctx.m_bSendSIP, position, value, fixed);
        return;
    }
    traceLog("> enter setBindMetadata {} {} {}", ctx.m_sRowsText, position, fixed);
    mergeBindMetadata(ctx.m_bSendSIP, position, value, fixed);
    traceLog("< leave setBindMetadata {} {}", ctx.m_sRowsText, position);
}

}  // namespace zembrica
