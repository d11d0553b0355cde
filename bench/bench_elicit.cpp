// Upload of an elicited 256 MiB client file: a request names the file, the test gateway (in its
// own process, counting the bytes without keeping them) asks for it, and the driver sends it in
// chunks of the database's request size limit less 100 bytes, one Elicit message and one reply
// per chunk. The floor, interleaved with it in the same run, does the same reads and sends
// without the driver and the gateway: the file read chunk by chunk, each chunk sent to a child
// process on one loopback TCP connection (which reads it into one buffer and answers with one
// byte) and answered before the next is read.
//
// Counters, each a ratio of the floor's time to the upload's (1: the upload is as fast as the
// bare loop; first, median and min over the iterations):
//   x_bare_*      wall time: what a caller waits, including the gateway's receiving of each
//                 chunk and its reply (the driver reads the next chunk meanwhile);
//   x_bare_cpu_*  the client thread's CPU time against the floor's: the driver's own work;
//   wait_share    the part of the upload's wall time the client thread was not running: the
//                 waits for the replies (and, on a loaded machine, for a core).
// Also MiB/s of both, and the heap bytes the driver allocates per uploaded byte. Copies per
// chunk: none in the driver. Each chunk is read straight into the buffer of the message that
// carries it (allocated once per file, so the heap counter is one chunk per file) and written
// from there: the kernel copies it once out of the page cache (read) and once into the socket
// (send). Plain TCP, no protection. Run by hand; it never fails.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <vector>

#include "gateway_connection.h"
#include "gateway_process.h"
#include "peer/elicit_scripts.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "platform/sqldriver.h"
#include "zembricasql/driver/driver.h"

using zembrica::bench::GatewayProcess;

// The counting operator new below pairs with free(); GCC cannot see that at -O2 and warns about
// a mismatch wherever a deallocation is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<uint64_t> g_allocatedBytes{0};

}  // namespace

