// CSV import and batch validation.
//   BM_CsvRead           the reader over a generated 10-column file held in memory (quoted
//                        fields with embedded separators, doubled quotes and line breaks, NULLs),
//                        segment by segment in the compact form an import reads (typed values
//                        are made later, when a segment's request is composed); interleaved in
//                        the same run with memchr for LF over the same bytes, the two taking
//                        turns at going first. Each round makes a new reader, as an import does,
//                        so its buffers' first use is counted. Counters: MBps (reader),
//                        memchr_MBps, and of_memchr_min / of_memchr_median: the reader's speed
//                        as a fraction of memchr's over the rounds.
//   BM_CsvReadLargeRSS   one multi-GB import streamed from a generator: peak resident set (MiB)
//                        after the first 256 MiB and at the end; flat means equal.
//   BM_BatchValidation   validateBatchValues of 10-value rows of mixed host kinds, against a
//                        floor that builds the same typed values directly into an array of the
//                        batch's shape, as validation does. Counters: ns_per_row and x_floor
//                        (min and median over rounds).
//   BM_BatchValidationAndComposition
//                        the same validation followed by the data parcel of every row as the
//                        rows object composes it, against a floor that builds the typed values
//                        directly and writes the same bytes (indicators, length prefixes,
//                        values, parcel header) without checks. Counters as above.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "zembricasql/bind/bind_validation.h"
#include "zembricasql/csv/FileImporterCSV.h"
#include "zembricasql/csv/csv_test_helpers.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/rows/ZembricaRows.h"

namespace zembrica {
namespace {

double threadNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

const std::string kHeader = "id,name,note,address,amount,day,empty,quoted,comment,ratio\n";

// Whole records of 10 fields, about `bytes` long.
std::string records(size_t bytes) {
    std::mt19937_64 random(11);
    std::string out;
    out.reserve(bytes + 256);
    for (uint64_t id = 1; out.size() < bytes; ++id) {
        const uint64_t r = random();
        out += std::to_string(id);
        out += ",name";
        out += std::to_string(r % 100000);
        out += ",\"note, with a comma\"";
        out += (r & 1) ? ",\"12 Main St\nSuite " + std::to_string(r % 900) + "\"" : ",\"PO Box 7\"";
        out += ",";
        out += std::to_string(r % 1000000);
        out += ".";
        out += std::to_string(r % 100);
        out += ",2026-12-";
        out += std::to_string(10 + r % 18);
        out += ",";  // NULL
        out += ",\"she said \"\"hi\"\"\"";
        out += ",a longer comment text of some forty chars";
        out += ",0.";
        out += std::to_string(r % 1000000);
        out += "\n";
    }
    return out;
}

size_t memchrLines(const std::string& text) {
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(hit) + 1;
    }
    return lines;
}

// The bytes of a text held elsewhere, without a copy.
class viewSource : public byteSource {
public:
    explicit viewSource(std::string_view text) : m_text(text) {}
    Result<size_t> read(std::span<uint8_t> out) override {
        const size_t n = std::min(out.size(), m_text.size());
        std::memcpy(out.data(), m_text.data(), n);
        m_text.remove_prefix(n);
        return n;
    }

private:
    std::string_view m_text;
};

size_t readAll(const std::string& text) {
    auto reader = std::make_unique<fileImporterCSV>(std::make_unique<viewSource>(text), nullptr, "bench.csv", ",",
                                                    "\"", fileImportLimits{});
    size_t rows = 0;
    for (;;) {
        compactFileSegment& segment = reader->getCompactSegment(2097000, false);
        if (segment.rows.empty()) break;
        rows += segment.rows.rowCount();
    }
    return rows;
}

void BM_CsvRead(benchmark::State& state) {
    const std::string text = kHeader + records(16u << 20);
    std::vector<double> fractions;
    double readerNanos = 0;
    double memchrNanos = 0;
    // Both read the same bytes of the same text; which of them goes first alternates, so that
    // neither always finds the text as the other left it in the caches.
    bool floorFirst = true;
    for (auto _ : state) {
        double floor = 0;
        double measured = 0;
        auto runFloor = [&] {
            const double start = threadNanos();
            benchmark::DoNotOptimize(memchrLines(text));
            floor = threadNanos() - start;
        };
        auto runReader = [&] {
            const double start = threadNanos();
            benchmark::DoNotOptimize(readAll(text));
            measured = threadNanos() - start;
        };
        if (floorFirst) {
            runFloor();
            runReader();
        } else {
            runReader();
            runFloor();
        }
        floorFirst = !floorFirst;
        memchrNanos += floor;
        readerNanos += measured;
        fractions.push_back(floor / measured);
    }
    const double megabytes = static_cast<double>(text.size()) * static_cast<double>(fractions.size()) / 1e6;
    state.counters["MBps"] = megabytes / (readerNanos / 1e9);
    state.counters["memchr_MBps"] = megabytes / (memchrNanos / 1e9);
    state.counters["of_memchr_min"] = *std::min_element(fractions.begin(), fractions.end());
    state.counters["of_memchr_median"] = median(fractions);
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * fractions.size()));
}
BENCHMARK(BM_CsvRead)->Unit(benchmark::kMillisecond)->Iterations(16);

