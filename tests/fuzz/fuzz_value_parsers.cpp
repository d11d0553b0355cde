// Feeds arbitrary input to the typed-value text parsers (bound texts from the host) and to the
// renderer of wire bytes (fields from the server). The first byte picks the target; the rest
// is the text or the field. Whatever a parser accepts must render to a text that parses back
// to the same value; a refusal must say why; rendering any bytes under any type must not
// read outside them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "zembricasql/values/ZembricaValue.h"
#include "zembricasql/values/datetime.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool sameBytes(const ZembricaValue& a, const ZembricaValue& b) {
    return a.byteArray() == b.byteArray() && a.CookedDataType() == b.CookedDataType() &&
           a.storedScale() == b.storedScale();
}

// A parser's result: refused with a reason, or present with no error.
bool accepted(const ZembricaValue& value) {
    if (value.Err()) {
        check(!value.Valid() && value.CookedDataType() == 0 && value.Bytes().empty());
        check(!value.Err().text().empty());
        return false;
    }
    check(value.Valid());
    return true;
}

// Accepted texts render to a text that reads back to the same bytes.
void checkRoundTrip(ZembricaValue (*parse)(std::string_view), std::string_view text) {
    const ZembricaValue value = parse(text);
    if (!accepted(value)) return;
    const std::string rendered = value.String();
    const ZembricaValue again = parse(rendered);
    check(accepted(again));
    check(sameBytes(value, again));
}

// Accepted PERIOD texts render stably: "-00:00" reads as a different zone byte than "+00:00"
// but both render as "+00:00", so the text, not the bytes, is compared after one pass.
void checkStableText(ZembricaValue (*parse)(std::string_view), std::string_view text) {
    const ZembricaValue value = parse(text);
    if (!accepted(value)) return;
    const std::string rendered = value.String();
    const ZembricaValue again = parse(rendered);
    check(accepted(again));
    check(again.String() == rendered);
}

void checkFloat(std::string_view text) {
    const ZembricaValue value = ParseZembricaValueFloat(text);
    if (!accepted(value)) return;
    const double number = std::get<double>(value.AsHostType());
    const ZembricaValue again = ParseZembricaValueFloat(value.String());
    check(accepted(again));
    check(std::isnan(number) ? std::isnan(std::get<double>(again.AsHostType())) : sameBytes(value, again));
}

void renderWireBytes(std::span<const uint8_t> input) {
    if (input.size() < 3) return;
    const auto type = static_cast<uint16_t>((input[0] << 8) | input[1]);
    const uint8_t scale = input[2];
    const ZembricaValue value = newZembricaValue(type, scale, input.subspan(3));
    std::string text;
    value.appendString(text);
    (void)value.AsHostType();
    (void)value.Scale();
    // The cooked codes that carry binary layouts, whatever the first two bytes say.
    static constexpr uint16_t kBinaryTypes[] = {480, 484, 496, 500, 600, 604, 752, 756, 832, 836, 840, 844, 848};
    const ZembricaValue binary =
        newZembricaValue(kBinaryTypes[type % std::size(kBinaryTypes)], scale, input.subspan(3));
    text.clear();
    binary.appendString(text);
    (void)binary.AsHostType();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 11) {
        case 0:
            checkRoundTrip(ParseZembricaValueDecimal, text);
            break;
        case 1:
            checkRoundTrip(ParseZembricaValueNumber, text);
            break;
        case 2:
            checkFloat(text);
            break;
        case 3:
            checkRoundTrip(ParseZembricaValueDateInteger, text);
            break;
        case 4:
            checkStableText(ParseZembricaValuePeriodDate, text);
            break;
        case 5:
            checkStableText(ParseZembricaValuePeriodTime, text);
            break;
        case 6:
            checkStableText(ParseZembricaValuePeriodTimeWithTimeZone, text);
            break;
        case 7:
            checkStableText(ParseZembricaValuePeriodTimestamp, text);
            break;
        case 8:
            checkStableText(ParseZembricaValuePeriodTimestampWithTimeZone, text);
            break;
        case 9: {
            // Binding adjustments on a parsed DECIMAL: never a wrapped value.
            const ZembricaValue parsed = ParseZembricaValueDecimal(text.substr(std::min<size_t>(text.size(), 2)));
            if (!accepted(parsed) || text.size() < 2) break;
            ZembricaValue scaled = parsed;
            scaled.adjustDecimalScale(static_cast<uint8_t>(data[1] % 39), static_cast<uint8_t>(data[2] % 40));
            if (!scaled.Err()) {
                check(scaled.Bytes().size() <= 16 && scaled.Scale() >= parsed.Scale());
                // The same number at a finer scale: equal once trailing zeros are dropped.
                check(sameBytes(ParseZembricaValueNumber(scaled.String()), ParseZembricaValueNumber(parsed.String())));
            }
            (void)parsed.adjustByteLength(data[1], data[2]);
            break;
        }
        default:
            renderWireBytes({data + 1, size - 1});
            break;
    }
    return 0;
}
