/*
 * Checks that the connection's request-to-manager map holds burst load and burst export managers
 * side by side, using test doubles. For each entry exactly one of ValueAsBurstLoad and
 * ValueAsBurstExport is non-null, so one loop can count loads in progress, close every manager and
 * gather close errors through chainErrors.
 */
#include <gtest/gtest.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/interface_doubles.h"

namespace zembrica {
namespace {

// The connection's map holds both kinds of manager; each entry tells its own kind.
TEST(BulkManagerMap, EntriesTellTheirKind) {
    zembricaConnection con(ConParams{});
    auto load = std::make_shared<doubles::FakeBurstLoadManager>();
    auto exporter = std::make_shared<doubles::FakeBurstExportManager>();
    con.m_mapRequestToManager["insert into t values (?)"] = load;
    con.m_mapRequestToManager["select * from t"] = exporter;

    load->loading = true;
    // Only the load double fails to close, so the chained result is that error alone, since
    // chainErrors returns the non-empty side.
    load->closeError = Error::fromText("close failed");
    Error closing;
    int inProgress = 0;
    for (auto& [request, manager] : con.m_mapRequestToManager) {
        if (burstLoadManager* m = manager->ValueAsBurstLoad()) {
            EXPECT_EQ(manager->ValueAsBurstExport(), nullptr);
            inProgress += m->Value().burstloading() ? 1 : 0;
            closing = con.chainErrors(closing, m->closeBurstLoad());
        } else if (burstExportManager* e = manager->ValueAsBurstExport()) {
            closing = con.chainErrors(closing, e->Value().closeBurstExport());
        }
    }
    EXPECT_EQ(inProgress, 1);
    EXPECT_EQ(load->closes, 1);
    EXPECT_EQ(exporter->closes, 1);
    EXPECT_EQ(closing.text(), "close failed");
}

}  // namespace
}  // namespace zembrica
