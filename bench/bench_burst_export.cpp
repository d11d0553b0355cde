// Client CPU per exported row of a bulk export: 1,000,000 rows of 8 columns (INTEGER, BIGINT,
// SMALLINT, FLOAT, DECIMAL(18,2), DATE, VARCHAR of about 12 bytes, CHAR(4)) in 100 blocks over
// 8 export sessions, from the test gateway in its own process (logon NONE, 8 AMPs). Each
// iteration, interleaved in one run:
//   - the export read as rows through Pool and QueryRows;
//   - the same rows from one ordinary SELECT through the same driver (the floor of the rows);
//   - the export written to a CSV file;
//   - a raw write of the same bytes as that file (the floor of the writer, added to the rows).
// Counters: client CPU ns per row of each, the ratios with their minimum over the iterations,
// and rows per second of wall time for the export read as rows and written to CSV. Run by hand;
// it never fails.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "gateway_connection.h"
#include "gateway_process.h"
#include "peer/burst_export_sessions.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/sqldriver.h"
#include "zembricasql/driver/driver.h"

using zembrica::bench::GatewayProcess;

namespace zembrica {
namespace {

constexpr size_t kBlocks = 100;
constexpr size_t kRowsPerBlock = 10000;
constexpr size_t kRows = kBlocks * kRowsPerBlock;
constexpr uint32_t kResponseLimit = 1000000;
constexpr size_t kRowsPerMessage = 9000;
constexpr const char* kSelect = "select bench";

using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

const std::vector<Column>& columns() {
    static const std::vector<Column> cols{{496, true, 4, 0, 0, "i"},  {600, true, 8, 0, 0, "b"},
                                          {500, true, 2, 0, 0, "s"},  {480, true, 8, 0, 0, "f"},
                                          {484, true, 0, 18, 2, "d"}, {752, true, 4, 0, 0, "dt"},
                                          {448, true, 20, 0, 0, "v"}, {452, true, 4, 0, 0, "c"}};
    return cols;
}

zbpeer::ExportRow row(size_t i) {
    return {be(i, 4),
            be(i * 1000003, 8),
            be(i & 0x7FFF, 2),
            be(0x3FF8000000000000ULL, 8),
            be(i * 100 + 25, 8),
            be(1261213, 4),
            Bytes{'n', 'a', 'm', 'e', '-', '0', '0', '0', '0', '0', '0', static_cast<uint8_t>('0' + i % 10)},
            Bytes{'a', 'b', 'c', 'd'}};
}

// The gateway in a child process; its port comes back through a pipe, and it ends when the
// other pipe closes (when this process exits).
GatewayProcess& gatewayProcess() {
    static GatewayProcess process([](zbpeer::TestGateway& gateway) {
        zbpeer::SessionScriptOptions session;
        session.maxRequestSize = kResponseLimit;
        session.maxResponseSize = kResponseLimit;
        session.ampCount = 8;
        zbpeer::installSessionScripts(gateway, session);

        zbpeer::ExportStatement statement{columns(), {}};
        Bytes ordinary = zbpeer::statementSuccess(1, kRows, 1);
        zbpeer::append(ordinary, zbpeer::prepInfo(columns()));
        for (size_t b = 0; b < kBlocks; ++b) {
            zbpeer::ExportBlock& block = statement.blocks.emplace_back();
            for (size_t r = 0; r < kRowsPerBlock; ++r) {
                block.push_back(row(b * kRowsPerBlock + r));
                zbpeer::append(ordinary, zbpeer::record(columns(), block.back()));
            }
        }
        zbpeer::append(ordinary, zbpeer::endStatement());
        zbpeer::append(ordinary, zbpeer::endRequest());
        auto scripts = std::make_shared<zbpeer::RequestScripts>();
        scripts->add(kSelect, {std::move(ordinary), kRowsPerMessage});
        zbpeer::RequestScripts::install(gateway, scripts);
        zbpeer::BurstExportScript script;
        script.selectText = kSelect;
        script.statements.push_back(std::move(statement));
        auto exporter = zbpeer::BurstExportGateway::install(gateway, scripts, std::move(script));
    });
    return process;
}

double threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads every row of the request; the number of rows, or 0 on a failure (then err is set).
size_t readAll(sqldriver::PooledConn& conn, const std::string& text, std::string& err) {
    Result<std::unique_ptr<sqldriver::QueryRows>> rows = conn.QueryContext(Context::background(), text);
    if (!rows.ok()) {
        err = rows.error().text();
        return 0;
    }
    size_t n = 0;
    while (rows.value()->Next()) ++n;
    if (rows.value()->Err()) err = rows.value()->Err().text();
    if (Error closed = rows.value()->Close()) err = closed.text();
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The floor of the writer: the file's bytes written with plain writes of the writer's size.
void rawWrite(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    constexpr size_t kChunk = 64 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        (void)!::write(fd, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
    ::close(fd);
}

void BM_BurstExport(benchmark::State& state) {
    GatewayProcess& gateway = gatewayProcess();
    bench::GatewayConnection link = bench::connectToGateway(gateway);
    if (!link) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    sqldriver::PooledConn& conn = *link.conn;
    const std::string csvPath = fmt::format("/tmp/zb-bench-burstexport-{}.csv", ::getpid());
    const std::string rawPath = csvPath + ".raw";
    const std::string exportText = fmt::format("{{fn zembrica_require_burstexport}}{}", kSelect);
    const std::string csvText = fmt::format("{{fn zembrica_write_csv({})}}{}", csvPath, exportText);

    double exportNs = 0, selectNs = 0, csvNs = 0, rawNs = 0;
    double exportWall = 0, csvWall = 0;
    double minRowsRatio = 1e9, minCsvRatio = 1e9;
    for (auto _ : state) {
        std::string err;
        double wall = wallSeconds();
        double start = threadCpuNs();
        const size_t exported = readAll(conn, exportText, err);
        const double exportCpu = threadCpuNs() - start;
        exportWall += wallSeconds() - wall;

        start = threadCpuNs();
        const size_t selected = readAll(conn, kSelect, err);
        const double selectCpu = threadCpuNs() - start;

        wall = wallSeconds();
        start = threadCpuNs();
        (void)readAll(conn, csvText, err);
        const double csvCpu = threadCpuNs() - start;
        csvWall += wallSeconds() - wall;
        if (!err.empty() || exported != kRows || selected != kRows) {
            state.SkipWithError(err.empty() ? "short result" : err.c_str());
            return;
        }

        const std::string bytes = readFile(csvPath);
        start = threadCpuNs();
        rawWrite(rawPath, bytes);
        const double rawCpu = threadCpuNs() - start;

        exportNs += exportCpu;
        selectNs += selectCpu;
        csvNs += csvCpu;
        rawNs += rawCpu;
        minRowsRatio = std::min(minRowsRatio, exportCpu / selectCpu);
        minCsvRatio = std::min(minCsvRatio, csvCpu / (exportCpu + rawCpu));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["export_ns_per_row"] = exportNs / iterations / kRows;
    state.counters["select_ns_per_row"] = selectNs / iterations / kRows;
    state.counters["csv_ns_per_row"] = csvNs / iterations / kRows;
    state.counters["raw_write_ns_per_row"] = rawNs / iterations / kRows;
    state.counters["export_x_select"] = exportNs / selectNs;
    state.counters["export_x_select_min"] = minRowsRatio;
    state.counters["csv_x_export_plus_raw_write"] = csvNs / (exportNs + rawNs);
    state.counters["csv_x_export_plus_raw_write_min"] = minCsvRatio;
    state.counters["export_rows_per_s"] = kRows * iterations / exportWall;
    state.counters["csv_rows_per_s"] = kRows * iterations / csvWall;
    std::remove(csvPath.c_str());
    std::remove(rawPath.c_str());
    conn.Close();
    link.pool->Close();
}

BENCHMARK(BM_BurstExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zembrica
