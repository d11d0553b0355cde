// Stand-ins for the rows object and the bulk managers, for tests of the code that holds them
// (the connection's manager map, closing a connection, the execution result). Each records
// the calls it gets and answers with the error it was given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/rows/rows_interface.h"

namespace zembrica::doubles {

// What both kinds of manager answer to the escape translator.
struct FakeManagerState {
    bool connected = false;
    const zembricaConnection* controlSession = nullptr;
    std::vector<Error> warnings;
};

class FakeBurstLoadManager : public burstLoadManager {
public:
    FakeManagerState state;
    bool loading = false;
    Error rollbackError;
    Error closeError;
    int rollbacks = 0;
    int closes = 0;

    bool burstloading() const override { return loading; }
    bool isConnected() const override { return state.connected; }
    const zembricaConnection* getControlSession() const override { return state.controlSession; }
    std::vector<Error> getWarnings() const override { return state.warnings; }

    Error rollbackBurstLoad() override {
        ++rollbacks;
        loading = false;
        return rollbackError;
    }

    Error closeBurstLoad() override {
        ++closes;
        return closeError;
    }
};

// The request-side operations of an export manager, answering nothing; doubles that only play
// the connection's and the escape functions' part derive from this.
class BurstExportManagerStub : public burstExportManager {
public:
    void copyColMDToControlRows() override {}
    Error executeSelect(std::span<const sqldriver::NamedValue>) override { return Error(); }
    zembricaConnection* getAppCon() const override { return nullptr; }
    ZembricaRows* getAppRows() const override { return nullptr; }
    uint64_t getBlkCount() const override { return 0; }
    uint64_t getBlkNumberReceive() const override { return 0; }
    ZembricaRows* getControlRows() const override { return nullptr; }
    ZembricaRows* getBurstExportRows() const override { return nullptr; }
    int getBurstExportRowsIndex() const override { return 0; }
    ZembricaRows* getNextBurstExportRows() override { return nullptr; }
    uint32_t getStatementNumber() const override { return 0; }
    bool hadWarningsAtNew() const override { return false; }
    void initBindMetadata() override {}
    Error initStatementBlock() override { return Error(); }
    Error nextExportResultSet() override { return Error(); }
    Error receiveResults() override { return Error(); }
    Error requestResults() override { return Error(); }
    void setFileExportPath(const std::string&) override {}
    void setWarnings(std::vector<Error>) override {}
    void setWarningsAtNew(bool) override {}
    void setAppRows(ZembricaRows*) override {}
};

class FakeBurstExportManager : public BurstExportManagerStub {
public:
    FakeManagerState state;
    std::shared_ptr<fileExporter> exporter;
    int exporterType = 0;
    Error closeError;
    int closes = 0;

    bool isConnected() const override { return state.connected; }
    const zembricaConnection* getControlSession() const override { return state.controlSession; }
    std::vector<Error> getWarnings() const override { return state.warnings; }
    std::shared_ptr<fileExporter> getFileExporter() const override { return exporter; }
    int getFileExporterType() const override { return exporterType; }

    Error closeBurstExport() override {
        ++closes;
        return closeError;
    }
};

class FakeRows : public rowsObject {
public:
    Error closeError;
    int closes = 0;
    std::string text = "fake rows";

    Error Close() override {
        // A second close does nothing.
        if (closes++ > 0) {
            return Error();
        }
        return closeError;
    }

    std::string String() const override { return text; }
};

}  // namespace zembrica::doubles
