// Small text, number, time and process helpers shared by the whole driver. None of them
// keeps state except randSeed's once-per-process flag; none throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmp.h>

#include "zembricasql/errors/errors.h"

namespace zembrica {

// --- Text and bytes ---------------------------------------------------------------------

// The longest prefix of whole UTF-8 characters that is at most maxBytes long. A character is
// never cut: one that would end beyond the limit is left out whole. Bytes that do not form a
// valid character count as one byte each.
std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes);

// Exactly width bytes: limitWidthUTF8 of the text, right-padded with the pad byte.
std::vector<uint8_t> fixedWidthBytes(std::string_view text, size_t width, uint8_t pad);

// The bytes right-padded with the pad byte to minLength; longer input is returned unchanged.
std::vector<uint8_t> padByteSlice(std::span<const uint8_t> bytes, size_t minLength, uint8_t pad);

// The first text unless it is empty, else the second.
std::string coalesce(std::string_view first, std::string_view second);

// --- Numbers in texts -------------------------------------------------------------------

// The decimal text as an unsigned value: ASCII digits only, within range. Otherwise an error
// 'parsing "TEXT": invalid syntax' or 'parsing "TEXT": value out of range'.
Result<uint8_t> parse10Uint8(std::string_view text);
Result<uint16_t> parse10Uint16(std::string_view text);
Result<uint32_t> parse10Uint32(std::string_view text);

// Every run of digits in the text as a number; a run too large for 32 bits gives 4294967295.
std::vector<uint32_t> parseAllUint32(std::string_view text);

// The first `groups` numbers of the text put together, each taking `digits` decimal places:
// "1.2.3" with 1 digit and 3 groups gives 123, "1.2" gives 120. Wraps like unsigned 32-bit
// arithmetic; a text without digits gives 0.
uint32_t composeParseAllUint32(std::string_view text, unsigned digits, unsigned groups);

// The number of decimal digits of the absolute value (1 for zero).
size_t bigIntDigitCount(mpz_srcptr value);

// --- Certificates -----------------------------------------------------------------------

// The dotted identifier, then a blank and its name when the driver knows one:
// "2.5.4.3 X500-CommonName", "1.2.3.4".
std::string formatOID(std::string_view dotted);

// --- Time -------------------------------------------------------------------------------

// Local time as "YYYY-MM-DD.HH:MM:SS.mmm" (the first field of a log line).
std::string formatTime(std::chrono::system_clock::time_point time);

// --- The running process ----------------------------------------------------------------

// Full path of the running executable; empty when the platform cannot tell.
std::string getOSProgramName();
// Base name of that path; "." when the platform cannot tell.
std::string getOSProgramBaseName();
// Login name of the user running the process; empty when it cannot be found.
std::string getOSUserName();
int64_t getOSProcessID();

// --- Command lines ----------------------------------------------------------------------

// Splits at blanks outside double quotes; quotes stay in the tokens, there is no escape
// character, and an unclosed quote keeps the rest of the line in one token.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

struct CommandLine {
    std::string program;             // first token with double quotes removed from both ends
    std::vector<std::string> args;   // the other tokens exactly as split
};

// Error "Program name is missing from command line" when there is no token.
Result<CommandLine> parseCommandLine(std::string_view commandLine);

// Starts the program with its arguments (directly, without a shell), does not wait for it and
// does not read its output. The parse error, or the system's reason when it cannot start.
Error execCommandLine(std::string_view commandLine);

// The same for a command already split into its program and arguments.
Error execCommand(const CommandLine& command);

// --- Pseudo-random numbers --------------------------------------------------------------

// The process-wide pseudo-random generator (host order, retry spread): not for security.
extern std::mutex g_mutexRandSeed;
extern bool g_bRandSeeded;

// Seeds the generator with the current time in nanoseconds, once per process.
void randSeed();

// A pseudo-random number in [0, n); 0 when n is 0.
uint64_t randIntn(uint64_t n);

}  // namespace zembrica
