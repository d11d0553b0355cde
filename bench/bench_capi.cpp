// Rows through the exported interface: 100,000 rows of 10 mixed columns (INTEGER, BIGINT,
// SMALLINT, FLOAT, DECIMAL(18,2), DATE, TIMESTAMP(6), VARCHAR, CHAR(4), VARBYTE) from the test
// gateway in its own process, fetched with goFetchRow and released with goFreePointer per row,
// and with jsgoFetchRow likewise; interleaved in each iteration (the two taking turns at going
// first) with the same request read through the framework's QueryRows on a connection of its
// own, the floor. The floor's connection asks for host values (the default), so it receives
// and decodes the same rows and renders every value to its host form (texts of decimals and
// dates included) in the row it reuses. The interface writes its row buffer straight from each
// record's fields (numbers, bytes and character fields copied after their tags, decimals and
// dates rendered as text) and builds no value per column; it adds what the floor leaves out:
// the handle lookups and locks, the row buffer's tags and lengths, and handing the buffer out
// and taking it back.
//
// Counters: client CPU ns per row of each path; x_queryrows, the interface over the floor (the
// sum of all iterations), with x_queryrows_min and x_queryrows_median of the per-iteration
// ratios; rows per second; allocs_per_row, every heap allocation of the interface path per row
// (operator new and malloc, so the buffer handed to the host counts), and new_per_row, the
// operator-new ones alone. Run by hand; it never fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include "capi/zembricasql.h"
#include "counting_malloc.h"
#include "counting_new.h"
#include "gateway_process.h"
#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/sqldriver.h"
#include "zembricasql/driver/driver.h"

using zembrica::bench::GatewayProcess;

