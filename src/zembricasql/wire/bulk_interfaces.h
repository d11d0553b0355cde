// What a connection needs of the bulk-load and bulk-export managers that the bulk code
// creates for its requests: the connection keeps them by request text, asks a load manager
// whether a load is in progress, rolls back loads still in progress and closes every
// manager's extra sessions when it closes. The escape translator asks either kind whether its
// sessions are connected, for its control session and for its warnings, and an export
// manager for the writer of its export file. The managers themselves live with the bulk code.
#pragma once

#include <memory>
#include <vector>

#include "zembricasql/errors/errors.h"

namespace zembrica {

class burstLoadManager;
class burstExportManager;
class zembricaConnection;
class fileExporter;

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
    burstLoadManager& Value() { return *this; }

    // True while a load is in progress (between the start of loading and its end or abort).
    virtual bool burstloading() const = 0;

    // Aborts the load in progress and closes the manager's sessions; the first error met.
    virtual Error rollbackBurstLoad() = 0;

    // Closes the load sessions, the helper session and the control session, chaining their
    // errors, and marks the manager not connected.
    virtual Error closeBurstLoad() = 0;
};

class burstExportManager : public bulkManager {
public:
    burstExportManager* ValueAsBurstExport() override { return this; }
    burstExportManager& Value() { return *this; }

    // Ends the export on the control session, then closes the control session and the
    // export sessions, chaining their errors.
    virtual Error closeBurstExport() = 0;

    // The writer of the export file and its kind (1 CSV); null and 0 when there is none.
    virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
    virtual int getFileExporterType() const = 0;
};

}  // namespace zembrica
