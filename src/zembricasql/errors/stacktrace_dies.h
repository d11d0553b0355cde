// The entries of a module's .debug_info that name the code at an address: the functions,
// inlined calls and blocks that enclose it, and the names and call sites of those. A unit is
// read with its own abbreviations only, and a walk enters only the branches that hold the
// address, stepping over the others by their sibling links where the compiler wrote them.
// Bytes are read through views of the sections, never past their ends; malformed input ends a
// walk or a lookup early (fewer scopes, no name), never a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zembricasql/errors/stacktrace_dwarf.h"

namespace zembrica {

// One entry on the way from a unit down to an address.
struct DebugScope {
    uint64_t offset = 0;  // of the entry in .debug_info
    uint64_t tag = 0;     // DW_TAG_subprogram, DW_TAG_inlined_subroutine or a block
};

// What naming a scope's frame takes. The names are found through the entries an entry refers
// to as well (the abstract instance of an inlined call, the declaration of a definition); the
// call site is the entry's own.
struct ScopeNames {
    std::optional<std::string_view> linkageName;  // DW_AT_linkage_name, or the older MIPS form
    std::optional<std::string_view> name;         // DW_AT_name
    std::optional<uint64_t> callFile;
    std::optional<uint64_t> callLine;
};

// One attribute value as its form holds it.
struct FormValue {
    uint64_t form = 0;  // 0: the attribute is not there
    uint64_t number = 0;  // constants, addresses, offsets, indexes and references
    std::span<const uint8_t> bytes;  // blocks, and inline strings without their NUL
};

// The abbreviations of one unit, kept as where each code's declaration starts in
// .debug_abbrev (4 bytes a code: a unit of a large C++ program has thousands of them, and the
// memory a first stack text touches is what it costs); an entry's attribute list is decoded
// from the section as the entry is read.
class AbbrevTable {
public:
    static constexpr uint16_t kVariable = 0xffff;

    struct Abbrev {
        uint64_t tag = 0;
        bool hasChildren = false;
        std::span<const uint8_t> attributes;  // pairs of name and form, up to a pair of zeros
        // The size of all attribute values when every form has a fixed size, and where the
        // sibling link (a 4-byte reference) starts when every value before it does; kVariable
        // otherwise. They let a walk step over an entry without decoding it.
        uint16_t fixedSize = kVariable;
        uint16_t siblingAt = kVariable;
    };
    // What the sizes of some forms depend on.
    struct UnitShape {
        uint16_t version = 0;
        uint8_t addressSize = 8;
        bool dwarf64 = false;
    };

    // Reads the table at `offset` of .debug_abbrev; with `until` set, only up to the entry of
    // that code. False when the table cannot be read that far.
    bool read(std::span<const uint8_t> section, uint64_t offset, const UnitShape& shape, uint64_t until = 0);
    // The declaration of a code; nothing when the table has no such code.
    std::optional<Abbrev> find(uint64_t code) const;

private:
    struct Slot {
        uint32_t position;  // of the declaration's tag, from the start of the table
        uint16_t fixedSize;
        uint16_t siblingAt;
    };

    std::span<const uint8_t> m_table;  // from the table's start to the end of the section
    std::vector<Slot> m_dense;         // codes 1, 2, 3, ... in order: the code is the index
    std::vector<std::pair<uint64_t, Slot>> m_sparse;  // otherwise: by code
};

// One compile unit: its header, the attributes of its unit entry that reading the rest needs,
// and its abbreviations.
class DebugUnit {
public:
    static constexpr int kMaxScopeDepth = 64;

    // Reads the unit whose header is at `offset` of .debug_info. With headerOnly, the
    // abbreviations are read only up to the unit entry's (enough for ranges()). False when the
    // header, the abbreviations or the unit entry cannot be read.
    bool open(const DwarfSections& sections, uint64_t offset, bool headerOnly = false);

    uint64_t offset() const { return m_offset; }
    // The offset just past the unit in .debug_info.
    uint64_t end() const { return m_offset + m_bytes.size(); }
    // The unit's line program (offset in .debug_line).
    std::optional<uint64_t> lineProgram() const { return m_lineProgram; }

    // For each address, the scopes that hold it, outermost first, each inside the one before:
    // functions, inlined calls and blocks. One walk serves all the addresses (up to
    // kMaxWalkAddresses at a time). Namespaces are entered only for addresses that no scope at
    // the top of the unit holds: some compilers describe a function's code at the top of its
    // unit (pointing back to the declaration inside the namespace), and a unit's namespaces
    // hold most of its entries. Classes are never entered: a member function's code is
    // described outside its class.
    static constexpr size_t kMaxWalkAddresses = 64;
    void enclosingScopes(std::span<const uint64_t> addresses, std::span<std::vector<DebugScope>> chains) const;

