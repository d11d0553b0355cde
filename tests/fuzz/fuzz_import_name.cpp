// Feeds arbitrary name texts to the framework's name import under each name type it knows
// (the first byte chooses it), then displays, duplicates and converts the name and releases
// everything.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zbgss/gssp_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Eight entries with a null last, so choice % 8 keeps the low three bits of the first byte and
    // also drives an import with no name type.
    const zbgss_OID types[] = {GSS_C_NT_ZBAT_MECHDATA,      GSS_C_NT_ZBAT_MECHDATA_UTF8,
                               GSS_C_NT_ZBAT_MECHDATA_UTF16, GSS_C_NT_ZBAT_MECHDATA_UTF32,
                               GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA, GSS_C_NT_HOSTBASED_SERVICE,
                               GSS_C_NT_ANONYMOUS,          nullptr};
    const uint8_t choice = data[0];
    // For example, choice 0x0B gives 11 % 8 = 3, the UTF-16 entry.
    const zbgss_OID type = types[choice % (sizeof types / sizeof types[0])];
    std::vector<uint8_t> text(data + 1, data + size);
    // An empty text is given as a null pointer with length 0.
    zbgss_buffer_desc input{text.size(), text.empty() ? nullptr : text.data()};
    zbgss_name_desc* name = nullptr;
    // Stops when the import fails or yields no name, since every later call needs one.
    if (ZBGSS_ERROR(gssp_import_name(nullptr, &input, type, &name)) || name == nullptr) {
        return 0;
    }
    zbgss_buffer_desc shown{};
    zbgss_OID shownType = nullptr;
    gssp_display_name(nullptr, name, &shown, &shownType);
    gssp_release_buffer(nullptr, &shown);
    zbgss_name_desc* copy = nullptr;
    if (!ZBGSS_ERROR(gssp_duplicate_name(nullptr, name, &copy))) {
        gssp_release_name(nullptr, &copy);
    }
    // The same byte also picks the conversion: bits 3 and up give 1 + (choice >> 3) % 3, so 0x0B
    // gives 1 + 1 % 3 = 2; bit 7 picks lenient over strict.
    const gssp_utf_convert_flags_t flags{GSSP_UTF8, 1 + (choice >> 3) % 3,
                                         (choice & 0x80) != 0 ? GSSP_UTF_LENIENT_CONVERSION
                                                              : GSSP_UTF_STRICT_CONVERSION};
    zbgss_buffer_desc converted{};
    // The result is ignored; the converted buffer is released either way.
    gssp_convertname_utf(nullptr, name, &converted, &flags);
    gssp_release_buffer(nullptr, &converted);
    // The imported name is released last, after its copy.
    gssp_release_name(nullptr, &name);
    return 0;
}
