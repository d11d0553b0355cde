// What logging and errors cost. A log call whose bit is clear must be one test of the mask;
// a driver error builds its whole text including the call-stack lines. Each benchmark reports
// its cost as a ratio to a reference measured in the same run (counter "x_reference"):
//   - a log call with the bit clear against an empty loop iteration,
//   - a log call with the bit set (into a sink that drops the line) against fmt::format of
//     the same text,
//   - a numbered driver error against fmt::format of its message alone,
//   - the first driver error of the process against the second, and the first module list of
//     the client attributes against the second: wall and CPU time, page faults, and the resident
//     and peak resident memory each adds (the symbolizer's first reading of a module's symbols
//     and debug information is part of it). Only the first of these in a process sees a first
//     call: run each alone (--benchmark_filter=FirstDriverError, FirstCallStackList) for a true
//     first call; on a loaded machine the CPU time and the faults are the steadier figures.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "zembricasql/errors/log.h"
#include "zembricasql/errors/stacktrace.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of fn over n calls.
template <class Fn>
double nanosPerCall(int n, Fn&& fn) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        fn(i);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// Runs the benchmark loop around fn and reports its time per call against the reference.
template <class Fn>
void runWithRatio(benchmark::State& state, double referenceNanos, Fn&& fn) {
    int64_t calls = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        fn(static_cast<int>(calls++));
    }
    double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / std::max<int64_t>(calls, 1);
    state.counters["x_reference"] = referenceNanos > 0 ? nanos / referenceNanos : 0;
}

void BM_LogCallMaskClear(benchmark::State& state) {
    uint64_t mask = kLogDump;  // DEBUG clear
    benchmark::DoNotOptimize(mask);
    std::string text = "a value that would be formatted";
    double empty = nanosPerCall(1 << 20, [&](int i) { benchmark::DoNotOptimize(i); });
    runWithRatio(state, empty, [&](int i) {
        if (hasDebugLog(mask)) {
            debugLog("processSuccessParcel: {} {} uActivityCount={}", text, i, 42);
        }
        TraceScope trace(mask, "makeDriverError {}", text);
        benchmark::DoNotOptimize(i);
    });
}
BENCHMARK(BM_LogCallMaskClear);

void BM_LogCallMaskSet(benchmark::State& state) {
    ScopedLogSink drop([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    uint64_t mask = kLogDebug;
    benchmark::DoNotOptimize(mask);
    std::string text = "a value that would be formatted";
    double format = nanosPerCall(1 << 16, [&](int i) {
        std::string line = fmt::format("processSuccessParcel: {} {} uActivityCount={}", text, i, 42);
        benchmark::DoNotOptimize(line.data());
    });
    runWithRatio(state, format, [&](int i) {
        if (hasDebugLog(mask)) {
            debugLog("processSuccessParcel: {} {} uActivityCount={}", text, i, 42);
        }
    });
}
BENCHMARK(BM_LogCallMaskSet);

[[gnu::noinline]] Error errorAtDepth(const zembricaConnection& con, int depth, int i) {
    if (depth == 0) {
        return con.makeDriverErrorCode(Error(), 549,
                                       "The Zembrica Database reported non-successful status code {} for statement {}",
                                       i, 2);
    }
    Error error = errorAtDepth(con, depth - 1, i);
    benchmark::DoNotOptimize(error);
    return error;
}

// Resident memory of the process in kB.
long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What one call costs: wall and CPU time, page faults, resident memory added and the rise of
// the process's peak resident memory.
struct CallCost {
    double wallMs = 0;
    double cpuMs = 0;
    long faults = 0;
    long residentKb = 0;
    long peakKb = 0;
};

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Fn>
CallCost measureCall(Fn&& fn) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const long resident = residentKb();
    const double cpu = threadCpuMs();
    const auto start = Clock::now();
    fn();
    CallCost cost;
    cost.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cost.cpuMs = threadCpuMs() - cpu;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    cost.faults = (after.ru_minflt + after.ru_majflt) - (before.ru_minflt + before.ru_majflt);
    cost.residentKb = residentKb() - resident;
    cost.peakKb = after.ru_maxrss - before.ru_maxrss;
    return cost;
}

// The first call of fn in the process and the second, as counters: first_* for the first call,
// second_* for the second, and first_extra_kb for the resident memory the first adds over it.
template <class Fn>
void reportFirstAndSecond(benchmark::State& state, Fn&& fn) {
    CallCost first, second;
    // One iteration: only the first call of a process is a first call.
    for (auto _ : state) {
        first = measureCall(fn);
        second = measureCall(fn);
    }
    state.counters["first_ms"] = first.wallMs;
    state.counters["first_cpu_ms"] = first.cpuMs;
    state.counters["first_faults"] = static_cast<double>(first.faults);
    state.counters["first_peak_kb"] = static_cast<double>(first.peakKb);
    state.counters["first_extra_kb"] = static_cast<double>(first.residentKb - second.residentKb);
    state.counters["second_ms"] = second.wallMs;
    state.counters["second_cpu_ms"] = second.cpuMs;
}

void BM_FirstDriverError(benchmark::State& state) {
    zembricaConnection con{ConParams{}};
    int n = 0;
    reportFirstAndSecond(state, [&] { benchmark::DoNotOptimize(errorAtDepth(con, 4, n++)); });
}
BENCHMARK(BM_FirstDriverError)->Iterations(1);

// The module list that every logon puts into the client attributes.
[[gnu::noinline]] std::string callStackListAtDepth(int depth) {
    if (depth == 0) {
        return simpleCallStack(" ");
    }
    std::string list = callStackListAtDepth(depth - 1);
    benchmark::DoNotOptimize(list);
    return list;
}

void BM_FirstCallStackList(benchmark::State& state) {
    reportFirstAndSecond(state, [] { benchmark::DoNotOptimize(callStackListAtDepth(4)); });
}
BENCHMARK(BM_FirstCallStackList)->Iterations(1);

void BM_NumberedDriverError(benchmark::State& state) {
    zembricaConnection con{ConParams{}};
    const int depth = static_cast<int>(state.range(0));
    errorAtDepth(con, depth, 0);  // the symbolizer reads the debug information once per process
    double format = nanosPerCall(1 << 14, [&](int i) {
        std::string message = fmt::format(
            "[Version {}] [Session {}] [Zembrica SQL Driver] [Error {}] The Zembrica Database reported "
            "non-successful status code {} for statement {}",
            *G_sVersionNumber.get(), 0, 549, i, 2);
        benchmark::DoNotOptimize(message.data());
    });
    runWithRatio(state, format, [&](int i) { benchmark::DoNotOptimize(errorAtDepth(con, depth, i)); });
}
BENCHMARK(BM_NumberedDriverError)->Arg(0)->Arg(20);

}  // namespace
}  // namespace zembrica
