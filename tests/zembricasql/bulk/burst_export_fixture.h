// A session against the test gateway playing the database's side of bulk exports, for the
// end-to-end tests of the bulk-export managers: every session of a manager logs on with the
// same two security steps, and the gateway's bulk-export scripts answer the manager's sessions.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "peer/burst_export_sessions.h"
#include "zembricasql/bulk/BurstExportManagerBase.h"
#include "zembricasql/rows/rows_fixture.h"

namespace zembrica::testing {

using zbpeer::be;
using zbpeer::BurstExportGateway;
using zbpeer::BurstExportScript;
using zbpeer::Column;
using zbpeer::ExportBlock;
using zbpeer::ExportStatement;

inline constexpr const char* kSelect = "select id, name from t";

inline std::vector<Column> twoColumns() { return {{496, true, 4, 0, 0, "id"}, {448, true, 20, 0, 0, "name"}}; }

// count blocks whose rows number the ids from first on, rowsPerBlock rows each.
inline std::vector<ExportBlock> numberedBlocks(size_t count, size_t rowsPerBlock, int first = 1) {
    std::vector<ExportBlock> blocks(count);
    int id = first;
    for (ExportBlock& block : blocks) {
        for (size_t r = 0; r < rowsPerBlock; ++r, ++id) {
            const std::string name = "n" + std::to_string(id);
            block.push_back({be(static_cast<uint32_t>(id), 4), zbpeer::Bytes(name.begin(), name.end())});
        }
    }
    return blocks;
}

inline std::string rowText(const std::vector<sqldriver::Value>& row) {
    std::string out;
    for (const sqldriver::Value& v : row) out += hostValueText(v) + "|";
    return out;
}

inline std::string expectedText(const zbpeer::ExportRow& row) {
    const auto& id = *row[0];
    const uint32_t n = static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16 |
                       static_cast<uint32_t>(id[2]) << 8 | id[3];
    return std::to_string(static_cast<int32_t>(n)) + "|" + std::string(row[1]->begin(), row[1]->end()) + "|";
}

class BurstExportEndToEnd : public RowsSession {
protected:
    void SetUp() override {
        RowsSession::SetUp();
        // Every session of the manager logs on with the same two steps.
        adapter->steps.clear();
        for (int i = 0; i < 64; ++i) {
            adapter->steps.push_back({kGssContinueNeeded, {0x71}});
            adapter->steps.push_back({kGssComplete, {}});
        }
    }

    void start(BurstExportScript script, uint16_t amps) {
        options.ampCount = amps;
        if (script.noSpool) options.burstExportNoSpoolSupport = 1;
        open();
        exporter = BurstExportGateway::install(gateway, scripts, std::move(script));
        m_baseline = gateway.messages().size();
    }

    struct Read {
        std::vector<std::vector<std::string>> statements;
        uint64_t activityCount = 0;
        Error err;
    };

    Read readAll(const std::string& text) {
        Read out;
        auto rows = query(text);
        if (!rows) return out;
        do {
            auto& current = out.statements.emplace_back();
            while (rows->Next()) current.push_back(rowText(rows->Row()));
            if (rows->Err()) out.err = rows->Err();
        } while (!out.err && rows->NextResultSet());
        if (auto* z = dynamic_cast<ZembricaRows*>(rows->driverRows())) out.activityCount = z->ActivityCount();
        if (Error closed = rows->Close()) out.err = chainError(out.err, closed);
        return out;
    }

    int messagesOfKind(uint8_t kind) const {
        const auto all = gateway.messages();
        int count = 0;
        for (size_t i = m_baseline; i < all.size(); ++i) count += all[i].header.kind == kind ? 1 : 0;
        return count;
    }

    std::shared_ptr<BurstExportGateway> exporter;
    size_t m_baseline = 0;
};

}  // namespace zembrica::testing
