// Buffers, OIDs and OID sets of the security library: deep copies, comparisons, releases,
// the repackaging of objects a mechanism allocated, and the DER form of dotted OID texts.
#include <cstdio>
#include <cstring>

#include "zbgss/gssp_helpers.h"

namespace {

using zbgss_minor::fail;
using zbgss_minor::succeed;

// Equal means equal length and equal bytes. Two zero-length OIDs compare equal without their
// element pointers being read.
bool oidsEqual(const zbgss_OID_desc& a, const zbgss_OID_desc& b) {
    return a.length == b.length && (a.length == 0 || std::memcmp(a.elements, b.elements, a.length) == 0);
}

// Copies an OID's contents into a record of a set; false when memory runs out.
bool copyOidInto(const zbgss_OID_desc& source, zbgss_OID_desc& destination) {
    // The record starts as length with null elements, so after an empty source or a failed
    // allocation it holds no pointer. On failure its length is reset to 0.
    destination.length = source.length;
    destination.elements = nullptr;
    if (source.length == 0) {
        return true;
    }
    destination.elements = zbgss_alloc(source.length);
    if (destination.elements == nullptr) {
        destination.length = 0;
        return false;
    }
    std::memcpy(destination.elements, source.elements, source.length);
    return true;
}

// The scan compares by content, not by pointer, so an equal copy of a member counts as present.
bool setContains(const zbgss_OID_set_desc& set, const zbgss_OID_desc& oid) {
    for (size_t i = 0; i < set.count; ++i) {
        if (oidsEqual(set.elements[i], oid)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Buffers.

OM_uint32 gssp_duplicate_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination) {
    // Copying nothing into nothing is success. With only one side missing, the error says which
    // side: an inaccessible read or an inaccessible write.
    if (source == nullptr && destination == nullptr) {
        return succeed(minor);
    }
    if (source == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_DUPLICATE_BUFFER);
    }
    if (destination == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_DUPLICATE_BUFFER);
    }
    // The destination is cleared before the source is examined, so it is empty after an empty
    // source and after a failed allocation.
    destination->length = 0;
    destination->value = nullptr;
    // A zero length or a null value both give an empty destination with no allocation.
    if (source->length == 0 || source->value == nullptr) {
        return succeed(minor);
    }
    destination->value = zbgss_alloc(source->length);
    if (destination->value == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(destination->value, source->value, source->length);
    destination->length = source->length;
    return succeed(minor);
}

// A null buffer is accepted. Resetting the fields makes a second release see a null value.
OM_uint32 gssp_release_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer) {
    if (buffer != nullptr) {
        // A buffer a context lent out goes back to it, wiped (zbgss_free sees to that).
        zbgss_free(buffer->value);
        buffer->value = nullptr;
        buffer->length = 0;
    }
    return succeed(minor);
}

OM_uint32 gssp_release_secure_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer) {
    if (buffer != nullptr) {
        // An empty buffer may still own an allocation (a secret that decrypted to nothing);
        // it is freed too, so that nothing leaks.
        zbgss_secure_free(buffer->value, buffer->length);
        buffer->value = nullptr;
        buffer->length = 0;
    }
    return succeed(minor);
}

// Moves a buffer the mechanism allocated into this library's allocator. It copies first, releases
// the original with the mechanism's own release function, then puts the copy into the same
// descriptor. A mechanism with no release function in its table leaves the buffer as it is.
OM_uint32 gssp_repackage_buffer(OM_uint32* minor, zbgss_buffer_desc* buffer, int mech_index) {
    if (!zbgss_INT_IsUsableMech(mech_index)) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_REPACKAGE_BUFFER);
    }
    const auto release = pMechInfo[mech_index].MechFtnTable.ftn_gssp_release_buffer;
    if (release == nullptr || buffer == nullptr) {
        return succeed(minor);
    }
    zbgss_buffer_desc copy{};
    OM_uint32 major = gssp_duplicate_buffer(minor, buffer, &copy);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    // The original is released only after the copy exists, so a failed copy leaves the caller's
    // buffer untouched.
    major = release(minor, buffer);
    if (ZBGSS_ERROR(major)) {
        // When the mechanism cannot release its original, the copy is dropped and the mechanism's
        // error returned, with the buffer as that release left it.
        gssp_release_buffer(nullptr, &copy);
        return major;
    }
    *buffer = copy;
    return succeed(minor);
}

