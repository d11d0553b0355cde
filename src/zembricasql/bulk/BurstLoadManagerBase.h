// The BurstLoad manager: carries out an INSERT request through the database's bulk-load
// protocol over sessions of its own next to the application's connection: a control session
// that issues the load statements, a query session that reads the first error table while the
// load runs, and load sessions that carry the rows round robin. One manager serves every
// execution of one request text on a connection until the load is ended, rolled back or the
// connection closes. Reasons not to use the protocol are warnings under the try escape (the
// request then runs the ordinary way) and errors under the require escape.
//
// The manager owns its sessions and closes them on every failure path that leaves them
// unusable. It is used by the one task that runs the application connection's request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/bind/bind_metadata.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/rows/burstload_rows.h"
#include "zembricasql/values/value_rows.h"
#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

// The potential size of a row may not exceed this unless the database allows more than
// kBurstLoadUsingLimitChecked bytes of USING data.
inline constexpr uint64_t kBurstLoadMaxRowSize = 64000;
inline constexpr uint32_t kBurstLoadUsingLimitChecked = 64230;
// Row numbers travel in a 4-byte INTEGER field.
inline constexpr int64_t kBurstLoadMaxRowNumber = 2147483647;
// The load sessions a request gets when it does not ask for a number.
inline constexpr uint32_t kBurstLoadDefaultSessions = 8;

// Driver error and warning numbers of the manager beyond those of the reasons table.
inline constexpr int kWarningHeldTableCleared = 569;   // a table held by an unfinished load was emptied
inline constexpr int kErrorRowNumberLimit = 570;       // a load would pass the last row number
inline constexpr int kWarningNoLoadSessions = 571;     // the database grants no load session (try)
inline constexpr int kErrorNoLoadSessions = 572;       // the same under the require escape
inline constexpr int kWarningCsvRowsNotInserted = 573; // a CSV load inserted fewer rows than it read
inline constexpr int kWarningErrorTablesUnread = 574;  // a committed load's error tables could not be read
inline constexpr int kWarningCommittedNotTidied = 575; // a committed load could not be tidied up

// "F_" + name as a delimited identifier.
std::string usingFieldName(const std::string& columnName);

// The type a column prefers to be bound with: VARCHAR for CHAR and LONG VARCHAR, NUMBER for
// DECIMAL, VARBYTE for BYTE and LONG VARBYTE, the column's own type otherwise.
uint16_t preferredDataType(uint16_t columnType);
// The VARCHAR length that holds any value of a numeric column; 0 for other types.
uint64_t preferredVarCharLength(uint16_t columnType, uint8_t precision, uint8_t scale);

// One USING field type choice: the type text (empty when the combination is refused) and the
// bytes it adds to the potential row size.
struct usingCast {
    std::string text;
    uint64_t rowBytes = 0;
    bool columnSupported = true;  // false: the column type has no USING form at all
};
// The USING type of a column bound with a value of the given type and byte count.
usingCast chooseUsingCast(const columnMetadata& column, uint16_t boundType, uint64_t boundByteCount);

class burstLoadManagerBase : public burstLoadManager {
public:
    burstLoadManagerBase(ZembricaRows& appRows, const Context& ctx);
    ~burstLoadManagerBase() override;

    // --- burstLoadManager -------------------------------------------------------------------
    bool isConnected() const override { return m_bConnected; }
    const zembricaConnection* getControlSession() const override { return m_controlSession.get(); }
    std::vector<Error> getWarnings() const override { return m_asWarnings; }
    bool burstloading() const override { return m_bBurstloading; }
    Error rollbackBurstLoad() override;
    Error closeBurstLoad() override;
    Error endBurstLoad() override;
    Error executeInsert(uint64_t* rowCount, std::span<const sqldriver::NamedValue> args) override;
    bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
    bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
    zembricaConnection* getAppCon() const override { return m_appCon; }
    const std::vector<bindMetadata>* getBindMetadata() const override { return &m_aBindMetadata; }
    bool isBatchInsert() const override { return m_bBatchInsert; }
    std::vector<Error> getWarningsAtTypeCast() const override { return m_asWarningsAtTypeCast; }
    std::optional<ValueRows> takeTypeCastRows() override { return std::exchange(m_typeCastRows, std::nullopt); }
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void setWarningsAtNew(bool warnings) override { m_bWarningsAtNew = warnings; }
    void setWarnings(std::vector<Error> warnings) override { m_asWarnings = std::move(warnings); }

