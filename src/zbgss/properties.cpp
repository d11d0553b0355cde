// Mechanism properties and QOP words. A mechanism's properties are a run of records in its
// MechPropBuffer; the walk is bounded so that a damaged buffer ends it with an error
// instead of a read past the end. The QOP helpers translate between QOP numbers 0-3 and the
// words Default, Low, Medium and High for the mechanisms that honour a QOP.
#include <cstring>

#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using zbgss_minor::fail;
using zbgss_minor::succeed;

// memcpy allows an unaligned offset; the value is read in host byte order.
uint16_t readNative16(const unsigned char* p) {
    uint16_t value = 0;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// Whether the mechanism ignores the QOP (property 111); the walk's failure otherwise.
OM_uint32 ignoresQop(OM_uint32* minor, zbgss_OID mech, bool& ignores) {
    int32_t value = 0;
    const OM_uint32 major = gssp_inquire_one_mech_property_boolean(minor, mech, ZBGSS_PROP_MECHANISM_IGNORES_QOP, &value);
    ignores = value != 0;
    return major;
}

// The value of an integer or boolean property record; a record of another type fails.
OM_uint32 inquireNumericProperty(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number, uint32_t type,
                                 int32_t* value) {
    if (value == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    const zbgss_data_mech_prop_t* found = nullptr;
    const OM_uint32 major = gssp_inquire_one_mech_property_frame(minor, mech, number, &found);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (found->zbgss_Type != type) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    *value = found->zbgss_Value;
    return succeed(minor);
}

// Copies strlen(text) bytes, so the terminating NUL is not counted in the length.
OM_uint32 newTextBuffer(OM_uint32* minor, const char* text, zbgss_buffer_t out) {
    const zbgss_buffer_desc source = {std::strlen(text), const_cast<char*>(text)};
    return gssp_duplicate_buffer(minor, &source, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Property records.

OM_uint32 gssp_inquire_one_mech_property_frame(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                               const zbgss_data_mech_prop_t** record) {
    // A negative index means the OID names no configured mechanism.
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    // The pointer returned is into this shared buffer, not a copy, and is only as lasting as the
    // buffer.
    const zbgss_buffer_desc& buffer = pMechInfo[index].MechPropBuffer;
    if (buffer.length == 0 || buffer.value == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MECH_PROPERTIES);
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer.value);
    size_t offset = 0;
    // Records are at least 12 bytes, a multiple of 4 long (so that each stays aligned), and
    // lie wholly inside the buffer; anything else ends the walk.
    while (buffer.length - offset >= ZBGSS_PROP_VALUE_RECORD_SIZE) {
        // Each record starts with its id at byte 0 and its length at byte 2.
        const uint16_t data_id = readNative16(bytes + offset);
        const uint16_t length = readNative16(bytes + offset + 2);
        // For example, a 40-byte buffer holding records of 12, 16 and 12 bytes is visited at
        // offsets 0, 12 and 28, and the walk stops at 40. A length of 14 stops it at once. Without
        // the minimum, a zero length would never advance the offset.
        if (length < ZBGSS_PROP_VALUE_RECORD_SIZE || length % 4 != 0 || length > buffer.length - offset) {
            break;
        }
        if (data_id == number) {
            if (record != nullptr) {
                *record = reinterpret_cast<const zbgss_data_mech_prop_t*>(bytes + offset);
            }
            return succeed(minor);
        }
        offset += length;
    }
    // A missing property and a damaged buffer both end here with the same minor,
    // ZBGSS_MINOR_PROPERTY_BUFFER.
    return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_PROPERTY_BUFFER);
}

OM_uint32 gssp_inquire_one_mech_property(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                         zbgss_data_mech_prop_t** record) {
    if (record == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    *record = nullptr;
    const zbgss_data_mech_prop_t* found = nullptr;
    const OM_uint32 major = gssp_inquire_one_mech_property_frame(minor, mech, number, &found);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    // Unlike the frame call, this returns a private copy of the whole record, sized by its own
    // length field, which the caller owns.
    auto* copy = static_cast<zbgss_data_mech_prop_t*>(zbgss_alloc(found->zbgss_Length));
    if (copy == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(copy, found, found->zbgss_Length);
    *record = copy;
    return succeed(minor);
}

OM_uint32 gssp_inquire_one_mech_property_int(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                             int32_t* value) {
    return inquireNumericProperty(minor, mech, number, ZBGSS_PROP_INTEGER, value);
}

OM_uint32 gssp_inquire_one_mech_property_boolean(OM_uint32* minor, const zbgss_OID_desc* mech, uint16_t number,
                                                 int32_t* value) {
    return inquireNumericProperty(minor, mech, number, ZBGSS_PROP_BOOLEAN, value);
}

// The text lies inside the record at ZBGSS_PROP_TEXT_OFFSET and is given by pointer and length;
// nothing here promises a NUL after it.
bool zbgss_INT_PropertyText(const zbgss_data_mech_prop_t* record, const char** text, size_t* length) {
    if (record == nullptr || record->zbgss_Type != ZBGSS_PROP_STRING) {
        return false;
    }
    const size_t n = record->zbgss_String.zbgss_TextLength;
    // Refuses a text length that would run past the record's end.
    if (ZBGSS_PROP_TEXT_OFFSET + n > record->zbgss_Length) {
        return false;
    }
    if (text != nullptr) {
        *text = reinterpret_cast<const char*>(record) + ZBGSS_PROP_TEXT_OFFSET;
    }
    if (length != nullptr) {
        *length = n;
    }
    return true;
}

OM_uint32 gssp_inquire_properties_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t properties) {
    if (properties == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_PROPERTIES);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_MECH_PROPERTIES);
    }
    // The whole property buffer is copied as is, with no walk or validation.
    return gssp_duplicate_buffer(minor, &pMechInfo[index].MechPropBuffer, properties);
}

OM_uint32 gssp_inquire_elements_for_mech(OM_uint32* minor, zbgss_OID mech, void* context,
                                         zbgss_element_callback callback) {
    if (callback == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ONE_MECH_PROPERTY);
    }
    return zbgss_INT_WalkMechanismElements(minor, index, context, callback);
}

