// Client CPU per loaded row of a BurstLoad: 1,000,000 rows of 8 columns (INTEGER, BIGINT,
// FLOAT, DECIMAL(18,2), DATE, TIMESTAMP(6), VARCHAR(20), CHAR(4)) bound in batches of 10,000
// and loaded over three load sessions, then the same rows from a CSV file. The gateway runs in
// its own process (its bulk-load database only counts the rows).
//
// The floor does the client's intrinsic work on the same rows in the same run: the validation
// and conversion of each batch (the driver's validator) and the encoding of every row into its
// data parcel (null indicators, length prefixes, bytes). Counters: client CPU ns per row
// (getrusage of this process; the gateway is another process) for the load and its parts
// (validation, encoding; the rest is dealing and socket calls), the end of the load, the ratio
// to the floor, rows per second and the data-parcel bytes per row. Run by hand; never fails.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gateway_process.h"
#include "peer/burstload_database.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/byte_reader.h"
#include "platform/sqldriver.h"
#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/wire/connection.h"

using zembrica::bench::GatewayProcess;

namespace zembrica {
namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kBatchRows = 10000;
constexpr const char* kInsert = "INSERT INTO \"D\".\"T\" VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

using zbpeer::Column;

std::vector<Column> tableColumns() {
    return {Column(496, true, 4, 10, 0, "a"), Column(600, true, 8, 19, 0, "b"),     Column(480, true, 8, 0, 0, "c"),
            Column(484, true, 8, 18, 2, "d"), Column(752, true, 4, 0, 0, "e"),      Column(764, true, 26, 0, 6, "f"),
            Column(448, true, 20, 0, 0, "g"), Column(452, true, 4, 0, 0, "h")};
}

// The gateway in a child process, started on first use; it ends when this process exits.
GatewayProcess& gatewayProcess() {
    static GatewayProcess process([](zbpeer::TestGateway& gateway) {
        zbpeer::SessionScriptOptions session;
        session.maxRequestSize = 1000000;
        session.maxResponseSize = 1000000;
        session.ampCount = 3;
        session.sipRequestSupport = true;
        zbpeer::installSessionScripts(gateway, session);
        auto db = std::make_shared<zbpeer::BurstLoadDatabase>();
        db->columns = tableColumns();
        db->keepRows = false;
        zbpeer::BurstLoadDatabase::install(gateway, db);
    });
    return process;
}

double processCpuNs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::string timestampText(int64_t i) { return fmt::format("2026-12-13 23:05:{:02}.{:06}", i % 60, i % 1000000); }

sqldriver::Batch batchOf(int64_t first) {
    sqldriver::Batch batch;
    batch.rows.reserve(kBatchRows);
    for (int64_t i = first; i < first + kBatchRows; ++i) {
        batch.rows.push_back({sqldriver::Value(i), sqldriver::Value(i * 1000003), sqldriver::Value(static_cast<double>(i) / 7),
                              sqldriver::Value(fmt::format("{}.{:02}", i, i % 100)), sqldriver::Value(std::string("2026-12-13")),
                              sqldriver::Value(timestampText(i)), sqldriver::Value(fmt::format("name-{:08}", i)),
                              sqldriver::Value(std::string("abcd"))});
    }
    return batch;
}

// The floor's encoding: each row's data parcel as the load sessions write it.
uint64_t encodeRows(const ValueRows& rows, std::vector<uint8_t>& buffer) {
    uint64_t bytes = 0;
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        buffer.clear();
        ByteWriter out(buffer);
        const std::span<const ZembricaValue> row = rows.row(r);
        out.writeZeros((row.size() + 1 + 7) / 8 + 4);  // indicators, parcel header
        for (const ZembricaValue& value : row) {
            const uint8_t prefix = dataTypeInfo(value.CookedDataType()).prefixByteCount;
            if (prefix == 2) out.writeU16(static_cast<uint16_t>(value.Bytes().size()));
            out.writeBytes(value.Bytes());
        }
        out.writeU32(static_cast<uint32_t>(r));  // row number
        bytes += buffer.size();
    }
    return bytes;
}

