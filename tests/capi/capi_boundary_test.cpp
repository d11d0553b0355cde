// The boundary of the exported functions and the memory they hand out: an exception thrown
// inside any of the 37 bodies (through the test seam) becomes an error text or a status of 0,
// never a crash; releases of addresses that were not handed out, of more bytes than were handed
// out, or a second time are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi_boundary.h"
#include "capi/capi_memory.h"
#include "capi/zembricasql.h"

namespace zembrica::capi {
namespace {

class SeamThrows : public ::testing::Test {
protected:
    void TearDown() override { setFailureSeam(nullptr); }
};

// The release functions keep working, so that the test can take back the error texts.
bool isRelease(std::string_view function) { return function.find("Free") != std::string_view::npos; }
void throwBadAlloc(std::string_view function) {
    if (!isRelease(function)) throw std::bad_alloc();
}
void throwRuntime(std::string_view function) {
    if (!isRelease(function)) throw std::runtime_error("seam in " + std::string(function));
}
void throwInt(std::string_view function) {
    if (!isRelease(function)) throw 42;
}
void throwAlways(std::string_view) { throw std::bad_alloc(); }

// Calls every exported function once; returns the error texts seen (freed) and the statuses.
struct Seen {
    std::vector<std::string> errors;
    std::vector<int32_t> statuses;
};

Seen callEveryFunction() {
    Seen seen;
    auto take = [&](char* e) {
        seen.errors.push_back(e != nullptr ? e : "<none>");
        goFreePointer(0, e);
    };
    auto takeR = [&](int32_t n, uint64_t p) {
        std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        char* dest = s.data();
        rgoFreeCharPointer(nullptr, &n, &p, &dest);
        seen.errors.push_back(n > 0 ? std::string(s.c_str()) : "<none>");
    };
    char params[] = "{}";
    char version[] = "1";
    char text[] = "select 1";
    char bind[] = "Z";
    char* e = nullptr;
    uint64_t u = 0;
    int32_t n = 0;
    char c = 0;
    char* out = nullptr;
    goParseParams(params, &e, &u); take(e);
    goCombineJSON(params, params, &e, &out); take(e);
    goGetRandomBytes(0, 4, &e, &out); take(e);
    goCreateConnection(0, version, params, &e, &u); take(e);
    goCloseConnection(0, 1, &e); take(e);
    goPingConnection(0, 1, &n); seen.statuses.push_back(n);
    goCreateRows(0, 1, text, 1, bind, &e, &u); take(e);
    goResultMetaData(0, 1, &e, &u, &n, &out); take(e);
    goResultPOSIXlt(0, 1, &e, &n); take(e);
    goFetchRow(0, 1, &e, &n, &out); take(e);
    goNextResult(0, 1, &e, &c); take(e);
    goCloseRows(0, 1, &e); take(e);
    goFreePointer(0, nullptr);
    jsgoParseParams(params, &e, &u); take(e);
    jsgoCreateConnection(0, version, params, &e, &u); take(e);
    jsgoCloseConnection(0, 1, &e); take(e);
    jsgoPingConnection(0, 1, &n); seen.statuses.push_back(n);
    jsgoCreateRows(0, 1, text, 1, bind, &e, &u); take(e);
    jsgoResultMetaData(0, 1, &e, &u, &n, &out); take(e);
    jsgoFetchRow(0, 1, &e, &n, &out); take(e);
    jsgoNextResult(0, 1, &e, &c); take(e);
    jsgoCloseRows(0, 1, &e); take(e);
    jsgoFreePointer(0, nullptr);
    uint64_t log = 0, handle = 1, count = 1, ptr = 0, combined = 0;
    int32_t en = 0, cn = 0, four = 4, status = 7;
    char* pp = params;
    char* pv = version;
    char* pt = text;
    char avail[2] = "?";
    char* pa = avail;
    unsigned char rb[1] = {'Z'};
    rgoParseParams(&pp, &en, &ptr, &log, &n); takeR(en, ptr);
    rgoCombineJSON(&pp, &pp, &en, &ptr, &cn, &combined); takeR(en, ptr);
    rgoGetRandomBytes(&log, &four, &en, &ptr, &combined); takeR(en, ptr);
    rgoCreateConnection(&log, &pv, &pp, &en, &ptr, &handle); takeR(en, ptr);
    rgoCloseConnection(&log, &handle, &en, &ptr); takeR(en, ptr);
    rgoPingConnection(&log, &handle, &status); seen.statuses.push_back(status);
    rgoCreateRows(&log, &handle, &pt, &count, rb, &en, &ptr, &u); takeR(en, ptr);
    rgoResultMetaData(&log, &handle, &en, &ptr, &u, &n, &combined); takeR(en, ptr);
    rgoResultPOSIXlt(&log, &handle, &en, &ptr, &n); takeR(en, ptr);
    rgoFetchRow(&log, &handle, &en, &ptr, &n, &combined); takeR(en, ptr);
    rgoNextResult(&log, &handle, &en, &ptr, &pa); takeR(en, ptr);
    rgoCloseRows(&log, &handle, &en, &ptr); takeR(en, ptr);
    int32_t zero = 0;
    uint64_t nowhere = 0;
    rgoFreeCharPointer(&log, &zero, &nowhere, &pa);
    rgoFreeRawPointer(&log, &zero, &nowhere, rb);
    return seen;
}

TEST_F(SeamThrows, EveryExceptionBecomesAnErrorOrStatusZero) {
    struct Case {
        const char* name;
        FailureSeam seam;
        const char* expected;
    } cases[] = {
        {"bad_alloc", &throwBadAlloc, "Memory allocation failure"},
        {"runtime_error", &throwRuntime, "failed: seam in "},
        {"not an exception class", &throwInt, "Unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setFailureSeam(c.seam);
        Seen seen = callEveryFunction();
        // 11 go and 8 jsgo functions with an error text, 11 rgo ones with a marshalled error.
        EXPECT_EQ(seen.errors.size(), 30u);
        for (const std::string& e : seen.errors) EXPECT_NE(e.find(c.expected), std::string::npos) << e;
        EXPECT_EQ(seen.statuses, (std::vector<int32_t>{0, 0, 0}));
    }
}

TEST_F(SeamThrows, ReleaseFunctionsSwallowTheirFailure) {
    char* text = handOutText("kept");
    setFailureSeam(&throwAlways);
    goFreePointer(0, text);
    jsgoFreePointer(0, text);
    int32_t count = 5;
    uint64_t address = reinterpret_cast<uintptr_t>(text);
    char buffer[8] = {};
    char* dest = buffer;
    rgoFreeCharPointer(nullptr, &count, &address, &dest);
    rgoFreeRawPointer(nullptr, &count, &address, reinterpret_cast<unsigned char*>(buffer));
    setFailureSeam(nullptr);
    EXPECT_TRUE(isHandedOut(text)) << "nothing was released while the seam threw";
    goFreePointer(0, text);
    EXPECT_FALSE(isHandedOut(text));
}

TEST(HandedOutMemory, ReleasesOfForeignRepeatedOrOverlongAddressesAreRefused) {
    char* text = handOutText("hello");
    ASSERT_TRUE(isHandedOut(text));

    char local[8] = "abc";
    goFreePointer(0, local);  // not handed out: refused, no crash
    goFreePointer(0, text + 1);

    // rgo copies at most what was handed out (6 bytes with the NUL).
    std::string dest(16, '.');
    char* d = dest.data();
    int32_t tooMany = 7;
    uint64_t address = reinterpret_cast<uintptr_t>(text);
    rgoFreeCharPointer(nullptr, &tooMany, &address, &d);
    EXPECT_TRUE(isHandedOut(text));
    EXPECT_EQ(dest, std::string(16, '.'));
    int32_t negative = -1;
    rgoFreeCharPointer(nullptr, &negative, &address, &d);
    EXPECT_TRUE(isHandedOut(text));

    int32_t exact = 6;
    rgoFreeCharPointer(nullptr, &exact, &address, &d);
    EXPECT_FALSE(isHandedOut(text));
    EXPECT_STREQ(dest.c_str(), "hello");

    // A second release of the same address copies and frees nothing.
    dest.assign(16, '.');
    rgoFreeCharPointer(nullptr, &exact, &address, &d);
    EXPECT_EQ(dest, std::string(16, '.'));
    goFreePointer(0, reinterpret_cast<char*>(address));

    const uint8_t raw[3] = {1, 2, 3};
    char* bytes = handOutBytes(raw);
    unsigned char into[3] = {};
    int32_t three = 3;
    uint64_t rawAddress = reinterpret_cast<uintptr_t>(bytes);
    rgoFreeRawPointer(nullptr, &three, &rawAddress, into);
    EXPECT_EQ(std::memcmp(into, raw, 3), 0);
    EXPECT_FALSE(isHandedOut(bytes));

    char* empty = handOutBytes({});
    EXPECT_NE(empty, nullptr);
    jsgoFreePointer(0, empty);
    EXPECT_FALSE(isHandedOut(empty));
}

// The registry keeps every address until its release however many are out and in whatever
// order they come back, each with its own size: enough to grow its table several times and
// to release from the middle of runs of neighbours.
TEST(HandedOutMemory, ManyAddressesReleasedInAnyOrderKeepTheirSizes) {
    std::vector<char*> out;
    for (size_t i = 0; i < 3000; ++i) out.push_back(handOutText(std::string(i % 40, 'x')));
    const auto release = [&](size_t i) {
        // One byte too many is refused, the exact count with its NUL is taken back.
        std::string dest(64, '.');
        char* d = dest.data();
        int32_t tooMany = static_cast<int32_t>(i % 40 + 2);
        int32_t exact = static_cast<int32_t>(i % 40 + 1);
        uint64_t address = reinterpret_cast<uintptr_t>(out[i]);
        rgoFreeCharPointer(nullptr, &tooMany, &address, &d);
        ASSERT_TRUE(isHandedOut(out[i])) << i;
        rgoFreeCharPointer(nullptr, &exact, &address, &d);
        ASSERT_FALSE(isHandedOut(out[i])) << i;
        EXPECT_EQ(dest.substr(0, i % 40), std::string(i % 40, 'x')) << i;
    };
    for (size_t i = 0; i < out.size(); i += 3) release(i);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(isHandedOut(out[i]), i % 3 != 0) << i;
    for (size_t i = out.size(); i-- > 0;) {
        if (i % 3 != 0) release(i);
    }
}

// Threads handing out and taking back at once (the table growing and closing gaps under
// them) lose no entry and mix up no sizes: each thread's addresses are known until it
// releases them, one byte too many is refused and the exact count copies the text. (Whether
// a released address is still known cannot be asked here: another thread may be handed the
// same address again.)
TEST(HandedOutMemory, ThreadsHandingOutAndReleasingAtOnceKeepTheTableWhole) {
    constexpr size_t kThreads = 4;
    constexpr size_t kRounds = 200;
    constexpr size_t kHeld = 100;
    std::vector<size_t> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&faults, t] {
            std::vector<char*> held;
            for (size_t round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < kHeld; ++i) held.push_back(handOutText(std::string((t + i) % 30, 'x')));
                for (size_t i = 0; i < held.size(); ++i) {
                    std::string dest(32, '.');
                    char* d = dest.data();
                    int32_t tooMany = static_cast<int32_t>((t + i) % 30 + 2);
                    int32_t exact = static_cast<int32_t>((t + i) % 30 + 1);
                    uint64_t address = reinterpret_cast<uintptr_t>(held[i]);
                    rgoFreeCharPointer(nullptr, &tooMany, &address, &d);
                    if (!isHandedOut(held[i])) ++faults[t];
                    rgoFreeCharPointer(nullptr, &exact, &address, &d);
                    if (dest.substr(0, (t + i) % 30) != std::string((t + i) % 30, 'x')) ++faults[t];
                }
                held.clear();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0u) << "thread " << t;
}

TEST(HandedOutMemory, SizesOverTheLimitAreErrors) {
    EXPECT_FALSE(checkHandOutSize("row", kMaxHandedOutBytes));
    Error e = checkHandOutSize("row", kMaxHandedOutBytes + 1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "The row of 1073741825 bytes is longer than the 1073741824 bytes the interface hands out");

    char* error = nullptr;
    char* random = nullptr;
    goGetRandomBytes(0, -1, &error, &random);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "nRandomByteCount -1 is negative");
    goFreePointer(0, error);
    goGetRandomBytes(0, 0, &error, &random);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(random, nullptr);
    goFreePointer(0, random);

