// Typed parameters: the SQL type a request fixes for a parameter (escParamDataTypeMetadata),
// the conversion of a host value to a value of that type, the check of every typed value
// against the database's type and length rules, and the merge of every value of a parameter
// position into that position's encoding (bindMetadata), from which the data-description
// parcels of a request are written.
//
// Conversion failures travel inside the returned value; checks return the first rule broken.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/values/ZembricaValue.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

// The SQL type fixed for one parameter by the zembrica_parameter escape function.
struct escParamDataTypeMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uIntervalDigits = 0;   // leading-field digits of an INTERVAL type
    uint64_t m_uByteCount = 0;        // declared length of CHAR, BYTE, VARCHAR, VARBYTE
    uint8_t m_uPrecision = 0;         // DECIMAL precision
    uint8_t m_uScale = 0;             // DECIMAL scale, fractional-second digits
};

// Fixed parameter types by 1-based parameter number; a number without an entry is all zeros.
using parameterDataTypes = std::map<int64_t, escParamDataTypeMetadata>;

// The encoding of one parameter position across all rows of a request. Once the type is set
// the byte count, precision, scale and interval digits only grow.
struct bindMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uNullableDataType = 0;
    uint64_t m_uByteCount = 0;
    uint8_t m_uPrecision = 0;
    uint8_t m_uScale = 0;
    uint16_t m_uIntervalDigits = 0;
    uint16_t m_uServerDataType = 0;   // 513 or 517 for a DATASET value sent as a deferred object

    friend bool operator==(const bindMetadata&, const bindMetadata&) = default;
};

// Large objects registered with the connection while the values of one request are
// validated. The database takes them back as it asks for them; release() (and the destructor)
// take back the ones it never asked for, so that a failed validation or request leaves nothing
// behind in the connection. Kept by the rows object of the request, so it never outlives the
// connection it refers to.
class deferredLobTokens {
public:
    explicit deferredLobTokens(zembricaConnection& con) : m_con(con) {}
    ~deferredLobTokens() { release(); }
    deferredLobTokens(const deferredLobTokens&) = delete;
    deferredLobTokens& operator=(const deferredLobTokens&) = delete;

    // Registers a copy of the bytes and returns its token.
    int32_t registerLob(std::span<const uint8_t> bytes);
    // Takes back every registered object the database has not taken.
    void release();
    const std::vector<int32_t>& tokens() const { return m_tokens; }

private:
    zembricaConnection& m_con;
    std::vector<int32_t> m_tokens;
};

// What the validators need of the rows object that runs the request.
struct bindContext {
    zembricaConnection& m_con;
    const parameterDataTypes& m_mapParameterDataTypes;
    bool m_bSendSIP = false;            // the request describes its parameters in a STATEMENTINFO parcel
    std::string m_sRowsText;            // the rows object's text form, for trace lines
    deferredLobTokens& m_deferredLobs;  // where long values are registered

    uint64_t logMask() const { return m_con.m_params.M_uLog; }
    // The fixed type of the 1-based parameter number, zeros when there is none.
    escParamDataTypeMetadata fixedType(int64_t number) const;
};

// The host values a declared type accepts: locators a byte array only; the integer types NULL
// or a 64-bit integer; the byte types NULL or a byte array; the text-borne types (CHAR, FLOAT,
// DECIMAL, NUMBER, dates, times, intervals, PERIODs, XML, JSON, DATASET CSV) NULL or a text;
// every other type (VARCHAR among them) anything.
enum class mappedKind { locator, integer, bytes, text, any };
mappedKind mappedKindOf(uint16_t cookedType);
bool hostKindSuits(uint16_t cookedType, const sqldriver::Value& host);

// The host value converted to the declared type. The caller has accepted the host value's
// kind for the type (validateMappedValue). DATASET types register their bytes as deferred
// objects and set the position's server type. An integer outside the range of BYTEINT,
// SMALLINT or INTEGER gives a value carrying an error. An undeclared type gives an absent
// value of type 0.
ZembricaValue convertMappedValue(bindContext& ctx, const escParamDataTypeMetadata& fixed, bindMetadata& position,
                                 const sqldriver::Value& host);

// The value against the type's rules: supported type, length within the length prefix, the
// DECIMAL widths, NUMBER at most 19 bytes, the lengths of the time and interval texts.
// iParam counts from 0.
Error validateZembricaValue(bindContext& ctx, size_t iParam, const ZembricaValue& value);

// Merges the value into the position's encoding.
void setBindMetadata(bindContext& ctx, bindMetadata& position, const ZembricaValue& value,
                     const escParamDataTypeMetadata& fixed);

// The value registered as a deferred large object and replaced by its token under the
// deferred type; an absent value becomes the NULL of that type.
ZembricaValue deferredValue(bindContext& ctx, const ZembricaValue& value, uint16_t deferredType);

// Deferred large objects: a present VARBYTE over 64000 bytes, or VARCHAR, XML or JSON over
// 32000 bytes, travels as a token of the deferred type.
bool useDeferredLob(const ZembricaValue& value);
uint16_t deferredLobDataType(uint16_t cookedType);
bool isDeferredLobType(uint16_t cookedType);

}  // namespace zembrica

template <>
struct fmt::formatter<zembrica::escParamDataTypeMetadata> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::escParamDataTypeMetadata& m, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{{{} {} {} {} {}}}", m.m_uCookedDataType, m.m_uIntervalDigits,
                              m.m_uByteCount, m.m_uPrecision, m.m_uScale);
    }
};

template <>
struct fmt::formatter<zembrica::bindMetadata> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::bindMetadata& m, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{{{} {} {} {} {} {} {}}}", m.m_uCookedDataType, m.m_uNullableDataType,
                              m.m_uByteCount, m.m_uPrecision, m.m_uScale, m.m_uIntervalDigits, m.m_uServerDataType);
    }
};
