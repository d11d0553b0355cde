// The database's and the gateway's capabilities and limits as the connection keeps them:
// `config` from the database's configuration response parcel, `gtwConfig` from the gateway's
// configuration parcel. Every field a response does not set keeps its default (0, false, the
// empty text, the empty list). The configuration exchange fills them in (connect/config.h),
// and their text forms are made there, where every field is known by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zembrica {

// One virtual-processor entry of config::M_aVProcs, holding the number and state byte as the
// response gives them.
struct vproc {
    uint16_t M_uVProcNumber = 0;
    uint8_t M_uVProcState = 0;
};

// One character set of config::M_aCharsets, holding its name, its code and m_uInternationalHash.
struct charset {
    std::string M_sCharsetName;
    uint8_t M_uCharsetCode = 0;
    uint8_t m_uInternationalHash = 0;
};

// Default-constructed, so a connection that has not finished the configuration exchange sees 0 for
// every limit and support byte.
struct config {
    uint32_t M_uFirstSessionNumber = 0;
    uint32_t M_uFirstRequestNumber = 0;
    uint16_t M_uMaxSessionCount = 0;
    // Nothing here ties this count to M_aVProcs.size(), or M_uCharsetCount to M_aCharsets.size().
    // Code reading the lists should go by the vectors' own lengths.
    uint16_t M_uIFPCount = 0;
    std::vector<vproc> M_aVProcs;
    uint16_t M_uAMPCount = 0;
    std::vector<uint16_t> M_auAMPNumbers;
    uint8_t M_uDefaultCharsetCode = 0;
    uint16_t M_uCharsetCount = 0;
    std::vector<charset> M_aCharsets;
    std::string M_sInDoubtSessionsExist;
    uint8_t m_uExtensionAreaFollows = 0;
    // Feature 1.
    std::string M_sDefaultTransactionSemantics;
    // Feature 6.
    uint8_t M_uANSIDateTimeSupport = 0;
    std::string M_sDefaultDateForm;
    // Feature 7.
    std::string M_sDefaultRowSize;
    uint16_t M_uMaxMultiTSRSegmentCount = 0;
    uint32_t M_uMaxMultiTSRSegmentSize = 0;
    uint32_t M_uMaxRowSizeInBytes = 0;
    // The only 64-bit limit. Every other size and count limit is 32 bits or narrower.
    uint64_t M_uMaxLOBSizeInBytes = 0;
    uint32_t M_uMaxRequestSizeInBytes = 0;
    uint32_t M_uMaxResponseSizeInBytes = 0;
    uint32_t M_uMaxSPParameterCount = 0;
    uint32_t M_uMaxColumnsInGroupBy = 0;
    uint32_t M_uMaxColumnsInOrderBy = 0;
    uint32_t M_uMaxColumnsInSelect = 0;
    uint32_t M_uMaxColumnsInTable = 0;
    uint32_t M_uMaxObjectNameLengthInChars = 0;
    uint32_t M_uMaxTablesInSelect = 0;
    uint32_t M_uMaxUsingFieldCount = 0;
    uint32_t M_uMaxUsingDataSizeInBytes = 0;
    uint32_t M_uMaxByteLiteralLengthInChars = 0;
    uint32_t M_uMaxCharLiteralLengthInChars = 0;
    uint32_t M_uMaxDecimalPrecision = 0;
    uint32_t M_uMaxColumnDataSizeInBytes = 0;
    uint32_t M_uMaxVarcharLengthInChars = 0;
    uint32_t M_uMaxCharLengthInChars = 0;
    uint32_t M_uMaxGraphicLengthInChars = 0;
    uint32_t M_uMaxVargraphicLengthInChars = 0;
    uint32_t M_uMaxVarbyteSizeInBytes = 0;
    uint32_t M_uMaxByteSizeInBytes = 0;
    uint32_t M_uMaxParameterCountInRequest = 0;
    uint32_t M_uMaxTimeScale = 0;
    uint32_t M_uMaxTimestampScale = 0;
    uint32_t M_uMaxIntervalToSecondScale = 0;
    uint32_t M_uMaxDeferredByNameFileNameBytes = 0;
    uint32_t M_uMaxAvailableBytesInResponseRow = 0;
    uint32_t M_uMaxJsonByteCount = 0;
    uint32_t M_uMaxRequestTextByteCount = 0;
    uint32_t M_uMaxRecordCountInIteratedRequest = 0;
    // Feature 9.
    uint8_t M_uSSOSupported = 0;
    // Feature 10.
    uint8_t M_uAtomicUpsertSupport = 0;
    // Support values keep the response's byte rather than a bool. Because the default is also 0, a
    // 0 does not tell an unsupported feature from one the response never reported.
    uint8_t M_uDMLArraySupport = 0;
    uint8_t M_uMergeIntoSupport = 0;
    uint8_t M_uOUTParamArgMarkerSupport = 0;
    uint8_t M_uLargeDecimalAndBigintSupport = 0;
    uint8_t M_uAGKRSupport = 0;
    uint8_t M_uQueryBandSupport = 0;
    uint8_t M_uFullANSIMergeSupport = 0;
    uint8_t M_uLoggingErrorsSupport = 0;
    uint8_t M_uColumnCorrelationSupport = 0;
    uint8_t M_uTemporalSemanticsSupport = 0;
    uint8_t M_uQueryBandProxyUserSupport = 0;
    uint8_t M_uUserDefinedIndexSupport = 0;
    uint8_t M_uTrustedSQLRequestSupport = 0;
    uint8_t M_uMandatoryAccessControlSupport = 0;
    uint8_t M_uUserDefinedOperatorSupport = 0;
    uint8_t M_uXMLDataTypeAndXQuerySupport = 0;
    uint8_t M_uTemporalEnabledLevel = 0;
    uint8_t M_uPartitionLevelLockingSupport = 0;
    uint8_t M_uBooleanDataTypeSupport = 0;
    uint8_t M_uJSONDataTypeSupport = 0;
    uint8_t M_uSecureZonesSupport = 0;
    uint8_t M_uUnicodePassThroughSupport = 0;
    uint8_t M_uAvroDatasetDataTypeSupport = 0;
    uint8_t M_uCSVDatasetDataTypeSupport = 0;
    // Feature 11.
    uint8_t M_uMultipartParcelAndLOBSupport = 0;
    uint8_t M_uAPHRequestSupport = 0;
    uint8_t M_u1MBExtendedResponseSupport = 0;
    uint8_t M_uSSRCursorPositioningSupport = 0;
    uint8_t M_uUDTSupport = 0;
    uint8_t M_uAPHResponseSupport = 0;
    uint8_t M_uSIPResponseSupport = 0;
    uint8_t M_uIncreasedHashBucketsSupport = 0;
    uint8_t M_uSPDynamicResultSetsSupport = 0;
    uint8_t M_uMSRCursorPositioningSupport = 0;
    uint8_t M_uSIPRequestSupport = 0;
    uint8_t M_uStructSupport = 0;
    uint8_t M_uPeriodDataTypeSupport = 0;
    uint8_t M_uElicitByNameSupport = 0;
    uint8_t M_uClientAttributesParcelSupport = 0;
    uint8_t M_uFetchRowCountParcelSupport = 0;
    uint8_t M_uStatementIndependenceSupport = 0;
    uint8_t M_uRNPSupport = 0;
    uint8_t M_uArrayDataTypeSupport = 0;
    uint8_t M_uRowDataTypeSupport = 0;
    uint8_t M_uRedriveSupport = 0;
    uint8_t M_uControlDataSupport = 0;
    uint8_t M_uOverrideGeneratedValuesSupport = 0;
    uint8_t M_uNumberDataTypeSupport = 0;
    uint8_t M_uEnhancedStatementStatusSupport = 0;
    uint8_t M_uZBWMFailFastSupport = 0;
    uint8_t M_uMeridianClientAttributesSupport = 0;
    uint8_t M_uZBWMMeridianSupport = 0;
    uint8_t M_uMeridianStoredProcedureSupport = 0;
    uint8_t M_uSLOBClientToServerSupport = 0;
    uint8_t M_uSLOBServerToClientSupport = 0;
    uint8_t M_uMeridianCDCSupport = 0;
    // Feature 12.
    uint8_t M_uLoadIdentityColumnSupport = 0;
    uint8_t M_uBurstExportNoSpoolSupport = 0;
    uint8_t M_uCheckWorkloadSupport = 0;
    uint8_t M_uTierLoadXProtocolSupport = 0;
    uint8_t M_uMonitorPartitionAsyncAbort = 0;
    uint8_t M_uMultipleTransformSupport = 0;
    // Feature 13.
    std::string M_sPDEVersion;
    std::string M_sDatabaseVersion;
    // Kept beside the text form M_sDatabaseVersion, so version comparisons need not parse text.
    uint32_t M_uDatabaseVersionNumber = 0;
    // Feature 14.
    uint8_t M_uExtendedObjectNamesOnDisk = 0;
    uint8_t M_uExtendedObjectNamesInViews = 0;
    uint8_t M_uExtendedObjectNameProcessing = 0;
    uint8_t M_uExtendedObjectNamesInParcels = 0;

