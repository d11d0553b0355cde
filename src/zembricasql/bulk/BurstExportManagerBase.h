// The bulk-export manager of one request text: it prepares the request on the application
// connection to learn its statements' columns, opens a control session and up to eight export
// sessions of its own, begins the export and sends the SELECT on the control session, and then
// fetches the numbered blocks of each statement's result over the export sessions, one block
// request per session and pass, keeping one pass ahead of the reader. The application's rows
// object reads the blocks' rows in block order through it (rows/ZembricaRowsBurstExport.cpp).
//
// It owns its sessions and their rows objects; the application rows object it serves is
// borrowed and set anew for each request that uses the manager. Failures are returned as the
// driver, database or session errors they are; creation reports reasons against the protocol
// as warnings under the try escape, errors under the require escape.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/bulk_interfaces.h"

namespace zembrica {

// The block count of a statement exported without spool: no bound.
inline constexpr uint64_t kNoSpoolBlockCount = 0x7FFFFFFFFFFFFFFEull;
// The database error that ends a statement on an export session without spool.
inline constexpr int64_t kNoMoreBlocksError = 9112;
// The default and largest number of export sessions.
inline constexpr uint32_t kMaxExportSessions = 8;

// The binary key that ends a block request: the statement number alone without spool (4
// bytes), else the statement number and the block number (8 bytes, big-endian). A block
// number that does not fit 32 bits cannot be asked for and gives no key.
std::optional<std::vector<uint8_t>> makeBlockKey(bool noSpool, uint32_t statementNumber, uint64_t blockNumber);

class burstExportManagerBase : public burstExportManager {
public:
    burstExportManagerBase(ZembricaRows& appRows, const Context& ctx);
    // Closes what is still open; the errors have no caller left to go to.
    ~burstExportManagerBase() override;
    burstExportManagerBase(const burstExportManagerBase&) = delete;
    burstExportManagerBase& operator=(const burstExportManagerBase&) = delete;

    // --- bulkManager ------------------------------------------------------------------------
    bool isConnected() const override { return m_bConnected; }
    const zembricaConnection* getControlSession() const override { return m_controlSession.get(); }
    std::vector<Error> getWarnings() const override { return m_asWarnings; }

    // --- burstExportManager -----------------------------------------------------------------
    Error closeBurstExport() override;
    void copyColMDToControlRows() override;
    Error executeSelect(std::span<const sqldriver::NamedValue> args) override;
    zembricaConnection* getAppCon() const override { return m_appCon; }
    ZembricaRows* getAppRows() const override { return m_appRows; }
    uint64_t getBlkCount() const override { return m_uBlkCount; }
    uint64_t getBlkNumberReceive() const override { return m_uBlkNumberReceive; }
    ZembricaRows* getControlRows() const override { return m_controlRows.get(); }
    ZembricaRows* getBurstExportRows() const override;
    int getBurstExportRowsIndex() const override { return m_nBurstExportRowsIndex; }
    ZembricaRows* getNextBurstExportRows() override;
    uint32_t getStatementNumber() const override { return m_uStmtNumber; }
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void initBindMetadata() override;
    Error initStatementBlock() override;
    Error nextExportResultSet() override;
    Error receiveResults() override;
    Error requestResults() override;
    void setFileExportPath(const std::string& path) override { m_sExportPathName = path; }
    void setWarnings(std::vector<Error> warnings) override { m_asWarnings = std::move(warnings); }
    void setWarningsAtNew(bool warnings) override { m_bWarningsAtNew = warnings; }
    void setAppRows(ZembricaRows* rows) override;
    std::shared_ptr<fileExporter> getFileExporter() const override { return m_fileExporter; }
    int getFileExporterType() const override { return m_nFileExporterType; }

    // "buxManager=0x... key=TEXT ROWS".
    virtual std::string String() const;

    // --- Steps shared with the CSV variant ------------------------------------------------------
    // Prepares the request (request-processing option S) and keeps the rows object.
    Error prepareInsert();
    // Checks the columns of the prepared rows object's current statement; a warning under the
    // try escape reports success.
    virtual Error isZembricaTypeSupported();
    // Checks every prepared statement and keeps its columns (creation step of the base).
    Error checkStatements();
    // The number of export sessions for the requested count (0: the default).
    uint32_t getSessionsCount(uint32_t requested);
    Error connectBurstExport();
    Error beginBurstExport(std::span<const sqldriver::NamedValue> args);
    Error endBurstExport();
    // Reads and drops every block reply still outstanding, so that no session is closed (or
    // used for another statement) with a reply left unread.
    Error drainOutstandingReplies();
    // One receive pass with the request text given (the CSV variant adds its escapes).
    Error receivePass(const std::string& requestText);
    // The number of export sessions in use for the current statement.
    size_t sessionsInUse() const;
    // A warning made on the connection and kept in the warning list.
    void appendWarning(const zembricaConnection& con, int number, std::string message);
    bool tryEscape() const;
    const std::vector<std::string>* preparedColumnNames() const;

    // A block's reply was read on the export session into m_burstexportRows[session]; the CSV
    // variant writes its rows out here.
    virtual Error blockReceived(size_t session);

    // --- Fields -------------------------------------------------------------------------------
    Context m_ctx;
    ZembricaRows* m_appRows = nullptr;
    zembricaConnection* m_appCon = nullptr;
    std::unique_ptr<ZembricaRows> m_preparedRows;
    int m_nColumnMetadataIndex = 0;
    std::vector<std::vector<columnMetadata>> m_aColumnMetadata;
    std::vector<std::vector<std::string>> m_asColumnNames;
    std::vector<std::vector<std::string_view>> m_atColumnScanTypes;
    std::unique_ptr<zembricaConnection> m_controlSession;
    std::unique_ptr<ZembricaRows> m_controlRows;
    std::vector<std::unique_ptr<zembricaConnection>> m_burstexportCon;
    std::vector<std::unique_ptr<ZembricaRows>> m_burstexportRows;
    std::vector<bool> m_burstexportRowsSkip;
    // Per export session: a block request was sent whose reply has not been read.
    std::vector<bool> m_burstexportPending;
    std::vector<sqldriver::NamedValue> m_aBindMetadata;
    int m_nBurstExportRowsIndex = 0;
    std::vector<Error> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::string m_sBeginBurstExport;
    std::string m_sSelectStmt;
    bool m_bConnected = false;
    bool m_bBurstexporting = false;
    bool m_noSpoolEnabled = false;
    uint32_t m_uStmtNumber = 0;
    uint64_t m_uBlkNumberSend = 1;
    uint64_t m_uBlkNumberReceive = 1;
    uint64_t m_uBlkCount = 0;
    std::shared_ptr<fileExporter> m_fileExporter;
    std::string m_sExportPathName;
    int m_nFileExporterType = 0;
    // Whether the request asked for the try escape; read at creation, when the rows object
    // that asked is known to be alive.
    bool m_bTryBurstExport = false;
};

// Creates the manager for the application rows object (the CSV variant when the request
// names an export file): prepares the request and checks its statements. The manager comes
// back also together with an error.
struct burstExportCreation {
    std::shared_ptr<burstExportManager> manager;
    Error error;
};
burstExportCreation newBurstExportManager(ZembricaRows& appRows, const Context& ctx);

}  // namespace zembrica
