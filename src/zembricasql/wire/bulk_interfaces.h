// What a connection needs of the bulk-load and bulk-export managers that the bulk code
// creates for its requests: the connection keeps them by request text, asks a load manager
// whether a load is in progress, rolls back loads still in progress and closes every
// manager's extra sessions when it closes. The escape translator asks either kind whether its
// sessions are connected, for its control session and for its warnings, and an export
// manager for the writer of its export file. The managers themselves live with the bulk code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sqldriver.h"

#include "zembricasql/errors/errors.h"
#include "zembricasql/values/value_rows.h"

namespace zembrica {

class burstLoadManager;
class burstExportManager;
class zembricaConnection;
class fileExporter;
class fileImporter;
struct bindMetadata;
class ZembricaRows;

// One entry of a connection's map of managers: either kind, told apart by Value().
class bulkManager {
public:
    virtual ~bulkManager() = default;

    // The manager itself as a bulk-load (bulk-export) manager, or null when it is the other kind.
    virtual burstLoadManager* ValueAsBurstLoad() { return nullptr; }
    virtual burstExportManager* ValueAsBurstExport() { return nullptr; }

    // The manager's extra sessions are open.
    virtual bool isConnected() const = 0;

    // The session on which the manager sends its statements; null before it is opened.
    virtual const zembricaConnection* getControlSession() const = 0;

    // The warnings the manager keeps (reasons a try escape fell back to an ordinary request).
    virtual std::vector<Error> getWarnings() const = 0;
};

class burstLoadManager : public bulkManager {
public:
    burstLoadManager* ValueAsBurstLoad() override { return this; }
    // The manager itself (a CSV manager answers as itself, not as the manager it embeds).
    virtual burstLoadManager& Value() { return *this; }

    // True while a load is in progress (between the start of loading and its end or abort).
    virtual bool burstloading() const = 0;

    // Aborts the load in progress and closes the manager's sessions; the first error met.
    virtual Error rollbackBurstLoad() = 0;

    // Closes the load sessions, the helper session and the control session, chaining their
    // errors, and marks the manager not connected.
    virtual Error closeBurstLoad() = 0;

    // The operations below have neutral answers here so that a manager that only takes part in
    // closing (a stand-in in tests) needs none of them.

    // Ends the load: the database commits the loaded rows; then the sessions are closed.
    virtual Error endBurstLoad() { return Error(); }

    // One execution of the request with its bound values (none for a CSV load); the rows this
    // execution inserted are stored in *rowCount.
    virtual Error executeInsert(uint64_t* /*rowCount*/, std::span<const sqldriver::NamedValue> /*args*/) {
        return Error();
    }

    // An execution already ended the load because the application was in auto-commit mode.
    virtual bool alreadyAutoCommitted() const { return false; }
    // An execution ran while the application connection was in auto-commit mode.
    virtual bool saveErrorsAndWarnings() const { return false; }
    virtual zembricaConnection* getAppCon() const { return nullptr; }
    // The bind metadata of the latest execution's values (null when there is none), and
    // whether they were a batch.
    virtual const std::vector<bindMetadata>* getBindMetadata() const { return nullptr; }
    virtual bool isBatchInsert() const { return false; }
    // Warnings of values the manager could not cast to its field types (the request then runs
    // the ordinary way).
    virtual std::vector<Error> getWarningsAtTypeCast() const { return {}; }
    // The latest execution's rows as the manager validated and converted them, described by
    // getBindMetadata, when it could not cast them to its field types and sent none; taken
    // once. None when nothing was validated (no load session was granted).
    virtual std::optional<ValueRows> takeTypeCastRows() { return std::nullopt; }
    virtual bool hadWarningsAtNew() const { return false; }
    virtual void setWarningsAtNew(bool /*warnings*/) {}
    virtual void setWarnings(std::vector<Error> /*warnings*/) {}
    // The reader of a CSV load's file for the next execution; only the CSV manager keeps it.
    virtual void setFileImporter(fileImporter* /*importer*/) {}
};

class burstExportManager : public bulkManager {
public:
    burstExportManager* ValueAsBurstExport() override { return this; }
    burstExportManager& Value() { return *this; }

    // Ends the export on the control session, then closes the control session and the
    // export sessions, chaining their errors.
    virtual Error closeBurstExport() = 0;

    // Gives the control rows object the prepared column descriptions of the current statement.
    virtual void copyColMDToControlRows() = 0;
    // Connects, begins the export, starts the first statement and reads its first blocks.
    virtual Error executeSelect(std::span<const sqldriver::NamedValue> args) = 0;
    virtual zembricaConnection* getAppCon() const = 0;
    virtual ZembricaRows* getAppRows() const = 0;
    virtual uint64_t getBlkCount() const = 0;
    virtual uint64_t getBlkNumberReceive() const = 0;
    // The control session's rows object of the SELECT; null before the export began.
    virtual ZembricaRows* getControlRows() const = 0;
    // The rows object of the export session at the current index; null when it has none.
    virtual ZembricaRows* getBurstExportRows() const = 0;
    virtual int getBurstExportRowsIndex() const = 0;
    // Moves to the next export session that holds rows and returns them; null when none does.
    virtual ZembricaRows* getNextBurstExportRows() = 0;
    virtual uint32_t getStatementNumber() const = 0;
    virtual bool hadWarningsAtNew() const = 0;
    virtual void initBindMetadata() = 0;
    virtual Error initStatementBlock() = 0;
    // Finishes the current statement on the export sessions before the next one is read.
    virtual Error nextExportResultSet() = 0;
    // One pass of block replies, and one pass of block requests.
    virtual Error receiveResults() = 0;
    virtual Error requestResults() = 0;
    virtual void setFileExportPath(const std::string& path) = 0;
    virtual void setWarnings(std::vector<Error> warnings) = 0;
    virtual void setWarningsAtNew(bool warnings) = 0;
    // The request that reads this manager's rows from now on.
    virtual void setAppRows(ZembricaRows* rows) = 0;

    // The writer of the export file and its kind (1 CSV); null and 0 when there is none.
    virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
    virtual int getFileExporterType() const = 0;
};

}  // namespace zembrica
