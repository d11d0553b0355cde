// Names kept by the framework (a list of typed texts) and the UTF conversion of their texts.
// Name texts may hold logon data, so every copy is zeroed before it is freed.
#include <cstring>

#include "utfconvert/ConvertUTF.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zbgss_minor::fail;
using zbgss_minor::succeed;

// Releases elements 0 to count-1 through gssp_release_secure_buffer, then frees the array itself.
// gssp_duplicate_name passes only the number of elements already copied, so a partly filled array
// is rolled back without touching the unfilled slots.
void releaseElements(zbgss_name_elem_desc* elements, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        gssp_release_secure_buffer(nullptr, &elements[i].Name);
    }
    zbgss_free(elements);
}

// One conversion attempt into a target of `size` bytes. The input's units are copied into
// aligned storage first (a name's bytes carry no alignment promise); trailing bytes that do
// not make a whole unit are an incomplete character.
template <class S, class T, class Convert>
ConversionResult convertOnce(const zbgss_buffer_desc& input, unsigned char* target, size_t size, size_t& produced,
                             bool& no_memory, Convert convert) {
    // Whole units only: a 7-byte UTF-16 input gives 3 source units, and the one byte left over is
    // reported after the conversion.
    const size_t source_units = input.length / sizeof(S);
    const size_t target_units = size / sizeof(T);
    const size_t source_bytes = (source_units + 1) * sizeof(S);
    const size_t target_bytes = (target_units + 1) * sizeof(T);
    // Both scratch copies get one unit more than the counted units, and are zeroed before they are
    // freed.
    auto* aligned_source = static_cast<S*>(zbgss_alloc(source_bytes));
    auto* aligned_target = static_cast<T*>(zbgss_alloc(target_bytes));
    // sourceIllegal here only fills the return value; callers test no_memory before they look at
    // the result.
    if (aligned_source == nullptr || aligned_target == nullptr) {
        zbgss_free(aligned_source);
        zbgss_free(aligned_target);
        no_memory = true;
        return sourceIllegal;
    }
    std::memcpy(aligned_source, input.value, source_units * sizeof(S));
    const S* s = aligned_source;
    T* t = aligned_target;
    // The converter advances s and t as it goes. In strict mode, ill-formed input yields
    // sourceIllegal and a full target yields targetExhausted.
    ConversionResult result = convert(&s, s + source_units, &t, t + target_units, strictConversion);
    // A clean run that leaves a partial unit unread becomes sourceExhausted, so the caller reports
    // an incomplete character instead of silently dropping bytes.
    if (result == conversionOK && input.length % sizeof(S) != 0) {
        result = sourceExhausted;
    }
    // target_units * sizeof(T) never exceeds size, so the bytes produced, even by a failed run,
    // fit in the caller's buffer.
    produced = static_cast<size_t>(t - aligned_target) * sizeof(T);
    std::memcpy(target, aligned_target, produced);
    zbgss_secure_free(aligned_source, source_bytes);
    zbgss_secure_free(aligned_target, target_bytes);
    return result;
}

// Relies on from and to being different valid formats, as gssp_convert_utf ensures. For example,
// from GSSP_UTF8 with to not GSSP_UTF16 can only mean UTF-32, and the last branch is UTF-32 to
// UTF-16.
ConversionResult convertOnce(const zbgss_buffer_desc& input, int from, int to, unsigned char* target, size_t size,
                             size_t& produced, bool& no_memory) {
    if (from == GSSP_UTF8 && to == GSSP_UTF16) {
        return convertOnce<UTF8, UTF16>(input, target, size, produced, no_memory, ConvertUTF8toUTF16);
    }
    if (from == GSSP_UTF8) {
        return convertOnce<UTF8, UTF32>(input, target, size, produced, no_memory, ConvertUTF8toUTF32);
    }
    if (from == GSSP_UTF16 && to == GSSP_UTF8) {
        return convertOnce<UTF16, UTF8>(input, target, size, produced, no_memory, ConvertUTF16toUTF8);
    }
    if (from == GSSP_UTF16) {
        return convertOnce<UTF16, UTF32>(input, target, size, produced, no_memory, ConvertUTF16toUTF32);
    }
    if (to == GSSP_UTF8) {
        return convertOnce<UTF32, UTF8>(input, target, size, produced, no_memory, ConvertUTF32toUTF8);
    }
    return convertOnce<UTF32, UTF16>(input, target, size, produced, no_memory, ConvertUTF32toUTF16);
}

