// The configuration record as JSON; see NativeSQLConfig.h.
#include "zembricasql/escape/NativeSQLConfig.h"

#include <nlohmann/json.hpp>

namespace zembrica {

std::string configResponseJSON(const config& cfg) {
    nlohmann::ordered_json o;
    o["M_uFirstSessionNumber"] = cfg.M_uFirstSessionNumber;
    o["M_uFirstRequestNumber"] = cfg.M_uFirstRequestNumber;
    o["M_uMaxSessionCount"] = cfg.M_uMaxSessionCount;
    o["M_uIFPCount"] = cfg.M_uIFPCount;
    {
        // The list starts as null, and push_back turns it into an array on the first element, so
        // an empty M_aVProcs serializes as null rather than [].
        nlohmann::ordered_json list = nullptr;
        // Each initializer of two key-value pairs becomes an object with those two keys, for
        // example {"M_uVProcNumber":1,"M_uVProcState":2}.
        for (const vproc& v : cfg.M_aVProcs) list.push_back({{"M_uVProcNumber", v.M_uVProcNumber}, {"M_uVProcState", v.M_uVProcState}});
        o["M_aVProcs"] = std::move(list);
    }
    o["M_uAMPCount"] = cfg.M_uAMPCount;
    // Same null-for-empty rule as the lists; otherwise the numbers become a JSON array in vector
    // order.
    o["M_auAMPNumbers"] = cfg.M_auAMPNumbers.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(cfg.M_auAMPNumbers);
    o["M_uDefaultCharsetCode"] = cfg.M_uDefaultCharsetCode;
    o["M_uCharsetCount"] = cfg.M_uCharsetCount;
    {
        nlohmann::ordered_json list = nullptr;
        // Charset names go in as JSON strings; any invalid UTF-8 in them is handled by the replace
        // handler at dump time.
        for (const charset& c : cfg.M_aCharsets) list.push_back({{"M_sCharsetName", c.M_sCharsetName}, {"M_uCharsetCode", c.M_uCharsetCode}});
        o["M_aCharsets"] = std::move(list);
    }
    // String members are written as JSON strings and numeric members as JSON numbers of their own
    // type.
    o["M_sInDoubtSessionsExist"] = cfg.M_sInDoubtSessionsExist;
    o["M_sDefaultTransactionSemantics"] = cfg.M_sDefaultTransactionSemantics;
    o["M_uANSIDateTimeSupport"] = cfg.M_uANSIDateTimeSupport;
    o["M_sDefaultDateForm"] = cfg.M_sDefaultDateForm;
    o["M_sDefaultRowSize"] = cfg.M_sDefaultRowSize;
    o["M_uMaxMultiTSRSegmentCount"] = cfg.M_uMaxMultiTSRSegmentCount;
    o["M_uMaxMultiTSRSegmentSize"] = cfg.M_uMaxMultiTSRSegmentSize;
    o["M_uMaxRowSizeInBytes"] = cfg.M_uMaxRowSizeInBytes;
    o["M_uMaxLOBSizeInBytes"] = cfg.M_uMaxLOBSizeInBytes;
    o["M_uMaxRequestSizeInBytes"] = cfg.M_uMaxRequestSizeInBytes;
    o["M_uMaxResponseSizeInBytes"] = cfg.M_uMaxResponseSizeInBytes;
    o["M_uMaxSPParameterCount"] = cfg.M_uMaxSPParameterCount;
    o["M_uMaxColumnsInGroupBy"] = cfg.M_uMaxColumnsInGroupBy;
    o["M_uMaxColumnsInOrderBy"] = cfg.M_uMaxColumnsInOrderBy;
    o["M_uMaxColumnsInSelect"] = cfg.M_uMaxColumnsInSelect;
    o["M_uMaxColumnsInTable"] = cfg.M_uMaxColumnsInTable;
    o["M_uMaxObjectNameLengthInChars"] = cfg.M_uMaxObjectNameLengthInChars;
    o["M_uMaxTablesInSelect"] = cfg.M_uMaxTablesInSelect;
    o["M_uMaxUsingFieldCount"] = cfg.M_uMaxUsingFieldCount;
    o["M_uMaxUsingDataSizeInBytes"] = cfg.M_uMaxUsingDataSizeInBytes;
    o["M_uMaxByteLiteralLengthInChars"] = cfg.M_uMaxByteLiteralLengthInChars;
    o["M_uMaxCharLiteralLengthInChars"] = cfg.M_uMaxCharLiteralLengthInChars;
    o["M_uMaxDecimalPrecision"] = cfg.M_uMaxDecimalPrecision;
    o["M_uMaxColumnDataSizeInBytes"] = cfg.M_uMaxColumnDataSizeInBytes;
    o["M_uMaxVarcharLengthInChars"] = cfg.M_uMaxVarcharLengthInChars;
    o["M_uMaxCharLengthInChars"] = cfg.M_uMaxCharLengthInChars;
    o["M_uMaxGraphicLengthInChars"] = cfg.M_uMaxGraphicLengthInChars;
    o["M_uMaxVargraphicLengthInChars"] = cfg.M_uMaxVargraphicLengthInChars;
    o["M_uMaxVarbyteSizeInBytes"] = cfg.M_uMaxVarbyteSizeInBytes;
    o["M_uMaxByteSizeInBytes"] = cfg.M_uMaxByteSizeInBytes;
    o["M_uMaxParameterCountInRequest"] = cfg.M_uMaxParameterCountInRequest;
    o["M_uMaxTimeScale"] = cfg.M_uMaxTimeScale;
    o["M_uMaxTimestampScale"] = cfg.M_uMaxTimestampScale;
    o["M_uMaxIntervalToSecondScale"] = cfg.M_uMaxIntervalToSecondScale;
    o["M_uMaxDeferredByNameFileNameBytes"] = cfg.M_uMaxDeferredByNameFileNameBytes;
    o["M_uMaxAvailableBytesInResponseRow"] = cfg.M_uMaxAvailableBytesInResponseRow;
    o["M_uMaxJsonByteCount"] = cfg.M_uMaxJsonByteCount;
    o["M_uMaxRequestTextByteCount"] = cfg.M_uMaxRequestTextByteCount;
    o["M_uMaxRecordCountInIteratedRequest"] = cfg.M_uMaxRecordCountInIteratedRequest;
    // Support members are copied as their numeric values, not turned into JSON booleans.
    o["M_uSSOSupported"] = cfg.M_uSSOSupported;
    o["M_uAtomicUpsertSupport"] = cfg.M_uAtomicUpsertSupport;
    o["M_uDMLArraySupport"] = cfg.M_uDMLArraySupport;
    o["M_uMergeIntoSupport"] = cfg.M_uMergeIntoSupport;
    o["M_uOUTParamArgMarkerSupport"] = cfg.M_uOUTParamArgMarkerSupport;
    o["M_uLargeDecimalAndBigintSupport"] = cfg.M_uLargeDecimalAndBigintSupport;
    o["M_uAGKRSupport"] = cfg.M_uAGKRSupport;
    o["M_uQueryBandSupport"] = cfg.M_uQueryBandSupport;
    o["M_uFullANSIMergeSupport"] = cfg.M_uFullANSIMergeSupport;
    o["M_uLoggingErrorsSupport"] = cfg.M_uLoggingErrorsSupport;
    o["M_uColumnCorrelationSupport"] = cfg.M_uColumnCorrelationSupport;
    o["M_uTemporalSemanticsSupport"] = cfg.M_uTemporalSemanticsSupport;
    o["M_uQueryBandProxyUserSupport"] = cfg.M_uQueryBandProxyUserSupport;
    o["M_uUserDefinedIndexSupport"] = cfg.M_uUserDefinedIndexSupport;
    o["M_uTrustedSQLRequestSupport"] = cfg.M_uTrustedSQLRequestSupport;
    o["M_uMandatoryAccessControlSupport"] = cfg.M_uMandatoryAccessControlSupport;
    o["M_uUserDefinedOperatorSupport"] = cfg.M_uUserDefinedOperatorSupport;
    o["M_uXMLDataTypeAndXQuerySupport"] = cfg.M_uXMLDataTypeAndXQuerySupport;
    o["M_uTemporalEnabledLevel"] = cfg.M_uTemporalEnabledLevel;
    o["M_uPartitionLevelLockingSupport"] = cfg.M_uPartitionLevelLockingSupport;
    o["M_uBooleanDataTypeSupport"] = cfg.M_uBooleanDataTypeSupport;
    o["M_uJSONDataTypeSupport"] = cfg.M_uJSONDataTypeSupport;
    o["M_uSecureZonesSupport"] = cfg.M_uSecureZonesSupport;
    o["M_uUnicodePassThroughSupport"] = cfg.M_uUnicodePassThroughSupport;
    o["M_uAvroDatasetDataTypeSupport"] = cfg.M_uAvroDatasetDataTypeSupport;
    o["M_uCSVDatasetDataTypeSupport"] = cfg.M_uCSVDatasetDataTypeSupport;
    o["M_uMultipartParcelAndLOBSupport"] = cfg.M_uMultipartParcelAndLOBSupport;
    o["M_uAPHRequestSupport"] = cfg.M_uAPHRequestSupport;
    o["M_u1MBExtendedResponseSupport"] = cfg.M_u1MBExtendedResponseSupport;
    o["M_uSSRCursorPositioningSupport"] = cfg.M_uSSRCursorPositioningSupport;
    o["M_uUDTSupport"] = cfg.M_uUDTSupport;
    o["M_uAPHResponseSupport"] = cfg.M_uAPHResponseSupport;
    o["M_uSIPResponseSupport"] = cfg.M_uSIPResponseSupport;
    o["M_uIncreasedHashBucketsSupport"] = cfg.M_uIncreasedHashBucketsSupport;
    o["M_uSPDynamicResultSetsSupport"] = cfg.M_uSPDynamicResultSetsSupport;
    o["M_uMSRCursorPositioningSupport"] = cfg.M_uMSRCursorPositioningSupport;
    o["M_uSIPRequestSupport"] = cfg.M_uSIPRequestSupport;
    o["M_uStructSupport"] = cfg.M_uStructSupport;
    o["M_uPeriodDataTypeSupport"] = cfg.M_uPeriodDataTypeSupport;
    o["M_uElicitByNameSupport"] = cfg.M_uElicitByNameSupport;
    o["M_uClientAttributesParcelSupport"] = cfg.M_uClientAttributesParcelSupport;
    o["M_uFetchRowCountParcelSupport"] = cfg.M_uFetchRowCountParcelSupport;
    o["M_uStatementIndependenceSupport"] = cfg.M_uStatementIndependenceSupport;
    o["M_uRNPSupport"] = cfg.M_uRNPSupport;
    o["M_uArrayDataTypeSupport"] = cfg.M_uArrayDataTypeSupport;
    o["M_uRowDataTypeSupport"] = cfg.M_uRowDataTypeSupport;
    o["M_uRedriveSupport"] = cfg.M_uRedriveSupport;
    o["M_uControlDataSupport"] = cfg.M_uControlDataSupport;
    o["M_uOverrideGeneratedValuesSupport"] = cfg.M_uOverrideGeneratedValuesSupport;
    o["M_uNumberDataTypeSupport"] = cfg.M_uNumberDataTypeSupport;
    o["M_uEnhancedStatementStatusSupport"] = cfg.M_uEnhancedStatementStatusSupport;
    o["M_uZBWMFailFastSupport"] = cfg.M_uZBWMFailFastSupport;
    o["M_uMeridianClientAttributesSupport"] = cfg.M_uMeridianClientAttributesSupport;
    o["M_uZBWMMeridianSupport"] = cfg.M_uZBWMMeridianSupport;
    o["M_uMeridianStoredProcedureSupport"] = cfg.M_uMeridianStoredProcedureSupport;
    o["M_uSLOBClientToServerSupport"] = cfg.M_uSLOBClientToServerSupport;
    o["M_uSLOBServerToClientSupport"] = cfg.M_uSLOBServerToClientSupport;
    o["M_uMeridianCDCSupport"] = cfg.M_uMeridianCDCSupport;
    o["M_uLoadIdentityColumnSupport"] = cfg.M_uLoadIdentityColumnSupport;
    o["M_uBurstExportNoSpoolSupport"] = cfg.M_uBurstExportNoSpoolSupport;
    o["M_uCheckWorkloadSupport"] = cfg.M_uCheckWorkloadSupport;
    o["M_uTierLoadXProtocolSupport"] = cfg.M_uTierLoadXProtocolSupport;
    o["M_uMonitorPartitionAsyncAbort"] = cfg.M_uMonitorPartitionAsyncAbort;
    o["M_uMultipleTransformSupport"] = cfg.M_uMultipleTransformSupport;
    // Both version strings are written as they stand, so they are subject to the same escaping
    // below as every other string.
    o["M_sPDEVersion"] = cfg.M_sPDEVersion;
    o["M_sDatabaseVersion"] = cfg.M_sDatabaseVersion;
    o["M_uDatabaseVersionNumber"] = cfg.M_uDatabaseVersionNumber;
    o["M_uExtendedObjectNamesOnDisk"] = cfg.M_uExtendedObjectNamesOnDisk;
    o["M_uExtendedObjectNamesInViews"] = cfg.M_uExtendedObjectNamesInViews;
    o["M_uExtendedObjectNameProcessing"] = cfg.M_uExtendedObjectNameProcessing;
    o["M_uExtendedObjectNamesInParcels"] = cfg.M_uExtendedObjectNamesInParcels;
    std::string dumped;
    try {
        // Indent -1 gives compact output without newlines, and the indent character is unused.
        // ensure_ascii false keeps non-ASCII characters as UTF-8 bytes. The replace handler
        // substitutes U+FFFD for invalid UTF-8 instead of throwing.
        dumped = o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Any exception that still escapes dumping makes the function return an empty string
        // instead of propagating it.
        return "";
    }
    // Outside strings the encoding holds none of the three characters.
    std::string text;
    // The dumped size is a lower bound for the result, since each replaced character adds five
    // bytes.
    text.reserve(dumped.size());
    // Inside strings the escapes decode to the same characters, so the JSON value is unchanged
    // while no '<', '>' or '&' byte remains.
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