    // Creation steps up to the syntax check; then the USING checks of this kind of manager.
    Error checkRequest(ZembricaRows& appRows);
    virtual Error createUsing(ZembricaRows& appRows);

    // --- Sessions and load statements -------------------------------------------------------
    Result<std::unique_ptr<ZembricaRows>> prepareInsert();
    Error connectBurstLoad();
    uint32_t getSessionsCount(uint32_t requested);
    Error beginBurstLoad();
    Error abortBurstLoad();
    // The end of an execution that failed after its load began: in auto-commit mode the load
    // is rolled back, and its errors follow the failure.
    Error failedAfterBegin(Error failure);
    // Reads the rows of error table 1 not yet reported, before an abort drops the table; the
    // executions of this manager already read them after each send.
    virtual Error selectErrorTable1BeforeDrop() { return Error(); }
    // The warning text "[Version V] [Session S] [Zembrica SQL Driver] [Warning N] MESSAGE"
    // with stack lines and the cause when there is one.
    template <class... Args>
    Error makeDriverWarningCode(const zembricaConnection& con, std::string_view cause, int number,
                                fmt::format_string<Args...> format, Args&&... args) const {
        return makeWarning(con, cause, number, fmt::format(format, std::forward<Args>(args)...));
    }
    Error makeWarning(const zembricaConnection& con, std::string_view cause, int number, std::string message) const;
    // A reason not to use the protocol: a warning kept by the manager under the try escape (no
    // error), an error of the application connection under the require escape.
    Error refuse(int warning, int error, std::string message);
    std::string String() const;

    // --- USING fields -----------------------------------------------------------------------
    // The cast of parameter n (from 1); empty text without error when the try escape turned a
    // refusal into a warning. Adds the cast's bytes to rowSize.
    Result<std::string> getZembricaTypeCast(size_t n, uint16_t boundType, uint64_t boundByteCount,
                                            const columnMetadata& column, uint64_t& rowSize);
    // The USING INSERT statement for the first load session's bind metadata.
    Result<std::string> getUsingInsertValues();

    // --- Execution ----------------------------------------------------------------------------
    // Per load session: the rows dealt to it (an empty list when it gets no row).
    using sessionLists = std::vector<burstLoadRows>;
    Result<sessionLists> distributeRows(std::span<const sqldriver::NamedValue> args, uint64_t rowsToSend,
                                        int64_t firstRowNumber);
    // Deals the converted rows round robin to the load sessions, from the session after the
    // last one dealt to; numbered rows get the next row number as their last field. The rows
    // are consumed: the lists share them.
    sessionLists dealRows(ValueRows&& rows, bool numbered);
    // The rows kept in m_rowStorage for reuse when no load session holds them any more, else
    // empty rows.
    ValueRows takeRowStorage();
    // The first-use step: the load sessions take the bind metadata and the USING INSERT text is
    // built; later executions must bind the same types.
    Error setUpOrCheckBindMetadata();
    // Sends the lists over the load sessions in pipelined rounds; adds the inserted rows. The
    // rows are released when the rounds end.
    Error sendRounds(sessionLists lists, uint64_t& inserted);
    static std::string getZembricaValueTypeName(const sqldriver::Value& value);

