// Typed values: nanoseconds per value for rendering (the text a row decoder appends), for the
// conversion to a host value, and for parsing the same values from text, for INTEGER, BIGINT,
// FLOAT, DECIMAL(18,2), DECIMAL(38,4), DATE and TIMESTAMP(6). Counters:
//   ns_per_value   thread CPU time per value
//   allocs_per_value  heap allocations per value (0 expected when rendering fixed-width types
//                  into a buffer that has room)
//   x_reference    time against a reference measured in the same run that does the same work
//                  by hand: fmt::format_to of the host number for the integer types; for FLOAT
//                  std::to_chars of the double, shortest round trip, in the exponent or the
//                  plain form the value's text takes; for DECIMAL
//                  the two's complement wire integer turned into digits with the point put in,
//                  for DATE the wire date number split into year, month and day and written
//                  out (both from the wire bytes, as the value renders them); a copy of the text
//                  for the text-form types. Parsing: std::from_chars of the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "counting_new.h"
#include "zembricasql/values/ZembricaValue.h"

namespace zembrica {
namespace {

// Thread CPU time: other work on the machine does not count against a value.
double threadNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}
constexpr size_t kValues = 1024;

enum class Kind { Integer, Bigint, Float, Decimal18, Decimal38, Date, Timestamp6 };

// Texts of kValues varied values of the kind, as a host would bind them.
std::vector<std::string> texts(Kind kind) {
    std::mt19937_64 random(42);
    std::vector<std::string> out;
    for (size_t i = 0; i < kValues; ++i) {
        const uint64_t r = random();
        switch (kind) {
            case Kind::Integer:
                out.push_back(std::to_string(static_cast<int32_t>(r)));
                break;
            case Kind::Bigint:
                out.push_back(std::to_string(static_cast<int64_t>(r)));
                break;
            case Kind::Float: {
                std::string text;
                appendShortestFloat(text, static_cast<double>(static_cast<int64_t>(r)) / 1e7);
                out.push_back(text);
                break;
            }
            case Kind::Decimal18:
                out.push_back(fmt::format(
                    "{}.{:02}", static_cast<int64_t>(r % 10000000000000000ULL) - 5000000000000000LL, r % 100));
                break;
            case Kind::Decimal38:
                out.push_back(
                    fmt::format("-{}{:016}.{:04}", r % 1000000000000000000ULL, r % 10000000000000000ULL, r % 10000));
                break;
            case Kind::Date:
                out.push_back(fmt::format("{:04}-{:02}-{:02}", 1900 + r % 200, 1 + r % 12, 1 + r % 28));
                break;
            case Kind::Timestamp6:
                out.push_back(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", 1900 + r % 200, 1 + r % 12,
                                          1 + r % 28, r % 24, r % 60, (r >> 8) % 60, r % 1000000));
                break;
        }
    }
    return out;
}

ZembricaValue parse(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::Integer: {
            int32_t v = 0;
            std::from_chars(text.data(), text.data() + text.size(), v);
            return NewZembricaValueInteger(v);
        }
        case Kind::Bigint: {
            int64_t v = 0;
            std::from_chars(text.data(), text.data() + text.size(), v);
            return NewZembricaValueBigint(v);
        }
        case Kind::Float:
            return ParseZembricaValueFloat(text);
        case Kind::Decimal18:
        case Kind::Decimal38:
            return ParseZembricaValueDecimal(text);
        case Kind::Date:
            return ParseZembricaValueDateInteger(text);
        case Kind::Timestamp6:
            return NewZembricaValueTimestamp(text);
    }
    return {};
}

