#include "zembricasql/errors/stacktrace_dies.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_reader.h"

namespace zembrica {
namespace {

// Units written entry by entry, as a compiler lays them out (version 5, 8-byte addresses).
void uleb(std::vector<uint8_t>& out, uint64_t value) {
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        out.push_back(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
}

void putU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

enum Code : uint8_t {
    kUnit = 1,
    kNamespace,      // name, sibling
    kFunction,       // linkage name, low, high (length), sibling
    kInlined,        // abstract origin, low, high (length), call file, call line
    kDeclaration,    // name, linkage name; no children
    kBlock,          // ranges (a range list)
    kType,           // name; no children
    kDefinition,     // specification, low, high (length); no children
    kOpenBlock,      // lexical block with children and no sibling link or address
    kUnknownForm,    // an attribute of a form no reader knows
};

std::vector<uint8_t> abbreviations() {
    std::vector<uint8_t> out;
    auto entry = [&](uint8_t code, uint64_t tag, bool children, std::vector<std::pair<uint64_t, uint64_t>> attributes) {
        uleb(out, code);
        uleb(out, tag);
        out.push_back(children ? 1 : 0);
        for (auto [name, form] : attributes) {
            uleb(out, name);
            uleb(out, form);
        }
        out.push_back(0);
        out.push_back(0);
    };
    entry(kUnit, DW_TAG_compile_unit, true, {{DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data8}});
    entry(kNamespace, DW_TAG_namespace, true, {{DW_AT_name, DW_FORM_string}, {DW_AT_sibling, DW_FORM_ref4}});
    entry(kFunction, DW_TAG_subprogram, true,
          {{DW_AT_linkage_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4},
           {DW_AT_sibling, DW_FORM_ref4}});
    entry(kInlined, DW_TAG_inlined_subroutine, true,
          {{DW_AT_abstract_origin, DW_FORM_ref4}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4},
           {DW_AT_call_file, DW_FORM_data1}, {DW_AT_call_line, DW_FORM_data2}});
    entry(kDeclaration, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_linkage_name, DW_FORM_string}});
    entry(kBlock, DW_TAG_lexical_block, true, {{DW_AT_ranges, DW_FORM_sec_offset}});
    entry(kType, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}});
    entry(kDefinition, DW_TAG_subprogram, false,
          {{DW_AT_specification, DW_FORM_ref4}, {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}});
    entry(kOpenBlock, DW_TAG_lexical_block, true, {});
    entry(kUnknownForm, DW_TAG_base_type, false, {{DW_AT_name, 0x7f}});
    out.push_back(0);
    return out;
}

// Builds one unit: entries are appended with their attribute values, references are patched
// once their targets are known.
class UnitWriter {
public:
    UnitWriter() {
        m_out.resize(4);  // unit length, patched by finish()
        m_out.push_back(5);
        m_out.push_back(0);  // version 5
        m_out.push_back(DW_UT_compile);
        m_out.push_back(8);  // address size
        m_out.insert(m_out.end(), 4, 0);  // abbreviations at offset 0
    }

    size_t here() const { return m_out.size(); }
    void code(uint8_t c) { uleb(m_out, c); }
    void text(const char* s) { m_out.insert(m_out.end(), s, s + std::strlen(s) + 1); }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v) {
        m_out.push_back(static_cast<uint8_t>(v));
        m_out.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        m_out.resize(m_out.size() + 4);
        putU32(m_out, m_out.size() - 4, v);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // A 4-byte reference to be set later; returns where it is.
    size_t reference() {
        u32(0);
        return m_out.size() - 4;
    }
    void setReference(size_t at, size_t target) { putU32(m_out, at, static_cast<uint32_t>(target)); }
    void end() { m_out.push_back(0); }

    std::vector<uint8_t> finish() {
        putU32(m_out, 0, static_cast<uint32_t>(m_out.size() - 4));
        return m_out;
    }

private:
    std::vector<uint8_t> m_out;
};

