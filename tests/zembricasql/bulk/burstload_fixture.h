// A logged-on application session against the test gateway playing a database that takes
// bulk loads, with three AMPs and StatementInfo parcels both ways, for the end-to-end tests of
// the BurstLoad managers.
#pragma once

#include <gtest/gtest.h>

#include "peer/burstload_database.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/rows/rows_fixture.h"
#include "zembricasql/session_doubles.h"
#include "zembricasql/wire/connection.h"

namespace zembrica::testing {

using zbpeer::Bytes;
using zbpeer::Column;
using zbpeer::Field;

inline constexpr const char* kLoadInsert = "INSERT INTO \"D\".\"T\" VALUES (?, ?)";

// The integer of a big-endian field.
inline int64_t intOf(const Field& field) {
    if (!field) return -1;
    uint64_t v = 0;
    for (uint8_t b : *field) v = v << 8 | b;
    if (field->size() == 4) return static_cast<int32_t>(v);
    return static_cast<int64_t>(v);
}

inline std::string textOf(const Field& field) { return field ? std::string(field->begin(), field->end()) : "<null>"; }

class BurstLoadSession : public GatewaySessionTest {
protected:
    void SetUp() override {
        GatewaySessionTest::SetUp();
        options.ampCount = 3;
        options.sipRequestSupport = true;
        // Every session's logon takes two steps of the security exchange.
        for (int i = 0; i < 64; ++i) {
            adapter->steps.push_back({kGssContinueNeeded, {0x71}});
            adapter->steps.push_back({kGssComplete, {}});
        }
        db->columns = {Column(496, true, 4, 10, 0, "a"), Column(448, true, 10, 0, 0, "b")};
    }

    void open(std::string_view extra = "", std::string_view password = "p") {
        zbpeer::installSessionScripts(gateway, options);
        zbpeer::BurstLoadDatabase::install(gateway, db);
        std::string source = rowsDataSource(gateway, extra);
        const size_t at = source.find(R"("password":"p")");
        source.replace(at, 14, fmt::format(R"("password":"{}")", password));
        lease(source);
    }

    // Runs the request as an execution; the rows it inserted, or the error.
    Result<int64_t> exec(const std::string& text, std::vector<sqldriver::NamedValue> args = {}) {
        Result<std::unique_ptr<zembricaResult>> result = connExecContext(session(), Context::background(), text, args);
        if (!result.ok()) return result.error();
        return result.value()->RowsAffected();
    }

    // The answer of an escape function that replaces the request text (warnings, errors).
    std::string answer(const std::string& escape, const std::string& text) {
        Result<std::unique_ptr<sqldriver::QueryRows>> rows =
            conn->QueryContext(Context::background(), "{fn zembrica_nativesql}" + escape + text);
        if (!rows.ok()) return rows.error().text();
        if (!rows.value()->Next()) return "<no row> " + rows.value()->Err().text();
        return sqldriver::any_cast<std::string>(rows.value()->Row()[0]);
    }

    burstLoadManagerBase* manager(const std::string& key = kLoadInsert) {
        auto found = session().m_mapRequestToManager.find(key);
        if (found == session().m_mapRequestToManager.end()) return nullptr;
        return dynamic_cast<burstLoadManagerBase*>(found->second.get());
    }

    // Texts the control session (connect function 1) sent.
    std::vector<std::string> controlTexts() const {
        std::vector<std::string> out;
        const auto sessions = db->sessions();
        for (const auto& [index, text] : db->texts()) {
            auto s = sessions.find(index);
            if (s != sessions.end() && s->second.connectFunction == 1) out.push_back(text);
        }
        return out;
    }

    static std::vector<sqldriver::NamedValue> batch(int64_t first, int64_t count) {
        sqldriver::Batch rows;
        for (int64_t i = 0; i < count; ++i) {
            rows.rows.push_back({sqldriver::Value(first + i), sqldriver::Value(fmt::format("row{}", first + i))});
        }
        return {{1, sqldriver::Value(std::move(rows))}};
    }

public:
    std::shared_ptr<zbpeer::BurstLoadDatabase> db = std::make_shared<zbpeer::BurstLoadDatabase>();
};

}  // namespace zembrica::testing
