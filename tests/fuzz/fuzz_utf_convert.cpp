// Feeds arbitrary text to the UTF converters, directly and through the library's buffer
// conversion. The first byte chooses the formats and strict or lenient conversion; a strict
// conversion that succeeds must convert back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utfconvert/ConvertUTF.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Units of the given width read from the bytes (native order), the last partial unit dropped.
template <typename Unit>
std::vector<Unit> unitsOf(const uint8_t* data, size_t size, size_t width) {
    std::vector<Unit> units(size / width);
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t value = 0;
        std::memcpy(&value, data + i * width, width);
        units[i] = static_cast<Unit>(value);
    }
    return units;
}

// One converter call into a target four units per source unit long (room for any result).
template <typename From, typename To>
ConversionResult convert(ConversionResult (*call)(const From**, const From*, To**, To*, ConversionFlags),
                         const std::vector<From>& source, std::vector<To>& target, ConversionFlags flags) {
    target.assign(source.size() * 4 + 4, 0);
    const From* in = source.data();
    To* out = target.data();
    const ConversionResult result = call(&in, source.data() + source.size(), &out, target.data() + target.size(), flags);
    if (in < source.data() || in > source.data() + source.size() || out < target.data() ||
        out > target.data() + target.size()) {
        __builtin_trap();
    }
    target.resize(static_cast<size_t>(out - target.data()));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t choice = data[0];
    const ConversionFlags flags = (choice & 0x80) != 0 ? lenientConversion : strictConversion;
    ++data;
    --size;
    switch (choice % 4) {
        case 0: {  // UTF-8 to UTF-16 and UTF-32, and back when strict and whole
            const std::vector<UTF8> text(data, data + size);
            std::vector<UTF16> wide;
            std::vector<UTF32> wider;
            std::vector<UTF8> back;
            if (convert(ConvertUTF8toUTF16, text, wide, flags) == conversionOK && flags == strictConversion) {
                if (convert(ConvertUTF16toUTF8, wide, back, strictConversion) != conversionOK || back != text) {
                    __builtin_trap();
                }
            }
            if (convert(ConvertUTF8toUTF32, text, wider, flags) == conversionOK && flags == strictConversion) {
                if (convert(ConvertUTF32toUTF8, wider, back, strictConversion) != conversionOK || back != text) {
                    __builtin_trap();
                }
            }
            (void)isLegalUTF8Sequence(text.data(), text.data() + text.size());
            break;
        }
        case 1: {  // UTF-16 to UTF-8 and UTF-32
            const std::vector<UTF16> text = unitsOf<UTF16>(data, size, 2);
            std::vector<UTF8> narrow;
            std::vector<UTF32> wider;
            convert(ConvertUTF16toUTF8, text, narrow, flags);
            convert(ConvertUTF16toUTF32, text, wider, flags);
            break;
        }
        case 2: {  // UTF-32 to UTF-8 and UTF-16
            const std::vector<UTF32> text = unitsOf<UTF32>(data, size, 4);
            std::vector<UTF8> narrow;
            std::vector<UTF16> wide;
            convert(ConvertUTF32toUTF8, text, narrow, flags);
            convert(ConvertUTF32toUTF16, text, wide, flags);
            break;
        }
        default: {  // the library's conversion of a buffer, every pair of formats
            const gssp_utf_convert_flags_t formats{1 + (choice >> 2) % 3, 1 + (choice >> 4) % 3,
                                                   flags == lenientConversion ? GSSP_UTF_LENIENT_CONVERSION
                                                                              : GSSP_UTF_STRICT_CONVERSION};
            std::vector<uint8_t> copy(data, data + size);
            zbgss_buffer_desc input{copy.size(), copy.empty() ? nullptr : copy.data()};
            zbgss_buffer_desc output{};
            gssp_convert_utf(nullptr, &input, &output, &formats);
            gssp_release_buffer(nullptr, &output);
            break;
        }
    }
    return 0;
}