    // --- Error tables -----------------------------------------------------------------------
    Error verifyBurstLoadErrorTable1RowCount(uint64_t expected, uint64_t firstRowNumber);
    Error selectBurstLoadErrorTable1Rows(uint64_t rowsToSend, uint64_t rowsInserted, uint64_t firstRowNumber);
    Error selectBurstLoadErrorTable2();
    Result<int64_t> getBurstLoadErrorTable2RowCount();
    Error selectBurstLoadErrorTable2Rows(int64_t rowCount);
    Error dropBurstLoadErrorTables();
    Error executeCreateOrDrop(zembricaConnection& session, const std::string& ddl);
    Error retryExecuteCreateOrDrop(zembricaConnection& session, const std::string& ddl);
    // Appends error texts to the list stored for the request text.
    void storeErrors(std::vector<std::string> texts);

    // Statements on a session of the manager.
    Result<uint64_t> exec(zembricaConnection& session, std::string text,
                          std::span<const sqldriver::NamedValue> args = {});
    // Clears the four fields that describe the load in progress.
    void resetLoad();
    // The control session's steps that end a load, shared by both kinds of manager, up to the
    // commit after END LOADING: a failure leaves the load to be aborted.
    Error finishLoading();
    // The control session's auto-commit back on after that commit; a failure is a warning (the
    // rows are in the table by then).
    void autoCommitAfterLoading();
    // Once END LOADING has committed the rows, a failure to read the error tables is no failure
    // of the load: it becomes a warning that carries it as its cause.
    void warnErrorTablesUnread(const Error& failure);
    // Nor is a failure to tidy up after the load (what names the step that failed, e.g. "its
    // error tables could not be dropped"). The load must not be aborted then: an abort deletes
    // the committed rows, and a caller told of a failure would load them again.
    void warnNotTidied(const zembricaConnection& con, const Error& failure, std::string_view what);

    // --- Fields -------------------------------------------------------------------------------
    Context m_ctx;
    zembricaConnection* m_appCon;
    std::unique_ptr<ZembricaRows> m_preparedRows;
    std::unique_ptr<zembricaConnection> m_controlSession;
    std::unique_ptr<zembricaConnection> m_zembCon;
    std::vector<std::unique_ptr<zembricaConnection>> m_burstloadCon;
    std::vector<bindMetadata> m_aBindMetadata;
    int64_t m_nBurstLoadConIndex = 0;
    std::vector<Error> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::vector<Error> m_asWarningsAtTypeCast;
    // The validated rows of an execution that stopped at type-cast warnings, for the rows
    // object to send the ordinary way.
    std::optional<ValueRows> m_typeCastRows;
    // The bound rows of the last execution while the load runs, whose memory and values the
    // next execution builds its rows in (shared with the load sessions' lists while they send).
    std::shared_ptr<ValueRows> m_rowStorage;
    bool m_bSaveErrorsWarnings = false;
    std::string m_sTableName;
    std::string m_sTableNameErr1;
    std::string m_sTableNameErr2;
    std::string m_sBeginLoading;
    std::string m_sUsingInsertValues;
    bool m_bConnected = false;
    bool m_bBurstloading = false;
    bool m_bCheckBurstloadErrorTable2 = false;
    int32_t m_nCurrentRowNumber = 0;
    uint64_t m_uNumTotalRowsSent = 0;
    bool m_bAlreadyAutoCommitted = false;
    bool m_bBatchInsert = false;

    // What the manager reads of the application rows object, copied at creation: the rows
    // object may be gone by a later execution (another rows object of the same text).
    bool m_bTryBurstLoad = false;
    uint32_t m_uSessions = 0;
    uint32_t m_uErrorQueryCount = 21;
    uint32_t m_uErrorQueryInterval = 500;
    std::string m_sNativeSQL;

    // The pauses between error-table polls and DDL retries; tests replace it.
    std::function<void(std::chrono::milliseconds)> m_sleep;
    uint64_t logMask() const;
};

// Creates the manager of the application rows object's request (a CSV manager when the rows
// object has a CSV importer). The manager comes back also with an error.
struct newBurstLoadManagerResult {
    std::shared_ptr<burstLoadManager> manager;
    Error error;
};
newBurstLoadManagerResult newBurstLoadManager(ZembricaRows& appRows, const Context& ctx);

}  // namespace zembrica