// The unit of the walk tests, code at [0x1000, 0x2000):
//   int (a type), inl (the declaration an inlined call refers to),
//   outer [0x1000, 0x1100) with an inlined call of inl at [0x1010, 0x1020) from line 42 of
//     file 1, and in that a block over [0x1014, 0x1018),
//   namespace ns { func [0x1200, 0x1300), member (a declaration) },
//   the definition of ns::member at [0x1400, 0x1410), at the top of the unit.
struct WalkUnit {
    std::vector<uint8_t> info;
    std::vector<uint8_t> rnglists;
    uint64_t outer = 0, inlined = 0, block = 0, func = 0, definition = 0;
};

WalkUnit walkUnit() {
    WalkUnit unit;
    // The block's range list after the table's header (length, version 5, 8-byte addresses,
    // no offsets): a base address, then one pair from it.
    unit.rnglists = {0, 0, 0, 0, 5, 0, 8, 0, 0, 0, 0, 0};
    const size_t list = unit.rnglists.size();
    unit.rnglists.push_back(DW_RLE_base_address);
    for (uint64_t v = 0x1010, i = 0; i < 8; ++i, v >>= 8) {
        unit.rnglists.push_back(static_cast<uint8_t>(v));
    }
    unit.rnglists.insert(unit.rnglists.end(), {DW_RLE_offset_pair, 4, 8, DW_RLE_end_of_list});
    putU32(unit.rnglists, 0, static_cast<uint32_t>(unit.rnglists.size() - 4));

    UnitWriter w;
    w.code(kUnit);
    w.u64(0x1000);
    w.u64(0x1000);
    w.code(kType);
    w.text("int");
    const size_t inl = w.here();
    w.code(kDeclaration);
    w.text("inl");
    w.text("_Z3inlv");
    unit.outer = w.here();
    w.code(kFunction);
    w.text("_Z5outerv");
    w.u64(0x1000);
    w.u32(0x100);
    const size_t outerSibling = w.reference();
    unit.inlined = w.here();
    w.code(kInlined);
    w.setReference(w.reference(), inl);
    w.u64(0x1010);
    w.u32(0x10);
    w.u8(1);
    w.u16(42);
    unit.block = w.here();
    w.code(kBlock);
    w.u32(static_cast<uint32_t>(list));
    w.end();  // block's children
    w.end();  // inlined call's children
    w.end();  // outer's children
    w.setReference(outerSibling, w.here());
    w.code(kNamespace);
    w.text("ns");
    const size_t namespaceSibling = w.reference();
    unit.func = w.here();
    w.code(kFunction);
    w.text("_ZN2ns4funcEv");
    w.u64(0x1200);
    w.u32(0x100);
    const size_t funcSibling = w.reference();
    w.end();
    w.setReference(funcSibling, w.here());
    const size_t member = w.here();
    w.code(kDeclaration);
    w.text("member");
    w.text("_ZN2ns6memberEv");
    w.end();
    w.setReference(namespaceSibling, w.here());
    unit.definition = w.here();
    w.code(kDefinition);
    w.setReference(w.reference(), member);
    w.u64(0x1400);
    w.u32(0x10);
    w.end();
    unit.info = w.finish();
    return unit;
}

std::vector<uint64_t> offsets(const std::vector<DebugScope>& chain) {
    std::vector<uint64_t> out;
    for (const DebugScope& scope : chain) {
        out.push_back(scope.offset);
    }
    return out;
}

// The walk unit's debug information, read from the unit's bytes and `abbrev`, which must outlive it.
DebugInfo readWalkUnit(const WalkUnit& unit, const std::vector<uint8_t>& abbrev) {
    DwarfSections sections;
    sections.info = unit.info;
    sections.abbrev = abbrev;
    sections.rnglists = unit.rnglists;
    return DebugInfo(sections);
}

