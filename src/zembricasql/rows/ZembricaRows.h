// ZembricaRows: one SQL request and everything that belongs to its results. newZembricaRows
// makes it and runs the request (translation, routing, transaction handling, the Start message
// and the first response bundle); afterwards it is the framework's reader of the request's
// result sets: column names and types, one row at a time, the next statement's result set,
// Continue requests for long replies, and Close with the cancel request that frees the spool.
//
// It keeps its statement and the current reply as one shared immutable block; the typed values
// it hands out share that block instead of copying their bytes. Failures are driver or
// database errors of its connection; a reply whose lengths do not add up is refused with a
// plain driver error and is never read past its end. One caller uses a rows object at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/bind/bind_metadata.h"
#include "zembricasql/csv/FileExporterBase.h"
#include "zembricasql/csv/FileImporterBase.h"
#include "zembricasql/rows/burstload_rows.h"
#include "zembricasql/rows/rows_interface.h"
#include "zembricasql/values/ZembricaValue.h"
#include "zembricasql/values/value_rows.h"
#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/wire/parcel.h"

namespace zembrica {

class zembricaConnection;
class fileExporter;
class ElicitMessage;
class Socket;

// The host value kinds that result columns scan into (names as the framework's column types
// carry them).
inline constexpr std::string_view T_byteSlice = "[]uint8";
inline constexpr std::string_view T_float64 = "float64";
inline constexpr std::string_view T_int8 = "int8";
inline constexpr std::string_view T_int16 = "int16";
inline constexpr std::string_view T_int32 = "int32";
inline constexpr std::string_view T_int64 = "int64";
inline constexpr std::string_view T_string = "string";

// One result column or parameter.
struct columnMetadata {
    bool m_bHasPrecScale = false;
    bool m_bHasVarLength = false;
    uint16_t M_uRawDataType = 0;
    uint16_t M_uCookedDataType = 0;
    bool M_bNullable = false;
    std::string M_sTypeName;
    std::string M_sName;
    std::string M_sTitle;
    std::string M_sFormat;
    uint64_t M_uByteCount = 0;
    uint8_t M_uPrecision = 0;
    uint8_t M_uScale = 0;
    uint8_t M_uServerCharsetCode = 0;
    bool M_bCaseSensitive = false;
    std::string M_sDatabaseName;
    std::string M_sObjectName;
    uint16_t M_uPosition = 0;
    std::string M_sAsClauseName;
    std::string M_sDefaultValue;
    bool M_bIdentityColumn = false;
    bool M_bDefinitelyWritable = false;
    bool M_bMayBeNull = false;
    bool M_bSearchable = false;
    bool M_bWritable = false;
    uint16_t M_uUDTKind = 0;
    std::string M_sUDTName;
    std::string M_sDataTypeMiscInfo;
    uint16_t M_uIntervalDigits = 0;
    uint64_t M_uMaxCharacterCount = 0;
    bool M_bSigned = false;
    bool M_bKeyColumn = false;
    bool M_bUnique = false;
    bool M_bExpression = false;
    bool M_bSortable = false;
    uint16_t M_uServerDataType = 0;

    // "{M_uRawDataType:449 M_uCookedDataType:448 ...}": the record with its field names.
    std::string fieldText() const;
};

// The parameter rows one request carries: none, one parameter set, rows [first, last) of a
// validated batch or CSV segment, or the rows of a load session's list not yet sent, read in
// place. A load session's row may be followed by its row number.
class parameterRows {
public:
    parameterRows() = default;
    parameterRows(std::span<const std::vector<ZembricaValue>> sets) : m_sets(sets), m_nCount(sets.size()) {}  // NOLINT
    parameterRows(const std::vector<std::vector<ZembricaValue>>& sets)  // NOLINT
        : parameterRows(std::span<const std::vector<ZembricaValue>>(sets)) {}
    parameterRows(const ValueRows& rows, size_t first, size_t last) : m_rows(&rows), m_nFirst(first), m_nCount(last - first) {}
    explicit parameterRows(const burstLoadRows& load)
        : m_rows(load.m_rows.get()), m_nFirst(load.rowIndex(load.m_nFirst)), m_nStride(load.m_nStride),
          m_nCount(load.remaining()), m_bNumbered(load.m_bNumbered), m_nRowNumberOfRow0(load.m_nRowNumberOfRow0) {}

