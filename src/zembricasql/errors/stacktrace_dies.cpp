/*
 * Reads DWARF debugging information to find the chain of scopes (functions, inlined calls,
 * lexical, try and catch blocks) that encloses each of a batch of code addresses, and to name
 * those scopes. DebugInfo scans unit headers to index each unit's address ranges, opens units
 * lazily by section offset and caches them until trim clears the cache. DebugUnit::open must run
 * before any other unit method: it reads the header, the unit's AbbrevTable and the unit entry's
 * pc bounds and table bases, which address, text and the range readers then rely on.
 * enclosingScopes walks the entry tree with a bit mask of addresses still unplaced, skipping
 * entries by precomputed sizes and sibling links where it can. names follows abstract_origin and
 * specification links, across units if needed.
 */
#include "zembricasql/errors/stacktrace_dies.h"

#include <dwarf.h>

#include <algorithm>
#include <bit>

namespace zembrica {
namespace {

using dwarf::readInitialLength;
using dwarf::readInlineString;
using dwarf::readSleb;
using dwarf::readUleb;
using dwarf::readUnsigned;

// The size of a form's value when it does not depend on the value.
std::optional<uint8_t> fixedFormSize(uint64_t form, uint16_t version, uint8_t addressSize, bool dwarf64) {
    // Offsets into other sections are 8 bytes in 64-bit DWARF and 4 in 32-bit DWARF.
    const uint8_t offsetSize = dwarf64 ? 8 : 4;
    switch (form) {
        // These two forms take no bytes in the entry: flag_present means true and the implicit
        // constant sits in the abbreviation, so their size is 0.
        case DW_FORM_flag_present:
        case DW_FORM_implicit_const:
            return 0;
        case DW_FORM_data1:
        case DW_FORM_ref1:
        case DW_FORM_flag:
        case DW_FORM_strx1:
        case DW_FORM_addrx1:
            return 1;
        case DW_FORM_data2:
        case DW_FORM_ref2:
        case DW_FORM_strx2:
        case DW_FORM_addrx2:
            return 2;
        case DW_FORM_strx3:
        case DW_FORM_addrx3:
            return 3;
        case DW_FORM_data4:
        case DW_FORM_ref4:
        case DW_FORM_ref_sup4:
        case DW_FORM_strx4:
        case DW_FORM_addrx4:
            return 4;
        case DW_FORM_data8:
        case DW_FORM_ref8:
        case DW_FORM_ref_sig8:
        case DW_FORM_ref_sup8:
            return 8;
        case DW_FORM_data16:
            return 16;
        case DW_FORM_addr:
            return addressSize;
        case DW_FORM_strp:
        case DW_FORM_line_strp:
        case DW_FORM_sec_offset:
        case DW_FORM_strp_sup:
        case DW_FORM_GNU_ref_alt:
        case DW_FORM_GNU_strp_alt:
            return offsetSize;
        case DW_FORM_ref_addr:
            // Version 2 wrote a cross-unit reference as an address-sized value; later versions use
            // an offset-sized one.
            return version <= 2 ? addressSize : offsetSize;
        // LEB128 numbers, strings, blocks, indirect and unknown forms have no fixed size;
        // AbbrevTable::read then gives up summing the abbreviation's size.
        default:
            return std::nullopt;
    }
}

// Reads one attribute value in its form. False for a form whose size this reader does not know
// (the rest of the unit cannot be read then) or a value that runs past the unit.
bool readForm(ByteReader& in, uint64_t form, int64_t implicitConst, uint16_t version, uint8_t addressSize,
              bool dwarf64, FormValue& value, bool indirectAllowed = true) {
    value.form = form;
    // bytes is cleared because readEntry reuses one FormValue for all of an entry's attributes, so
    // a number form must not carry the previous attribute's block.
    value.bytes = {};
    if (const std::optional<uint8_t> size = fixedFormSize(form, version, addressSize, dwarf64)) {
        // Zero-size forms take their value without reading; data16 is kept as raw bytes because it
        // does not fit a uint64_t; every other fixed form is read as an unsigned number of that
        // many bytes.
        if (form == DW_FORM_implicit_const) {
            value.number = static_cast<uint64_t>(implicitConst);
        } else if (form == DW_FORM_flag_present) {
            value.number = 1;
        } else if (form == DW_FORM_data16) {
            value.bytes = in.readBytes(16);
        } else {
            value.number = readUnsigned(in, *size);
        }
        // A read past the end leaves the reader failed, which is what this reports.
        return in.ok();
    }
    switch (form) {
        case DW_FORM_udata:
        case DW_FORM_ref_udata:
        case DW_FORM_strx:
        case DW_FORM_addrx:
        case DW_FORM_loclistx:
        case DW_FORM_rnglistx:
        case DW_FORM_GNU_addr_index:
        case DW_FORM_GNU_str_index:
            value.number = readUleb(in);
            break;
        case DW_FORM_sdata:
            value.number = static_cast<uint64_t>(readSleb(in));
            break;
        case DW_FORM_string: {
            const std::string_view text = readInlineString(in);
            // The span views the same bytes as the returned string_view; nothing is copied.
            value.bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            break;
        }
        // Blocks are a length of 1, 2 or 4 bytes (or a ULEB128 below) followed by that many bytes;
        // the final in.ok() catches a length running past the unit.
        case DW_FORM_block1:
            value.bytes = in.readBytes(in.readU8());
            break;
        case DW_FORM_block2:
            value.bytes = in.readBytes(in.readU16LE());
            break;
        case DW_FORM_block4:
            value.bytes = in.readBytes(in.readU32LE());
            break;
        case DW_FORM_block:
        case DW_FORM_exprloc:
            value.bytes = in.readBytes(readUleb(in));
            break;
        case DW_FORM_indirect: {
            // The form is written in front of the value; once (a form that is itself
            // indirect is refused), and never the implicit constant, which has no place there.
            const uint64_t actual = readUleb(in);
            if (!indirectAllowed || actual == DW_FORM_indirect || actual == DW_FORM_implicit_const) {
                return false;
            }
            // Passing indirectAllowed as false bounds the recursion at one extra call; the
            // implicit constant 0 is never used, since implicit_const was refused above.
            return readForm(in, actual, 0, version, addressSize, dwarf64, value, false);
        }
        default:
            return false;
    }
    return in.ok();
}

// Entries that can own an address range and enclose a frame's address; walk records these in the
// chains, and stepOver refuses to skip them when scopes are wanted.
bool isScopeTag(uint64_t tag) {
    switch (tag) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
            return true;
        default:
            return false;
    }
}

// Forms holding an address directly or as an index into the address table, which
// DebugUnit::address resolves; forEachRange uses this to tell an absolute high_pc from a length.
bool isAddressForm(uint64_t form) {
    switch (form) {
        case DW_FORM_addr:
        case DW_FORM_addrx:
        case DW_FORM_addrx1:
        case DW_FORM_addrx2:
        case DW_FORM_addrx3:
        case DW_FORM_addrx4:
        case DW_FORM_GNU_addr_index:
            return true;
        default:
            return false;
    }
}

// Forms whose value is a plain number: a high_pc in one of these is a length from low_pc, and call
// file and line are taken only from these.
bool isConstantForm(uint64_t form) {
    switch (form) {
        case DW_FORM_data1:
        case DW_FORM_data2:
        case DW_FORM_data4:
        case DW_FORM_data8:
        case DW_FORM_udata:
        case DW_FORM_sdata:
        case DW_FORM_implicit_const:
            return true;
        default:
            return false;
    }
}

// Which units a module's references may need: more than this many are let go between lookups.
constexpr size_t kMaxKeptUnits = 32;
// Hops from an entry to the entries it refers to, when looking for a name.
constexpr int kMaxReferenceHops = 16;

}  // namespace