// Converts between two different UTF forms into a buffer of input length x factor + 1
// bytes, retrying with a factor larger by 0.25 while the target runs out. Every abandoned
// buffer is zeroed before it is freed, since the text may be a logon name.
ConversionResult convertInto(const zbgss_buffer_desc& input, int from, int to, double factor, zbgss_buffer_desc& out,
                             bool& no_memory) {
    no_memory = false;
    for (;;) {
        // For example, a 10-byte UTF-8 input going to UTF-16 with factor 2.25 gets 22 + 1 = 23
        // bytes, which is 11 units. After one targetExhausted the factor is 2.5, giving 26 bytes,
        // which is 13 units.
        const size_t size = static_cast<size_t>(static_cast<double>(input.length) * factor) + 1;
        auto* buffer = static_cast<unsigned char*>(zbgss_alloc(size));
        if (buffer == nullptr) {
            no_memory = true;
            return sourceIllegal;
        }
        size_t produced = 0;
        const ConversionResult result = convertOnce(input, from, to, buffer, size, produced, no_memory);
        // Only targetExhausted without a memory failure retries. Illegal or incomplete input, and
        // allocation failure, end the loop with the buffer already zeroed and freed.
        if (no_memory || result != conversionOK) {
            zbgss_secure_free(buffer, size);
            if (result == targetExhausted && !no_memory) {
                factor += 0.25;
                continue;
            }
            return result;
        }
        // The caller now owns buffer. Its length is the bytes produced, which can be fewer than
        // the bytes allocated.
        out.value = buffer;
        out.length = produced;
        return conversionOK;
    }
}

// Initial target bytes per input byte for each pair of forms. A guess that is too small only costs
// extra passes in convertInto.
double firstFactor(int from, int to) {
    if (from == GSSP_UTF8) {
        return to == GSSP_UTF16 ? 2.25 : 4.25;
    }
    if (from == GSSP_UTF16) {
        return to == GSSP_UTF8 ? 0.75 : 2.5;
    }
    return to == GSSP_UTF8 ? 0.35 : 0.75;
}

// Accepts any value from GSSP_UTF8 to GSSP_UTF32 inclusive. convertOnce tells apart only UTF-8,
// UTF-16 and the rest.
bool validFormat(int format) { return format >= GSSP_UTF8 && format <= GSSP_UTF32; }

// A null OID never matches, even another null. Two zero-length OIDs match without their elements
// being read.
bool sameOid(const zbgss_OID_desc* a, const zbgss_OID_desc* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return a->length == b->length && (a->length == 0 || std::memcmp(a->elements, b->elements, a->length) == 0);
}

}  // namespace

