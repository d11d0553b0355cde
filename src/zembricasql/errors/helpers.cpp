/*
 * Holds small helpers for UTF-8 truncation, decimal parsing, GMP digit counts, OID and time
 * formatting, process identity, command lines and pseudo-random numbers. Most functions stand
 * alone, but they also form a few chains. execCommandLine goes through parseCommandLine,
 * splitCommandLine and trimSpace, then calls execCommand. composeParseAllUint32 goes through
 * parseAllUint32 and parse10Uint32 to parse10Unsigned. fixedWidthBytes goes through limitWidthUTF8
 * to utf8CharLength. The only shared state is the generator engine, which g_mutexRandSeed guards;
 * it keeps its default seed until randSeed runs once.
 */
#include "zembricasql/errors/helpers.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include "zembricasql/errors/package_tables.h"

// The spawned program gets this process's environment through this pointer.
extern char** environ;

namespace zembrica {

// Guards both the seeded flag and every draw in randIntn, because one mt19937_64 engine is shared
// by all threads.
std::mutex g_mutexRandSeed;
bool g_bRandSeeded = false;

namespace {

// Byte length of the valid UTF-8 character that starts text[at], or 1 for a byte that does not
// start one (it then counts as a character of its own, like a replacement character).
size_t utf8CharLength(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // The bounds test makes a sequence cut off at the end of the text count as a one-byte
    // character instead of reading past it.
    auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    uint8_t lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to the final
    // return 1. "\xC3\xA9" gives 2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(at + 1) ? 2 : 1;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(at + 1) || !continuation(at + 2)) {
            return 1;
        }
        uint8_t second = byte(at + 1);
        // E0 80 80 (overlong) and ED A0 80 (a surrogate) are both rejected here and count as one
        // byte.
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
            return 1;  // overlong form or surrogate
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(at + 1) || !continuation(at + 2) || !continuation(at + 3)) {
            return 1;
        }
        uint8_t second = byte(at + 1);
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 1;  // overlong form or beyond U+10FFFF
        }
        return 4;
    }
    return 1;
}

// Parses into uint64_t and narrows only after the range test. from_chars accepts no sign or blank:
// "+5" stops at the first byte, so end != last and it is a syntax error. The empty text is also a
// syntax error. On overflow from_chars still moves end past all digits, so "99999999999999999999"
// passes the syntax test and reports out of range. "300" as uint8_t fails the max() test.
template <class T>
Result<T> parse10Unsigned(std::string_view text) {
    uint64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value, 10);
    if (text.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return Error::fromText(fmt::format("parsing \"{}\": invalid syntax", text));
    }
    if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max()) {
        return Error::fromText(fmt::format("parsing \"{}\": value out of range", text));
    }
    return static_cast<T>(value);
}

// Only the six ASCII white-space bytes count as space; locale plays no part.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A function-local static is built once, on first use, so each run repeats the same sequence until
// randSeed reseeds it.
std::mt19937_64& generator() {
    static std::mt19937_64 engine;  // default seed until randSeed
    return engine;
}

}  // namespace

// Stops at the first character that does not fit; it never skips ahead to a shorter one. "aé" with
// maxBytes 2 gives "a": 1 + 2 > 2. maxBytes 0 gives an empty view.
std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes) {
    size_t used = 0;
    while (used < text.size()) {
        size_t length = utf8CharLength(text, used);
        if (used + length > maxBytes) {
            break;
        }
        used += length;
    }
    return text.substr(0, used);
}

std::vector<uint8_t> fixedWidthBytes(std::string_view text, size_t width, uint8_t pad) {
    std::string_view kept = limitWidthUTF8(text, width);
    std::vector<uint8_t> out(kept.begin(), kept.end());
    // kept is at most width long, so resize only pads. "aé", width 2 and pad ' ' give 'a', ' '.
    out.resize(width, pad);
    return out;
}

std::vector<uint8_t> padByteSlice(std::span<const uint8_t> bytes, size_t minLength, uint8_t pad) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    if (out.size() < minLength) {
        out.resize(minLength, pad);
    }
    return out;
}

std::string coalesce(std::string_view first, std::string_view second) {
    return std::string(first.empty() ? second : first);
}

Result<uint8_t> parse10Uint8(std::string_view text) { return parse10Unsigned<uint8_t>(text); }
Result<uint16_t> parse10Uint16(std::string_view text) { return parse10Unsigned<uint16_t>(text); }
Result<uint32_t> parse10Uint32(std::string_view text) { return parse10Unsigned<uint32_t>(text); }

// Every byte that is not an ASCII digit separates numbers, so '-' never makes a value negative.
// "v1.22-beta3" gives 1, 22, 3.
std::vector<uint32_t> parseAllUint32(std::string_view text) {
    std::vector<uint32_t> numbers;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        Result<uint32_t> number = parse10Uint32(text.substr(start, i - start));
        // Only a range failure is possible for a run of digits: it reads as the largest value.
        numbers.push_back(number.ok() ? number.value() : std::numeric_limits<uint32_t>::max());
    }
    return numbers;
}

// Number i is scaled by 10^(digits*(groups-i-1)). With digits 2 and groups 3, "17.4.1" gives
// 17*10000 + 4*100 + 1 = 170401. The loop only runs for i < groups, so groups-i-1 never wraps;
// groups 0 gives 0.
uint32_t composeParseAllUint32(std::string_view text, unsigned digits, unsigned groups) {
    std::vector<uint32_t> numbers = parseAllUint32(text);
    size_t count = std::min<size_t>(numbers.size(), groups);
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t scale = 1;
        for (size_t k = 0; k < static_cast<size_t>(digits) * (groups - i - 1); ++k) {
            scale *= 10u;
        }
        result += numbers[i] * scale;
    }
    return result;
}