    // "{M_uFirstSessionNumber:N M_uFirstRequestNumber:N ...}": every field with its name.
    std::string String() const;
};

// Defaults hold until the gateway's parcel arrives. Until then isLegacyPortAvailable is true,
// because m_bSupportsTLS is false, and isHTTPSPortAvailable is false.
struct gtwConfig {
    uint8_t m_uSSO = 0;
    std::vector<uint8_t> m_abyZBGSSVersion;
    bool m_bUTF16Creds = false;
    uint16_t m_uNodeId = 0;
    bool m_bRecoverableProtocol = false;
    bool m_bControlData = false;
    bool m_bRedrive = false;
    uint8_t m_uSecurityPolicy = 0;
    uint8_t m_uNegoMech = 0;
    std::string m_sIdentityProviderClientID;
    std::string m_sIdentityProviderURL;
    bool m_bSupportsTLS = false;
    // The port fields are read as availability flags: a value of 1 or more means available.
    uint8_t m_byLegacyPort = 0;
    uint8_t m_byHTTPSPort = 0;

    // The plain database port may be used: the gateway knows nothing of TLS, or allows it.
    bool isLegacyPortAvailable() const { return !m_bSupportsTLS || m_byLegacyPort >= 1; }
    // With m_bSupportsTLS true, m_byLegacyPort 0 and m_byHTTPSPort 1, only HTTPS is available.
    // With both ports at 1, both are available.
    bool isHTTPSPortAvailable() const { return m_byHTTPSPort >= 1; }

    std::string String() const;
};

}  // namespace zembrica