// Acts only for mechanisms whose fRepackageBuffer flag is set. Errors are not returned; they are
// printed to standard output.
void zbgss_INT_RepackageBuffer(zbgss_buffer_desc* buffer, int mech_index) {
    if (!zbgss_INT_IsUsableMech(mech_index) || pMechInfo[mech_index].fRepackageBuffer == 0) {
        return;
    }
    const OM_uint32 major = gssp_repackage_buffer(nullptr, buffer, mech_index);
    if (ZBGSS_ERROR(major)) {
        std::printf("gssp_repackage_buffer returned %x.\n", major);
    }
}

// ---------------------------------------------------------------------------------------
// OIDs and OID sets.

OM_uint32 gssp_compare_oids(OM_uint32* minor, const zbgss_OID_desc* oid1, const zbgss_OID_desc* oid2, int* result) {
    // Any null argument, including the two inputs, is reported as an inaccessible write. *result
    // is 0 for equal OIDs and -1 for any difference, never an ordering.
    if (oid1 == nullptr || oid2 == nullptr || result == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_MECH_OID);
    }
    *result = oidsEqual(*oid1, *oid2) ? 0 : -1;
    return succeed(minor);
}

// Allocates one set descriptor, reporting out of memory when zbgss_alloc returns null.
OM_uint32 gssp_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    if (set == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_OID_SET);
    }
    *set = static_cast<zbgss_OID_set>(zbgss_alloc(sizeof(zbgss_OID_set_desc)));
    if (*set == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    return succeed(minor);
}

// Members are deep copies. Null members and members already present by content are skipped with
// success, so a set built only through this function never holds two equal OIDs.
OM_uint32 gssp_add_oid_set_member(OM_uint32* minor, const zbgss_OID_desc* member, zbgss_OID_set* set) {
    if (set == nullptr || *set == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_OID_SET);
    }
    zbgss_OID_set_desc& target = **set;
    if (member == nullptr || setContains(target, *member)) {
        return succeed(minor);
    }
    // Capacity is not stored but inferred: the array is full exactly when count is a multiple of
    // ZBGSS_OID_SET_GROWTH, zero included. Each growth adds ZBGSS_OID_SET_GROWTH records.
    if (target.count % ZBGSS_OID_SET_GROWTH == 0) {
        const size_t capacity = target.count + ZBGSS_OID_SET_GROWTH;
        auto* grown = static_cast<zbgss_OID>(zbgss_alloc(capacity * sizeof(zbgss_OID_desc)));
        if (grown == nullptr) {
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
        }
        if (target.count != 0) {
            std::memcpy(grown, target.elements, target.count * sizeof(zbgss_OID_desc));
        }
        // The old array is freed after its records are copied. The members' element buffers move
        // by pointer and are not copied again.
        zbgss_free(target.elements);
        target.elements = grown;
    }
    // When the member's bytes cannot be copied, the grown array is kept and count stays unchanged,
    // so the set remains consistent.
    if (!copyOidInto(*member, target.elements[target.count])) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    ++target.count;
    return succeed(minor);
}

// *present is 1 only for a non-null member found by content; a null member reads as absent.
OM_uint32 gssp_test_oid_set_member(OM_uint32* minor, const zbgss_OID_desc* member, const zbgss_OID_set_desc* set,
                                   int* present) {
    if (set == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_OID_SET);
    }
    if (present == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_OID_SET_FLAG);
    }
    *present = (member != nullptr && setContains(*set, *member)) ? 1 : 0;
    return succeed(minor);
}