TEST(DebugUnit, ScopesOfEachAddressAloneAndTogether) {
    const WalkUnit unit = walkUnit();
    const std::vector<uint8_t> abbrev = abbreviations();
    DebugInfo info = readWalkUnit(unit, abbrev);
    const DebugUnit* read = info.unit(0);
    ASSERT_NE(read, nullptr);
    struct Case {
        const char* name;
        uint64_t address;
        std::vector<uint64_t> chain;
    };
    const Case cases[] = {
        {"function", 0x1050, {unit.outer}},
        {"inlined call", 0x1011, {unit.outer, unit.inlined}},
        {"block from a range list", 0x1015, {unit.outer, unit.inlined, unit.block}},
        {"function inside a namespace", 0x12ff, {unit.func}},
        {"definition at the top of the unit", 0x1400, {unit.definition}},
        {"unit code outside every function", 0x1800, {}},
        {"outside the unit", 0x3000, {}},
    };
    std::vector<uint64_t> all;
    for (const Case& c : cases) {
        std::vector<std::vector<DebugScope>> chains(1);
        read->enclosingScopes(std::span<const uint64_t>(&c.address, 1), chains);
        EXPECT_EQ(offsets(chains[0]), c.chain) << c.name;
        all.push_back(c.address);
    }
    std::vector<std::vector<DebugScope>> chains(all.size());
    read->enclosingScopes(all, chains);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(offsets(chains[i]), cases[i].chain) << "together: " << cases[i].name;
    }
}

TEST(DebugInfo, NamesThroughOriginAndSpecification) {
    const WalkUnit unit = walkUnit();
    const std::vector<uint8_t> abbrev = abbreviations();
    DebugInfo info = readWalkUnit(unit, abbrev);
    const DebugUnit* read = info.unit(0);
    ASSERT_NE(read, nullptr);

    const ScopeNames inlined = info.names(*read, unit.inlined);
    EXPECT_EQ(inlined.linkageName.value_or("-"), "_Z3inlv");
    EXPECT_EQ(inlined.name.value_or("-"), "inl");
    EXPECT_EQ(inlined.callFile.value_or(0), 1u);
    EXPECT_EQ(inlined.callLine.value_or(0), 42u);

    const ScopeNames definition = info.names(*read, unit.definition);
    EXPECT_EQ(definition.linkageName.value_or("-"), "_ZN2ns6memberEv");
    EXPECT_FALSE(definition.callLine);

    const ScopeNames outer = info.names(*read, unit.outer);
    EXPECT_EQ(outer.linkageName.value_or("-"), "_Z5outerv");
    EXPECT_FALSE(outer.name);
}

TEST(DebugInfo, UnitRangesForTheIndex) {
    const WalkUnit unit = walkUnit();
    const std::vector<uint8_t> abbrev = abbreviations();
    // The second copy's unit entry starts at 0x3000 (its low address is 13 bytes into it).
    std::vector<uint8_t> twoUnits = unit.info;
    twoUnits.insert(twoUnits.end(), unit.info.begin(), unit.info.end());
    putU32(twoUnits, unit.info.size() + 13, 0x3000);
    DwarfSections sections;
    sections.info = twoUnits;
    sections.abbrev = abbrev;
    UnitAddressIndex index;
    DebugInfo(sections).addUnitRanges(index);
    EXPECT_EQ(index.find(0x1fff), 0u);
    EXPECT_EQ(index.find(0x3000), unit.info.size());
    EXPECT_EQ(index.find(0x2000), std::nullopt);
}