void loadRows(benchmark::State& state, bool fromFile) {
    GatewayProcess& gateway = gatewayProcess();
    if (gateway.port == 0) {
        state.SkipWithError("the gateway process did not start");
        return;
    }
    registerZembricaDriver();
    const std::string source = fmt::format(
        R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE","cop":"false"}})", gateway.port);
    Result<std::shared_ptr<sqldriver::Pool>> pool = sqldriver::Pool::Open("zembrica", source);
    Result<std::unique_ptr<sqldriver::PooledConn>> conn = pool.value()->Conn(Context::background());
    if (!conn.ok()) {
        state.SkipWithError(conn.error().text().c_str());
        return;
    }
    zembricaConnection& con = static_cast<zembricaConn*>(conn.value()->driverConn())->connection();
    auto run = [&](const std::string& text, std::vector<sqldriver::NamedValue> args) {
        return connExecContext(con, Context::background(), text, args).error();
    };
    (void)run("{fn zembrica_nativesql}{fn zembrica_autocommit_off}", {});

    std::vector<sqldriver::Batch> batches;
    for (int64_t first = 0; first < kRows; first += kBatchRows) batches.push_back(batchOf(first));
    const std::string path = (std::filesystem::temp_directory_path() / fmt::format("bench_burstload_{}.csv", ::getpid())).string();
    if (fromFile) {
        std::ofstream file(path);
        file << "a,b,c,d,e,f,g,h\n";
        for (int64_t i = 0; i < kRows; ++i) {
            file << fmt::format("{},{},{},{}.{:02},2026-12-13,{},name-{:08},abcd\n", i, i * 1000003,
                                static_cast<double>(i) / 7, i, i % 100, timestampText(i), i);
        }
    }

    double loadNs = 0, endNs = 0, wallNs = 0, validateNs = 0, encodeNs = 0;
    uint64_t wireBytes = 0;
    double minRatio = 1e9;
    for (auto _ : state) {
        const auto wallStart = std::chrono::steady_clock::now();
        const double start = processCpuNs();
        Error err;
        if (fromFile) {
            err = run("{fn zembrica_require_burstload}{fn zembrica_read_csv(" + path + ")}" + kInsert, {});
        } else {
            for (const sqldriver::Batch& batch : batches) {
                err = run(std::string("{fn zembrica_require_burstload}") + kInsert, {{1, sqldriver::Value(batch)}});
                if (err) break;
            }
        }
        const double loaded = processCpuNs();
        if (!err) err = run("{fn zembrica_commit}", {});
        const double ended = processCpuNs();
        wallNs += static_cast<double>((std::chrono::steady_clock::now() - wallStart).count());
        if (err) {
            state.SkipWithError(err.text().c_str());
            break;
        }
        // The floor: validation and encoding of the same rows.
        const double floorStart = processCpuNs();
        double validated = 0;
        uint64_t bytes = 0;
        std::vector<uint8_t> buffer;
        parameterDataTypes none;
        deferredLobTokens tokens(con);
        for (const sqldriver::Batch& batch : batches) {
            bindContext bind{con, none, false, "", tokens};
            const double v0 = processCpuNs();
            Result<boundBatch> valid = validateBatchValues(bind, batch);
            validated += processCpuNs() - v0;
            if (valid.ok()) bytes += encodeRows(valid.value().rows, buffer);
        }
        const double floor = processCpuNs() - floorStart;
        loadNs += loaded - start;
        endNs += ended - loaded;
        validateNs += validated;
        encodeNs += floor - validated;
        wireBytes = bytes;
        minRatio = std::min(minRatio, (loaded - start) / floor);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double rows = static_cast<double>(kRows) * iterations;
    state.counters["cpu_ns_per_row"] = loadNs / rows;
    state.counters["floor_validate_ns_per_row"] = validateNs / rows;
    state.counters["floor_encode_ns_per_row"] = encodeNs / rows;
    state.counters["rest_ns_per_row"] = (loadNs - validateNs - encodeNs) / rows;
    state.counters["end_load_ms"] = endNs / iterations / 1e6;
    state.counters["x_floor"] = loadNs / (validateNs + encodeNs);
    state.counters["x_floor_min"] = minRatio;
    state.counters["rows_per_s"] = rows / (wallNs / 1e9);
    state.counters["data_bytes_per_row"] = static_cast<double>(wireBytes) / static_cast<double>(kRows);
    if (fromFile) std::filesystem::remove(path);
    conn.value()->Close();
    pool.value()->Close();
}

void BM_BurstLoadBatches(benchmark::State& state) { loadRows(state, false); }
void BM_BurstLoadCSVFile(benchmark::State& state) { loadRows(state, true); }

BENCHMARK(BM_BurstLoadBatches)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BurstLoadCSVFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zembrica