namespace zembrica {
namespace {

constexpr size_t kRows = 100000;
constexpr uint32_t kResponseLimit = 1000000;
constexpr size_t kRowsPerMessage = 9000;
constexpr const char* kRequest = "select capi bench";

using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

const std::vector<Column>& columns() {
    static const std::vector<Column> cols{{496, true, 4},  {600, true, 8},   {500, true, 2},  {480, true, 8},
                                          {484, true, 0, 18, 2}, {752, true, 4}, {764, true, 26}, {448, true, 20},
                                          {452, true, 4},  {688, true, 16}};
    return cols;
}

Bytes encodeResponse() {
    Bytes out = zbpeer::statementSuccess(1, kRows, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns()));
    const Bytes ts = {'2', '0', '2', '6', '-', '1', '2', '-', '1', '3', ' ', '2', '3', ':',
                      '0', '5', ':', '0', '1', '.', '1', '2', '3', '4', '5', '6'};
    for (size_t i = 0; i < kRows; ++i) {
        const std::vector<zbpeer::Field> fields{
            be(i, 4), be(i * 1000003, 8), be(i & 0x7FFF, 2), be(0x3FF8000000000000ULL, 8), be(i * 100 + 25, 8),
            be(1261213, 4), ts,
            Bytes{'n', 'a', 'm', 'e', '-', '0', '0', '0', '0', '0', '0', static_cast<uint8_t>('0' + i % 10)},
            Bytes{'a', 'b', 'c', 'd'}, Bytes{1, 2, 3, 4, 5, 6}};
        zbpeer::append(out, zbpeer::record(columns(), fields));
    }
    zbpeer::append(out, zbpeer::endStatement());
    zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// The gateway in a child process, started on first use; it ends when this process exits.
GatewayProcess& gatewayProcess() {
    static GatewayProcess process([](zbpeer::TestGateway& gateway) {
        zbpeer::SessionScriptOptions session;
        session.maxRequestSize = kResponseLimit;
        session.maxResponseSize = kResponseLimit;
        zbpeer::installSessionScripts(gateway, session);
        auto scripts = std::make_shared<zbpeer::RequestScripts>();
        scripts->add(kRequest, {encodeResponse(), kRowsPerMessage});
        zbpeer::RequestScripts::install(gateway, scripts);
    });
    return process;
}

double threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::string dataSource(uint16_t port) {
    return fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE","cop":"false"}})",
                       port);
}

using FetchFunction = void (*)(uint64_t, uint64_t, char**, int32_t*, char**);

// One request through the exported functions; the rows fetched, or 0 on a failure.
size_t fetchThroughInterface(uint64_t con, FetchFunction fetch) {
    char* error = nullptr;
    uint64_t rows = 0;
    char bind[] = "Z";
    goCreateRows(0, con, const_cast<char*>(kRequest), 1, bind, &error, &rows);
    if (error != nullptr) {
        goFreePointer(0, error);
        return 0;
    }
    size_t n = 0;
    for (;;) {
        char* values = nullptr;
        int32_t count = 0;
        fetch(0, rows, &error, &count, &values);
        if (error != nullptr || values == nullptr) break;
        ++n;
        goFreePointer(0, values);
    }
    goFreePointer(0, error);
    goCloseRows(0, rows, &error);
    goFreePointer(0, error);
    return n;
}

void fetchRows(benchmark::State& state, FetchFunction fetch) {
    GatewayProcess& gateway = gatewayProcess();
    if (gateway.port == 0) {
        state.SkipWithError("the gateway process did not start");
        return;
    }
    registerZembricaDriver();
    const std::string source = dataSource(gateway.port);
    Result<std::shared_ptr<sqldriver::Pool>> pool = sqldriver::Pool::Open("zembrica", source);
    Result<std::unique_ptr<sqldriver::PooledConn>> conn = pool.value()->Conn(Context::background());
    char* error = nullptr;
    uint64_t con = 0;
    char version[] = "bench";
    goCreateConnection(0, version, const_cast<char*>(source.c_str()), &error, &con);
    if (!conn.ok() || error != nullptr) {
        state.SkipWithError("no session");
        goFreePointer(0, error);
        return;
    }

    double interfaceNs = 0, floorNs = 0;
    std::vector<double> ratios;
    uint64_t interfaceNews = 0, interfaceMallocs = 0;
    // The two paths take turns going first, so that a drift of the machine during an iteration
    // does not always fall on the same one.
    bool interfaceFirst = true;
    for (auto _ : state) {
        double through = 0, direct = 0;
        size_t fetched = 0, n = 0;
        const auto throughInterface = [&] {
            const uint64_t newsBefore = bench::allocationCount();
            const uint64_t mallocsBefore = bench::mallocCount();
            const double start = threadCpuNs();
            fetched = fetchThroughInterface(con, fetch);
            through = threadCpuNs() - start;
            interfaceMallocs += bench::mallocCount() - mallocsBefore;
            interfaceNews += bench::allocationCount() - newsBefore;
        };
        const auto throughQueryRows = [&] {
            const double start = threadCpuNs();
            Result<std::unique_ptr<sqldriver::QueryRows>> rows =
                conn.value()->QueryContext(Context::background(), kRequest);
            while (rows.ok() && rows.value()->Next()) ++n;
            if (rows.ok()) rows.value()->Close();
            direct = threadCpuNs() - start;
        };
        if (interfaceFirst) {
            throughInterface();
            throughQueryRows();
        } else {
            throughQueryRows();
            throughInterface();
        }
        interfaceFirst = !interfaceFirst;
        if (fetched != kRows) {
            state.SkipWithError("short result through the interface");
            return;
        }
        if (n != kRows) {
            state.SkipWithError("short result through QueryRows");
            return;
        }
        interfaceNs += through;
        floorNs += direct;
        ratios.push_back(through / direct);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["iface_ns_per_row"] = interfaceNs / iterations / kRows;
    state.counters["queryrows_ns_per_row"] = floorNs / iterations / kRows;
    state.counters["x_queryrows"] = interfaceNs / floorNs;
    std::sort(ratios.begin(), ratios.end());
    state.counters["x_queryrows_min"] = ratios.front();
    state.counters["x_queryrows_median"] = ratios[ratios.size() / 2];
    state.counters["iface_rows_per_s"] = 1e9 * kRows * iterations / interfaceNs;
    state.counters["new_per_row"] = static_cast<double>(interfaceNews) / iterations / kRows;
    // Where malloc is not counted, every allocation is known only through operator new.
    const uint64_t allocations = bench::mallocCountingWorks() ? interfaceMallocs : interfaceNews;
    state.counters["allocs_per_row"] = static_cast<double>(allocations) / iterations / kRows;
    goCloseConnection(0, con, nullptr);
    conn.value()->Close();
    pool.value()->Close();
}

void BM_GoFetchRow(benchmark::State& state) { fetchRows(state, &goFetchRow); }
void BM_JsgoFetchRow(benchmark::State& state) { fetchRows(state, &jsgoFetchRow); }

BENCHMARK(BM_GoFetchRow)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_JsgoFetchRow)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace zembrica