// ---------------------------------------------------------------------------------------
// QOP numbers and words.

OM_uint32 gssp_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    // QOP translation is the mechanism's own operation from its function table; a null entry means
    // the mechanism offers none.
    const auto operation = pMechInfo[index].MechFtnTable.ftn_gssp_qop_int_to_string;
    if (operation == nullptr) {
        return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
    }
    return operation(minor, mech, qop, text);
}

OM_uint32 gssp_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const auto operation = pMechInfo[index].MechFtnTable.ftn_gssp_qop_string_to_int;
    if (operation == nullptr) {
        return fail(minor, ZBGSS_S_UNAVAILABLE, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
    }
    return operation(minor, mech, text, qop);
}

// Serves mechanisms that honour a QOP: one that ignores it is refused before the number is
// checked.
OM_uint32 gssp_qop_int_to_string_DLMH(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    if (text == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    bool ignores = false;
    const OM_uint32 major = ignoresQop(minor, mech, ignores);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (ignores) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    }
    // Keeps qop inside the 4 entries of QopMap; for example, 2 gives "Medium".
    if (qop > 3) {
        return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    return newTextBuffer(minor, QopMap[qop].pszQopString, text);
}

OM_uint32 gssp_qop_string_to_int_DLMH(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    if (text == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (qop == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    bool ignores = false;
    const OM_uint32 major = ignoresQop(minor, mech, ignores);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (ignores) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    }
    // An empty or null text matches no word.
    if (text->length == 0 || text->value == nullptr) {
        return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const char* word = static_cast<const char*>(text->value);
    // For example, "M" gives 2 and "medium" gives 2, but "m", "med" and "Mediums" match nothing
    // and fail with ZBGSS_S_BAD_QOP.
    for (const zbgss_qop_map_t& entry : QopMap) {
        // A single letter must match exactly; a word must match whole, ignoring case.
        const bool matches = text->length == 1
                                 ? word[0] == entry.QopShortcut
                                 : text->length == std::strlen(entry.pszQopString) &&
                                       gssp_strncasecmp(word, entry.pszQopString, text->length) == 0;
        if (matches) {
            *qop = entry.QopInteger;
            return succeed(minor);
        }
    }
    return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_BAD_ARGUMENT);
}

// The counterpart for mechanisms that ignore the QOP: any number maps to "Default", and a
// mechanism that honours the QOP is refused.
OM_uint32 gssp_qop_int_to_string_None(OM_uint32* minor, zbgss_OID mech, OM_uint32, zbgss_buffer_t text) {
    if (text == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    bool ignores = false;
    const OM_uint32 major = ignoresQop(minor, mech, ignores);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (!ignores) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    }
    return newTextBuffer(minor, QopMap[0].pszQopString, text);
}

// Any text, even a null one, yields QOP 0 once the mechanism is known to ignore the QOP.
OM_uint32 gssp_qop_string_to_int_None(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t, OM_uint32* qop) {
    if (qop == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    bool ignores = false;
    const OM_uint32 major = ignoresQop(minor, mech, ignores);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (!ignores) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
    }
    *qop = 0;
    return succeed(minor);
}

// Only QOP 0 is accepted. It maps to the mechanism's configured legacy QOP, which must be present,
// as a nonzero LegacyQopCount shows.
OM_uint32 gssp_mechqop_to_algqop(OM_uint32* minor, const zbgss_OID_desc* mech, OM_uint32 qop, AlgQOP* alg_qop) {
    if (alg_qop == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_ALG_QOP);
    }
    if (qop != 0) {
        return fail(minor, ZBGSS_S_BAD_QOP, ZBGSS_MINOR_ALG_QOP);
    }
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_ALG_QOP);
    }
    if (pMechInfo[index].LegacyQopCount == 0) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_LEGACY_QOP);
    }
    *alg_qop = pMechInfo[index].QopInfo.AlgQop;
    return succeed(minor);
}
