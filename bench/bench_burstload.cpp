// Client CPU per loaded row of a BurstLoad: 1,000,000 rows of 8 columns (INTEGER, BIGINT,
// FLOAT, DECIMAL(18,2), DATE, TIMESTAMP(6), VARCHAR(20), CHAR(4)) bound in batches of 10,000
// and loaded over three load sessions, then the same rows from a CSV file. The gateway runs in
// its own process (its bulk-load database only counts the rows).
//
// Two floors run in the same iterations as the load, interleaved with it:
// - the hand-built floor (bound rows only): the same typed values built directly from the
//   batches' host values by their constructors (no driver validator), each row written by hand
//   as its data parcel (indicator bytes, length prefixes, bytes, row number) into the message
//   buffer of the load session it is dealt to, and the messages sent over the manager's own
//   load sessions in the same pipelined rounds (every session's message before any reply).
//   x_handbuilt is the load's cpu over it.
// - the older floor: the driver's validator on each batch and the encoding of every row into
//   its data parcel; x_floor is the load's cpu over it. It holds the validator, so it cannot
//   show what validation costs.
// Run by hand; never fails.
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
// - handbuilt_ns_per_row: the hand-built floor; x_handbuilt (and x_handbuilt_min over the
//   iterations): cpu over it.
// - floor_validate, floor_encode: the older floor's two parts; x_floor: cpu over that floor.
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
#include "peer/gateway_codec.h"
#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/bulk/BurstLoadManagerBase.h"
#include "zembricasql/bulk/burstload_phase_times.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/transport/transport.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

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

// The load manager of the connection's BurstLoad request (there is one while the load runs).
burstLoadManagerBase* loadManager(zembricaConnection& con) {
    for (auto& [text, manager] : con.m_mapRequestToManager) {
        if (!manager || manager->ValueAsBurstLoad() == nullptr) continue;
        if (auto* base = dynamic_cast<burstLoadManagerBase*>(&manager->ValueAsBurstLoad()->Value())) return base;
    }
    return nullptr;
}

// The hand-built floor's state kept across batches: one message buffer per load session.
struct HandBuiltLoad {
    std::vector<std::vector<uint8_t>> messages;
    std::array<ZembricaValue, 8> values;  // one row's typed values, rebuilt per row
    int32_t rowNumber = 0;
    uint64_t accepted = 0;  // rows the database counted in its replies
};

constexpr uint16_t kDataParcelFlavor = flavor::PCLINDICDATA;
constexpr uint16_t kLoadResponseSize = 0xFE50;  // the response size a load session asks for

// The typed values of one host row, built directly: integers as BIGINT, the double as FLOAT,
// the texts as VARCHAR, which is what binding gives for those host kinds.
void typedRow(const std::vector<sqldriver::Value>& row, std::array<ZembricaValue, 8>& out) {
    out[0] = NewZembricaValueBigint(*row[0].get_if<int64_t>());
    out[1] = NewZembricaValueBigint(*row[1].get_if<int64_t>());
    out[2] = NewZembricaValueFloat(*row[2].get_if<double>());
    for (size_t c = 3; c < 8; ++c) out[c] = NewZembricaValueVarchar(*row[c].get_if<std::string>());
}

// Appends one row's data parcel: header, indicator bytes for the values and the row number
// (all present), each value with its length prefix, the row number.
void appendRowParcel(std::vector<uint8_t>& out, const std::array<ZembricaValue, 8>& values, int32_t rowNumber) {
    const size_t start = out.size();
    out.resize(start + 4 + 2);  // parcel header, 2 indicator bytes for 9 fields, all zero
    out[start] = 0;
    out[start + 1] = static_cast<uint8_t>(kDataParcelFlavor);
    out[start + 4] = 0;
    out[start + 5] = 0;
    ByteWriter writer(out);
    for (size_t c = 0; c < values.size(); ++c) {
        const std::span<const uint8_t> bytes = values[c].Bytes();
        if (c >= 3) writer.writeU16(static_cast<uint16_t>(bytes.size()));  // VARCHAR length
        writer.writeBytes(bytes);
    }
    writer.writeU32(static_cast<uint32_t>(rowNumber));
    const size_t length = out.size() - start;
    out[start + 2] = static_cast<uint8_t>(length >> 8);
    out[start + 3] = static_cast<uint8_t>(length);
}