    size_t size() const { return m_nCount; }
    bool empty() const { return m_nCount == 0; }
    std::span<const ZembricaValue> operator[](size_t i) const {
        return m_rows != nullptr ? m_rows->row(m_nFirst + i * m_nStride) : std::span<const ZembricaValue>(m_sets[i]);
    }
    // Whether every row is followed by its row number, and that number for row i.
    bool numbered() const { return m_bNumbered; }
    int64_t rowNumber(size_t i) const { return m_nRowNumberOfRow0 + static_cast<int64_t>(m_nFirst + i * m_nStride); }

private:
    std::span<const std::vector<ZembricaValue>> m_sets;
    const ValueRows* m_rows = nullptr;
    size_t m_nFirst = 0;
    size_t m_nStride = 1;
    size_t m_nCount = 0;
    bool m_bNumbered = false;
    int64_t m_nRowNumberOfRow0 = 0;
};

// Rows per request of a batch or CSV import: the request's statement count must stay below
// the 16-bit limit the database accepts.
inline constexpr size_t kMaxBatchSegmentRows = kMaxRowsPerSegment;

// One failed statement of a batch segment.
struct batchStatementError {
    uint16_t m_uErrorCode = 0;
    std::string m_sErrorMsg;
};

// The largest record gathered from multipart parcels (the database may spread one row over
// several replies). A longer record is refused with a driver error instead of growing without
// bound.
inline constexpr size_t kMaxMultipartRecordBytes = 64u << 20;

// The fake result set's columns.
inline constexpr size_t kFakeColumnCount = 9;
inline constexpr std::array<std::string_view, kFakeColumnCount> kFakeColumnNames{
    "NativeSQL", "RequestNumber", "StatementNumber", "ActivityType", "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata", "ParameterMetadata"};
inline constexpr std::array<std::string_view, kFakeColumnCount> kFakeColumnTypeNames{
    "VARCHAR", "INTEGER", "SMALLINT", "SMALLINT", "BIGINT", "SMALLINT", "VARCHAR", "VARCHAR", "VARCHAR"};
inline constexpr std::array<int64_t, kFakeColumnCount> kFakeColumnLengths{
    2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};
inline constexpr std::array<bool, kFakeColumnCount> kFakeColumnHasVarLen{
    true, false, false, false, false, false, true, true, true};
inline constexpr std::array<std::string_view, kFakeColumnCount> kFakeColumnScanTypes{
    T_string, T_int32, T_int16, T_int16, T_int64, T_int16, T_string, T_string, T_string};

// How often the commit text is sent while the session still reports an open transaction.
inline constexpr int kMaxCommitAttempts = 3;

// A stored-procedure text travels in pieces: while more than cutAbove bytes remain, a piece
// of pieceBytes is cut off, its end moved forward past UTF-8 continuation bytes so that no
// character is split; the rest is the last piece. The pieces are numbered in 16 bits, so a
// text that needs more than maxPieces pieces gets none (nullopt).
struct procedurePieceLimits {
    size_t pieceBytes = 999496;
    size_t cutAbove = 999500;
    size_t maxPieces = 0xFFFF;
};
std::optional<std::vector<std::string_view>> cutProcedureText(std::string_view text,
                                                              const procedurePieceLimits& limits = {});

class ZembricaRows final : public zembricaRowsObject {
public:
    ZembricaRows(zembricaStatementRecord stmt, bool resultSetExpected);
    // Leaves the rows-handle table if it is still there.
    ~ZembricaRows() override;
    ZembricaRows(const ZembricaRows&) = delete;
    ZembricaRows& operator=(const ZembricaRows&) = delete;

    // --- Framework rows ---------------------------------------------------------------------
    std::vector<std::string> Columns() override;
    std::vector<sqldriver::ColumnType> ColumnTypes() override;
    Result<bool> Next(std::vector<sqldriver::Value>& dest) override;

    // The fields of one record, for a writer that renders them itself instead of taking a
    // value per column: a present field with its column's type, the scale its typed value
    // keeps, its bytes and the reply block holding them (which a value made from the bytes
    // may share); an absent field by its column.
    class RecordFields {
    public:
        virtual void present(size_t column, uint16_t cookedType, uint8_t scale,
                             const std::shared_ptr<const std::vector<uint8_t>>& block, ByteView bytes) = 0;
        virtual void absent(size_t column) = 0;

