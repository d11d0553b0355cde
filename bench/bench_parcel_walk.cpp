// Walking the parcels of a received message body: a 1 MiB body of 10,000 parcels, the shape
// of a large reply of short records. The checked walk is compared, in the same run, with an
// unchecked loop that only follows the length fields (the least any walk must do), and the
// ratio of the two is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zembricasql/errors/names.h"
#include "zembricasql/wire/parcel.h"

using namespace zembrica;

namespace {

constexpr size_t kBodyBytes = 1 << 20;
constexpr size_t kParcels = 10000;

std::vector<uint8_t> makeBody() {
    std::vector<uint8_t> body;
    body.reserve(kBodyBytes);
    for (size_t i = 0; i < kParcels; ++i) {
        // Spread the remaining bytes evenly so the body is exactly 1 MiB.
        const size_t total = (kBodyBytes - body.size()) / (kParcels - i);
        const std::vector<uint8_t> data(total - kShortParcelHeaderLength, static_cast<uint8_t>(i));
        appendParcel(body, flavor::PCLRECORD, std::span<const ByteView>(std::initializer_list<ByteView>{data}));
    }
    return body;
}

const std::vector<uint8_t>& body() {
    static const std::vector<uint8_t> bytes = makeBody();
    return bytes;
}

// Follows the length fields with no checks at all; correct only for sound input.
size_t uncheckedWalk(const std::vector<uint8_t>& bytes, std::vector<const uint8_t*>& out) {
    out.clear();
    size_t offset = 0;
    while (offset < bytes.size()) {
        const uint8_t* p = bytes.data() + offset;
        out.push_back(p);
        const bool isLong = (p[0] & 0x80) != 0;
        offset += isLong ? (size_t(p[4]) << 24 | size_t(p[5]) << 16 | size_t(p[6]) << 8 | p[7]) : (size_t(p[2]) << 8 | p[3]);
    }
    return out.size();
}

void BM_WalkParcels(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = body();
    for (auto _ : state) {
        ParcelWalk walk = walkParcels(bytes);
        benchmark::DoNotOptimize(walk.parcels.data());
        if (walk.parcels.size() != kParcels) {
            state.SkipWithError("walk did not find every parcel");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["parcels"] = benchmark::Counter(static_cast<double>(state.iterations() * kParcels),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkParcels);

void BM_UncheckedWalk(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = body();
    std::vector<const uint8_t*> out;
    out.reserve(kParcels);
    for (auto _ : state) {
        benchmark::DoNotOptimize(uncheckedWalk(bytes, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_UncheckedWalk);

// Both walks timed alternately in one benchmark, so the ratio compares like with like.
void BM_CheckedToUncheckedRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t>& bytes = body();
    std::vector<const uint8_t*> out;
    out.reserve(kParcels);
    Clock::duration checked{};
    Clock::duration unchecked{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ParcelWalk walk = walkParcels(bytes);
        benchmark::DoNotOptimize(walk.parcels.data());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(uncheckedWalk(bytes, out));
        const auto t2 = Clock::now();
        checked += t1 - t0;
        unchecked += t2 - t1;
    }
    state.counters["checked_over_unchecked"] =
        unchecked.count() > 0 ? static_cast<double>(checked.count()) / static_cast<double>(unchecked.count()) : 0.0;
}
BENCHMARK(BM_CheckedToUncheckedRatio);

}  // namespace
