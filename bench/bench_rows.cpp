// Client CPU per fetched row: 1,000,000 rows of 10 columns (INTEGER, BIGINT, SMALLINT, FLOAT,
// DECIMAL(18,2), DECIMAL(38,4), DATE, TIMESTAMP(6), VARCHAR of about 12 bytes, CHAR(4)) read
// through Pool and QueryRows from the test gateway, which runs in its own process and serves
// pre-encoded replies of up to 1 MB (so the driver asks for about a hundred Continues).
// Each iteration also walks the same reply bytes with the byte reader alone (parcel headers,
// null indicators and every field), the floor. The floor is a lower bound, not the same work:
// it receives nothing (no socket reads, no Continue requests), builds no values, renders no
// decimal or timestamp text and keeps no row, so x_floor says how far reading rows is from
// touching their bytes once, not what a better reader would reach. Counters: client CPU ns per
// row for the query and for the floor, their ratio, and heap allocations per row. Run by hand;
// it never fails.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


#include "counting_new.h"
#include "gateway_connection.h"
#include "gateway_process.h"
#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/byte_reader.h"
#include "platform/sqldriver.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/rows/ZembricaRows.h"

using zembrica::bench::GatewayProcess;

namespace zembrica {
namespace {

constexpr size_t kRows = 1000000;
constexpr uint32_t kResponseLimit = 1000000;
constexpr size_t kRowsPerMessage = 9000;

using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

const std::vector<Column>& columns() {
    static const std::vector<Column> cols{
        {496, true, 4}, {600, true, 8}, {500, true, 2}, {480, true, 8}, {484, true, 0, 18, 2},
        {484, true, 0, 38, 4}, {752, true, 4}, {764, true, 26}, {448, true, 20}, {452, true, 4}};
    return cols;
}

// The whole response: one statement, its metadata, the records and the end parcels.
Bytes encodeResponse() {
    Bytes out = zbpeer::statementSuccess(1, kRows, 1);
    zbpeer::append(out, zbpeer::prepInfo(columns()));
    const Bytes ts = {'2', '0', '2', '6', '-', '1', '2', '-', '1', '3', ' ', '2', '3', ':',
                      '0', '5', ':', '0', '1', '.', '1', '2', '3', '4', '5', '6'};
    for (size_t i = 0; i < kRows; ++i) {
        const std::vector<zbpeer::Field> fields{
            be(i, 4), be(i * 1000003, 8), be(i & 0x7FFF, 2), be(0x3FF8000000000000ULL, 8), be(i * 100 + 25, 8),
            be(i * 10000 + 1234, 16), be(1261213, 4), ts, Bytes{'n', 'a', 'm', 'e', '-', '0', '0', '0', '0', '0', '0',
                                                                 static_cast<uint8_t>('0' + i % 10)},
            Bytes{'a', 'b', 'c', 'd'}};
        zbpeer::append(out, zbpeer::record(columns(), fields));
    }
    zbpeer::append(out, zbpeer::endStatement());
    zbpeer::append(out, zbpeer::endRequest());
    return out;
}

// The gateway in a child process; its port comes back through a pipe, and it ends when the
// other pipe closes (when this process exits).
GatewayProcess& gatewayProcess() {
    static GatewayProcess process([](zbpeer::TestGateway& gateway) {
        zbpeer::SessionScriptOptions session;
        session.maxRequestSize = kResponseLimit;
        session.maxResponseSize = kResponseLimit;
        zbpeer::installSessionScripts(gateway, session);
        auto scripts = std::make_shared<zbpeer::RequestScripts>();
        scripts->add("select bench", {encodeResponse(), kRowsPerMessage});
        zbpeer::RequestScripts::install(gateway, scripts);
    });
    return process;
}

double threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The floor: the same bytes, cut the same way, walked field by field with the byte reader (a
// lower bound: nothing received, decoded into values or rendered).
uint64_t walkFloor(const std::vector<Bytes>& messages) {
    uint64_t sum = 0;
    for (const Bytes& body : messages) {
        ByteReader in(body);
        while (!in.atEnd() && in.ok()) {
            const uint16_t flavor = in.readU16();
            const uint16_t length = in.readU16();
            ByteReader parcel = in.readReader(length >= 4 ? length - 4 : 0);
            if (flavor != zbpeer::kPclRecord) continue;
            sum += parcel.readU16();  // null indicators
            sum += parcel.readU32();
            sum += parcel.readU64();
            sum += parcel.readU16();
            sum += parcel.readU64();
            sum += parcel.readBytes(8).size();
            sum += parcel.readBytes(16).size();
            sum += parcel.readU32();
            sum += parcel.readBytes(26).size();
            sum += parcel.readBytes(parcel.readU16()).size();
            sum += parcel.readBytes(4).size();
        }
    }
    return sum;
}

std::vector<Bytes> floorMessages() {
    const Bytes all = encodeResponse();
    std::vector<Bytes> messages;
    auto parcels = zbpeer::splitParcels(all);
    size_t start = 0;
    size_t count = 0;
    for (const auto& p : parcels.value()) {
        const size_t end = static_cast<size_t>(p.data.data() - all.data()) + p.data.size();
        if (++count >= kRowsPerMessage) {
            messages.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start),
                                  all.begin() + static_cast<std::ptrdiff_t>(end));
            start = end;
            count = 0;
        }
    }
    messages.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    return messages;
}

void fetchRows(benchmark::State& state, bool typedValues) {
    GatewayProcess& gateway = gatewayProcess();
    bench::GatewayConnection link =
        bench::connectToGateway(gateway, fmt::format(R"("zembrica_values":"{}")", typedValues ? "true" : "false"));
    if (!link) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    sqldriver::PooledConn& conn = *link.conn;
    static const std::vector<Bytes> floor = floorMessages();

    double queryNs = 0;
    double floorNs = 0;
    double minRatio = 1e9;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t allocationsBefore = bench::allocationCount();
        const double start = threadCpuNs();
        Result<std::unique_ptr<sqldriver::QueryRows>> rows =
            conn.QueryContext(Context::background(), "select bench");
        if (!rows.ok()) {
            state.SkipWithError(rows.error().text().c_str());
            return;
        }
        size_t n = 0;
        while (rows.value()->Next()) ++n;
        if (rows.value()->Err() || n != kRows) {
            state.SkipWithError(rows.value()->Err() ? rows.value()->Err().text().c_str() : "short result");
            return;
        }
        rows.value()->Close();
        const double query = threadCpuNs() - start;
        allocations += bench::allocationCount() - allocationsBefore;

        const double floorStart = threadCpuNs();
        benchmark::DoNotOptimize(walkFloor(floor));
        const double walked = threadCpuNs() - floorStart;
        queryNs += query;
        floorNs += walked;
        minRatio = std::min(minRatio, query / walked);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_ns_per_row"] = queryNs / iterations / kRows;
    state.counters["floor_ns_per_row"] = floorNs / iterations / kRows;
    state.counters["x_floor"] = queryNs / floorNs;
    state.counters["x_floor_min"] = minRatio;
    state.counters["allocs_per_row"] = static_cast<double>(allocations) / iterations / kRows;
    conn.Close();
    link.pool->Close();
}

void BM_FetchRowsTypedValues(benchmark::State& state) { fetchRows(state, true); }
void BM_FetchRowsHostValues(benchmark::State& state) { fetchRows(state, false); }

BENCHMARK(BM_FetchRowsTypedValues)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchRowsHostValues)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zembrica