    // Adds the unit entry's address ranges to an index of units by address.
    void addRanges(UnitAddressIndex& index) const;

    // Hands each attribute of the entry at `offset` (of .debug_info, inside this unit) to
    // visit(name, value); false when the entry cannot be read or is a null entry.
    template <class Visit>
    bool attributes(uint64_t offset, Visit&& visit) const;

    // The text of a string attribute; nothing when the form is not a string or the text is
    // not there.
    std::optional<std::string_view> text(const FormValue& value) const;
    // The offset in .debug_info that a reference attribute points to; nothing when it is not
    // a reference this reader follows.
    std::optional<uint64_t> reference(const FormValue& value) const;

private:
    using Shape = AbbrevTable::UnitShape;
    enum class EntryKind { kBad, kNull, kEntry };
    struct Entry {
        EntryKind kind = EntryKind::kBad;
        AbbrevTable::Abbrev abbrev;
        size_t next = 0;  // position just past the entry's attributes: its first child, if any
    };

    // Reads the entry at `position` (an offset from the start of the unit), handing each
    // attribute to visit(name, value).
    template <class Visit>
    Entry readEntry(size_t position, Visit&& visit) const;
    // Walks the list of entries at `position` for the addresses whose bits are set in
    // `pending`, clearing the bit of each address a scope there holds. False when the unit
    // cannot be read further.
    bool walk(size_t position, std::span<const uint64_t> addresses, uint64_t& pending,
              std::span<std::vector<DebugScope>> chains, int depth, bool intoNamespaces, bool scopesHere) const;
    // Where the entry after the one at `position` starts, when the entry's abbreviation gives
    // it without decoding (a fixed size, or a sibling link at a fixed place) and the walk has no
    // use for the entry (a scope where scopes are looked for, a namespace where they are
    // entered); nothing otherwise, and for a null entry.
    std::optional<size_t> stepOver(size_t position, bool scopesHere, bool intoNamespaces) const;
    // The position after the list of children that starts at `position`.
    std::optional<size_t> skipChildren(size_t position) const;
    // Where the entry after one with children starts: its sibling link when it points forward,
    // else past its children.
    std::optional<size_t> nextSibling(const Entry& entry, const FormValue& sibling) const;

    std::optional<uint64_t> address(const FormValue& value) const;
    // Calls stop(low, high) for each range of an entry, until it returns true; true if it did.
    template <class Stop>
    bool forEachRange(const FormValue& lowPc, const FormValue& highPc, const FormValue& ranges, Stop&& stop) const;
    template <class Stop>
    bool forEachListedRange(const FormValue& ranges, Stop&& stop) const;

    const DwarfSections* m_sections = nullptr;
    uint64_t m_offset = 0;
    std::span<const uint8_t> m_bytes;  // the whole unit, header included
    size_t m_firstEntry = 0;            // position of the unit entry
    size_t m_children = 0;              // position of the unit entry's first child
    bool m_hasChildren = false;
    Shape m_shape;
    AbbrevTable m_abbrevs;
    uint64_t m_base = 0;  // the unit's base address (its DW_AT_low_pc)
    uint64_t m_addrBase = 0;
    uint64_t m_strOffsetsBase = 0;
    uint64_t m_rnglistsBase = 0;
    std::optional<uint64_t> m_lineProgram;
    FormValue m_unitLowPc;
    FormValue m_unitHighPc;
    FormValue m_unitRanges;
};

// The units of one module, read when first asked for and kept until trim().
class DebugInfo {
public:
    explicit DebugInfo(const DwarfSections& sections) : m_sections(sections) {}

    // The unit whose header is at `offset`; null when it cannot be read.
    const DebugUnit* unit(uint64_t offset);
    // The unit that holds the entry at `offset` (for references across units).
    const DebugUnit* unitHolding(uint64_t offset);
    // The names and call site of the entry at `offset` of `unit`.
    ScopeNames names(const DebugUnit& unit, uint64_t offset);
    // Every unit's address ranges, for a module without an address index of its units.
    void addUnitRanges(UnitAddressIndex& index) const;
    // Lets go of the units read so far once there are many; pointers to units end here.
    void trim();

private:
    std::optional<std::string_view> integratedText(const DebugUnit* unit, uint64_t offset, uint64_t attribute);

    DwarfSections m_sections;
    std::unordered_map<uint64_t, std::unique_ptr<DebugUnit>> m_units;
    std::vector<uint64_t> m_unitStarts;  // every unit's header offset, once a reference needs them
};

}  // namespace zembrica
