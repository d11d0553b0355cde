/*
 * Decodes the two capability parcels of the connection's configuration exchange into `config` and
 * `gtwConfig` records, and renders either record as brace-delimited name:value text for the debug
 * log. The database response has a fixed part with three counted lists, followed by a run of
 * id/length features. Each feature body gets its own ByteReader, so a short or unknown feature
 * cannot shift the reads after it. Field tables built with ZB_FIELD drive both the feature readers
 * and config::String, so a field placed in a table is read and printed in table order.
 */
#include "zembricasql/connect/config.h"

#include <array>

#include "platform/byte_reader.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/parcel.h"

namespace zembrica {

namespace {

// A field of `config` with its name, for the feature readers and the text form.
template <class T>
struct Field {
    const char* name;
    T config::*member;  // null: a reserved byte that is skipped
};

// Pairs the member's spelled name with its pointer-to-member and takes the element type from the
// member itself, so a member whose type differs from the table's U8Field or U32Field element does
// not compile into that table.
#define ZB_FIELD(member) Field<decltype(config::member)>{#member, &config::member}

using U8Field = Field<uint8_t>;
using U32Field = Field<uint32_t>;
// A table slot with no member: the reader still consumes its byte so later slots stay aligned, and
// String leaves the slot out.
constexpr U8Field kReservedByte{"", nullptr};

// Feature 7: the thirty optional limits after the row and large-object sizes.
constexpr std::array<U32Field, 30> kFeature7Limits{{
    ZB_FIELD(M_uMaxRequestSizeInBytes), ZB_FIELD(M_uMaxResponseSizeInBytes), ZB_FIELD(M_uMaxSPParameterCount),
    ZB_FIELD(M_uMaxColumnsInGroupBy), ZB_FIELD(M_uMaxColumnsInOrderBy), ZB_FIELD(M_uMaxColumnsInSelect),
    ZB_FIELD(M_uMaxColumnsInTable), ZB_FIELD(M_uMaxObjectNameLengthInChars), ZB_FIELD(M_uMaxTablesInSelect),
    ZB_FIELD(M_uMaxUsingFieldCount), ZB_FIELD(M_uMaxUsingDataSizeInBytes), ZB_FIELD(M_uMaxByteLiteralLengthInChars),
    ZB_FIELD(M_uMaxCharLiteralLengthInChars), ZB_FIELD(M_uMaxDecimalPrecision), ZB_FIELD(M_uMaxColumnDataSizeInBytes),
    ZB_FIELD(M_uMaxVarcharLengthInChars), ZB_FIELD(M_uMaxCharLengthInChars), ZB_FIELD(M_uMaxGraphicLengthInChars),
    ZB_FIELD(M_uMaxVargraphicLengthInChars), ZB_FIELD(M_uMaxVarbyteSizeInBytes), ZB_FIELD(M_uMaxByteSizeInBytes),
    ZB_FIELD(M_uMaxParameterCountInRequest), ZB_FIELD(M_uMaxTimeScale), ZB_FIELD(M_uMaxTimestampScale),
    ZB_FIELD(M_uMaxIntervalToSecondScale), ZB_FIELD(M_uMaxDeferredByNameFileNameBytes),
    ZB_FIELD(M_uMaxAvailableBytesInResponseRow), ZB_FIELD(M_uMaxJsonByteCount), ZB_FIELD(M_uMaxRequestTextByteCount),
    ZB_FIELD(M_uMaxRecordCountInIteratedRequest),
}};

// Features made of flag bytes: the bytes every such feature has, then the optional ones.
struct FlagFeature {
    uint16_t id;
    // Bytes that a feature body must hold; a body shorter than these makes the whole response
    // malformed.
    std::span<const U8Field> always;
    // Bytes read in order only while the body lasts; a shorter body leaves the remaining fields at
    // their record defaults.
    std::span<const U8Field> optional;
};

constexpr std::array<U8Field, 12> kFeature10Always{{
    ZB_FIELD(M_uAtomicUpsertSupport), ZB_FIELD(M_uDMLArraySupport), ZB_FIELD(M_uMergeIntoSupport),
    ZB_FIELD(M_uOUTParamArgMarkerSupport), ZB_FIELD(M_uLargeDecimalAndBigintSupport), ZB_FIELD(M_uAGKRSupport),
    ZB_FIELD(M_uQueryBandSupport), ZB_FIELD(M_uFullANSIMergeSupport), ZB_FIELD(M_uLoggingErrorsSupport),
    ZB_FIELD(M_uColumnCorrelationSupport), ZB_FIELD(M_uTemporalSemanticsSupport),
    ZB_FIELD(M_uQueryBandProxyUserSupport),
}};
// The seventh slot is reserved: its byte is read and dropped, so the eighth optional byte goes to
// M_uPartitionLevelLockingSupport.
constexpr std::array<U8Field, 14> kFeature10Optional{{
    ZB_FIELD(M_uUserDefinedIndexSupport), ZB_FIELD(M_uTrustedSQLRequestSupport),
    ZB_FIELD(M_uMandatoryAccessControlSupport), ZB_FIELD(M_uUserDefinedOperatorSupport),
    ZB_FIELD(M_uXMLDataTypeAndXQuerySupport), ZB_FIELD(M_uTemporalEnabledLevel), kReservedByte,
    ZB_FIELD(M_uPartitionLevelLockingSupport), ZB_FIELD(M_uBooleanDataTypeSupport), ZB_FIELD(M_uJSONDataTypeSupport),
    ZB_FIELD(M_uSecureZonesSupport), ZB_FIELD(M_uUnicodePassThroughSupport), ZB_FIELD(M_uAvroDatasetDataTypeSupport),
    ZB_FIELD(M_uCSVDatasetDataTypeSupport),
}};
constexpr std::array<U8Field, 3> kFeature11Always{{
    ZB_FIELD(M_uMultipartParcelAndLOBSupport), ZB_FIELD(M_uAPHRequestSupport), ZB_FIELD(M_u1MBExtendedResponseSupport),
}};
// The third slot is reserved, so the fourth optional byte of feature 11 sets
// M_uAPHResponseSupport.
constexpr std::array<U8Field, 30> kFeature11Optional{{
    ZB_FIELD(M_uSSRCursorPositioningSupport), ZB_FIELD(M_uUDTSupport), kReservedByte, ZB_FIELD(M_uAPHResponseSupport),
    ZB_FIELD(M_uSIPResponseSupport), ZB_FIELD(M_uIncreasedHashBucketsSupport), ZB_FIELD(M_uSPDynamicResultSetsSupport),
    ZB_FIELD(M_uMSRCursorPositioningSupport), ZB_FIELD(M_uSIPRequestSupport), ZB_FIELD(M_uStructSupport),
    ZB_FIELD(M_uPeriodDataTypeSupport), ZB_FIELD(M_uElicitByNameSupport), ZB_FIELD(M_uClientAttributesParcelSupport),
    ZB_FIELD(M_uFetchRowCountParcelSupport), ZB_FIELD(M_uStatementIndependenceSupport), ZB_FIELD(M_uRNPSupport),
    ZB_FIELD(M_uArrayDataTypeSupport), ZB_FIELD(M_uRowDataTypeSupport), ZB_FIELD(M_uRedriveSupport),
    ZB_FIELD(M_uControlDataSupport), ZB_FIELD(M_uOverrideGeneratedValuesSupport), ZB_FIELD(M_uNumberDataTypeSupport),
    ZB_FIELD(M_uEnhancedStatementStatusSupport), ZB_FIELD(M_uZBWMFailFastSupport),
    ZB_FIELD(M_uMeridianClientAttributesSupport), ZB_FIELD(M_uZBWMMeridianSupport),
    ZB_FIELD(M_uMeridianStoredProcedureSupport), ZB_FIELD(M_uSLOBClientToServerSupport),
    ZB_FIELD(M_uSLOBServerToClientSupport), ZB_FIELD(M_uMeridianCDCSupport),
}};
constexpr std::array<U8Field, 1> kFeature12Always{{ZB_FIELD(M_uLoadIdentityColumnSupport)}};
constexpr std::array<U8Field, 5> kFeature12Optional{{
    ZB_FIELD(M_uBurstExportNoSpoolSupport), ZB_FIELD(M_uCheckWorkloadSupport), ZB_FIELD(M_uTierLoadXProtocolSupport),
    ZB_FIELD(M_uMonitorPartitionAsyncAbort), ZB_FIELD(M_uMultipleTransformSupport),
}};
constexpr std::array<U8Field, 4> kFeature14Always{{
    ZB_FIELD(M_uExtendedObjectNamesOnDisk), ZB_FIELD(M_uExtendedObjectNamesInViews),
    ZB_FIELD(M_uExtendedObjectNameProcessing), ZB_FIELD(M_uExtendedObjectNamesInParcels),
}};

// Feature 14 has no optional bytes: its body must hold at least the four always bytes, and
// anything after them is ignored.
const std::array<FlagFeature, 4> kFlagFeatures{{
    {10, kFeature10Always, kFeature10Optional},
    {11, kFeature11Always, kFeature11Optional},
    {12, kFeature12Always, kFeature12Optional},
    {14, kFeature14Always, {}},
}};

#undef ZB_FIELD

// The one-character text of a byte (the byte is the character's code).
std::string characterText(uint8_t code) {
    std::string text;
    // The byte is taken as a code point below 256 and written as UTF-8: 0x41 stays the single byte
    // "A", while 0xE9 becomes 0xC3 0xA9 (0xC0 | 3, then 0x80 | 0x29).
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else {
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return text;
}

std::string trimmedText(std::span<const uint8_t> bytes) {
    // The view borrows the parcel bytes; only the trimmed copy outlives the call.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kWhiteSpace);
    // An empty or all-blank field, such as a 30-byte name of spaces, gives an empty string.
    if (first == std::string_view::npos) return {};
    // Blanks padding either end are cut: for "  ABC   " first is 2 and last is 4, so the copy is 4
    // - 2 + 1 = 3 characters, "ABC".
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

// Reads the flag bytes of one feature body: every "always" byte must be there; each optional
// byte is read when it is there.
bool readFlags(ByteReader& body, config& cfg, const FlagFeature& feature) {
    for (const U8Field& field : feature.always) {
        // The always bytes are read without a check each; a short body is caught by the single
        // ok() test after the loop, and values stored before it are dropped because the caller
        // then refuses the whole response.
        const uint8_t value = body.readU8();
        if (field.member != nullptr) cfg.*field.member = value;
    }
    if (!body.ok()) return false;
    for (const U8Field& field : feature.optional) {
        // Optional bytes stop at the first missing one, so a body that carries fewer flags is
        // still accepted.
        if (!body.has(1)) break;
        const uint8_t value = body.readU8();
        if (field.member != nullptr) cfg.*field.member = value;
    }
    return true;
}

// Reads one feature body by its id; false when the body is too short for its fixed fields.
bool readConfigFeature(uint16_t id, ByteReader body, config& cfg) {
    // The body is a reader limited to this feature's length, so bytes left unread at its end are
    // ignored and cannot be taken for the next feature's header.
    switch (id) {
        case 1:
            // Feature 1 is a single byte, kept as its one-character text.
            cfg.M_sDefaultTransactionSemantics = characterText(body.readU8());
            return body.ok();
        case 6:
            cfg.M_uANSIDateTimeSupport = body.readU8();
            cfg.M_sDefaultDateForm = characterText(body.readU8());
            return body.ok();
        case 7: {
            // The fixed part of feature 7 is 8 bytes: row size, one skipped byte, a 16-bit segment
            // count and a 32-bit segment size. Nothing is stored until all of it has been read.
            const uint8_t rowSize = body.readU8();
            body.skip(1);
            const uint16_t segmentCount = body.readU16();
            const uint32_t segmentSize = body.readU32();
            if (!body.ok()) return false;
            cfg.M_sDefaultRowSize = characterText(rowSize);
            cfg.M_uMaxMultiTSRSegmentCount = segmentCount;
            cfg.M_uMaxMultiTSRSegmentSize = segmentSize;
            // After the fixed part, each value is taken only if its full width remains. For
            // example, a 32-byte body gives the row size (4 bytes), the LOB size (8) and the first
            // three limits (12), since 8 + 4 + 8 + 12 = 32.
            if (body.has(4)) cfg.M_uMaxRowSizeInBytes = body.readU32();
            if (body.has(8)) cfg.M_uMaxLOBSizeInBytes = body.readU64();
            // Limits fill in table order, so the position of a field in kFeature7Limits is its
            // position on the wire.
            for (const U32Field& field : kFeature7Limits) {
                if (!body.has(4)) break;
                cfg.*field.member = body.readU32();
            }
            return true;
        }
        case 9:
            cfg.M_uSSOSupported = body.readU8();
            return body.ok();
        case 13: {
            // Feature 13 needs 62 bytes: a 30-byte and then a 32-byte blank-padded text.
            std::span<const uint8_t> pde = body.readBytes(30);
            std::span<const uint8_t> database = body.readBytes(32);
            if (!body.ok()) return false;
            cfg.M_sPDEVersion = trimmedText(pde);
            cfg.M_sDatabaseVersion = trimmedText(database);
            // Derived from the already trimmed text, so this must follow the assignment above.
            cfg.M_uDatabaseVersionNumber = composeParseAllUint32(cfg.M_sDatabaseVersion, 2, 3);
            return true;
        }
        default:
            // Ids 10, 11, 12 and 14 are looked up in kFlagFeatures; any other id falls through to
            // the skip below.
            for (const FlagFeature& feature : kFlagFeatures) {
                if (feature.id == id) return readFlags(body, cfg, feature);
            }
            return true;  // features this driver does not read are skipped whole
    }
}

// Go-like "%+v" text of a record: "{name:value name:value ...}".
class FieldText {
public:
    template <class T>
    void add(std::string_view name, const T& value) {
        // A separator goes before every field but the first, since the text starts as the lone
        // "{": adding a:1 and then b:2 gives "{a:1 b:2", which finish() closes.
        if (m_text.size() > 1) m_text += ' ';
        m_text += fmt::format("{}:{}", name, value);
    }
    void addBytes(std::string_view name, std::span<const uint8_t> bytes) { add(name, fmt::format("[{}]", fmt::join(bytes, " "))); }
    // Returns a copy with the closing brace and leaves the builder unchanged.
    std::string finish() { return m_text + "}"; }

private:
    std::string m_text = "{";
};

// Both parsers report every length problem through this one driver error; only the parcel name
// differs.
Error malformed(const zembricaConnection& con, std::string_view parcelName) {
    return con.makeDriverError(Error(), "The Zembrica Database sent a malformed {} parcel", parcelName);
}

}  // namespace

// Fields are printed in wire order, so the text follows the parcel layout, except that feature
// 14's flags come after the version texts.
std::string config::String() const {
    FieldText text;
    text.add("M_uFirstSessionNumber", M_uFirstSessionNumber);
    text.add("M_uFirstRequestNumber", M_uFirstRequestNumber);
    text.add("M_uMaxSessionCount", M_uMaxSessionCount);
    text.add("M_uIFPCount", M_uIFPCount);
    std::vector<std::string> vprocs;
    // Each list entry is rendered as its own brace group, and the groups are then joined inside
    // brackets.
    for (const vproc& v : M_aVProcs) vprocs.push_back(fmt::format("{{M_uVProcNumber:{} M_uVProcState:{}}}", v.M_uVProcNumber, v.M_uVProcState));
    text.add("M_aVProcs", fmt::format("[{}]", fmt::join(vprocs, " ")));
    text.add("M_uAMPCount", M_uAMPCount);
    text.add("M_auAMPNumbers", fmt::format("[{}]", fmt::join(M_auAMPNumbers, " ")));
    text.add("M_uDefaultCharsetCode", M_uDefaultCharsetCode);
    text.add("M_uCharsetCount", M_uCharsetCount);
    std::vector<std::string> charsets;
    for (const charset& c : M_aCharsets) {
        charsets.push_back(fmt::format("{{M_sCharsetName:{} M_uCharsetCode:{} m_uInternationalHash:{}}}", c.M_sCharsetName,
                                       c.M_uCharsetCode, c.m_uInternationalHash));
    }
    text.add("M_aCharsets", fmt::format("[{}]", fmt::join(charsets, " ")));
    text.add("M_sInDoubtSessionsExist", M_sInDoubtSessionsExist);
    text.add("m_uExtensionAreaFollows", m_uExtensionAreaFollows);
    text.add("M_sDefaultTransactionSemantics", M_sDefaultTransactionSemantics);
    text.add("M_uANSIDateTimeSupport", M_uANSIDateTimeSupport);
    text.add("M_sDefaultDateForm", M_sDefaultDateForm);
    text.add("M_sDefaultRowSize", M_sDefaultRowSize);
    text.add("M_uMaxMultiTSRSegmentCount", M_uMaxMultiTSRSegmentCount);
    text.add("M_uMaxMultiTSRSegmentSize", M_uMaxMultiTSRSegmentSize);
    text.add("M_uMaxRowSizeInBytes", M_uMaxRowSizeInBytes);
    text.add("M_uMaxLOBSizeInBytes", M_uMaxLOBSizeInBytes);
    for (const U32Field& field : kFeature7Limits) text.add(field.name, this->*field.member);
    text.add("M_uSSOSupported", M_uSSOSupported);
    for (const FlagFeature& feature : kFlagFeatures) {
        if (feature.id == 14) continue;  // after the version texts
        // The always lists are printed without a reserved check, so they must hold no
        // kReservedByte slot; the optional lists below skip reserved slots.
        for (const U8Field& field : feature.always) text.add(field.name, this->*field.member);
        for (const U8Field& field : feature.optional) {
            if (field.member != nullptr) text.add(field.name, this->*field.member);
        }
    }
    text.add("M_sPDEVersion", M_sPDEVersion);
    text.add("M_sDatabaseVersion", M_sDatabaseVersion);
    text.add("M_uDatabaseVersionNumber", M_uDatabaseVersionNumber);
    for (const U8Field& field : kFeature14Always) text.add(field.name, this->*field.member);
    return text.finish();
}

// Gateway fields are printed in a fixed order whatever features the parcel carried, so absent ones
// show their defaults.
std::string gtwConfig::String() const {
    FieldText text;
    text.add("m_uSSO", m_uSSO);
    text.addBytes("m_abyZBGSSVersion", m_abyZBGSSVersion);
    text.add("m_bUTF16Creds", m_bUTF16Creds);
    text.add("m_uNodeId", m_uNodeId);
    text.add("m_bRecoverableProtocol", m_bRecoverableProtocol);
    text.add("m_bControlData", m_bControlData);
    text.add("m_bRedrive", m_bRedrive);
    text.add("m_uSecurityPolicy", m_uSecurityPolicy);
    text.add("m_uNegoMech", m_uNegoMech);
    text.add("m_sIdentityProviderClientID", m_sIdentityProviderClientID);
    text.add("m_sIdentityProviderURL", m_sIdentityProviderURL);
    text.add("m_bSupportsTLS", m_bSupportsTLS);
    text.add("m_byLegacyPort", m_byLegacyPort);
    text.add("m_byHTTPSPort", m_byHTTPSPort);
    return text.finish();
}

Result<config> parseConfigResponse(const zembricaConnection& con, std::span<const uint8_t> body) {
    TraceScope trace(con.m_params.M_uLog, "parseConfigResponse {}", con);
    ByteReader reader(body);
    config cfg;
    // The fixed header is 12 bytes: two 32-bit numbers, then two 16-bit counts, the last of which
    // sizes the list that follows.
    cfg.M_uFirstSessionNumber = reader.readU32();
    cfg.M_uFirstRequestNumber = reader.readU32();
    cfg.M_uMaxSessionCount = reader.readU16();
    cfg.M_uIFPCount = reader.readU16();
    // Each entry takes 4 bytes: a count the body cannot hold is refused before any allocation.
    if (!reader.has(size_t{cfg.M_uIFPCount} * 4)) return malformed(con, "Config Response");
    // Each entry is a 16-bit number, an 8-bit state and one skipped padding byte, so a count of 3
    // needs 12 bytes.
    for (uint16_t i = 0; i < cfg.M_uIFPCount; ++i) {
        vproc entry;
        entry.M_uVProcNumber = reader.readU16();
        entry.M_uVProcState = reader.readU8();
        reader.skip(1);
        cfg.M_aVProcs.push_back(entry);
    }
    cfg.M_uAMPCount = reader.readU16();
    // AMP numbers take 2 bytes each: a count of 5 needs 10 bytes left.
    if (!reader.has(size_t{cfg.M_uAMPCount} * 2)) return malformed(con, "Config Response");
    for (uint16_t i = 0; i < cfg.M_uAMPCount; ++i) cfg.M_auAMPNumbers.push_back(reader.readU16());
    cfg.M_uDefaultCharsetCode = reader.readU8();
    reader.skip(1);
    cfg.M_uCharsetCount = reader.readU16();
    // Each charset takes 32 bytes: a code byte, a hash byte and a 30-byte blank-padded name.
    if (!reader.has(size_t{cfg.M_uCharsetCount} * 32)) return malformed(con, "Config Response");
    for (uint16_t i = 0; i < cfg.M_uCharsetCount; ++i) {
        charset entry;
        entry.M_uCharsetCode = reader.readU8();
        entry.m_uInternationalHash = reader.readU8();
        entry.M_sCharsetName = trimmedText(reader.readBytes(30));
        cfg.M_aCharsets.push_back(std::move(entry));
    }
    const uint8_t inDoubt = reader.readU8();
    cfg.m_uExtensionAreaFollows = reader.readU8();
    // One ok() test covers every fixed read since the last check, including the two bytes just
    // read.
    if (!reader.ok()) return malformed(con, "Config Response");
    cfg.M_sInDoubtSessionsExist = characterText(inDoubt);

    // Each feature is a 16-bit id and a 16-bit body length (not counting these 4 header bytes),
    // then the body. One to three trailing bytes, too few for a header, are ignored.
    while (reader.remaining() >= 4) {
        const uint16_t id = reader.readU16();
        const uint16_t length = reader.readU16();
        // Advances the outer reader past the body, so the next header is found even when
        // readConfigFeature stops early or skips an unknown id.
        ByteReader featureBody = reader.readReader(length);
        if (!reader.ok() || !readConfigFeature(id, featureBody, cfg)) return malformed(con, "Config Response");
    }
    // The text is built only when debug logging is on.
    if (con.hasDebugLog()) debugLog("Config Response = {}", cfg.String());
    return cfg;
}

Result<gtwConfig> parseGtwConfig(const zembricaConnection& con, std::span<const uint8_t> parcel) {
    TraceScope trace(con.m_params.M_uLog, "parseGtwConfig {}", con);
    ByteReader reader = parcelBodyReader(parcel);
    gtwConfig gtw;
    const uint32_t present = reader.readU32();
    if (!reader.ok()) return malformed(con, "Gateway Config");
    // A zero first word means the gateway sent no features, and an all-default record is returned.
    if (present == 0) return gtw;
    while (reader.remaining() >= 4) {
        const uint16_t id = reader.readU16();
        const uint16_t length = reader.readU16();
        // The length counts the feature's own 4 header bytes.
        if (length < 4) return malformed(con, "Gateway Config");
        // A length of exactly 4 gives an empty body, which is enough for the presence-only ids 3,
        // 5, 6 and 7, whose body is never read.
        ByteReader body = reader.readReader(length - 4u);
        switch (id) {
            case 1: gtw.m_uSSO = body.readU8(); break;
            case 2: {
                // The version is 4 bytes; a shorter body makes body.ok() false below, and the
                // parcel is then malformed.
                std::span<const uint8_t> version = body.readBytes(4);
                gtw.m_abyZBGSSVersion.assign(version.begin(), version.end());
                break;
            }
            case 3: gtw.m_bUTF16Creds = true; break;
            case 4: gtw.m_uNodeId = body.readU16(); break;
            case 5: gtw.m_bRecoverableProtocol = true; break;
            case 6: gtw.m_bControlData = true; break;
            case 7: gtw.m_bRedrive = true; break;
            case 10: gtw.m_uSecurityPolicy = body.readU8(); break;
            case 12: gtw.m_uNegoMech = body.readU8(); break;
            case 15: {
                // Two texts, each with a 16-bit length prefix, read in order (client ID, then
                // URL). The views point into the parcel and are copied when assigned.
                std::string_view clientID = body.readText(body.readU16());
                std::string_view url = body.readText(body.readU16());
                gtw.m_sIdentityProviderClientID = clientID;
                gtw.m_sIdentityProviderURL = url;
                break;
            }
            case 16:
                // Presence alone sets TLS support; the two port bytes follow, and a body too short
                // for them still fails the check below.
                gtw.m_bSupportsTLS = true;
                gtw.m_byLegacyPort = body.readU8();
                gtw.m_byHTTPSPort = body.readU8();
                break;
            // Unknown ids are skipped; their length has already moved the outer reader past them.
            default: break;
        }
        // Both readers are checked after each feature, so a length running past the parcel, or a
        // body shorter than its fields, stops the parse.
        if (!reader.ok() || !body.ok()) return malformed(con, "Gateway Config");
    }
    if (con.hasDebugLog()) debugLog("GtwConfig Response = {}", gtw.String());
    return gtw;
}

}  // namespace zembrica