// Malformed units end a walk or a lookup early, never loop or read past a section.
TEST(DebugUnit, MalformedUnitsNameLessAndEnd) {
    const std::vector<uint8_t> abbrev = abbreviations();
    const uint64_t address = 0x1050;

    auto chainOf = [&](const std::vector<uint8_t>& bytes) {
        DwarfSections sections;
        sections.info = bytes;
        sections.abbrev = abbrev;
        DebugInfo info(sections);
        std::vector<std::vector<DebugScope>> chains(1);
        if (const DebugUnit* read = info.unit(0)) {
            read->enclosingScopes(std::span<const uint64_t>(&address, 1), chains);
            for (const DebugScope& scope : chains[0]) {
                info.names(*read, scope.offset);
            }
        }
        return chains[0].size();
    };

    // A namespace whose sibling link points back at itself, then the function: the link is not
    // followed, the namespace's children are stepped over instead.
    {
        UnitWriter w;
        w.code(kUnit);
        w.u64(0x1000);
        w.u64(0x1000);
        const size_t self = w.here();
        w.code(kNamespace);
        w.text("loop");
        w.setReference(w.reference(), self);
        w.code(kType);
        w.text("t");
        w.end();
        w.code(kFunction);
        w.text("_Z1fv");
        w.u64(0x1000);
        w.u32(0x100);
        w.setReference(w.reference(), 0);  // points back: stepped over by decoding
        w.end();
        w.end();
        EXPECT_EQ(chainOf(w.finish()), 1u) << "backward sibling links";
    }
    // Blocks nested 100,000 deep without sibling links before the function: stepped over
    // without recursion.
    {
        UnitWriter w;
        w.code(kUnit);
        w.u64(0x1000);
        w.u64(0x1000);
        for (int i = 0; i < 100000; ++i) {
            w.code(kOpenBlock);
        }
        for (int i = 0; i < 100000; ++i) {
            w.end();
        }
        w.code(kFunction);
        w.text("_Z1fv");
        w.u64(0x1000);
        w.u32(0x100);
        w.u32(0);
        w.end();
        w.end();
        EXPECT_EQ(chainOf(w.finish()), 1u) << "deep nesting";
    }
    // A function nested in 100 functions that all hold the address: the walk stops at its
    // depth bound.
    {
        UnitWriter w;
        w.code(kUnit);
        w.u64(0x1000);
        w.u64(0x1000);
        for (int i = 0; i < 100; ++i) {
            w.code(kFunction);
            w.text("_Z1fv");
            w.u64(0x1000);
            w.u32(0x100);
            w.u32(0);
        }
        for (int i = 0; i <= 100; ++i) {
            w.end();
        }
        EXPECT_EQ(chainOf(w.finish()), static_cast<size_t>(DebugUnit::kMaxScopeDepth) + 1) << "depth bound";
    }
    // An inlined call whose origin is itself: the name lookup ends.
    {
        UnitWriter w;
        w.code(kUnit);
        w.u64(0x1000);
        w.u64(0x1000);
        w.code(kFunction);
        w.text("_Z1fv");
        w.u64(0x1000);
        w.u32(0x100);
        w.u32(0);
        const size_t self = w.here();
        w.code(kInlined);
        w.setReference(w.reference(), self);
        w.u64(0x1040);
        w.u32(0x20);
        w.u8(1);
        w.u16(7);
        w.end();
        w.end();
        w.end();
        EXPECT_EQ(chainOf(w.finish()), 2u) << "reference loop";
    }
    // An attribute of an unknown form before the function: nothing after it can be read.
    {
        UnitWriter w;
        w.code(kUnit);
        w.u64(0x1000);
        w.u64(0x1000);
        w.code(kUnknownForm);
        w.code(kFunction);
        w.text("_Z1fv");
        w.u64(0x1000);
        w.u32(0x100);
        w.u32(0);
        w.end();
        w.end();
        EXPECT_EQ(chainOf(w.finish()), 0u) << "unknown form";
    }
    // A unit cut short: its length runs past the section; and a unit cut inside an entry.
    {
        const std::vector<uint8_t> whole = walkUnit().info;
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 40);
        EXPECT_EQ(chainOf(cut), 0u) << "length past the section";
        std::vector<uint8_t> shortened = cut;
        putU32(shortened, 0, static_cast<uint32_t>(shortened.size() - 4));
        EXPECT_EQ(chainOf(shortened), 0u) << "entry cut short";
    }
    // An abbreviation table cut before its end.
    {
        DwarfSections sections;
        const std::vector<uint8_t> info = walkUnit().info;
        const std::vector<uint8_t> cutTable(abbrev.begin(), abbrev.begin() + 3);
        sections.info = info;
        sections.abbrev = cutTable;
        EXPECT_EQ(DebugInfo(sections).unit(0), nullptr) << "abbreviations cut short";
    }
}

}  // namespace
}  // namespace zembrica