// Builds a one-element name. The text is duplicated, but the name type is stored as the caller's
// pointer, so that OID must outlive the name.
OM_uint32 gssp_import_name(OM_uint32* minor, const zbgss_buffer_desc* text, zbgss_OID name_type,
                           zbgss_name_desc** name) {
    if (text == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_IMPORT_NAME);
    }
    if (name_type == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_BAD_NAMETYPE, ZBGSS_MINOR_IMPORT_NAME);
    }
    if (name == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_BAD_NAME, ZBGSS_MINOR_IMPORT_NAME);
    }
    *name = nullptr;
    // On a failed allocation the other one may have succeeded, so both are freed.
    auto* result = static_cast<zbgss_name_desc*>(zbgss_alloc(sizeof(zbgss_name_desc)));
    auto* element = static_cast<zbgss_name_elem_desc*>(zbgss_alloc(sizeof(zbgss_name_elem_desc)));
    if (result == nullptr || element == nullptr) {
        zbgss_free(result);
        zbgss_free(element);
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    // A failed copy replaces whatever minor gssp_duplicate_buffer set with ZBGSS_MINOR_NO_MEMORY.
    const OM_uint32 major = gssp_duplicate_buffer(minor, text, &element->Name);
    if (ZBGSS_ERROR(major)) {
        zbgss_free(result);
        zbgss_free(element);
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    element->pNameType = name_type;
    result->Count = 1;
    result->pElements = element;
    result->pGssName = nullptr;
    *name = result;
    return succeed(minor);
}

// Only the first element is reported. The text is a fresh copy the caller must release; the name
// type is the stored pointer itself.
OM_uint32 gssp_display_name(OM_uint32* minor, const zbgss_name_desc* name, zbgss_buffer_desc* text,
                            zbgss_OID* name_type) {
    if (name == nullptr || name->Count == 0 || name->pElements == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_BAD_NAME, ZBGSS_MINOR_DISPLAY_NAME);
    }
    if (name_type != nullptr) {
        *name_type = name->pElements[0].pNameType;
    }
    if (text != nullptr) {
        const OM_uint32 major = gssp_duplicate_buffer(minor, &name->pElements[0].Name, text);
        if (ZBGSS_ERROR(major)) {
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
        }
    }
    return succeed(minor);
}

// A null input name succeeds with *copy left null.
OM_uint32 gssp_duplicate_name(OM_uint32* minor, const zbgss_name_desc* name, zbgss_name_desc** copy) {
    if (copy == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_BAD_NAME, ZBGSS_MINOR_DUPLICATE_NAME);
    }
    *copy = nullptr;
    if (name == nullptr) {
        return succeed(minor);
    }
    auto* result = static_cast<zbgss_name_desc*>(zbgss_alloc(sizeof(zbgss_name_desc)));
    if (result == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    // Count and pElements are tested together. A name with a count but no array copies as an empty
    // name with Count 0, since the allocator zeroes memory.
    if (name->Count != 0 && name->pElements != nullptr) {
        result->pElements = static_cast<zbgss_name_elem_desc*>(zbgss_alloc(name->Count * sizeof(zbgss_name_elem_desc)));
        if (result->pElements == nullptr) {
            zbgss_free(result);
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
        }
        for (size_t i = 0; i < name->Count; ++i) {
            result->pElements[i].pNameType = name->pElements[i].pNameType;
            if (ZBGSS_ERROR(gssp_duplicate_buffer(nullptr, &name->pElements[i].Name, &result->pElements[i].Name))) {
                // Rolls back just the i elements copied so far.
                releaseElements(result->pElements, i);
                zbgss_free(result);
                return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
            }
        }
        // Count is set only after every element is copied, so a failed copy never exposes a
        // half-filled count.
        result->Count = name->Count;
    }
    result->pGssName = nullptr;
    *copy = result;
    return succeed(minor);
}

// A null pointer, or a name already released, succeeds, and *name is nulled after a release, so a
// repeated call is harmless.
OM_uint32 gssp_release_name(OM_uint32* minor, zbgss_name_desc** name) {
    if (name == nullptr || *name == nullptr) {
        return succeed(minor);
    }
    zbgss_name_desc* target = *name;
    // A nonzero Count with no array is refused, and the name is left in place.
    if (target->Count != 0 && target->pElements == nullptr) {
        return fail(minor, ZBGSS_S_BAD_NAME, ZBGSS_MINOR_RELEASE_NAME);
    }
    releaseElements(target->pElements, target->Count);
    zbgss_free(target);
    *name = nullptr;
    return succeed(minor);
}

// Name comparison and export are not provided; both report ZBGSS_S_UNAVAILABLE.
OM_uint32 gssp_compare_name(OM_uint32* minor, zbgss_name_t, zbgss_name_t, int*) {
    return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE);
}

