// The fake result set: one row that describes a statement (its translated text, numbers,
// activity, warning and metadata as JSON), served before the statement's own rows when fake
// result sets are on, and alone for a request that is only described.
#include <nlohmann/json.hpp>

#include "zembricasql/errors/log.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

Result<bool> ZembricaRows::nextFake(std::vector<sqldriver::Value>& dest) {
    if (m_nFakeState == 2) return false;
    dest.resize(m_bNoExecute ? 1 : kFakeColumnCount);
    dest[0] = m_sNativeSQL;
    if (!m_bNoExecute) {
        dest[1] = m_uRequestNumber;
        dest[2] = m_uStatementNumber;
        dest[3] = m_uActivityType;
        dest[4] = m_uActivityCount;
        dest[5] = m_uWarningCode;
        dest[6] = m_sWarningMsg;
        dest[7] = safeMarshal(m_aColumnMetadata);
        dest[8] = safeMarshal(m_aParamMetadata);
    }
    m_nFakeState = 2;
    return true;
}

// JSON array of the records under their keys, in field order; texts escape <, > and & as
// \u003c, \u003e and \u0026; an empty list is null. Invalid UTF-8 is replaced, not refused.
std::string ZembricaRows::safeMarshal(const std::vector<columnMetadata>& list) const {
    const zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "safeMarshal {}", *this);
    if (list.empty()) return "null";
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const columnMetadata& m : list) {
        nlohmann::ordered_json o;
        o["RawDataType"] = m.M_uRawDataType;
        o["CookedDataType"] = m.M_uCookedDataType;
        o["Nullable"] = m.M_bNullable;
        o["TypeName"] = m.M_sTypeName;
        o["Name"] = m.M_sName;
        o["Title"] = m.M_sTitle;
        o["Format"] = m.M_sFormat;
        o["ByteCount"] = m.M_uByteCount;
        o["Precision"] = m.M_uPrecision;
        o["Scale"] = m.M_uScale;
        o["ServerCharsetCode"] = m.M_uServerCharsetCode;
        o["CaseSensitive"] = m.M_bCaseSensitive;
        o["DatabaseName"] = m.M_sDatabaseName;
        o["ObjectName"] = m.M_sObjectName;
        o["Position"] = m.M_uPosition;
        o["AsClauseName"] = m.M_sAsClauseName;
        o["DefaultValue"] = m.M_sDefaultValue;
        o["IdentityColumn"] = m.M_bIdentityColumn;
        o["DefinitelyWritable"] = m.M_bDefinitelyWritable;
        o["MayBeNull"] = m.M_bMayBeNull;
        o["Searchable"] = m.M_bSearchable;
        o["Writable"] = m.M_bWritable;
        o["UDTKind"] = m.M_uUDTKind;
        o["UDTName"] = m.M_sUDTName;
        o["DataTypeMiscInfo"] = m.M_sDataTypeMiscInfo;
        o["IntervalDigits"] = m.M_uIntervalDigits;
        o["MaxCharacterCount"] = m.M_uMaxCharacterCount;
        o["Signed"] = m.M_bSigned;
        o["KeyColumn"] = m.M_bKeyColumn;
        o["Unique"] = m.M_bUnique;
        o["Expression"] = m.M_bExpression;
        o["Sortable"] = m.M_bSortable;
        o["ServerDataType"] = m.M_uServerDataType;
        array.push_back(std::move(o));
    }
    std::string dumped;
    try {
        dumped = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& failure) {
        if (c.hasDebugLog()) debugLog("safeMarshal: {}", failure.what());
        return "";
    }
    // Outside strings the encoding holds none of the three characters, so each one met is
    // inside a text.
    std::string text;
    text.reserve(dumped.size());
    for (const char ch : dumped) {
        switch (ch) {
            case '<': text += "\\u003c"; break;
            case '>': text += "\\u003e"; break;
            case '&': text += "\\u0026"; break;
            default: text += ch; break;
        }
    }
    return text;
}

}  // namespace zembrica