// The header, then the same block of records again and again up to the total.
class repeatingSource : public byteSource {
public:
    repeatingSource(std::string block, uint64_t total) : m_block(std::move(block)), m_total(total) {}

    Result<size_t> read(std::span<uint8_t> out) override {
        size_t n = 0;
        while (n < out.size() && m_served < m_total) {
            const std::string& from = m_served < kHeader.size() ? kHeader : m_block;
            const size_t offset = m_served < kHeader.size() ? m_served : (m_served - kHeader.size()) % m_block.size();
            const size_t take = std::min({out.size() - n, from.size() - offset, static_cast<size_t>(m_total - m_served)});
            std::memcpy(out.data() + n, from.data() + offset, take);
            n += take;
            m_served += take;
        }
        return n;
    }

    uint64_t served() const { return m_served; }

private:
    std::string m_block;
    uint64_t m_total;
    uint64_t m_served = 0;
};

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CsvReadLargeRSS(benchmark::State& state) {
    const uint64_t total = static_cast<uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        auto source = std::make_unique<repeatingSource>(records(1u << 20), total);
        repeatingSource* counter = source.get();
        fileImporterCSV reader(std::move(source), nullptr, "generated.csv", ",", "\"", {});
        double after256 = 0;
        uint64_t rows = 0;
        for (;;) {
            compactFileSegment& segment = reader.getCompactSegment(2097000, false);
            if (segment.rows.empty()) break;
            rows += segment.rows.rowCount();
            if (after256 == 0 && counter->served() >= (256u << 20)) after256 = peakMiB();
        }
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["peak_MiB_after_256MiB"] = after256;
        state.counters["peak_MiB_end"] = peakMiB();
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_CsvReadLargeRSS)->Arg(2048)->Unit(benchmark::kSecond)->Iterations(1);

std::vector<sqldriver::Value> hostRow(uint64_t r) {
    return {int32_t(r), int64_t(r * 7), double(r) / 3, std::string("name") + std::to_string(r % 1000),
            sqldriver::NullString{"x", (r & 1) != 0}, std::vector<uint8_t>{1, 2, 3, uint8_t(r)}, int16_t(r % 100),
            sqldriver::Value(), std::string("a somewhat longer text value"), sqldriver::NullInt64{int64_t(r), true}};
}

// The floor: the same typed values built directly, without the checks and the merge, into
// the row's places (out holds one value per host value).
void floorRow(const std::vector<sqldriver::Value>& row, std::span<ZembricaValue> out) {
    out[0] = NewZembricaValueInteger(sqldriver::any_cast<int32_t>(row[0]));
    out[1] = NewZembricaValueBigint(sqldriver::any_cast<int64_t>(row[1]));
    out[2] = NewZembricaValueFloat(sqldriver::any_cast<double>(row[2]));
    out[3] = NewZembricaValueVarchar((*sqldriver::any_cast<std::string>(&row[3])));
    const auto& ns = (*sqldriver::any_cast<sqldriver::NullString>(&row[4]));
    out[4] = ns.Valid ? NewZembricaValueVarchar(ns.String) : NewZembricaNullVarchar();
    out[5] = NewZembricaValueVarbyte(ValueBytes((*sqldriver::any_cast<std::vector<uint8_t>>(&row[5]))));
    out[6] = NewZembricaValueSmallint(sqldriver::any_cast<int16_t>(row[6]));
    out[7] = NewZembricaNullVarchar();
    out[8] = NewZembricaValueVarchar((*sqldriver::any_cast<std::string>(&row[8])));
    out[9] = NewZembricaValueBigint((*sqldriver::any_cast<sqldriver::NullInt64>(&row[9])).Int64);
}