    protected:
        ~RecordFields() = default;
    };
    // True when Next would hand out the record's typed values as they are and log nothing
    // per row: no host values, no export file, no bulk export or fake result set, no trace or
    // debug lines. Only then does NextFields read the rows.
    bool fieldsReadable() const;
    // Next with the record's fields going to fields instead of into a row; the same records,
    // errors and end.
    Result<bool> NextFields(RecordFields& fields);

    bool HasNextResultSet() override;
    Error NextResultSet() override;
    Error Close() override;
    std::string String() const override;

    bool IsClosed() const;
    std::string ColumnTypeDatabaseTypeName(size_t i) const;
    std::pair<int64_t, bool> ColumnTypeLength(size_t i) const;
    std::pair<bool, bool> ColumnTypeNullable(size_t i) const;
    struct PrecisionScale {
        int64_t precision = 0;
        int64_t scale = 0;
        bool ok = false;
    };
    PrecisionScale ColumnTypePrecisionScale(size_t i) const;
    std::string_view ColumnTypeScanType(size_t i) const;

    // --- Accessors for the exported interface (rows/ZembricaRowsHandles.cpp) --------------------
    uint64_t ActivityCount() const;
    // The later Close sends no cancel request: the session holding the spool is being closed.
    void AvoidFreeingSpool();
    bool ResultPOSIXlt() const;
    // The export file of a result set: the path itself for n below 1, else the path with "_n"
    // before the dot of its file name (at the end when the file name has no dot).
    static std::string getExportFilePathName(const std::string& sExportPathName, int64_t nFileExporterResultSet);

    // Creates the CSV export file and writes its header record (the column names, record
    // number 0). A file that cannot be created is driver error 548 naming the path. A header
    // that cannot be written is that write's error; the exporter is then closed, not returned.
    Result<std::unique_ptr<fileExporter>> createFileExporter(const std::string& sExportPathName,
                                                             const std::vector<std::string>& asColumnNames,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote) const;

    // --- Creation and routing -----------------------------------------------------------------
    // Runs the whole of creation after construction; the error is the request's outcome.
    Error create(const Context& ctx, std::span<const sqldriver::NamedValue> args);

    // Escape translation of the request text into m_sNativeSQL; the escape functions set the
    // request's options on the way (escape/NativeSQL.h).
    Error toNativeSQL();

    // The validators' view of this request (bind/bind_validation.h).
    bindContext makeBindContext();

    // --- Bulk export (rows/ZembricaRowsBurstExport.cpp) -----------------------------------------
    // The request runs through the bulk-export manager of its text; ordinary is set when the
    // manager fell back (warnings at its creation) and the request is to run the ordinary way.
    Error burstExportRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args, bool& ordinary);
    // On an export session: the column descriptions of the block to fetch, from the three
    // metadata values (raw type codes, byte counts, scales) the manager binds.
    Error applyExportMetadata(std::span<const sqldriver::NamedValue> args);
    // The reader of a bulk-export request: the blocks' rows in block order, statement by
    // statement, through the manager.
    Result<bool> nextExport(std::vector<sqldriver::Value>& dest);
    // Closes the manager's export and forgets it (Close of a bulk-export request).
    Error closeBurstExportRequest();

    // --- Batches and CSV import ---------------------------------------------------------------
    // The 0-based row indexes at which the batch is cut: every 16383 rows, and where the next
    // row would make the segment's value bytes exceed the maximum message body. The last
    // element is the number of rows.
    std::vector<size_t> calculateBatchSegmentSizes(const ValueRows& batch) const;
    // Sends a validated batch in segments and stores the error list under m_sNativeSQL.
    Error executeBatch(const ValueRows& batch, const std::vector<bindMetadata>& metadata);
    // Reads, validates and sends the CSV file's rows segment by segment.
    Error importCSVFile();
    // Stores the texts of the batch error table's entries for statements 1 to rowCount under
    // the request text, where the get-errors escape finds them.
    void storeBatchErrorList(size_t rowCount);
    // Opens m_fileImporter for m_sCSVPathName.
    Error openFileImporter();

