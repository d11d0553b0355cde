#include "zembricasql/errors/stacktrace_dwarf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/byte_reader.h"

namespace zembrica {
namespace {

// Line programs written field by field, as a compiler lays them out (x86-64: 8-byte addresses,
// line_base -5, line_range 14, opcode_base 13).
constexpr uint8_t kStandardLengths[12] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

void setAddress(ByteWriter& out, uint64_t address) {
    out.writeU8(0);
    out.writeU8(9);
    out.writeU8(2);  // DW_LNE_set_address
    out.writeU64LE(address);
}

void endSequence(ByteWriter& out) {
    out.writeU8(0);
    out.writeU8(1);
    out.writeU8(1);  // DW_LNE_end_sequence
}

// A standard opcode with one operand, in signed LEB128 for advance_line (3) and unsigned
// otherwise.
void op(ByteWriter& out, uint8_t opcode, int operand) {
    out.writeU8(opcode);
    const bool isSigned = opcode == 3;
    for (bool more = true; more;) {
        uint8_t byte = operand & 0x7f;
        operand >>= 7;
        more = isSigned ? !((operand == 0 && (byte & 0x40) == 0) || (operand == -1 && (byte & 0x40) != 0))
                        : operand != 0;
        out.writeU8(more ? byte | 0x80 : byte);
    }
}

// The unit around a header body and a program: unit length, version, header length.
std::vector<uint8_t> unit(uint16_t version, const std::vector<uint8_t>& afterVersion, const std::vector<uint8_t>& header,
                          const std::vector<uint8_t>& program) {
    std::vector<uint8_t> bytes;
    ByteWriter out(bytes);
    out.writeU32LE(static_cast<uint32_t>(2 + afterVersion.size() + 4 + header.size() + program.size()));
    out.writeU16LE(version);
    out.writeBytes(afterVersion);
    out.writeU32LE(static_cast<uint32_t>(header.size()));
    out.writeBytes(header);
    out.writeBytes(program);
    return bytes;
}

void commonFields(ByteWriter& out, uint8_t lineRange = 14) {
    out.writeU8(1);  // minimum instruction length
    out.writeU8(1);  // maximum operations per instruction
    out.writeU8(1);  // default is_stmt
    out.writeU8(static_cast<uint8_t>(-5));
    out.writeU8(lineRange);
    out.writeU8(13);
    out.writeBytes(kStandardLengths);
}

// Version 4, files 1 "src/a.cpp" and 2 "b.h". Two sequences:
//   0x1000 a.cpp:10, 0x1004 a.cpp:11, 0x100c b.h:100, end at 0x1010;
//   0x2000 a.cpp:20 and a.cpp:21 (two rows at one address), end at 0x2010.
std::vector<uint8_t> versionFour(uint8_t lineRange = 14) {
    std::vector<uint8_t> header;
    ByteWriter h(header);
    commonFields(h, lineRange);
    h.writeU8(0);  // no include directories
    for (const char* file : {"src/a.cpp", "b.h"}) {
        h.writeText(file);
        h.writeZeros(4);  // terminator, directory, time, length
    }
    h.writeU8(0);
    std::vector<uint8_t> program;
    ByteWriter p(program);
    setAddress(p, 0x1000);
    op(p, 3, 9);  // advance_line to 10
    p.writeU8(1);  // copy
    p.writeU8(75);  // special: address +4, line +1
    op(p, 4, 2);   // set_file b.h
    op(p, 2, 8);   // advance_pc
    op(p, 3, 89);  // advance_line to 100
    p.writeU8(1);
    op(p, 2, 4);
    endSequence(p);
    setAddress(p, 0x2000);
    op(p, 3, 19);
    p.writeU8(1);
    op(p, 3, 1);
    p.writeU8(1);
    op(p, 2, 0x10);
    endSequence(p);
    return unit(4, {}, header, program);
}

// Version 5: names in .debug_line_str, files counted from 0 (0 "dir/main.cpp", 1 "util.h").
// One sequence: 0x4000 main.cpp:5, end at 0x4008.
const std::string kLineStrings("/src\0dir/main.cpp\0util.h\0", 25);

std::vector<uint8_t> versionFive() {
    std::vector<uint8_t> header;
    ByteWriter h(header);
    commonFields(h);
    h.writeU8(1);  // directory entry format: path as line_strp
    h.writeU8(1);
    h.writeU8(0x1f);
    h.writeU8(1);
    h.writeU32LE(0);
    h.writeU8(2);  // file entry format: path as line_strp, directory index as udata
    h.writeU8(1);
    h.writeU8(0x1f);
    h.writeU8(2);
    h.writeU8(0x0f);
    h.writeU8(2);
    h.writeU32LE(5);
    h.writeU8(0);
    h.writeU32LE(18);
    h.writeU8(0);
    std::vector<uint8_t> program;
    ByteWriter p(program);
    op(p, 4, 0);
    setAddress(p, 0x4000);
    op(p, 3, 4);
    p.writeU8(1);
    op(p, 2, 8);
    endSequence(p);
    return unit(5, {8, 0}, header, program);
}

std::string shown(const std::optional<SourceLine>& line) {
    return line ? line->file + ":" + std::to_string(line->line) : "none";
}

TEST(FindSourceLine, RowOfEachAddress) {
    const std::vector<uint8_t> four = versionFour();
    const std::vector<uint8_t> five = versionFive();
    const DwarfSections fourSections{.line = four};
    const DwarfSections fiveSections{
        .line = five, .lineStr = {reinterpret_cast<const uint8_t*>(kLineStrings.data()), kLineStrings.size()}};
    struct Case {
        const char* name;
        const DwarfSections* sections;
        uint64_t address;
        const char* expected;
    };
    const Case cases[] = {
        {"first row", &fourSections, 0x1000, "a.cpp:10"},
        {"between rows", &fourSections, 0x1003, "a.cpp:10"},
        {"special opcode row", &fourSections, 0x1004, "a.cpp:11"},
        {"row in another file", &fourSections, 0x100f, "b.h:100"},
        {"end of a sequence", &fourSections, 0x1010, "none"},
        {"below every sequence", &fourSections, 0x0fff, "none"},
        {"second sequence, last of two rows at one address", &fourSections, 0x2008, "a.cpp:21"},
        {"above every sequence", &fourSections, 0x3000, "none"},
        {"version 5 names, file 0", &fiveSections, 0x4004, "main.cpp:5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(findSourceLine(*c.sections, 0, c.address)), c.expected) << c.name;
    }
}

TEST(FindSourceLine, MalformedProgramsNameNothing) {
    const std::vector<uint8_t> whole = versionFour();
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);  // unit length runs past the end
    const std::vector<uint8_t> noLineRange = versionFour(0);
    for (const std::vector<uint8_t>* bytes : {&cut, &noLineRange}) {
        EXPECT_FALSE(findSourceLine(DwarfSections{.line = *bytes}, 0, 0x1000));
    }
    EXPECT_FALSE(findSourceLine(DwarfSections{.line = whole}, whole.size(), 0x1000)) << "offset past the section";
}

TEST(SourceFileName, CountsFromOneBeforeVersionFiveAndFromZeroAfter) {
    const std::vector<uint8_t> four = versionFour();
    const std::vector<uint8_t> five = versionFive();
    const DwarfSections fourSections{.line = four};
    const DwarfSections fiveSections{
        .line = five, .lineStr = {reinterpret_cast<const uint8_t*>(kLineStrings.data()), kLineStrings.size()}};
    EXPECT_EQ(sourceFileName(fourSections, 0, 0), "?");
    EXPECT_EQ(sourceFileName(fourSections, 0, 1), "a.cpp");
    EXPECT_EQ(sourceFileName(fourSections, 0, 2), "b.h");
    EXPECT_EQ(sourceFileName(fourSections, 0, 3), "?");
    EXPECT_EQ(sourceFileName(fiveSections, 0, 0), "main.cpp");
    EXPECT_EQ(sourceFileName(fiveSections, 0, 1), "util.h");
    EXPECT_EQ(sourceFileName(fiveSections, 0, 2), "?");
    // A name offset past the end of the string section names nothing.
    EXPECT_EQ(sourceFileName(DwarfSections{.line = five}, 0, 0), "?");
}

// Version 5 tables may declare entries without attributes: however many, they take no bytes
// and are not walked one by one.
TEST(SourceFileName, EntriesWithoutAttributesTakeNoBytes) {
    auto withTables = [](bool namedFiles) {
        std::vector<uint8_t> header;
        ByteWriter h(header);
        commonFields(h);
        h.writeU8(0);  // directories without attributes, a count near 2^64
        h.writeBytes(std::vector<uint8_t>(9, 0xff));
        h.writeU8(0x01);
        if (namedFiles) {
            h.writeU8(1);  // files: a path as an inline string
            h.writeU8(1);
            h.writeU8(0x08);
            h.writeU8(1);
            h.writeText("x.cpp");
            h.writeU8(0);
        } else {
            h.writeU8(0);
            h.writeBytes(std::vector<uint8_t>(9, 0xff));
            h.writeU8(0x01);
        }
        std::vector<uint8_t> program;
        ByteWriter p(program);
        op(p, 4, 0);
        setAddress(p, 0x4000);
        p.writeU8(1);
        op(p, 2, 8);
        endSequence(p);
        return unit(5, {8, 0}, header, program);
    };
    const std::vector<uint8_t> named = withTables(true);
    const std::vector<uint8_t> unnamed = withTables(false);
    EXPECT_EQ(shown(findSourceLine(DwarfSections{.line = named}, 0, 0x4004)), "x.cpp:1");
    EXPECT_EQ(shown(findSourceLine(DwarfSections{.line = unnamed}, 0, 0x4004)), "?:1");
    EXPECT_EQ(sourceFileName(DwarfSections{.line = unnamed}, 0, 1), "?");
}

// Sets of address ranges: unit 0x10 with two ranges, a set of an address size the reader does
// not know (skipped), unit 0x80, and a set whose length runs past the section.
std::vector<uint8_t> aranges() {
    std::vector<uint8_t> bytes;
    ByteWriter out(bytes);
    auto set = [&](uint32_t unitOffset, uint8_t addressSize, std::vector<std::pair<uint64_t, uint64_t>> tuples) {
        out.writeU32LE(static_cast<uint32_t>(2 + 4 + 2 + 4 + tuples.size() * 16 + 16));
        out.writeU16LE(2);
        out.writeU32LE(unitOffset);
        out.writeU8(addressSize);
        out.writeU8(0);
        out.writeZeros(4);  // tuples start 16 bytes into the set
        tuples.emplace_back(0, 0);
        for (auto [low, size] : tuples) {
            out.writeU64LE(low);
            out.writeU64LE(size);
        }
    };
    set(0x10, 8, {{0x1000, 0x100}, {0x3000, 0x10}});
    set(0x40, 3, {{0x5000, 0x100}});
    set(0x80, 8, {{0x2000, 0x20}});
    out.writeU32LE(0x1000);
    out.writeU16LE(2);
    return bytes;
}

TEST(FindUnitInAranges, UnitOfEachAddress) {
    const std::vector<uint8_t> section = aranges();
    struct Case {
        uint64_t address;
        std::optional<uint64_t> unit;
    };
    const Case cases[] = {
        {0x1000, 0x10}, {0x10ff, 0x10}, {0x1100, std::nullopt}, {0x3005, 0x10},
        {0x2000, 0x80}, {0x201f, 0x80}, {0x5000, std::nullopt}, {0x0fff, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findUnitInAranges(section, c.address), c.unit) << std::hex << c.address;
    }
}

TEST(UnitAddressIndex, InnermostOfNestedRanges) {
    UnitAddressIndex index;
    index.add(0x1000, 0x2000, 0x10);
    index.add(0x1400, 0x1500, 0x80);
    index.add(0x3000, 0x3000, 0x90);  // empty
    index.finish();
    EXPECT_EQ(index.find(0x1450), 0x80u);
    EXPECT_EQ(index.find(0x1600), 0x10u);
    EXPECT_EQ(index.find(0x2000), std::nullopt);
    EXPECT_EQ(index.find(0x3000), std::nullopt);
}

// A range over almost the whole address space (malformed debug information) is one entry.
TEST(UnitAddressIndex, RangeOverTheAddressSpace) {
    UnitAddressIndex index;
    index.add(0x10, UINT64_MAX, 0x40);
    index.add(0x1000, 0x1010, 0x80);
    index.finish();
    EXPECT_EQ(index.find(0x1008), 0x80u);
    EXPECT_EQ(index.find(UINT64_MAX - 1), 0x40u);
    EXPECT_EQ(index.find(0x0f), std::nullopt);
}

}  // namespace
}  // namespace zembrica
