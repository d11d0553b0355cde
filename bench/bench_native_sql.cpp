// Escape translation of request texts: SQL lines with string constants, quoted identifiers,
// line and block comments, and either no braces at all or escape blocks making up about 1% of
// the bytes ({fn UCASE(x)} and the like); and plain SQL lines with nothing but a line break to
// stop at. The floor, timed alternately with the translation in one run over the same buffer,
// does what any translation that keeps the quote and comment state of every byte and rewrites
// line breaks must do at least: copy the text to an output buffer of the same size and find
// the bytes it must look at (the stop masks of every 64 bytes, in the translation's 4 KiB
// windows), doing nothing at the stops. The counters give the floor's time over the
// translation's (1 would be as fast as the floor), min and median over the iterations, and the
// translation's nanoseconds per byte at 64 KiB, 1 MiB and 16 MiB and for blocks nested to the
// depth limit. The first translation of the process, which builds the package tables, is
// reported on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/escape/NativeSQLScan.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

using namespace zembrica;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kLines[] = {
    "SELECT c.customer_id, c.name, o.total FROM sales.customers c JOIN sales.orders o ON o.cid = c.customer_id\n",
    "WHERE c.region = 'NORTH-EAST' AND o.placed >= DATE '2024-01-01' -- recent orders only\n",
    "  AND \"Order Status\" <> 'cancelled' /* keep returns, they are booked separately */\n",
    "UNION ALL SELECT 0, 'nobody', 0 FROM sales.dummy WHERE 1 = 0;\n",
};
// SQL without string constants, identifiers or comments: a line break every ~100 bytes is the
// only byte the scanner stops at.
const char* const kPlainLines[] = {
    "SELECT c.customer_id, c.name, o.total FROM sales.customers c JOIN sales.orders o ON o.cid = c.cid\n",
    "WHERE c.region_code = 17 AND o.placed_day >= 20240101 AND o.total > 100 ORDER BY o.total DESC, c.name\n",
};
const char* const kBlocks[] = {"{fn UCASE(name)}", "{fn CONCAT(a, b)}", "{d '2024-01-31'}", "{fn NOW()}"};

// About `bytes` bytes of SQL; with blocks, one block for every ~1600 bytes of text.
std::string makeSQL(size_t bytes, bool withBlocks) {
    std::string text;
    text.reserve(bytes + 256);
    size_t sinceBlock = 0;
    for (size_t i = 0; text.size() < bytes; ++i) {
        const std::string line = kLines[i % std::size(kLines)];
        text += line;
        sinceBlock += line.size();
        if (withBlocks && sinceBlock >= 1600) {
            text += "SELECT ";
            text += kBlocks[i % std::size(kBlocks)];
            text += " FROM t;\n";
            sinceBlock = 0;
        }
    }
    return text;
}

std::string makePlainSQL(size_t bytes) {
    std::string text;
    text.reserve(bytes + 256);
    for (size_t i = 0; text.size() < bytes; ++i) text += kPlainLines[i % std::size(kPlainLines)];
    return text;
}

// Blocks nested as deep as allowed, repeated up to about `bytes` bytes.
std::string makeNested(size_t bytes) {
    std::string one;
    for (size_t i = 0; i < kMaxEscapeBlockDepth; ++i) one += "{fn UCASE(";
    one += "x";
    for (size_t i = 0; i < kMaxEscapeBlockDepth; ++i) one += ")} ";
    std::string text;
    while (text.size() < bytes) text += one;
    return text;
}

struct Translator {
    Translator() : con(ConParams{}), rows(zembricaStatementRecord{&con, "", nullptr}, true) {
        con.m_config.M_uDatabaseVersionNumber = 170000;
    }
    zembricaConnection con;
    ZembricaRows rows;
};

Translator& translator() {
    static Translator t;
    return t;
}

// The least a translation that acts on its stop bytes must do: copy the text to the output and
// find the stop masks of every 64 bytes, in the translation's 4 KiB windows; nothing is done at
// the stops (the masks are only folded into one).
uint64_t copyAndFindStops(const std::string& text, std::string& output) {
    constexpr size_t kWindow = 4096;
    uint64_t masks[kWindow / 64];
    uint64_t stops = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t at = 0; at < text.size(); at += kWindow) {
        const size_t window = std::min(kWindow, text.size() - at);
        std::memcpy(output.data() + at, text.data() + at, window);
        findStops(bytes + at, window / 64, masks);
        for (size_t k = 0; k < window / 64; ++k) stops ^= masks[k];
    }
    return stops;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void translateAgainstFloor(benchmark::State& state, const std::string& text) {
    Translator& t = translator();
    t.rows.m_stmt.m_sRequestText = text;
    // The floor reads the buffer the translation reads, so that both find it in the same cache.
    const std::string& request = t.rows.m_stmt.m_sRequestText;
    // One untimed translation first: the first use of a fresh 16 MiB output buffer pays for its
    // pages, which on a virtual machine costs more than the scan itself; the allocator reuses
    // them afterwards. The floor's buffer is touched once for the same reason.
    benchmark::DoNotOptimize(toNativeSQL(t.rows));
    std::string copy(request.size(), '\0');
    std::vector<double> ratios;
    Clock::duration translateTotal{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const Error error = toNativeSQL(t.rows);
        benchmark::DoNotOptimize(t.rows.m_sNativeSQL.data());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(copyAndFindStops(request, copy));
        benchmark::DoNotOptimize(copy.data());
        const auto t2 = Clock::now();
        if (error) {
            state.SkipWithError(error.text().c_str());
            break;
        }
        translateTotal += t1 - t0;
        const double translate = std::chrono::duration<double>(t1 - t0).count();
        const double floor = std::chrono::duration<double>(t2 - t1).count();
        if (translate > 0) ratios.push_back(floor / translate);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["speed_vs_stops_min"] = ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["speed_vs_stops_median"] = median(ratios);
    state.counters["ns_per_byte"] =
        state.iterations() > 0 ? std::chrono::duration<double, std::nano>(translateTotal).count() /
                                     static_cast<double>(state.iterations() * text.size())
                               : 0.0;
}

void BM_FirstTranslation(benchmark::State& state) {
    static const double firstMicros = [] {
        const auto t0 = Clock::now();
        Translator& t = translator();
        t.rows.m_stmt.m_sRequestText = "SELECT {fn UCASE(x)} FROM t";
        benchmark::DoNotOptimize(toNativeSQL(t.rows));
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }();
    for (auto _ : state) benchmark::DoNotOptimize(firstMicros);
    state.counters["first_call_us"] = firstMicros;
}
BENCHMARK(BM_FirstTranslation)->Iterations(1);

void BM_TranslateBraceFree(benchmark::State& state) {
    const std::string text = makeSQL(static_cast<size_t>(state.range(0)), false);
    translateAgainstFloor(state, text);
}
BENCHMARK(BM_TranslateBraceFree)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_TranslatePlain(benchmark::State& state) {
    const std::string text = makePlainSQL(static_cast<size_t>(state.range(0)));
    translateAgainstFloor(state, text);
}
BENCHMARK(BM_TranslatePlain)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_TranslateWithBlocks(benchmark::State& state) {
    const std::string text = makeSQL(static_cast<size_t>(state.range(0)), true);
    translateAgainstFloor(state, text);
}
BENCHMARK(BM_TranslateWithBlocks)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_TranslateNestedToTheLimit(benchmark::State& state) {
    const std::string text = makeNested(static_cast<size_t>(state.range(0)));
    translateAgainstFloor(state, text);
}
BENCHMARK(BM_TranslateNestedToTheLimit)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