// Equal means the same count and every member of set1 found in set2. For duplicate-free sets this
// is set equality, with order ignored.
OM_uint32 gssp_compare_oid_set(OM_uint32* minor, const zbgss_OID_set_desc* set1, const zbgss_OID_set_desc* set2,
                               int* equal) {
    if (equal == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_OID_SET_FLAG);
    }
    if (set1 == nullptr || set2 == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_OID_SET);
    }
    *equal = 0;
    if (set1->count != set2->count) {
        return succeed(minor);
    }
    for (size_t i = 0; i < set1->count; ++i) {
        if (!setContains(*set2, set1->elements[i])) {
            return succeed(minor);
        }
    }
    *equal = 1;
    return succeed(minor);
}

// *destination is nulled first, so it holds null after every failure. A null source duplicates to
// a null set, not an empty one.
OM_uint32 gssp_duplicate_oid_set(OM_uint32* minor, const zbgss_OID_set_desc* source, zbgss_OID_set* destination) {
    if (destination == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_DUPLICATE_OID_SET);
    }
    *destination = nullptr;
    if (source == nullptr) {
        return succeed(minor);
    }
    zbgss_OID_set copy = nullptr;
    OM_uint32 major = gssp_create_empty_oid_set(minor, &copy);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    for (size_t i = 0; i < source->count; ++i) {
        major = gssp_add_oid_set_member(minor, &source->elements[i], &copy);
        if (ZBGSS_ERROR(major)) {
            // On failure the partly built copy is freed, so no half-built set reaches the caller.
            gssp_release_oid_set(nullptr, &copy);
            return major;
        }
    }
    *destination = copy;
    return succeed(minor);
}

// Frees each member's bytes, then the member array, then the descriptor. The caller's pointer is
// reset, so releasing again does nothing.
OM_uint32 gssp_release_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    if (set != nullptr && *set != nullptr) {
        for (size_t i = 0; i < (*set)->count; ++i) {
            zbgss_free((*set)->elements[i].elements);
        }
        zbgss_free((*set)->elements);
        zbgss_free(*set);
        *set = nullptr;
    }
    return succeed(minor);
}

// Follows the same three steps as gssp_repackage_buffer, with the replacement being a set rebuilt
// member by member in this library's allocator.
OM_uint32 gssp_repackage_oid_set(OM_uint32* minor, zbgss_OID_set* set, int mech_index) {
    if (!zbgss_INT_IsUsableMech(mech_index)) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_REPACKAGE_OID_SET);
    }
    const auto release = pMechInfo[mech_index].MechFtnTable.ftn_gssp_release_oid_set;
    if (release == nullptr || set == nullptr || *set == nullptr) {
        return succeed(minor);
    }
    zbgss_OID_set copy = nullptr;
    OM_uint32 major = gssp_duplicate_oid_set(minor, *set, &copy);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    major = release(minor, set);
    if (ZBGSS_ERROR(major)) {
        gssp_release_oid_set(nullptr, &copy);
        return major;
    }
    *set = copy;
    return succeed(minor);
}

// Mirrors zbgss_INT_RepackageBuffer, gated by the mechanism's fRepackageOidSet flag.
void zbgss_INT_RepackageOidSet(zbgss_OID_set* set, int mech_index) {
    if (!zbgss_INT_IsUsableMech(mech_index) || pMechInfo[mech_index].fRepackageOidSet == 0) {
        return;
    }
    const OM_uint32 major = gssp_repackage_oid_set(nullptr, set, mech_index);
    if (ZBGSS_ERROR(major)) {
        std::printf("gssp_repackage_oid_set returned %x.\n", major);
    }
}

// ---------------------------------------------------------------------------------------
// Dotted OID text to DER.