size_t bigIntDigitCount(mpz_srcptr value) {
    if (mpz_sgn(value) == 0) {
        return 1;
    }
    // mpz_sizeinbase may answer one too many for base 10; compare with 10^(n-1) to be exact.
    size_t digits = mpz_sizeinbase(value, 10);
    mpz_t power;
    mpz_init(power);
    mpz_ui_pow_ui(power, 10, digits - 1);
    // mpz_cmpabs ignores the sign, so -999 counts like 999. If mpz_sizeinbase said 4, 999 < 10^3
    // brings it back to 3.
    if (mpz_cmpabs(value, power) < 0) {
        --digits;
    }
    mpz_clear(power);
    return digits;
}

// The lookup matches the exact dotted text; unknown identifiers come back unchanged.
std::string formatOID(std::string_view dotted) {
    const auto& names = packageTables().g_mapOIDs;
    auto found = names.find(dotted);
    if (found == names.end()) {
        return std::string(dotted);
    }
    return fmt::format("{} {}", dotted, found->second);
}

std::string formatTime(std::chrono::system_clock::time_point time) {
    auto sinceEpoch = time.time_since_epoch();
    // floor, not truncation, keeps millis within 0..999 for times before the epoch. localtime_r
    // fills a caller-owned struct, so concurrent calls share nothing.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    return fmt::format("{:04}-{:02}-{:02}.{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string getOSProgramName() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // The first call, with no buffer, only reports the size needed, including the terminating NUL.
    // resize(strlen) drops that NUL and any slack.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return "";
    }
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    std::string path(4096, '\0');
    // readlink writes no terminating NUL. A result that fills the whole buffer may be cut off, so
    // it is treated as unknown.
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
        return "";
    }
    path.resize(static_cast<size_t>(n));
    return path;
#endif
}

std::string getOSProgramBaseName() {
    std::string path = getOSProgramName();
    if (path.empty()) {
        return ".";
    }
    // Trailing slashes are dropped, but "/" keeps its single slash and is returned whole.
    // "/usr/bin/tool/" gives "tool".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string getOSUserName() {
    // sysconf may answer -1, which selects the 16384-byte fallback.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // On ERANGE the buffer doubles until it reaches 1 MiB. A missing entry or any other error
    // leaves found null, which gives an empty name.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

int64_t getOSProcessID() { return static_cast<int64_t>(::getpid()); }

// Only the blank ' ' separates tokens; a tab inside the trimmed line stays in its token. `"my
// prog" -a "x y"` gives `"my prog"`, `-a` and `"x y"`, and a"b c"d stays one token.
std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::string_view line = trimSpace(commandLine);
    std::vector<std::string> tokens;
    std::string token;
    bool inToken = false;
    bool inQuotes = false;
    for (char c : line) {
        if (!inToken) {
            if (c == ' ') {
                continue;
            }
            inToken = true;
            // The opening character is never passed to the toggle below, so its quote is recorded
            // here.
            inQuotes = c == '"';
            token.assign(1, c);
            continue;
        }
        if (c == ' ' && !inQuotes) {
            tokens.push_back(std::move(token));
            token.clear();
            inToken = false;
            continue;
        }
        token += c;
        if (c == '"') {
            inQuotes = !inQuotes;
        }
    }
    if (inToken) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

Result<CommandLine> parseCommandLine(std::string_view commandLine) {
    std::vector<std::string> tokens = splitCommandLine(commandLine);
    if (tokens.empty()) {
        return Error::fromText("Program name is missing from command line");
    }
    std::string_view program = tokens.front();
    // Every leading and trailing quote is stripped, but only from the program; arguments keep
    // theirs.
    while (!program.empty() && program.front() == '"') {
        program.remove_prefix(1);
    }
    while (!program.empty() && program.back() == '"') {
        program.remove_suffix(1);
    }
    CommandLine parsed{std::string(program), std::vector<std::string>(tokens.begin() + 1, tokens.end())};
    return parsed;
}

Error execCommandLine(std::string_view commandLine) {
    Result<CommandLine> parsed = parseCommandLine(commandLine);
    if (!parsed.ok()) {
        return parsed.error();
    }
    return execCommand(parsed.value());
}

Error execCommand(const CommandLine& command) {
    std::vector<char*> argv;
    // The pointers refer to the strings inside command, which must outlive the posix_spawnp call.
    // argv[0] repeats the program, and the list ends in nullptr as exec requires.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // The program runs on its own: its standard streams are the null device, so it can
    // neither read the host's input nor write into the host's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // A program name without a slash is looked up in PATH; no shell is involved.
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Error::fromText(fmt::format("exec: \"{}\": {}", command.program, std::strerror(rc)));
    }
    // Collect the exit status in the background so that the finished program leaves no
    // zombie behind; the caller does not wait for it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return Error();
}

void randSeed() {
    std::lock_guard<std::mutex> lock(g_mutexRandSeed);
    // Repeated calls return early, so the seed is set once per process.
    if (g_bRandSeeded) {
        return;
    }
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    generator().seed(static_cast<uint64_t>(nanos.count()));
    g_bRandSeeded = true;
}

uint64_t randIntn(uint64_t n) {
    // n == 0 returns before taking the lock. uniform_int_distribution maps the engine's output
    // onto [0, n-1] without modulo bias.
    if (n == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutexRandSeed);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(generator());
}

}  // namespace zembrica