// One batch by hand over the manager's load sessions; an error text, empty on success.
std::string loadBatchByHand(burstLoadManagerBase& manager, const sqldriver::Batch& batch, HandBuiltLoad& load) {
    const size_t sessions = manager.m_burstloadCon.size();
    load.messages.resize(sessions);
    for (std::vector<uint8_t>& message : load.messages) message.assign(kMessageHeaderSize, 0);
    size_t session = 0;
    for (const std::vector<sqldriver::Value>& row : batch.rows) {
        typedRow(row, load.values);
        appendRowParcel(load.messages[session], load.values, ++load.rowNumber);
        session = session + 1 == sessions ? 0 : session + 1;
    }
    std::vector<std::optional<SendTime>> sent(sessions);
    for (size_t s = 0; s < sessions; ++s) {
        zembricaConnection& con = *manager.m_burstloadCon[s];
        std::vector<uint8_t>& message = load.messages[s];
        if (message.size() == kMessageHeaderSize) continue;
        const uint8_t response[6] = {0, static_cast<uint8_t>(flavor::PCLRESP), 0, 6, kLoadResponseSize >> 8,
                                     kLoadResponseSize & 0xFF};
        message.insert(message.end(), std::begin(response), std::end(response));
        if (message.size() - kMessageHeaderSize > std::min(con.m_config.M_uMaxRequestSizeInBytes,
                                                           con.m_params.M_uMaxMessageBodySize)) {
            return "a session's rows of one batch do not fit one message";
        }
        writeMessageHeader(con, message_class::Request, message_kind::Start, kNextRequestNumber,
                           message.size() - kMessageHeaderSize,
                           std::span<uint8_t, kMessageHeaderSize>(message.data(), kMessageHeaderSize));
        Result<SendTime> time = socketSendMessage(con, con.m_socket, message);
        if (!time.ok()) return time.error().text();
        sent[s] = time.value();
    }
    for (size_t s = 0; s < sessions; ++s) {
        if (!sent[s]) continue;
        zembricaConnection& con = *manager.m_burstloadCon[s];
        Result<std::vector<uint8_t>> reply = socketReceiveMessage(con, con.m_socket, sent[s]);
        if (!reply.ok()) return reply.error().text();
        const std::span<const uint8_t> body = std::span<const uint8_t>(reply.value()).subspan(kMessageHeaderSize);
        std::optional<std::vector<zbpeer::Parcel>> parcels = zbpeer::splitParcels(body);
        if (!parcels) return "a malformed reply";
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == flavor::PCLFAILURE || p.flavor == flavor::PCLERROR) return "the database refused a row";
            if (p.flavor == flavor::PCLSUCCESS && p.data.size() >= 6) {
                load.accepted += (uint64_t{p.data[2]} << 24) | (uint64_t{p.data[3]} << 16) |
                                 (uint64_t{p.data[4]} << 8) | p.data[5];
            }
        }
    }
    return std::string();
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
    double handNs = 0, minHandRatio = 1e9;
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
        // The hand-built floor, over the same load sessions while the load is open.
        if (!err && !fromFile) {
            burstLoadManagerBase* manager = loadManager(con);
            if (manager == nullptr || manager->m_burstloadCon.empty()) {
                state.SkipWithError("no load sessions to send the hand-built rows over");
                break;
            }
            HandBuiltLoad load;
            const double handStart = processCpuNs();
            for (const auto& args : batches) {
                const std::string failed = loadBatchByHand(*manager, batchIn(args), load);
                if (!failed.empty()) {
                    err = Error::fromText("hand-built floor: " + failed);
                    break;
                }
            }
            const double hand = processCpuNs() - handStart;
            if (!err && load.accepted != static_cast<uint64_t>(kRows)) {
                err = Error::fromText(fmt::format("hand-built floor: {} rows counted of {}", load.accepted, kRows));
            }
            manager->m_uNumTotalRowsSent += load.accepted;  // the end of the load counts them too
            handNs += hand;
            minHandRatio = std::min(minHandRatio, (loaded - start) / hand);
        }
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
    if (!fromFile) {
        state.counters["handbuilt_ns_per_row"] = handNs / rows;
        state.counters["x_handbuilt"] = loadNs / handNs;
        state.counters["x_handbuilt_min"] = minHandRatio;
    }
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