    // --- Request parcels and execution --------------------------------------------------------
    // parameterSets is empty (no bound values), one parameter set, or the rows of a batch.
    Error executeSQLRequest(parameterRows parameterSets, bool batch,
                            const std::vector<bindMetadata>* metadata);
    std::vector<uint8_t> composeOptionsParcel() const;
    Result<std::vector<uint8_t>> composeStatementInfoParcel(const std::vector<bindMetadata>& metadata) const;
    Result<std::vector<uint8_t>> composeDataInfoParcel(const std::vector<bindMetadata>& metadata) const;
    Result<std::vector<uint8_t>> composeDataParcel(std::span<const ZembricaValue> values) const;
    // The same parcel appended to out; a row number, when given, follows the values as a
    // present INTEGER field.
    Error appendDataParcel(std::vector<uint8_t>& out, std::span<const ZembricaValue> values,
                           const int32_t* rowNumber) const;
    // appendDataParcel without its trace lines.
    Error encodeDataParcel(std::vector<uint8_t>& out, std::span<const ZembricaValue> values,
                           const int32_t* rowNumber) const;
    // A load session's message into the session's reused buffer: header room, as many rows as
    // fit the request limit (the rest is left for the next message), the response parcel.
    Error composeLoadMessage(const parameterRows& rows, bool batch, std::vector<uint8_t>& message);
    void processEndRequest(const ParcelList& parcels);
    bool keepResponse() const { return m_bUseLOB && m_byLOBSelect != 'I'; }

    // --- Stored procedures (rows/ZembricaRowsProcedure.cpp) -----------------------------------------
    // A CREATE or REPLACE PROCEDURE request: its first two words, followed by more text.
    bool isCreateProcedure() const;
    // Sends the procedure text in pieces, each in its own Start message, and processes each
    // reply; the rows object ends up holding the last piece's reply.
    Error executeCreateProcedure();

    // --- Result export (rows/ZembricaRowsExport.cpp) ----------------------------------------------
    // Writes the current result set to its export file: the file of result set nResultSet,
    // created here and closed before returning, or the exporter already set on the rows object
    // (a BurstExport data session's), which is left open.
    Error exportResultSet(bool bPartitionBurstExport, int64_t nResultSet);
    // Writes every result set of the request, one file each, moving on with NextResultSet.
    Error exportResultSets();
    // The text of a large object behind a CLOB, XML or JSON locator, read with "SELECT ?" on
    // this rows object's connection; the text read so far (empty) and the failure, if any.
    std::pair<std::string, Error> fetchClobForExport(ByteView locator, uint16_t cookedType, size_t column);

    // --- Elicited files and deferred large objects (rows/ZembricaRowsElicit.cpp) ---------------
    // The database's reply to the last chunk, an error about the file (the request goes on and
    // the error becomes the cause of the request's error) and an error that ends the request.
    struct ElicitOutcome {
        ParcelList aabyOutputParcelHeaders;
        Error errFile;
        Error errCon;
    };
    // Uploads the client file an ELICITFILE parcel names, when the request text names it too.
    ElicitOutcome processElicitFileParcel(ByteView abyParcelHeader);
    // Uploads the deferred large object an ELICITDATA parcel names by its token.
    ElicitOutcome processElicitDataParcel(ByteView abyParcelHeader);
    // One chunk in an Elicit message: the chunk's uChunkLength bytes are already in place in the
    // message's payload; the prefix goes before them in the data parcel. Once the message has
    // gone out, whileAwaitingReply (when set) runs before the reply is read: it may fill the
    // payload with the next chunk, and nothing is sent before the reply has been read.
    Result<ParcelList> sendElicitedChunk(ElicitMessage& message, size_t uChunkLength, ByteView abyElicitDataLength,
                                         bool bEOF, const std::function<void()>& whileAwaitingReply = {});
    Result<ParcelList> sendElicitedFileChunk(ElicitMessage& message, size_t uChunkLength, bool bEOF,
                                             const std::function<void()>& whileAwaitingReply = {});
    // Answers the files and then the large objects the first reply asks for; parcels becomes
    // the database's reply to the last upload and fileError the errors of the files that
    // could not be sent.
    Error answerElicitations(ParcelList& parcels, Error& fileError);
    // Refuses a request carrying deferred large objects when the database's using-data limit
    // leaves no room for a chunk of them.
    Error checkDeferredLobLimit() const;