OM_uint32 gssp_export_name(OM_uint32* minor, zbgss_name_t, zbgss_buffer_t) {
    return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE);
}

// The output is cleared before the failure, so the caller never sees a stale name.
OM_uint32 gssp_canonicalize_name(OM_uint32* minor, zbgss_name_t, zbgss_OID, zbgss_name_t* output) {
    if (output != nullptr) {
        *output = nullptr;
    }
    return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE);
}

OM_uint32 gssp_convert_utf(OM_uint32* minor, const zbgss_buffer_desc* input, zbgss_buffer_desc* output,
                           const gssp_utf_convert_flags_t* flags) {
    // Empty input is refused as unreadable, not converted to an empty output.
    if (input == nullptr || output == nullptr || flags == nullptr || input->length == 0 || input->value == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_UTF_PARAMETER);
    }
    if (!validFormat(flags->InputFormat) || !validFormat(flags->OutputFormat)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_PARAMETER);
    }
    // The output is reset first, so every later failure leaves it empty.
    output->length = 0;
    output->value = nullptr;
    // Identical forms need no conversion or validation, only a byte copy.
    if (flags->InputFormat == flags->OutputFormat) {
        const OM_uint32 major = gssp_duplicate_buffer(minor, input, output);
        return ZBGSS_ERROR(major) ? fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY) : major;
    }
    bool no_memory = false;
    const ConversionResult result = convertInto(*input, flags->InputFormat, flags->OutputFormat,
                                                firstFactor(flags->InputFormat, flags->OutputFormat), *output,
                                                no_memory);
    if (no_memory) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    // sourceExhausted, which includes a trailing partial unit, maps to ZBGSS_MINOR_UTF_EXHAUSTED.
    // Every other conversion failure maps to ZBGSS_MINOR_UTF_ILLEGAL.
    if (result == sourceExhausted) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_EXHAUSTED);
    }
    if (result != conversionOK) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_UTF_ILLEGAL);
    }
    return succeed(minor);
}

// Converts only the first element whose type is one of the three UTF logon-data types. If there is
// none, it succeeds with the output untouched. flags->InputFormat is not used; the element's type
// decides the source form.
OM_uint32 gssp_convertname_utf(OM_uint32* minor, const zbgss_name_desc* name, zbgss_buffer_desc* output,
                               const gssp_utf_convert_flags_t* flags) {
    if (name == nullptr || output == nullptr || flags == nullptr || !validFormat(flags->OutputFormat)) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_UTF_PARAMETER);
    }
    for (size_t i = 0; i < name->Count && name->pElements != nullptr; ++i) {
        const zbgss_name_elem_desc& element = name->pElements[i];
        int format = 0;
        if (sameOid(element.pNameType, GSS_C_NT_ZBAT_MECHDATA_UTF8)) {
            format = GSSP_UTF8;
        } else if (sameOid(element.pNameType, GSS_C_NT_ZBAT_MECHDATA_UTF16)) {
            format = GSSP_UTF16;
        } else if (sameOid(element.pNameType, GSS_C_NT_ZBAT_MECHDATA_UTF32)) {
            format = GSSP_UTF32;
        } else {
            continue;
        }
        // Strict conversion is forced whatever the caller's flags request.
        const gssp_utf_convert_flags_t strict = {format, flags->OutputFormat, GSSP_UTF_STRICT_CONVERSION};
        // A separate minor lets the conversion's reason travel out as this call's minor under a
        // plain ZBGSS_S_FAILURE major.
        OM_uint32 conversion_minor = 0;
        const OM_uint32 major = gssp_convert_utf(&conversion_minor, &element.Name, output, &strict);
        if (ZBGSS_ERROR(major)) {
            return fail(minor, ZBGSS_S_FAILURE, conversion_minor);
        }
        return succeed(minor);
    }
    return succeed(minor);
}