// Indexes the table at offset: for each code, where its declaration starts, the total size of its
// attributes when every form is fixed, and where a 4-byte sibling link sits among them. A nonzero
// until stops the scan after that code.
bool AbbrevTable::read(std::span<const uint8_t> section, uint64_t offset, const UnitShape& shape, uint64_t until) {
    m_dense.clear();
    m_sparse.clear();
    // Positions are stored in 32 bits, so a table whose rest of the section exceeds that range is
    // refused, as is an offset past the end.
    if (offset >= section.size() || section.size() - offset > UINT32_MAX) {
        return false;
    }
    m_table = section.subspan(offset);
    ByteReader in(m_table);
    bool dense = true;
    bool found = false;
    for (;;) {
        // A code of 0 ends the table; a failed read means the table runs out before its
        // terminator.
        const uint64_t code = readUleb(in);
        if (!in.ok()) {
            return false;
        }
        if (code == 0) {
            break;
        }
        // The position is that of the tag, just after the code; find decodes from there.
        Slot slot{static_cast<uint32_t>(in.offset()), 0, kVariable};
        readUleb(in);  // tag
        in.skip(1);    // children
        for (;;) {
            const uint64_t name = readUleb(in);
            const uint64_t form = readUleb(in);
            // An implicit constant's value follows in the abbreviation, not in the entry, so it
            // must be read here to reach the next pair.
            if (form == DW_FORM_implicit_const) {
                readSleb(in);
            }
            if (!in.ok()) {
                return false;
            }
            if (name == 0 && form == 0) {
                break;
            }
            // Once one form has no fixed size the sum is given up, but the loop still reads to the
            // 0,0 pair to reach the next abbreviation.
            if (slot.fixedSize == kVariable) {
                continue;
            }
            // The sibling link is recorded only while every attribute before it has a fixed size,
            // since its place is the sum so far; e.g. data2 then data4 then a ref4 sibling puts
            // the link at byte 6.
            if (name == DW_AT_sibling && form == DW_FORM_ref4) {
                slot.siblingAt = slot.fixedSize;
            }
            const std::optional<uint8_t> size = fixedFormSize(form, shape.version, shape.addressSize, shape.dwarf64);
            // A sum that would reach kVariable becomes kVariable, so the 16-bit total cannot wrap.
            slot.fixedSize = size && slot.fixedSize + *size < kVariable ? static_cast<uint16_t>(slot.fixedSize + *size)
                                                                          : kVariable;
        }
        // Codes 1, 2, 3, ... in order stay in the dense vector, indexed by code minus 1.
        if (dense && code == m_dense.size() + 1) {
            m_dense.push_back(slot);
        } else {
            if (dense) {
                // Out of order: the codes so far move to the sorted form.
                for (size_t i = 0; i < m_dense.size(); ++i) {
                    m_sparse.emplace_back(i + 1, m_dense[i]);
                }
                m_dense.clear();
                dense = false;
            }
            // E.g. codes 1, 2, 4: 1 and 2 are dense until 4 moves both into pairs and is appended;
            // every later code goes straight to the pairs.
            m_sparse.emplace_back(code, slot);
        }
        // With until set, only the codes read up to it are indexed; find for a code declared after
        // it fails.
        if (code == until) {
            found = true;
            break;
        }
    }
    if (!dense) {
        // stable_sort keeps the first declaration of a duplicated code first, which lower_bound in
        // find returns.
        std::stable_sort(m_sparse.begin(), m_sparse.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // until 0 requires reaching the terminator; otherwise the requested code must have been seen.
    return until == 0 || found;
}

// Looks a code up in whichever form read built, then decodes the tag and children flag again;
// attributes is the rest of the table from the first name/form pair, and readers stop at its 0,0
// pair.
std::optional<AbbrevTable::Abbrev> AbbrevTable::find(uint64_t code) const {
    const Slot* slot = nullptr;
    // An empty dense vector means the sorted pairs are in use; when both are empty the search
    // finds nothing.
    if (!m_dense.empty()) {
        if (code < 1 || code > m_dense.size()) {
            return std::nullopt;
        }
        slot = &m_dense[code - 1];
    } else {
        auto found = std::lower_bound(m_sparse.begin(), m_sparse.end(), code,
                                      [](const auto& entry, uint64_t c) { return entry.first < c; });
        if (found == m_sparse.end() || found->first != code) {
            return std::nullopt;
        }
        slot = &found->second;
    }
    // Read once already when the table was indexed.
    ByteReader in(m_table.subspan(slot->position));
    Abbrev abbrev;
    abbrev.tag = readUleb(in);
    abbrev.hasChildren = in.readU8() != 0;
    abbrev.attributes = in.rest();
    abbrev.fixedSize = slot->fixedSize;
    abbrev.siblingAt = slot->siblingAt;
    return abbrev;
}

// Decodes the entry at a unit-relative position, calling visit with each attribute name and value
// in declaration order. On failure the Entry comes back default-constructed, which callers treat
// as bad; code 0 is the null entry ending a sibling list; next is just past the entry's
// attributes, i.e. its first child if it has children.
template <class Visit>
DebugUnit::Entry DebugUnit::readEntry(size_t position, Visit&& visit) const {
    Entry entry;
    if (position >= m_bytes.size()) {
        return entry;
    }
    ByteReader in(m_bytes.subspan(position));
    const uint64_t code = readUleb(in);
    if (!in.ok()) {
        return entry;
    }
    if (code == 0) {
        entry.kind = EntryKind::kNull;
        entry.next = position + in.offset();
        return entry;
    }
    const std::optional<AbbrevTable::Abbrev> abbrev = m_abbrevs.find(code);
    if (!abbrev) {
        return entry;
    }
    entry.abbrev = *abbrev;
    ByteReader attributes(abbrev->attributes);
    FormValue value;
    for (;;) {
        const uint64_t name = readUleb(attributes);
        const uint64_t form = readUleb(attributes);
        // The implicit constant is taken from the abbreviation, in step with the entry's bytes.
        const int64_t implicitConst = form == DW_FORM_implicit_const ? readSleb(attributes) : 0;
        if (!attributes.ok()) {
            return entry;
        }
        if (name == 0 && form == 0) {
            break;
        }
        // An unreadable form ends the entry, as the following attributes can no longer be located.
        if (!readForm(in, form, implicitConst, m_shape.version, m_shape.addressSize, m_shape.dwarf64, value)) {
            return entry;
        }
        visit(name, value);
    }
    entry.kind = EntryKind::kEntry;
    entry.next = position + in.offset();
    return entry;
}

template <class Visit>
bool DebugUnit::attributes(uint64_t offset, Visit&& visit) const {
    // Takes a section offset, as reference returns, and reads the entry there only if it lies
    // inside this unit.
    if (offset < m_offset || offset - m_offset >= m_bytes.size()) {
        return false;
    }
    return readEntry(static_cast<size_t>(offset - m_offset), visit).kind == EntryKind::kEntry;
}

// Reads the unit at a section offset: header, abbreviation table, then the unit entry's own
// attributes. m_bytes covers the whole unit from its length field, so unit-relative positions and
// ref forms count from the header start.
bool DebugUnit::open(const DwarfSections& sections, uint64_t offset, bool headerOnly) {
    m_sections = &sections;
    m_offset = offset;
    if (offset >= sections.info.size()) {
        return false;
    }
    ByteReader header(sections.info.subspan(offset));
    // readInitialLength also sets dwarf64, which fixes the size of every offset read later in this
    // unit.
    const uint64_t length = readInitialLength(header, m_shape.dwarf64);
    if (!header.ok() || length > header.remaining()) {
        return false;
    }
    m_bytes = sections.info.subspan(offset, header.offset() + length);
    m_shape.version = header.readU16LE();
    uint64_t abbrevOffset = 0;
    // Versions 2 to 4 put the abbreviation offset before the address size; version 5 puts a unit
    // type first and the address size before the offset.
    if (m_shape.version >= 2 && m_shape.version <= 4) {
        abbrevOffset = readUnsigned(header, m_shape.dwarf64 ? 8 : 4);
        m_shape.addressSize = header.readU8();
    } else if (m_shape.version == 5) {
        const uint8_t unitType = header.readU8();
        m_shape.addressSize = header.readU8();
        abbrevOffset = readUnsigned(header, m_shape.dwarf64 ? 8 : 4);
        if (unitType == DW_UT_skeleton || unitType == DW_UT_split_compile) {
            header.skip(8);  // the split unit's id
        } else if (unitType == DW_UT_type || unitType == DW_UT_split_type) {
            header.skip(8 + (m_shape.dwarf64 ? 8u : 4u));  // type signature and offset
        }
    } else {
        return false;
    }
    // Only 4- and 8-byte addresses are accepted; the old range lists' base marker is built for
    // these two sizes.
    if (!header.ok() || header.offset() > m_bytes.size() || (m_shape.addressSize != 4 && m_shape.addressSize != 8)) {
        return false;
    }
    m_firstEntry = header.offset();

    // The unit entry's abbreviation is usually the table's first: a header-only read stops
    // there.
    uint64_t unitCode = 0;
    if (headerOnly) {
        ByteReader code(m_bytes.subspan(m_firstEntry));
        unitCode = readUleb(code);
        // A code of 0 would mean a unit with no unit entry at all.
        if (!code.ok() || unitCode == 0) {
            return false;
        }
    }
    // unitCode 0 reads the whole table; a nonzero one stops after that code, so a header-only open
    // reads no further than the unit entry needs.
    if (!m_abbrevs.read(sections.abbrev, abbrevOffset, m_shape, unitCode)) {
        return false;
    }
    // Only what is used later is kept: pc bounds and ranges for addRanges, the line program
    // offset, and the bases that indexed address, string and range-list forms are resolved
    // against.
    const Entry unitEntry = readEntry(m_firstEntry, [&](uint64_t name, const FormValue& value) {
        switch (name) {
            case DW_AT_low_pc:
                m_unitLowPc = value;
                break;
            case DW_AT_high_pc:
                m_unitHighPc = value;
                break;
            case DW_AT_ranges:
                m_unitRanges = value;
                break;
            case DW_AT_stmt_list:
                m_lineProgram = value.number;
                break;
            case DW_AT_addr_base:
                m_addrBase = value.number;
                break;
            case DW_AT_str_offsets_base:
                m_strOffsetsBase = value.number;
                break;
            case DW_AT_rnglists_base:
                m_rnglistsBase = value.number;
                break;
            default:
                break;
        }
    });
    if (unitEntry.kind != EntryKind::kEntry) {
        return false;
    }
    m_hasChildren = unitEntry.abbrev.hasChildren;
    // Position of the first child entry, where enclosingScopes starts its walks.
    m_children = unitEntry.next;
    // The base address of the unit's range lists; read once the address base is known.
    if (m_unitLowPc.form != 0) {
        m_base = address(m_unitLowPc).value_or(0);
    }
    return true;
}

// DW_FORM_addr carries the address; indexed forms are scaled by the address size from the unit's
// address base, e.g. base 8, index 3, size 8 reads the 8 bytes at offset 32 of the address
// section. Other forms, an overflowing product or a slot past the section give nullopt.
std::optional<uint64_t> DebugUnit::address(const FormValue& value) const {
    if (value.form == DW_FORM_addr) {
        return value.number;
    }
    if (!isAddressForm(value.form)) {
        return std::nullopt;
    }
    // An index into the module's address table, from the unit's base in it.
    const uint64_t size = m_shape.addressSize;
    // Checked before multiplying, so base plus index times size cannot wrap.
    if (value.number > (UINT64_MAX - m_addrBase) / size) {
        return std::nullopt;
    }
    const uint64_t at = m_addrBase + value.number * size;
    // Written as a subtraction so that at plus size cannot overflow.
    if (at > m_sections->addr.size() || m_sections->addr.size() - at < size) {
        return std::nullopt;
    }
    ByteReader in(m_sections->addr.subspan(at, size));
    return readUnsigned(in, size);
}

// Inline strings come from the entry's own bytes, strp and line_strp are offsets into the two
// string sections, and the strx forms go through the unit's string offsets table.
std::optional<std::string_view> DebugUnit::text(const FormValue& value) const {
    switch (value.form) {
        case DW_FORM_string:
            return std::string_view(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
        case DW_FORM_strp:
            return dwarf::stringAt(m_sections->str, value.number);
        case DW_FORM_line_strp:
            return dwarf::stringAt(m_sections->lineStr, value.number);
        case DW_FORM_strx:
        case DW_FORM_strx1:
        case DW_FORM_strx2:
        case DW_FORM_strx3:
        case DW_FORM_strx4: {
            // An index into the unit's part of the string offsets table.
            const uint64_t size = m_shape.dwarf64 ? 8 : 4;
            const std::span<const uint8_t> table = m_sections->strOffsets;
            if (value.number > (UINT64_MAX - m_strOffsetsBase) / size) {
                return std::nullopt;
            }
            const uint64_t at = m_strOffsetsBase + value.number * size;
            if (at > table.size() || table.size() - at < size) {
                return std::nullopt;
            }
            ByteReader in(table.subspan(at, size));
            return dwarf::stringAt(m_sections->str, readUnsigned(in, size));
        }
        default:
            return std::nullopt;
    }
}

// Returns a .debug_info section offset: unit-relative forms must lie inside this unit and get the
// unit's offset added; ref_addr is already section-wide and is not checked here. Signature,
// supplementary and alternate-file references give nullopt.
std::optional<uint64_t> DebugUnit::reference(const FormValue& value) const {
    switch (value.form) {
        case DW_FORM_ref1:
        case DW_FORM_ref2:
        case DW_FORM_ref4:
        case DW_FORM_ref8:
        case DW_FORM_ref_udata:
            // From the start of the unit, and inside it.
            if (value.number >= m_bytes.size()) {
                return std::nullopt;
            }
            return m_offset + value.number;
        case DW_FORM_ref_addr:
            return value.number;
        default:
            return std::nullopt;
    }
}

// Calls stop with each [low, high) range of an entry until stop returns true, which is then
// returned; false when the ranges are exhausted, absent or unreadable. Empty or inverted ranges
// are never reported.
template <class Stop>
bool DebugUnit::forEachRange(const FormValue& lowPc, const FormValue& highPc, const FormValue& ranges,
                             Stop&& stop) const {
    // A low and a high address make one range; the high one may be an offset from the low.
    if (lowPc.form != 0 && highPc.form != 0) {
        const std::optional<uint64_t> low = address(lowPc);
        std::optional<uint64_t> high;
        if (isAddressForm(highPc.form)) {
            high = address(highPc);
        } else if (isConstantForm(highPc.form) && low) {
            // E.g. low_pc 0x1000 with a data4 high_pc of 0x20 gives [0x1000, 0x1020).
            high = *low + highPc.number;
        }
        return low && high && *low < *high && stop(*low, *high);
    }
    // With either bound missing, only DW_AT_ranges is consulted.
    return ranges.form != 0 && forEachListedRange(ranges, stop);
}

// Reads a range list from .debug_ranges before version 5, else from .debug_rnglists, starting from
// the unit's base address m_base; true as soon as stop is, false at the list's end or on a bad
// read.
template <class Stop>
bool DebugUnit::forEachListedRange(const FormValue& ranges, Stop&& stop) const {
    const uint8_t size = m_shape.addressSize;
    if (m_shape.version < 5) {
        // Pairs of addresses from the unit's base; a pair whose first is all ones sets a new
        // base; a pair of zeros ends the list.
        const std::span<const uint8_t> section = m_sections->ranges;
        if (ranges.number >= section.size()) {
            return false;
        }
        // The base-selection marker is all ones at the address size, so a 4-byte unit compares
        // against 32 bits.
        const uint64_t allOnes = size == 8 ? UINT64_MAX : UINT32_MAX;
        ByteReader in(section.subspan(ranges.number));
        uint64_t base = m_base;
        for (;;) {
            const uint64_t begin = readUnsigned(in, size);
            const uint64_t end = readUnsigned(in, size);
            if (!in.ok() || (begin == 0 && end == 0)) {
                return false;
            }
            if (begin == allOnes) {
                base = end;
            } else if (base + begin < base + end && stop(base + begin, base + end)) {
                return true;
            }
        }
    }
    const std::span<const uint8_t> section = m_sections->rnglists;
    uint64_t offset = ranges.number;
    if (ranges.form == DW_FORM_rnglistx) {
        // An index into the offsets that follow the header of the unit's range lists.
        const uint64_t entry = m_shape.dwarf64 ? 8 : 4;
        if (ranges.number > (UINT64_MAX - m_rnglistsBase) / entry) {
            return false;
        }
        const uint64_t at = m_rnglistsBase + ranges.number * entry;
        if (at > section.size() || section.size() - at < entry) {
            return false;
        }
        ByteReader in(section.subspan(at, entry));
        // The stored offset is relative to the base, so the base is added back; a
        // DW_FORM_sec_offset value is already section-wide.
        offset = m_rnglistsBase + readUnsigned(in, entry);
    }
    if (offset >= section.size()) {
        return false;
    }
    ByteReader in(section.subspan(offset));
    uint64_t base = m_base;
    // Indexed entries resolve through the address table the same way an addrx attribute does.
    auto indexed = [&](uint64_t index) {
        FormValue value;
        value.form = DW_FORM_addrx;
        value.number = index;
        return address(value);
    };
    for (;;) {
        const uint8_t kind = in.readU8();
        std::optional<uint64_t> low;
        std::optional<uint64_t> high;
        switch (kind) {
            // The end marker returns false like the old list's pair of zeros; an unknown kind
            // cannot be stepped over, so it also ends the list.
            case DW_RLE_end_of_list:
                return false;
            case DW_RLE_base_addressx:
                base = indexed(readUleb(in)).value_or(0);
                break;
            case DW_RLE_startx_endx:
                low = indexed(readUleb(in));
                high = indexed(readUleb(in));
                break;
            case DW_RLE_startx_length:
                low = indexed(readUleb(in));
                // A start index that fails to resolve leaves low empty, so the range is dropped
                // whatever its length.
                high = low.value_or(0) + readUleb(in);
                break;
            case DW_RLE_offset_pair:
                low = base + readUleb(in);
                high = base + readUleb(in);
                break;
            case DW_RLE_base_address:
                base = readUnsigned(in, size);
                break;
            case DW_RLE_start_end:
                low = readUnsigned(in, size);
                high = readUnsigned(in, size);
                break;
            case DW_RLE_start_length:
                low = readUnsigned(in, size);
                high = *low + readUleb(in);
                break;
            default:
                return false;
        }
        // A read past the section voids this entry's values, so nothing half-read reaches stop.
        if (!in.ok()) {
            return false;
        }
        if (low && high && *low < *high && stop(*low, *high)) {
            return true;
        }
    }
}

// Adds each range of the unit entry to the index under this unit's section offset; returning false
// keeps the list going to its end.
void DebugUnit::addRanges(UnitAddressIndex& index) const {
    forEachRange(m_unitLowPc, m_unitHighPc, m_unitRanges, [&](uint64_t low, uint64_t high) {
        index.add(low, high, m_offset);
        return false;
    });
}

// Finds where the entry at position ends without decoding it: a childless entry ends after its
// fixed size, a parent at the target of its ref4 sibling link. nullopt means the caller must
// decode: a null entry, an unknown code, a variable-size childless entry, a parent without such a
// link, or a scope or namespace the caller wants to look into.
std::optional<size_t> DebugUnit::stepOver(size_t position, bool scopesHere, bool intoNamespaces) const {
    if (position >= m_bytes.size()) {
        return std::nullopt;
    }
    ByteReader in(m_bytes.subspan(position));
    const uint64_t code = readUleb(in);
    if (!in.ok() || code == 0) {
        return std::nullopt;
    }
    const std::optional<AbbrevTable::Abbrev> abbrev = m_abbrevs.find(code);
    if (!abbrev || (scopesHere && isScopeTag(abbrev->tag)) || (intoNamespaces && abbrev->tag == DW_TAG_namespace)) {
        return std::nullopt;
    }
    // Where the entry's values begin, right after the code.
    const size_t attributes = position + in.offset();
    const size_t room = m_bytes.size() - attributes;
    if (!abbrev->hasChildren) {
        if (abbrev->fixedSize == AbbrevTable::kVariable || abbrev->fixedSize > room) {
            return std::nullopt;
        }
        return attributes + abbrev->fixedSize;
    }
    // The link is four bytes at siblingAt, and all four must fit in what remains of the unit.
    if (abbrev->siblingAt == AbbrevTable::kVariable || abbrev->siblingAt + 4u > room) {
        return std::nullopt;
    }
    // A link forward past the link itself, inside the unit.
    ByteReader link(m_bytes.subspan(attributes + abbrev->siblingAt, 4));
    const uint64_t target = link.readU32LE();
    // ref4 is unit-relative, like position; the target must lie past the link and before the
    // unit's end, so every step moves forward.
    if (target < attributes + abbrev->siblingAt + 4u || target >= m_bytes.size()) {
        return std::nullopt;
    }
    return static_cast<size_t>(target);
}

// Given the position of a parent's first child, returns the position just past the null entry that
// closes those children, descending into grandchildren only where no usable sibling link jumps
// them.
std::optional<size_t> DebugUnit::skipChildren(size_t position) const {
    // Iterative, so that deep nesting in malformed input costs no stack. Every step moves
    // forward, so the walk ends.
    size_t depth = 1;
    while (depth > 0) {
        if (const std::optional<size_t> next = stepOver(position, false, false)) {
            position = *next;
            continue;
        }
        FormValue sibling;
        const Entry entry = readEntry(position, [&](uint64_t name, const FormValue& value) {
            if (name == DW_AT_sibling) {
                sibling = value;
            }
        });
        if (entry.kind == EntryKind::kBad) {
            return std::nullopt;
        }
        if (entry.kind == EntryKind::kNull) {
            --depth;
            position = entry.next;
            continue;
        }
        position = entry.next;
        if (entry.abbrev.hasChildren) {
            const std::optional<uint64_t> target = reference(sibling);
            // Same forward, inside-the-unit test as nextSibling; a link pointing back is ignored
            // and the children are walked instead.
            if (target && *target >= m_offset + entry.next && *target - m_offset <= m_bytes.size()) {
                position = static_cast<size_t>(*target - m_offset);
            } else {
                ++depth;
            }
        }
    }
    return position;
}

// next for a childless entry; otherwise the sibling link when it points forward, else the end
// found by walking the children.
std::optional<size_t> DebugUnit::nextSibling(const Entry& entry, const FormValue& sibling) const {
    if (!entry.abbrev.hasChildren) {
        return entry.next;
    }
    // A link forward, inside the unit; one that points back (malformed) would loop.
    const std::optional<uint64_t> target = reference(sibling);
    if (target && *target >= m_offset + entry.next && *target - m_offset <= m_bytes.size()) {
        return static_cast<size_t>(*target - m_offset);
    }
    return skipChildren(entry.next);
}

// Walks one sibling list from position, placing each address whose bit is set in pending. A scope
// holding an address is appended (section offset and tag) to that address's chain before its
// children are walked for it, so chains run outermost to innermost. True at the null entry or once
// pending is empty, false on an entry it can neither read nor skip.
bool DebugUnit::walk(size_t position, std::span<const uint64_t> addresses, uint64_t& pending,
                     std::span<std::vector<DebugScope>> chains, int depth, bool intoNamespaces,
                     bool scopesHere) const {
    if (depth > kMaxScopeDepth) {
        // Past kMaxScopeDepth the walk reports success and leaves those addresses unplaced at this
        // depth.
        return true;
    }
    // Bit i set in pending means addresses[i] has no scope at this level yet.
    while (pending != 0) {
        // Entries of no use to the walk are stepped over without decoding where their
        // abbreviation allows.
        if (const std::optional<size_t> next = stepOver(position, scopesHere, intoNamespaces)) {
            position = *next;
            continue;
        }
        FormValue sibling;
        FormValue lowPc;
        FormValue highPc;
        FormValue ranges;
        const Entry entry = readEntry(position, [&](uint64_t name, const FormValue& value) {
            switch (name) {
                case DW_AT_sibling:
                    sibling = value;
                    break;
                case DW_AT_low_pc:
                    lowPc = value;
                    break;
                case DW_AT_high_pc:
                    highPc = value;
                    break;
                case DW_AT_ranges:
                    ranges = value;
                    break;
                default:
                    break;
            }
        });
        if (entry.kind != EntryKind::kEntry) {
            return entry.kind == EntryKind::kNull;
        }
        const uint64_t tag = entry.abbrev.tag;
        if (scopesHere && isScopeTag(tag)) {
            // Of each address, the first scope in the list that holds it.
            uint64_t held = 0;
            forEachRange(lowPc, highPc, ranges, [&](uint64_t low, uint64_t high) {
                // Tests only addresses neither placed before nor already held by an earlier range
                // of this scope; left &= left - 1 drops the lowest set bit each step.
                for (uint64_t left = pending & ~held; left != 0; left &= left - 1) {
                    const int i = std::countr_zero(left);
                    if (low <= addresses[i] && addresses[i] < high) {
                        held |= uint64_t{1} << i;
                    }
                }
                // Returning true stops reading ranges once every pending address is held.
                return (pending & ~held) == 0;
            });
            if (held != 0) {
                for (uint64_t each = held; each != 0; each &= each - 1) {
                    chains[std::countr_zero(each)].push_back(DebugScope{m_offset + position, tag});
                }
                pending &= ~held;
                if (entry.abbrev.hasChildren) {
                    // held serves as the inner walk's pending mask and is not read after it; the
                    // result is ignored, so a failure deeper in one scope shortens those chains
                    // but does not stop the siblings.
                    walk(entry.next, addresses, held, chains, depth + 1, true, true);
                }
                if (pending == 0) {
                    return true;
                }
            }
        }
        // A namespace holds no addresses itself, so it is entered with the same pending mask and
        // scopes are matched inside it.
        if (tag == DW_TAG_namespace && intoNamespaces && entry.abbrev.hasChildren) {
            if (!walk(entry.next, addresses, pending, chains, depth + 1, true, true)) {
                return false;
            }
            if (pending == 0) {
                return true;
            }
        }
        const std::optional<size_t> next = nextSibling(entry, sibling);
        // Without the next sibling's position the rest of the list cannot be located.
        if (!next) {
            return false;
        }
        position = *next;
    }
    return true;
}

// Addresses are taken in batches of at most kMaxWalkAddresses, each address one bit of the 64-bit
// mask; chains are indexed like addresses.
void DebugUnit::enclosingScopes(std::span<const uint64_t> addresses, std::span<std::vector<DebugScope>> chains) const {
    if (!m_hasChildren) {
        return;
    }
    for (size_t start = 0; start < addresses.size(); start += kMaxWalkAddresses) {
        const size_t count = std::min(addresses.size() - start, kMaxWalkAddresses);
        const std::span<const uint64_t> some = addresses.subspan(start, count);
        const std::span<std::vector<DebugScope>> someChains = chains.subspan(start, count);
        // Shifting a 64-bit one by 64 is undefined, so a full batch is written as all ones; e.g. 3
        // addresses give 0b111.
        uint64_t pending = count == 64 ? UINT64_MAX : (uint64_t{1} << count) - 1;
        // The first walk matches scopes at the unit's top level without entering namespaces.
        walk(m_children, some, pending, someChains, 0, false, true);
        // The top of the unit holds no scope of these addresses (the first walk saw them all):
        // only its namespaces are entered now.
        uint64_t unplaced = 0;
        for (size_t i = 0; i < count; ++i) {
            if (someChains[i].empty()) {
                unplaced |= uint64_t{1} << i;
            }
        }
        if (unplaced != 0) {
            // stepOver now skips top-level scopes cheaply and stops at namespaces, whose walks
            // match the scopes inside them.
            walk(m_children, some, unplaced, someChains, 0, true, false);
        }
    }
}

// Opens the unit at a section offset once and caches it; a unit that fails to open is cached as
// null, so it is not retried and nullptr is returned. Pointers stay valid until trim clears the
// cache.
const DebugUnit* DebugInfo::unit(uint64_t offset) {
    auto [entry, added] = m_units.try_emplace(offset);
    if (added) {
        auto unit = std::make_unique<DebugUnit>();
        if (unit->open(m_sections, offset)) {
            entry->second = std::move(unit);
        }
    }
    return entry->second.get();
}

// Finds the unit whose bytes contain a section offset, such as the target of a cross-unit
// reference.
const DebugUnit* DebugInfo::unitHolding(uint64_t offset) {
    if (m_unitStarts.empty()) {
        // Unit headers one after the other; a length that cannot be read ends the list.
        ByteReader in(m_sections.info);
        while (in.remaining() > 0) {
            const size_t start = in.offset();
            bool dwarf64 = false;
            const uint64_t length = readInitialLength(in, dwarf64);
            if (!in.ok() || length > in.remaining()) {
                break;
            }
            m_unitStarts.push_back(start);
            in.skip(length);
        }
        // The end sentinel keeps the list non-empty, so it is built only once even for an empty
        // section.
        m_unitStarts.push_back(in.offset());  // the end of the last unit
    }
    // E.g. starts 0, 0x100 and end 0x250: offset 0x120 gives the unit at 0x100, while 0x250 or
    // beyond reaches end and gives nullptr.
    auto after = std::upper_bound(m_unitStarts.begin(), m_unitStarts.end(), offset);
    if (after == m_unitStarts.begin() || after == m_unitStarts.end()) {
        return nullptr;
    }
    return unit(*(after - 1));
}

std::optional<std::string_view> DebugInfo::integratedText(const DebugUnit* unit, uint64_t offset,
                                                          uint64_t attribute) {
    // The entry's own attribute, else that of the entry it is an instance of (an inlined
    // call's abstract function) or that completes (a definition's declaration), and so on.
    for (int hop = 0; unit != nullptr && hop <= kMaxReferenceHops; ++hop) {
        FormValue wanted;
        FormValue origin;
        FormValue specification;
        const bool read = unit->attributes(offset, [&](uint64_t name, const FormValue& value) {
            if (name == attribute) {
                wanted = value;
            } else if (name == DW_AT_abstract_origin) {
                origin = value;
            } else if (name == DW_AT_specification) {
                specification = value;
            }
        });
        if (!read) {
            return std::nullopt;
        }
        // The entry's own value wins even when it is not a string form; text then gives nullopt.
        if (wanted.form != 0) {
            return unit->text(wanted);
        }
        // abstract_origin is followed in preference to specification when an entry has both.
        const FormValue& link = origin.form != 0 ? origin : specification;
        const std::optional<uint64_t> target = unit->reference(link);
        if (!target) {
            return std::nullopt;
        }
        if (*target < unit->offset() || *target >= unit->end()) {
            // A target outside the current unit is found by offset; when no unit can be opened
            // there the loop ends with nullopt.
            unit = unitHolding(*target);
        }
        offset = *target;
    }
    return std::nullopt;
}

// Call file and line are read from the scope itself, as they place an inlined call at its call
// site; linkage and plain names go through integratedText, so an inlined copy gets its abstract
// function's names.
ScopeNames DebugInfo::names(const DebugUnit& unit, uint64_t offset) {
    ScopeNames names;
    unit.attributes(offset, [&](uint64_t name, const FormValue& value) {
        if (name == DW_AT_call_file && isConstantForm(value.form)) {
            names.callFile = value.number;
        } else if (name == DW_AT_call_line && isConstantForm(value.form)) {
            names.callLine = value.number;
        }
    });
    names.linkageName = integratedText(&unit, offset, DW_AT_linkage_name);
    if (!names.linkageName) {
        // The older MIPS linkage attribute is tried only when the standard one is absent.
        names.linkageName = integratedText(&unit, offset, DW_AT_MIPS_linkage_name);
    }
    names.name = integratedText(&unit, offset, DW_AT_name);
    return names;
}

// Opens each unit header-only, so only the abbreviations up to the unit entry's code are read,
// adds its ranges under its offset, and calls finish once after the last unit.
void DebugInfo::addUnitRanges(UnitAddressIndex& index) const {
    uint64_t offset = 0;
    while (offset < m_sections.info.size()) {
        DebugUnit unit;
        if (unit.open(m_sections, offset, /*headerOnly=*/true)) {
            unit.addRanges(index);
            offset = unit.end();
            continue;
        }
        // A unit whose entry cannot be read is left out; one whose length cannot be read ends
        // the list.
        ByteReader in(m_sections.info.subspan(offset));
        bool dwarf64 = false;
        const uint64_t length = readInitialLength(in, dwarf64);
        if (!in.ok() || length > in.remaining()) {
            break;
        }
        // in.offset() includes the length field itself, 4 bytes or 12 in 64-bit DWARF, so offset
        // moves to the next header.
        offset += in.offset() + length;
    }
    index.finish();
}

// Drops every cached unit once more than kMaxKeptUnits are open; pointers from unit and
// unitHolding dangle after a clear, while the list of unit starts is kept.
void DebugInfo::trim() {
    if (m_units.size() > kMaxKeptUnits) {
        m_units.clear();
    }
}

}  // namespace zembrica