    // --- Response processing --------------------------------------------------------------------
    Error processResponseBundle(const Error& cause, ParcelList parcels);
    Error processStatementErrors(const ParcelList& parcels);
    Error fetchMessagesFromResultSet();
    Error parseDataInfoParcel(uint16_t parcelFlavor, ByteView parcel);
    Error parsePrepInfoParcel(uint16_t parcelFlavor, ByteView parcel);
    Error parseStatementInfoParcel(ByteView parcel);

    // --- Row fetching ---------------------------------------------------------------------------
    Error fetchNextParcel();
    Error consumeCurrentResultSet();

    // --- Fake result set ------------------------------------------------------------------------
    std::string safeMarshal(const std::vector<columnMetadata>& list) const;

    // Sends a request message and reads its reply; the context's end abandons the wait. frameRoom:
    // free bytes right before the message in its buffer, for a TLS frame header (see
    // socketSendMessage).
    Result<std::vector<uint8_t>> exchange(std::span<const uint8_t> message, const Context& ctx,
                                          std::span<uint8_t> frameRoom = {});
    // exchange in two steps, for a caller with work to do while the database takes the message
    // in and answers. Once sendRequest has returned, the message's buffer is free; its reply
    // must be read with receiveReply before anything else is sent on the connection.
    struct SentMessage {
        std::shared_ptr<Socket> socket;  // the socket it went out on, for its reply
        std::chrono::steady_clock::time_point sendTime;
        std::string title;  // the message's, for the errors of the wait
    };
    Result<SentMessage> sendRequest(std::span<const uint8_t> message, const Context& ctx,
                                    std::span<uint8_t> frameRoom = {});
    Result<std::vector<uint8_t>> receiveReply(const SentMessage& sent, const Context& ctx);
    // Holds a reply as the shared block the reader walks and the values share.
    void takeReply(std::vector<uint8_t> reply);
    const std::shared_ptr<const std::vector<uint8_t>>& heldReply() const { return m_reply; }
    // The reader stands on this parcel of the current reply (from its header to the reply's end).
    void positionAt(ByteView parcel) { m_abyCurrentParcelHeader = parcel; }

    zembricaConnection& con() const { return *m_stmt.m_con; }