void BM_BatchValidation(benchmark::State& state) {
    constexpr size_t kRows = 10000;
    sqldriver::Batch batch;
    for (uint64_t r = 0; r < kRows; ++r) batch.rows.push_back(hostRow(r));
    const size_t columns = batch.rows.front().size();
    ConParams params;
    zembricaConnection con(params);
    parameterDataTypes types;
    deferredLobTokens tokens(con);
    bindContext ctx{con, types, false, "rows", tokens};
    std::vector<double> ratios;
    double total = 0;
    for (auto _ : state) {
        // The floor fills a fresh array of the batch's shape, as validation does.
        double start = threadNanos();
        ValueRows built(columns, kRows);
        for (size_t r = 0; r < kRows; ++r) floorRow(batch.rows[r], built.row(r));
        benchmark::DoNotOptimize(built);
        const double floor = threadNanos() - start;
        start = threadNanos();
        Result<boundBatch> bound = validateBatchValues(ctx, batch);
        benchmark::DoNotOptimize(bound);
        const double measured = threadNanos() - start;
        if (!bound.ok()) state.SkipWithError(bound.error().text().c_str());
        total += measured;
        ratios.push_back(measured / floor);
    }
    state.counters["ns_per_row"] = total / static_cast<double>(ratios.size() * kRows);
    state.counters["x_floor_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["x_floor_median"] = median(ratios);
}
BENCHMARK(BM_BatchValidation)->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor's data parcel: the bytes composeDataParcel writes, without its checks.
void floorParcel(const std::vector<ZembricaValue>& values, std::vector<uint8_t>& out) {
    out.assign(4 + (values.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        const ZembricaValue& value = values[i];
        const uint8_t prefix = dataTypeInfo(value.CookedDataType()).prefixByteCount;
        const std::span<const uint8_t> bytes = value.Valid() ? value.Bytes() : std::span<const uint8_t>();
        if (!value.Valid()) out[4 + i / 8] = static_cast<uint8_t>(out[4 + i / 8] | (0x80u >> (i % 8)));
        const uint64_t length = value.Valid() ? bytes.size() : 0;
        for (int b = prefix - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(length >> (8 * b)));
        if (value.Valid()) {
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if (prefix == 0) {
            out.insert(out.end(), value.ByteCount(), 0);
        }
    }
    out[0] = 0;
    out[1] = 68;
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
}

void BM_BatchValidationAndComposition(benchmark::State& state) {
    constexpr size_t kRows = 10000;
    sqldriver::Batch batch;
    for (uint64_t r = 0; r < kRows; ++r) batch.rows.push_back(hostRow(r));
    ConParams params;
    zembricaConnection con(params);
    ZembricaRows rows(zembricaStatementRecord{&con, "insert", nullptr}, false);
    std::vector<double> ratios;
    double total = 0;
    std::vector<ZembricaValue> scratch(batch.rows.front().size());
    std::vector<uint8_t> parcel;
    for (auto _ : state) {
        double start = threadNanos();
        for (const auto& row : batch.rows) {
            floorRow(row, scratch);
            floorParcel(scratch, parcel);
            benchmark::DoNotOptimize(parcel.data());
        }
        const double floor = threadNanos() - start;
        start = threadNanos();
        bindContext ctx = rows.makeBindContext();
        Result<boundBatch> bound = validateBatchValues(ctx, batch);
        if (!bound.ok()) {
            state.SkipWithError(bound.error().text().c_str());
            break;
        }
        for (size_t r = 0; r < kRows; ++r) {
            Result<std::vector<uint8_t>> data = rows.composeDataParcel(bound.value().rows.row(r));
            benchmark::DoNotOptimize(data);
        }
        const double measured = threadNanos() - start;
        total += measured;
        ratios.push_back(measured / floor);
    }
    if (ratios.empty()) return;
    state.counters["ns_per_row"] = total / static_cast<double>(ratios.size() * kRows);
    state.counters["x_floor_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["x_floor_median"] = median(ratios);
}
BENCHMARK(BM_BatchValidationAndComposition)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zembrica
