// Client CPU per loaded row of a BurstLoad: 1,000,000 rows of 8 columns (INTEGER, BIGINT,
// FLOAT, DECIMAL(18,2), DATE, TIMESTAMP(6), VARCHAR(20), CHAR(4)) bound in batches of 10,000
// and loaded over three load sessions, then the same rows from a CSV file. The gateway runs in
// its own process (its bulk-load database only counts the rows).
//
// The floor does the client's intrinsic work on the same rows in the same run: the validation
// and conversion of each batch (the driver's validator) and the encoding of every row into its
// data parcel (null indicators, length prefixes, bytes). Run by hand; never fails.
//
// Counters, in client ns per loaded row unless named otherwise:
// - cpu: the whole load, getrusage of this process (the gateway is another process).
// - conversion, dealing, requests: measured inside the driver. This program compiles the
//   manager's execution sources once more with their phase scopes switched on, in place of the
//   library's objects, and reads this thread's CPU clock (CLOCK_THREAD_CPUTIME_ID) as each
//   phase begins and ends. conversion: validating and converting the bound values (from the
//   CSV file: reading, splitting and converting each segment); dealing: handing the rows to the
//   load sessions with their row numbers; requests: the load sessions' send and receive
//   requests (request objects, parcel encoding, reply reading) without their socket calls.
// - socket_cpu, socket_wall: the thread CPU time and the wall time spent inside send, recv and
//   poll, measured by wrapping those calls at link time (--wrap); the wall time includes the
//   waits on the gateway. socket_calls: their number per 1,000 rows.
// - other: cpu minus the phases and the socket calls (the application request itself, the
//   first execution's begin statements, clean-up between phases).
// - page_faults_per_1000_rows: page faults of the load (first touches of fresh memory, whose
//   kernel work counts in the phase that touches it).
// - clock_overhead: the cost of the clock reads the phase and socket timers add, included in
//   cpu (two reads per phase and per socket call).
// - floor_validate, floor_encode: the floor's two parts; x_floor: cpu over the floor.
// - end_load_ms: the CPU of ending the load (the commit); rows_per_s: wall-clock rate of the
//   load and its end; data_bytes_per_row: data-parcel bytes per row.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gateway_connection.h"
#include "gateway_process.h"
#include "peer/burstload_database.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/byte_reader.h"
#include "platform/sqldriver.h"
#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/bulk/burstload_phase_times.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/wire/connection.h"

using zembrica::bench::GatewayProcess;

namespace {

int64_t clockNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t threadCpuNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

// What the phase scopes and the socket wrappers add up while a load is measured. Only the
// benchmark's thread runs the load; the flag keeps start-up, the floor and the gateway child
// (forked before any measurement) out of the sums.
struct PhaseTimes {
    bool measuring = false;
    std::array<int64_t, 4> phaseNs{};
    std::array<int64_t, 4> phaseStart{};
    int64_t phaseCalls = 0;
    int64_t socketCpuNs = 0;
    int64_t socketWallNs = 0;
    int64_t socketCalls = 0;
    int64_t socketCpuInRequestsNs = 0;  // the part of socketCpuNs inside the request phases
    int openRequests = 0;
};
PhaseTimes g_times;

// Times one socket call of the driver: thread CPU (the kernel's work for this thread) and wall.
template <class Call>
auto timedSocketCall(Call call) {
    if (!g_times.measuring) return call();
    const int64_t cpu0 = threadCpuNs();
    const int64_t wall0 = clockNs(CLOCK_MONOTONIC);
    auto result = call();
    g_times.socketWallNs += clockNs(CLOCK_MONOTONIC) - wall0;
    const int64_t cpu = threadCpuNs() - cpu0;
    g_times.socketCpuNs += cpu;
    if (g_times.openRequests > 0) g_times.socketCpuInRequestsNs += cpu;
    ++g_times.socketCalls;
    return result;
}

}  // namespace

// The driver's references to send, recv and poll are bound here at link time (-Wl,--wrap).
extern "C" {
ssize_t __real_send(int fd, const void* data, size_t length, int flags);
ssize_t __real_recv(int fd, void* data, size_t length, int flags);
int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);

ssize_t __wrap_send(int fd, const void* data, size_t length, int flags) {
    return timedSocketCall([&] { return __real_send(fd, data, length, flags); });
}
ssize_t __wrap_recv(int fd, void* data, size_t length, int flags) {
    return timedSocketCall([&] { return __real_recv(fd, data, length, flags); });
}
int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
    return timedSocketCall([&] { return __real_poll(fds, count, timeoutMs); });
}
}

namespace zembrica {

// The phase scopes of the execution sources compiled into this program.
bool isRequestPhase(burstLoadPhase phase) {
    return phase == burstLoadPhase::sendRequest || phase == burstLoadPhase::receiveReply;
}
void burstLoadPhaseEnter(burstLoadPhase phase) {
    if (!g_times.measuring) return;
    if (isRequestPhase(phase)) ++g_times.openRequests;
    g_times.phaseStart[static_cast<size_t>(phase)] = threadCpuNs();
}
void burstLoadPhaseLeave(burstLoadPhase phase) {
    if (!g_times.measuring) return;
    const size_t i = static_cast<size_t>(phase);
    g_times.phaseNs[i] += threadCpuNs() - g_times.phaseStart[i];
    ++g_times.phaseCalls;
    if (isRequestPhase(phase)) --g_times.openRequests;
}

}  // namespace zembrica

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