    // --- Fields ---------------------------------------------------------------------------------
    zembricaStatementRecord m_stmt;
    bool m_bFakeResultSets = false;
    bool m_bPOSIXlt = false;
    std::string m_sNativeSQL;
    uint64_t m_uRowsHandle = 0;
    bool m_bRowsHandleGiven = false;  // a rows-handle escape of the text has been applied
    uint8_t m_byRPO = 'B';
    uint8_t m_byLOBSelect = 'I';
    uint8_t m_byCLOBTranslate = 'L';
    bool m_bFailFast = false;
    bool m_bFreedSpool = false;
    bool m_bClosed = false;
    bool m_bUseLOB = false;
    bool m_bWantSIP = false;
    bool m_bSendSIP = false;
    bool m_bWantBigRows = false;
    uint32_t m_uRequestLimit = 0;
    uint32_t m_uResponseLimit = 0;
    parameterDataTypes m_mapParameterDataTypes;
    uint32_t m_uRequestNumber = 0;
    uint32_t m_uErrorQueryCount = 21;
    uint32_t m_uErrorQueryInterval = 500;
    std::string m_sErrorTable1Suffix = "_ERR_1";
    std::string m_sErrorTable2Suffix = "_ERR_2";
    std::string m_sErrorTableDatabase;
    bool m_bGetErrors = false;
    bool m_bGetWarnings = false;
    bool m_bLSN = false;
    uint32_t m_uSessions = 0;
    bool m_bRequireBurstLoad = false;
    bool m_bTryBurstLoad = false;
    bool m_bRequireBurstExport = false;
    bool m_bTryBurstExport = false;
    bool m_bReceiveOnly = false;
    std::string m_sCSVPathName;
    std::string m_sExportPathName;
    // The bulk-export manager whose blocks this request reads.
    std::shared_ptr<burstExportManager> m_burstexportManager;
    std::shared_ptr<fileExporter> m_fileExporter;
    int m_nFileExporterType = 0;
    std::string m_sFieldSeparator;
    std::string m_sFieldQuote;
    uint32_t m_uStatementNumber = 0;
    uint16_t m_uActivityType = 0;
    uint16_t m_uWarningCode = 0;
    std::string m_sRawWarningMsg;
    std::string m_sWarningMsg;
    std::vector<columnMetadata> m_aParamMetadata;
    std::vector<columnMetadata> m_aColumnMetadata;
    std::vector<std::string> m_asColumnNames;
    std::vector<std::string_view> m_atColumnScanTypes;
    bool m_bNoExecute = false;
    int m_nFakeState = 0;
    bool m_bCommitRequest = false;
    bool m_bBypassTxCommands = false;
    bool m_bProcessingBatchRequest = false;
    // Row numbers of a batch are kept in 32 bits: a batch may have more than 65535 rows, and
    // only the statement number within one segment travels in 16 bits.
    uint32_t m_uBatchSegmentStartRow = 0;
    std::optional<std::map<uint32_t, batchStatementError>> m_batchStatementErrorMap;
    std::unique_ptr<fileImporter> m_fileImporter;
    // Values a BurstLoad manager validated but could not cast to its field types: the ordinary
    // route sends them as the manager converted and described them, without validating again.
    struct burstLoadFallback {
        bool batch = false;
        std::vector<bindMetadata> metadata;
        ValueRows rows;
    };
    std::optional<burstLoadFallback> m_burstLoadFallback;
    // Large objects registered while validating this request's values; released when the
    // request ends, so that a failed validation or request leaves none in the connection.
    deferredLobTokens m_deferredLobTokens{*m_stmt.m_con};
    ByteView m_abyCurrentParcelHeader;

private:
    Result<bool> nextFake(std::vector<sqldriver::Value>& dest);
    Result<bool> nextRecord(std::vector<sqldriver::Value>& dest);
    // Moves past the next record of the result set and gives its bytes, with the block that
    // holds them when it is no longer the current reply; false at the end of the result set.
    Result<bool> advanceToRecord(std::shared_ptr<const std::vector<uint8_t>>& kept, ByteView& record);
    // Calls field(column, metadata, present, bytes) for each field of the record, in column
    // order, while it answers true; the error of a record that does not hold its columns.
    template <class Field>
    Error walkRecord(ByteView record, Field&& field);
    Error decodeRecord(const std::shared_ptr<const std::vector<uint8_t>>& block, ByteView record,
                       std::vector<sqldriver::Value>& dest);
    // While rows are written to a CSV file: refuses a byte column (driver error 546) and puts
    // the text of a CLOB, XML or JSON locator in dest, keeping a failure to read it in lobError.
    Error exportColumn(size_t column, ByteView bytes, sqldriver::Value& dest, Error& lobError);
    Error malformedReply(std::string_view what) const;
    Error ordinaryRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args);
    // The request through the bulk-load protocol; ordinary is set when it falls back.
    Error burstLoadRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args, bool& ordinary);
    Error commitAfterRequest(Error requestError);

    bool m_bResultSetExpected = false;
    // The reply the reader walks: one immutable block shared with the values handed out.
    std::shared_ptr<const std::vector<uint8_t>> m_reply;
    // The caller's context of the request, for the Continue requests of the reader.
    Context m_ctx;
    // A record gathered from multipart parcels, reused from row to row.
    std::vector<uint8_t> m_multipartRecord;
    bool m_bHostValues = true;
};

// The host kind a result column scans into: the typed value itself, or the value's host kind.
std::string_view outboundType(bool typedValues, uint16_t cooked);

// newZembricaRows of the request code, the factory registered at load.
RowsOutcome newZembricaRowsRequest(zembricaStatementRecord stmt, const Context& ctx,
                                   std::span<const sqldriver::NamedValue> args, bool resultSetExpected);

// The text form of a value handed to the caller (typed values by their own text form).
std::string hostValueText(const sqldriver::Value& value);

// One DEBUG line per parcel: "PREFIX: Parcel N of M NAME FLAVOR".
void debugLogParcelHeaders(std::string_view prefix, const ParcelList& parcels);

}  // namespace zembrica

// A rows object prints as its text form, formatted only when a line is written.
template <>
struct fmt::formatter<zembrica::ZembricaRows> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::ZembricaRows& rows, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(rows.String(), ctx);
    }
};
