#include "zembricasql/csv/FileExporterCSV.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>

#include "zembricasql/csv/csv_text.h"

namespace zembrica {

namespace {

// Exponent form with the fewest digits that read back to the same double: a point only when
// the mantissa has more than one digit, a sign and at least two digits in the exponent.
std::string_view exponentFloat(std::span<char, 32> digits, double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    const std::to_chars_result written =
        std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::scientific);
    return std::string_view(digits.data(), written.ptr);
}

bool needsQuotes(std::string_view text, std::string_view separator, std::string_view quote) {
    for (const char c : text) {
        if (c == '\r' || c == '\n') return true;
    }
    return text.find(quote) != std::string_view::npos || text.find(separator) != std::string_view::npos;
}

// Writes one field's text. Every kind of value goes through here, numbers and byte arrays too:
// a separator or quote may be a minus sign, a point, a letter or a blank, which their texts hold.
void appendField(std::string& out, std::string_view text, std::string_view separator, std::string_view quote) {
    if (text.empty()) {
        out += quote;
        out += quote;
        return;
    }
    if (!needsQuotes(text, separator, quote)) {
        out += text;
        return;
    }
    out += quote;
    size_t from = 0;
    for (size_t at = text.find(quote); at != std::string_view::npos; at = text.find(quote, from)) {
        out.append(text.substr(from, at + quote.size() - from));
        out += quote;
        from = at + quote.size();
    }
    out.append(text.substr(from));
    out += quote;
}

}  // namespace

fileExporterCSV::fileExporterCSV(std::unique_ptr<fileExporterBase> base, std::string_view separator,
                                 std::string_view quote)
    : m_base(std::move(base)) {
    std::tie(m_sFieldSeparator, m_rFieldSeparator) = firstCharacter(separator);
    std::tie(m_sFieldQuote, m_rFieldQuote) = firstCharacter(quote);
    m_nQuoteLen = m_sFieldQuote.size();
    m_buffer.reserve(kWriteBufferBytes);
}

fileExporterCSV::~fileExporterCSV() { close(); }

void fileExporterCSV::formatRecord(std::string& out, std::span<const HostValue> values, std::string_view separator,
                                   std::string_view quote) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += separator;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    // null: an empty field
                } else if constexpr (std::is_same_v<T, double>) {
                    std::array<char, 32> digits;
                    appendField(out, exponentFloat(digits, value), separator, quote);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    appendField(out, value, separator, quote);
                } else if constexpr (std::is_same_v<T, ValueBytes>) {
                    appendField(out, fmt::format("{}", goBytes(value.span())), separator, quote);
                } else {
                    const fmt::format_int digits(static_cast<int64_t>(value));
                    appendField(out, std::string_view(digits.data(), digits.size()), separator, quote);
                }
            },
            values[i]);
    }
    out += '\n';
}

Error fileExporterCSV::exportRecord(std::span<const HostValue> values, int64_t, bool) {
    if (m_errWrite) return m_errWrite;
    formatRecord(m_buffer, values, m_sFieldSeparator, m_sFieldQuote);
    if (m_buffer.size() >= kWriteBufferBytes) return flush();
    return Error();
}

Error fileExporterCSV::flush() {
    if (m_errWrite) return m_errWrite;
    if (m_buffer.empty()) return Error();
    m_errWrite = m_base->write(std::span(reinterpret_cast<const uint8_t*>(m_buffer.data()), m_buffer.size()));
    m_buffer.clear();
    return m_errWrite;
}

// A write that failed before was returned by the exportRecord call that made it, so close
// reports only what fails now: the last flush and the closing of the file.
Error fileExporterCSV::close() {
    if (m_base->m_file < 0) return Error();
    const Error flushed = m_errWrite ? Error() : flush();
    return chainError(flushed, m_base->close());
}

std::string fileExporterCSV::String() const {
    return fmt::format("fileExporterCSV: {} m_rFieldSeparator={} m_rFieldQuote={} m_RecNumber={}", m_base->String(),
                       static_cast<uint32_t>(m_rFieldSeparator), static_cast<uint32_t>(m_rFieldQuote), m_nRecordNumber);
}

}  // namespace zembrica