// The reference for parsing: std::from_chars of the same text into a number (the date and
// timestamp texts read their leading number).
double referenceParse(const std::string& text) {
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

void referenceRender(std::string& out, const HostValue& host);

// DECIMAL from its wire form: the big-endian two's complement integer, its decimal digits,
// the point before the last scale digits (no zero in front of it) and the sign.
void referenceRenderDecimal(std::string& out, std::span<const uint8_t> bytes, uint32_t scale) {
    unsigned __int128 raw = (bytes[0] & 0x80) != 0 ? ~static_cast<unsigned __int128>(0) : 0;
    for (uint8_t b : bytes) raw = (raw << 8) | b;
    const bool negative = (bytes[0] & 0x80) != 0;
    const unsigned __int128 magnitude = negative ? ~raw + 1 : raw;
    // Digits with 64-bit conversions: above 19 digits the high part, then the low 19 padded.
    constexpr uint64_t kTen19 = 10000000000000000000ULL;
    char digits[48];
    char* end = digits;
    if (magnitude <= UINT64_MAX) {
        end = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(magnitude)).ptr;
    } else {
        end = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(magnitude / kTen19)).ptr;
        char low[20];
        char* lowEnd = std::to_chars(low, low + sizeof low, static_cast<uint64_t>(magnitude % kTen19)).ptr;
        const size_t lowLength = static_cast<size_t>(lowEnd - low);
        // The low part is below 10^19, so it has at most 19 digits; the bound says so to the compiler.
        const size_t pad = lowLength < 19 ? 19 - lowLength : 0;
        std::fill_n(end, pad, '0');
        end = std::copy(low, lowEnd, end + pad);
    }
    const size_t n = static_cast<size_t>(end - digits);
    if (negative) out.push_back('-');
    if (scale >= n) {
        out.push_back('.');
        out.append(scale - n, '0');
        out.append(digits, n);
        return;
    }
    out.append(digits, n - scale);
    if (scale > 0) out.push_back('.');
    out.append(digits + (n - scale), scale);
}

void appendTwoDigits(std::string& out, int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// DATE from its wire form: the 4-byte date number (year - 1900) * 10000 + month * 100 + day.
void referenceRenderDate(std::string& out, std::span<const uint8_t> bytes) {
    const auto number = static_cast<int32_t>(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                                             uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]});
    const int64_t m = int64_t{number} + 19000000;
    const int64_t year = m / 10000;
    appendTwoDigits(out, year / 100);
    appendTwoDigits(out, year % 100);
    out.push_back('-');
    appendTwoDigits(out, (m % 10000) / 100);
    out.push_back('-');
    appendTwoDigits(out, m % 100);
}

// FLOAT: the shortest round-trip text of the double, in exponent form when the decimal
// exponent is below -4 or at least 6 and plain otherwise, as the value renders it. The
// magnitude picks the form: the shortest text of a double below 1e6 never rounds up to it,
// and the double nearest 1e-4 is the literal itself.
void referenceRenderFloat(std::string& out, double v) {
    const double magnitude = std::fabs(v);
    const bool exponent = magnitude != 0 && (magnitude >= 1e6 || magnitude < 1e-4);
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed).ptr;
    out.append(text, end);
}

// The reference for rendering: the same work by hand (see the file comment).
void referenceRender(std::string& out, Kind kind, const ZembricaValue& value, const HostValue& host) {
    if (kind == Kind::Decimal18 || kind == Kind::Decimal38) return referenceRenderDecimal(out, value.Bytes(), value.Scale());
    if (kind == Kind::Date) return referenceRenderDate(out, value.Bytes());
    if (kind == Kind::Float) {
        if (const double* v = std::get_if<double>(&host)) return referenceRenderFloat(out, *v);
    }
    referenceRender(out, host);
}

// The reference for the number types: fmt of the host number, or a copy of the text.
void referenceRender(std::string& out, const HostValue& host) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out.append(v);
            } else if constexpr (std::is_arithmetic_v<T>) {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        host);
}

template <class Fn>
double nanosPerValue(int rounds, Fn&& fn) {
    const double start = threadNanos();
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < kValues; ++i) fn(i);
    }
    return (threadNanos() - start) / static_cast<double>(rounds * kValues);
}