// Page faults of this process so far: the first touch of fresh memory is kernel work that
// counts in the CPU time of the phase that touches it.
double processPageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// The cost of one read of the clock, for the overhead the timers add.
double clockReadNs(clockid_t clock) {
    constexpr int kReads = 20000;
    const int64_t start = clockNs(CLOCK_MONOTONIC);
    for (int i = 0; i < kReads; ++i) (void)clockNs(clock);
    return static_cast<double>(clockNs(CLOCK_MONOTONIC) - start) / kReads;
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
    bench::GatewayConnection link = bench::connectToGateway(gateway);
    if (!link) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    sqldriver::PooledConn& conn = *link.conn;
    zembricaConnection& con = static_cast<zembricaConn*>(conn.driverConn())->connection();
    auto run = [&](const std::string& text, std::span<const sqldriver::NamedValue> args = {}) {
        return connExecContext(con, Context::background(), text, args).error();
    };
    (void)run("{fn zembrica_nativesql}{fn zembrica_autocommit_off}");

    // Each batch is built once as the request's argument, so that the load's CPU holds no copy
    // of the caller's rows.
    std::vector<std::array<sqldriver::NamedValue, 1>> batches;
    for (int64_t first = 0; first < kRows; first += kBatchRows) {
        batches.push_back({sqldriver::NamedValue{1, sqldriver::Value(batchOf(first))}});
    }
    auto batchIn = [](const std::array<sqldriver::NamedValue, 1>& args) -> const sqldriver::Batch& {
        return *sqldriver::any_cast<sqldriver::Batch>(&args.front().value);
    };
    const std::string path = (std::filesystem::temp_directory_path() / fmt::format("bench_burstload_{}.csv", ::getpid())).string();
    if (fromFile) {
        std::ofstream file(path);
        file << "a,b,c,d,e,f,g,h\n";
        for (int64_t i = 0; i < kRows; ++i) {
            file << fmt::format("{},{},{},{}.{:02},2026-12-13,{},name-{:08},abcd\n", i, i * 1000003,
                                static_cast<double>(i) / 7, i, i % 100, timestampText(i), i);
        }
    }

    double loadNs = 0, endNs = 0, wallNs = 0, validateNs = 0, encodeNs = 0, loadFaults = 0;
    uint64_t wireBytes = 0;
    double minRatio = 1e9;
    g_times = PhaseTimes{};
    for (auto _ : state) {
        const auto wallStart = std::chrono::steady_clock::now();
        g_times.measuring = true;
        const double faults = processPageFaults();
        const double start = processCpuNs();
        Error err;
        if (fromFile) {
            err = run("{fn zembrica_require_burstload}{fn zembrica_read_csv(" + path + ")}" + kInsert);
        } else {
            for (const auto& args : batches) {
                err = run(std::string("{fn zembrica_require_burstload}") + kInsert, args);
                if (err) break;
            }
        }
        const double loaded = processCpuNs();
        loadFaults += processPageFaults() - faults;
        g_times.measuring = false;
        if (!err) err = run("{fn zembrica_commit}");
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
        for (const auto& args : batches) {
            bindContext bind{con, none, false, "", tokens};
            const double v0 = processCpuNs();
            Result<boundBatch> valid = validateBatchValues(bind, batchIn(args));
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
    auto phase = [](burstLoadPhase p) { return static_cast<double>(g_times.phaseNs[static_cast<size_t>(p)]); };
    const double requestPhases = phase(burstLoadPhase::sendRequest) + phase(burstLoadPhase::receiveReply);
    const double socketCpu = static_cast<double>(g_times.socketCpuNs);
    const double socketInRequests = static_cast<double>(g_times.socketCpuInRequestsNs);
    const double other = loadNs - phase(burstLoadPhase::conversion) - phase(burstLoadPhase::dealing) - requestPhases -
                         (socketCpu - socketInRequests);
    state.counters["cpu_ns_per_row"] = loadNs / rows;
    state.counters["conversion_ns_per_row"] = phase(burstLoadPhase::conversion) / rows;
    state.counters["dealing_ns_per_row"] = phase(burstLoadPhase::dealing) / rows;
    state.counters["requests_ns_per_row"] = (requestPhases - socketInRequests) / rows;
    state.counters["socket_cpu_ns_per_row"] = socketCpu / rows;
    state.counters["socket_wall_ns_per_row"] = static_cast<double>(g_times.socketWallNs) / rows;
    state.counters["page_faults_per_1000_rows"] = loadFaults * 1000 / rows;
    state.counters["socket_calls_per_1000_rows"] = static_cast<double>(g_times.socketCalls) * 1000 / rows;
    state.counters["other_ns_per_row"] = other / rows;
    state.counters["clock_overhead_ns_per_row"] =
        (static_cast<double>(g_times.phaseCalls) * 2 * clockReadNs(CLOCK_THREAD_CPUTIME_ID) +
         static_cast<double>(g_times.socketCalls) * 2 * (clockReadNs(CLOCK_THREAD_CPUTIME_ID) + clockReadNs(CLOCK_MONOTONIC))) /
        rows;
    state.counters["floor_validate_ns_per_row"] = validateNs / rows;
    state.counters["floor_encode_ns_per_row"] = encodeNs / rows;
    state.counters["end_load_ms"] = endNs / iterations / 1e6;
    state.counters["x_floor"] = loadNs / (validateNs + encodeNs);
    state.counters["x_floor_min"] = minRatio;
    state.counters["rows_per_s"] = rows / (wallNs / 1e9);
    state.counters["data_bytes_per_row"] = static_cast<double>(wireBytes) / static_cast<double>(kRows);
    if (fromFile) std::filesystem::remove(path);
    conn.Close();
    link.pool->Close();
}

void BM_BurstLoadBatches(benchmark::State& state) { loadRows(state, false); }
void BM_BurstLoadCSVFile(benchmark::State& state) { loadRows(state, true); }

BENCHMARK(BM_BurstLoadBatches)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BurstLoadCSVFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zembrica