void* operator new(size_t size) {
    g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace zembrica {
namespace {

constexpr size_t kFileBytes = size_t{256} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The file lives in /tmp for the run; its name is kept in a plain array so that the clean-up
// at exit never reads a destroyed object.
char g_filePath[] = "/tmp/zb-bench-elicit-XXXXXX";

const char* filePath() {
    static const bool created = [] {
        const int fd = ::mkstemp(g_filePath);
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131);
        for (size_t written = 0; fd >= 0 && written < kFileBytes; written += block.size()) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        }
        if (fd >= 0) ::close(fd);
        std::atexit([] { ::unlink(g_filePath); });
        return fd >= 0;
    }();
    (void)created;
    return g_filePath;
}

std::string requestText() { return std::string("LOAD FROM '") + filePath() + "'"; }

// The gateway in a child process with the given request size limit; its port comes back
// through a pipe, and it ends when the other pipe closes.
GatewayProcess startGateway(uint32_t requestLimit) {
    return GatewayProcess([=](zbpeer::TestGateway& gateway) {
        zbpeer::SessionScriptOptions session;
        session.maxRequestSize = requestLimit;
        session.maxResponseSize = 1000000;
        zbpeer::installSessionScripts(gateway, session);
        auto elicit = std::make_shared<zbpeer::ElicitScripts>(std::make_shared<zbpeer::RequestScripts>());
        zbpeer::ElicitingResponse response{{zbpeer::ElicitStep::file(filePath())}};
        response.keepData = false;
        elicit->add(requestText(), response);
        zbpeer::ElicitScripts::install(gateway, elicit);
    });
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// The peer of the floor: a child process on a loopback TCP connection that reads
// each chunk (a 4-byte length in host order, then the bytes) into one reused buffer and
// answers it with one byte. It ends when the connection closes.
class ChunkSink {
public:
    explicit ChunkSink(size_t maxChunk) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* const raw = reinterpret_cast<sockaddr*>(&address);
        if (listener < 0 || ::bind(listener, raw, length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, raw, &length) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            const int peer = ::accept(listener, nullptr, nullptr);
            noDelay(peer);
            std::vector<uint8_t> buffer(maxChunk);
            for (uint32_t size = 0; receiveAll(peer, &size, sizeof size) && size <= maxChunk &&
                                    receiveAll(peer, buffer.data(), size);) {
                const uint8_t answer = 1;
                if (::send(peer, &answer, 1, MSG_NOSIGNAL) != 1) break;
            }
            ::_exit(0);
        }
        ::close(listener);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_pid > 0 && fd >= 0 && ::connect(fd, raw, length) == 0) {
            noDelay(fd);
            m_fd = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    ~ChunkSink() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    ChunkSink(const ChunkSink&) = delete;
    ChunkSink& operator=(const ChunkSink&) = delete;

    explicit operator bool() const { return m_fd >= 0; }

    // Sends the message (length prefix and chunk) in one write and waits for its answer.
    bool exchange(std::span<const uint8_t> message) {
        for (size_t sent = 0; sent < message.size();) {
            const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        uint8_t answer = 0;
        return receiveAll(m_fd, &answer, 1);
    }

private:
    static void noDelay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool receiveAll(int fd, void* out, size_t size) {
        for (size_t got = 0; got < size;) {
            const ssize_t n = ::recv(fd, static_cast<uint8_t*>(out) + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
};

// The floor, a bare upload to the sink: chunk after chunk, each read from the file into the
// buffer after its length prefix (or, with readFile false, left as it is), then sent and
// answered before the next. Wall time -1 when it failed.
Timing bareUpload(ChunkSink& sink, size_t chunk, std::vector<uint8_t>& message, bool readFile) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    const int fd = readFile ? ::open(filePath(), O_RDONLY | O_CLOEXEC) : -1;
    bool ok = !readFile || fd >= 0;
    for (size_t remaining = kFileBytes; ok && remaining > 0;) {
        const auto size = static_cast<uint32_t>(std::min(remaining, chunk));
        if (readFile) ok = ::read(fd, message.data() + sizeof size, size) == static_cast<ssize_t>(size);
        std::memcpy(message.data(), &size, sizeof size);
        ok = ok && sink.exchange(std::span<const uint8_t>(message).first(sizeof size + size));
        remaining -= size;
    }
    if (fd >= 0) ::close(fd);
    return {ok ? secondsSince(start) : -1, threadCpuSeconds() - cpuStart};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ElicitedFileUpload(benchmark::State& state) {
    const auto requestLimit = static_cast<uint32_t>(state.range(0));
    const size_t chunk = std::min<size_t>(kFileBytes, requestLimit - 100);
    filePath();
    GatewayProcess gateway = startGateway(requestLimit);
    bench::GatewayConnection link = bench::connectToGateway(gateway);
    if (!link) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    sqldriver::PooledConn& conn = *link.conn;
    ChunkSink sink(chunk);
    if (!sink) {
        state.SkipWithError("the sink process did not start");
        return;
    }
    std::vector<uint8_t> bareMessage(sizeof(uint32_t) + chunk);
    // One untimed pass, so that the sink's connection has grown its buffers before it is timed.
    bareUpload(sink, chunk, bareMessage, false);

    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    std::vector<double> waitShares;
    double uploadSeconds = 0;
    double floorSeconds = 0;
    uint64_t allocated = 0;
    for (auto _ : state) {
        const uint64_t allocatedBefore = g_allocatedBytes.load();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        Result<std::unique_ptr<sqldriver::QueryRows>> rows =
            conn.QueryContext(Context::background(), requestText());
        const Timing upload{secondsSince(start), threadCpuSeconds() - cpuStart};
        allocated += g_allocatedBytes.load() - allocatedBefore;
        if (!rows.ok()) {
            state.SkipWithError(rows.error().text().c_str());
            return;
        }
        rows.value()->Close();
        const Timing floor = bareUpload(sink, chunk, bareMessage, true);
        if (floor.wall <= 0) {
            state.SkipWithError("the floor did not send the whole file");
            return;
        }
        state.SetIterationTime(upload.wall);
        uploadSeconds += upload.wall;
        floorSeconds += floor.wall;
        ratios.push_back(floor.wall / upload.wall);
        cpuRatios.push_back(floor.cpu / upload.cpu);
        waitShares.push_back(std::max(0.0, upload.wall - upload.cpu) / upload.wall);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(kFileBytes) / kMiB;
    state.counters["upload_MiB_per_s"] = mib * iterations / uploadSeconds;
    state.counters["bare_MiB_per_s"] = mib * iterations / floorSeconds;
    state.counters["x_bare_first"] = ratios.front();
    state.counters["x_bare_median"] = median(ratios);
    state.counters["x_bare_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["x_bare_cpu_median"] = median(cpuRatios);
    state.counters["x_bare_cpu_min"] = *std::min_element(cpuRatios.begin(), cpuRatios.end());
    state.counters["wait_share"] = median(waitShares);
    state.counters["chunks"] = static_cast<double>((kFileBytes + chunk - 1) / chunk);
    state.counters["heap_bytes_per_byte"] =
        static_cast<double>(allocated) / iterations / static_cast<double>(kFileBytes);
    conn.Close();
    link.pool->Close();
}

// Request size limits of 1 MB (the common one), 4 MiB and 16 MiB: fewer round trips per file,
// but chunks that no longer stay in the cache between their read and their send.
BENCHMARK(BM_ElicitedFileUpload)
    ->Arg(1000000)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

}  // namespace
}  // namespace zembrica