    char text[] = "select 1";
    char bind[] = "Z";
    uint64_t rowsHandle = 99;
    goCreateRows(0, 1, text, uint64_t{1} << 31, bind, &error, &rowsHandle);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "uBindValuesByteCount 2147483648 is not below 2147483648");
    EXPECT_EQ(rowsHandle, 99u);
    goFreePointer(0, error);
}

TEST(ParamsAndJSON, ParseCombineAndMask) {
    char* error = nullptr;
    uint64_t log = 0;
    char params[] = R"({"host":"h","log":"3","immediate":"false"})";
    goParseParams(params, &error, &log);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(log, 3u);
    char* pp = params;
    int32_t en = 0, immediate = 5;
    uint64_t ep = 0, rlog = 0;
    rgoParseParams(&pp, &en, &ep, &rlog, &immediate);
    EXPECT_EQ(en, 0);
    EXPECT_EQ(rlog, 3u);
    EXPECT_EQ(immediate, 0);

    char a[] = R"({"b":"1","a":"x"})";
    char b[] = R"({"a":"y","c":{"d":[1,2]}})";
    char* combined = nullptr;
    goCombineJSON(a, b, &error, &combined);
    ASSERT_EQ(error, nullptr);
    EXPECT_STREQ(combined, R"({"a":"y","b":"1","c":{"d":[1,2]}})");
    goFreePointer(0, combined);

    char notObject[] = "[1]";
    combined = reinterpret_cast<char*>(0x1);
    goCombineJSON(a, notObject, &error, &combined);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(combined, reinterpret_cast<char*>(0x1)) << "not written on failure";
    goFreePointer(0, error);

    // A malformed text stops the JSON reader inside a password: its complaint is passed on
    // without quoting what it read.
    char cut[] = R"({"password":"Sup3rS3cretValue)";
    goCombineJSON(a, cut, &error, &combined);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("missing closing quote"), std::string::npos) << error;
    EXPECT_EQ(std::string(error).find("Sup3rS3cret"), std::string::npos) << error;
    goFreePointer(0, error);
    char version[] = "1";
    uint64_t handle = 0;
    goCreateConnection(0, version, cut, &error, &handle);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).find("Sup3rS3cret"), std::string::npos) << error;
    goFreePointer(0, error);

    std::string deep = std::string(100, '[') + std::string(100, ']');
    std::string deepObject = R"({"k":)" + deep + "}";
    goCombineJSON(a, deepObject.data(), &error, &combined);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("deeper than"), std::string::npos) << error;
    goFreePointer(0, error);
}

}  // namespace
}  // namespace zembrica::capi