// Runs fn over all values per iteration and reports time, allocations and the ratio.
template <class Fn>
void report(benchmark::State& state, double referenceNanos, Fn&& fn) {
    uint64_t values = 0;
    const uint64_t allocationsBefore = bench::allocationCount();
    const double start = threadNanos();
    for (auto _ : state) {
        for (size_t i = 0; i < kValues; ++i) fn(i);
        values += kValues;
    }
    const double nanos = (threadNanos() - start) / static_cast<double>(values);
    state.counters["ns_per_value"] = nanos;
    state.counters["allocs_per_value"] = static_cast<double>(bench::allocationCount() - allocationsBefore) / values;
    state.counters["x_reference"] = referenceNanos > 0 ? nanos / referenceNanos : 0;
    state.SetItemsProcessed(static_cast<int64_t>(values));
}

void BM_Render(benchmark::State& state, Kind kind) {
    std::vector<ZembricaValue> values;
    std::vector<HostValue> hosts;
    for (const std::string& text : texts(kind)) {
        values.push_back(parse(kind, text));
        hosts.push_back(values.back().AsHostType());
    }
    std::string buffer;
    buffer.reserve(128);
    // The floor must give the very text the value renders, or it is not the same work.
    for (size_t i = 0; i < values.size(); ++i) {
        std::string floor;
        referenceRender(floor, kind, values[i], hosts[i]);
        if (floor != values[i].String()) {
            state.SkipWithError(("reference renders " + floor + " for " + values[i].String()).c_str());
            return;
        }
    }
    const double reference = nanosPerValue(16, [&](size_t i) {
        buffer.clear();
        referenceRender(buffer, kind, values[i], hosts[i]);
        benchmark::DoNotOptimize(buffer.data());
    });
    report(state, reference, [&](size_t i) {
        buffer.clear();
        values[i].appendString(buffer);
        benchmark::DoNotOptimize(buffer.data());
    });
}

void BM_HostValue(benchmark::State& state, Kind kind) {
    std::vector<ZembricaValue> values;
    std::vector<HostValue> hosts;
    for (const std::string& text : texts(kind)) {
        values.push_back(parse(kind, text));
        hosts.push_back(values.back().AsHostType());
    }
    std::string buffer;
    buffer.reserve(128);
    const double reference = nanosPerValue(16, [&](size_t i) {
        buffer.clear();
        referenceRender(buffer, kind, values[i], hosts[i]);
        benchmark::DoNotOptimize(buffer.data());
    });
    report(state, reference, [&](size_t i) {
        HostValue host = values[i].AsHostType();
        benchmark::DoNotOptimize(host);
    });
}

void BM_Parse(benchmark::State& state, Kind kind) {
    const std::vector<std::string> input = texts(kind);
    const double reference = nanosPerValue(16, [&](size_t i) { benchmark::DoNotOptimize(referenceParse(input[i])); });
    report(state, reference, [&](size_t i) {
        ZembricaValue value = parse(kind, input[i]);
        benchmark::DoNotOptimize(value);
    });
}

#define VALUE_BENCHMARKS(name, kind)                                            \
    BENCHMARK_CAPTURE(BM_Render, name, kind)->Unit(benchmark::kMicrosecond);    \
    BENCHMARK_CAPTURE(BM_HostValue, name, kind)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_Parse, name, kind)->Unit(benchmark::kMicrosecond)

VALUE_BENCHMARKS(INTEGER, Kind::Integer);
VALUE_BENCHMARKS(BIGINT, Kind::Bigint);
VALUE_BENCHMARKS(FLOAT, Kind::Float);
VALUE_BENCHMARKS(DECIMAL_18_2, Kind::Decimal18);
VALUE_BENCHMARKS(DECIMAL_38_4, Kind::Decimal38);
VALUE_BENCHMARKS(DATE, Kind::Date);
VALUE_BENCHMARKS(TIMESTAMP_6, Kind::Timestamp6);

}  // namespace
}  // namespace zembrica