namespace {

// This bounds the stack array of arcs in gssp_oidstr_to_oidder.
constexpr size_t kMaxArcs = 128;

// Splits "1.2.840" into arcs; a single trailing dot is accepted. False for any other
// character, two dots in a row, an empty first arc, too many arcs or an arc beyond 32 bits.
bool splitArcs(const char* text, uint32_t* arcs, size_t* count) {
    *count = 0;
    const char* p = text;
    while (*p != '\0') {
        // This runs at the start of every arc. A non-digit here means a leading dot, two dots in a
        // row or a foreign character; count == kMaxArcs rejects a 129th arc.
        if (*p < '0' || *p > '9' || *count == kMaxArcs) {
            return false;
        }
        uint64_t arc = 0;
        while (*p >= '0' && *p <= '9') {
            arc = arc * 10 + static_cast<uint64_t>(*p - '0');
            // The test runs after every digit, so the 64-bit accumulator never exceeds 4294967295
            // * 10 + 9.
            if (arc > UINT32_MAX) {
                return false;
            }
            ++p;
        }
        arcs[(*count)++] = static_cast<uint32_t>(arc);
        // After an arc only a dot or the end may follow. A dot just before the end ends the loop,
        // which is why "1.2." passes while "1..2" fails at its second dot.
        if (*p == '.') {
            ++p;
        } else if (*p != '\0') {
            return false;
        }
    }
    return true;
}

// Counts 7-bit groups: 127 gives 1, 128 and 840 give 2, and UINT32_MAX gives 5.
size_t base128Length(uint32_t value) {
    size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// Writes big-endian base 128: the last byte has its high bit clear and every earlier byte has it
// set. Example: 840 = 6 * 128 + 72 becomes 0x86 0x48.
void writeBase128(uint32_t value, unsigned char* out, size_t length) {
    for (size_t i = length; i > 0; --i) {
        out[i - 1] = static_cast<unsigned char>((value & 0x7F) | (i == length ? 0 : 0x80));
        value >>= 7;
    }
}

}  // namespace

// The DER goes into a zbgss_alloc buffer in *bytes, with its size in *length; both are zeroed
// first, so they stay empty on every failure.
OM_uint32 gssp_oidstr_to_oidder(OM_uint32* minor, int with_header, int oid_class, const char* text, size_t* length,
                                unsigned char** bytes) {
    if (length == nullptr || bytes == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_OID_DER);
    }
    *length = 0;
    *bytes = nullptr;
    // "1.2" is the shortest text that can pass.
    if (text == nullptr || std::strlen(text) < 3) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_STRING_SHORT);
    }
    uint32_t arcs[kMaxArcs];
    size_t arc_count = 0;
    if (!splitArcs(text, arcs, &arc_count)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_DER);
    }
    if (arc_count < 2) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS);
    }
    const uint32_t first = arcs[0];
    const uint32_t second = arcs[1];
    // These limits keep first * 40 + second within one byte: first 0 or 1 with second below 40
    // gives at most 79, and first 2 with second below 176 gives at most 255.
    if (first > 2 || (first < 2 && second >= 40) || (first == 2 && second >= 176)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_ARCS);
    }

    // Contents: one byte for the first two arcs, then every arc in base 128. The size is
    // computed exactly rather than taken from the text's length, so that no arc can write
    // past the buffer.
    size_t contents_length = 1;
    for (size_t i = 2; i < arc_count; ++i) {
        contents_length += base128Length(arcs[i]);
    }
    // With a header, the tag and the length take one byte each, and the short-form length allows
    // at most 127 content bytes.
    const size_t header_length = with_header ? 2 : 0;
    if (with_header && contents_length > 127) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_OID_DER);
    }
    auto* out = static_cast<unsigned char*>(zbgss_alloc(header_length + contents_length));
    if (out == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    size_t position = 0;
    if (with_header) {
        // The class goes in the top two bits, masked to 0..3; 6 is the universal tag number of
        // OBJECT IDENTIFIER.
        out[position++] = static_cast<unsigned char>((oid_class & 3) * 64 + 6);
        out[position++] = static_cast<unsigned char>(contents_length);
    }
    // Example: "1.2.840" gives the contents 0x2A 0x86 0x48 (length 3), or 06 03 2A 86 48 with a
    // class-0 header.
    out[position++] = static_cast<unsigned char>(first * 40 + second);
    for (size_t i = 2; i < arc_count; ++i) {
        const size_t n = base128Length(arcs[i]);
        writeBase128(arcs[i], out + position, n);
        position += n;
    }
    *bytes = out;
    *length = position;
    return succeed(minor);
}
