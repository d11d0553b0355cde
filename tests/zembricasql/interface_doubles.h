// Stand-ins for the rows object and the bulk managers, for tests of the code that holds them
// (the connection's manager map, closing a connection, the execution result). Each records
// the calls it gets and answers with the error it was given.
#pragma once

#include <string>

#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/rows/rows_interface.h"

namespace zembrica::doubles {

class FakeBurstLoadManager : public burstLoadManager {
public:
    bool loading = false;
    Error rollbackError;
    Error closeError;
    int rollbacks = 0;
    int closes = 0;

    bool burstloading() const override { return loading; }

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

class FakeBurstExportManager : public burstExportManager {
public:
    Error closeError;
    int closes = 0;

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
