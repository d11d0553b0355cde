/*
 * Tests for naming functions and frames from the sections of an ELF module. ImageWriter builds
 * small 64-bit little-endian ELF images in memory, and symbolTable and symbol fill in symbol
 * tables for the lookups. The tests check that functionSymbol picks the nearest function for an
 * address and that the batched functionSymbols agrees with it. They check that readModuleSections
 * refuses malformed headers and leaves out sections that fall outside the image. Finally
 * ModuleDebug runs over this test program's own executable to name the marker function.
 */
#include "zembricasql/errors/stacktrace_module.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace module_test {
// noinline and the empty asm statement keep this function out of line with its own address, so the
// test can look that address up in the executable's debug information.
[[gnu::noinline]] int marker(int value) {
    asm volatile("");
    return value + 1;
}
}  // namespace module_test

namespace zembrica {
namespace {

// Passes names through unchanged, so the tests compare against mangled names as stored, such as
// "_ZN11module_test6markerEi".
std::string sameName(std::string_view name) {
    return std::string(name);
}

// An ELF image written section by section: the header, the sections' bytes, the section
// names and the section table at the end.
class ImageWriter {
public:
    // link is copied to sh_link; sections[i] gets header index i + 1 because index 0 is the null
    // header, so a .dynsym listed before .dynstr as the 4th section links with 4.
    struct Section {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> bytes;
        uint32_t link = 0;
    };

    // Lays out a header placeholder, each section's bytes back to back with no alignment, the
    // .shstrtab names, padding, then the headers: the null entry at 0, sections at 1..n, and the
    // name table last.
    std::vector<uint8_t> write(const std::vector<Section>& sections) const {
        std::vector<uint8_t> image(sizeof(Elf64_Ehdr));
        std::vector<Elf64_Shdr> headers(1 + sections.size() + 1);
        // The leading zero byte makes name offset 0 the empty name, which the zero-filled null
        // header uses.
        std::vector<uint8_t> names(1, 0);
        for (size_t i = 0; i < sections.size(); ++i) {
            Elf64_Shdr& header = headers[i + 1];
            header.sh_name = static_cast<uint32_t>(names.size());
            names.insert(names.end(), sections[i].name.begin(), sections[i].name.end());
            names.push_back(0);
            header.sh_type = sections[i].type;
            header.sh_offset = image.size();
            header.sh_size = sections[i].bytes.size();
            header.sh_link = sections[i].link;
            image.insert(image.end(), sections[i].bytes.begin(), sections[i].bytes.end());
        }
        Elf64_Shdr& nameTable = headers.back();
        nameTable.sh_name = static_cast<uint32_t>(names.size());
        const std::string shstrtab = ".shstrtab";
        names.insert(names.end(), shstrtab.begin(), shstrtab.end());
        names.push_back(0);
        nameTable.sh_type = SHT_STRTAB;
        nameTable.sh_offset = image.size();
        nameTable.sh_size = names.size();
        image.insert(image.end(), names.begin(), names.end());
        // Pads to a multiple of 8 so the section header table that follows starts aligned.
        while (image.size() % 8 != 0) {
            image.push_back(0);
        }
        // Only identification and section table fields are set; e_type, e_machine and the program
        // header fields stay zero.
        Elf64_Ehdr file{};
        std::memcpy(file.e_ident, ELFMAG, SELFMAG);
        file.e_ident[EI_CLASS] = ELFCLASS64;
        file.e_ident[EI_DATA] = ELFDATA2LSB;
        file.e_shoff = image.size();
        file.e_shentsize = sizeof(Elf64_Shdr);
        file.e_shnum = static_cast<uint16_t>(headers.size());
        file.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
        // The header is written over the placeholder only now, once e_shoff is known.
        std::memcpy(image.data(), &file, sizeof(file));
        for (const Elf64_Shdr& header : headers) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
            image.insert(image.end(), bytes, bytes + sizeof(header));
        }
        return image;
    }
};

std::vector<uint8_t> symbolTable(const std::vector<Elf64_Sym>& symbols) {
    std::vector<uint8_t> bytes(symbols.size() * sizeof(Elf64_Sym));
    std::memcpy(bytes.data(), symbols.data(), bytes.size());
    return bytes;
}

// st_shndx 1 marks the symbol as defined in a section, since index 0 means undefined.
Elf64_Sym symbol(uint32_t name, unsigned char bind, unsigned char type, uint64_t value, uint64_t size) {
    Elf64_Sym s{};
    s.st_name = name;
    s.st_info = ELF64_ST_INFO(bind, type);
    s.st_shndx = 1;
    s.st_value = value;
    s.st_size = size;
    return s;
}

TEST(FunctionSymbols, NearestFunctionOfEachAddress) {
    // The explicit length keeps the embedded zeros; the offsets are 1 "f", 3 "f_weak", 10
    // "f_local", 18 "g", 20 "h" and 22 "data".
    const std::string names("\0f\0f_weak\0f_local\0g\0h\0data\0", 27);
    // Three functions share 0x100 with local, weak and global binding; the object at 0x250 must
    // not end g, so 0x2ff still falls in g.
    const std::vector<Elf64_Sym> symbols = {
        symbol(10, STB_LOCAL, STT_FUNC, 0x100, 0x10),   // f_local
        symbol(3, STB_WEAK, STT_FUNC, 0x100, 0x10),     // f_weak
        symbol(1, STB_GLOBAL, STT_FUNC, 0x100, 0x10),   // f
        symbol(18, STB_GLOBAL, STT_FUNC, 0x200, 0),     // g, without a size
        symbol(20, STB_GLOBAL, STT_FUNC, 0x300, 0x10),  // h
        symbol(22, STB_GLOBAL, STT_OBJECT, 0x250, 8),   // data
    };
    ModuleSections sections;
    const std::vector<uint8_t> table = symbolTable(symbols);
    sections.symbols = table;
    sections.symbolNames = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names.data()), names.size());
    struct Case {
        const char* name;
        uint64_t address;
        const char* function;  // null: none
    };
    // 0x110 is one past f (0x100 + 0x10), so it names nothing; 0x30f is the last byte of h.
    const Case cases[] = {
        {"a global name before its aliases", 0x105, "f"},
        {"past the end of a sized function", 0x110, nullptr},
        {"a sizeless function reaches to the next one", 0x2ff, "g"},
        {"next function", 0x30f, "h"},
        {"above every function", 0x400, nullptr},
        {"below every function", 0x50, nullptr},
    };
    std::vector<uint64_t> addresses;
    for (const Case& c : cases) {
        const std::optional<std::string_view> found = functionSymbol(sections, c.address);
        EXPECT_EQ(found.value_or("(none)"), c.function != nullptr ? c.function : "(none)") << c.name;
        addresses.push_back(c.address);
    }
    // The batched lookup must give, for each address, exactly what the single lookup gives.
    std::vector<std::optional<std::string_view>> together(addresses.size());
    functionSymbols(sections, addresses, together);
    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(together[i], functionSymbol(sections, addresses[i])) << "together: " << cases[i].name;
    }
}

TEST(ReadModuleSections, SectionsOfAWrittenImage) {
    const std::vector<uint8_t> line = {1, 2, 3};
    // .debug_info is SHT_NOBITS so it has no file bytes, and .dynsym links to index 4, which is
    // .dynstr.
    const std::vector<uint8_t> image = ImageWriter().write({
        {".debug_line", SHT_PROGBITS, line},
        {".debug_info", SHT_NOBITS, {}},
        {".dynsym", SHT_DYNSYM, std::vector<uint8_t>(sizeof(Elf64_Sym)), 4},
        {".dynstr", SHT_STRTAB, {0}},
    });
    ModuleSections sections;
    ASSERT_TRUE(readModuleSections(image, sections));
    EXPECT_EQ(std::vector<uint8_t>(sections.dwarf.line.begin(), sections.dwarf.line.end()), line);
    EXPECT_TRUE(sections.dwarf.info.empty()) << "a section without bytes in the file";
    EXPECT_EQ(sections.symbols.size(), sizeof(Elf64_Sym)) << "the dynamic table when there is no full one";
    EXPECT_EQ(sections.symbolNames.size(), 1u);
}

// Images that are not what they claim name nothing and read nothing outside themselves.
TEST(ReadModuleSections, MalformedImagesAreRefusedOrLeftOut) {
    const std::vector<uint8_t> good = ImageWriter().write({{".debug_line", SHT_PROGBITS, {1, 2, 3}}});
    // Copies the good image, lets change edit the ELF header and the bytes, then writes the header
    // back.
    auto with = [&](auto change) {
        std::vector<uint8_t> image = good;
        Elf64_Ehdr file;
        std::memcpy(&file, image.data(), sizeof(file));
        change(image, file);
        std::memcpy(image.data(), &file, sizeof(file));
        return image;
    };
    // The .debug_line header is the first after the null entry, at e_shoff + sizeof(Elf64_Shdr).
    auto lineSectionAt = [&](std::vector<uint8_t>& image, const Elf64_Ehdr& file, uint64_t offset, uint64_t size) {
        Elf64_Shdr header;
        const size_t at = file.e_shoff + sizeof(Elf64_Shdr);
        std::memcpy(&header, image.data() + at, sizeof(header));
        header.sh_offset = offset;
        header.sh_size = size;
        std::memcpy(image.data() + at, &header, sizeof(header));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        bool read;
    };
    // A 40-byte prefix is shorter than the 64-byte ELF header; the last two cases keep the image
    // readable but must leave the out-of-range section empty.
    const Case cases[] = {
        {"empty", {}, false},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40), false},
        {"not ELF", with([](auto&, Elf64_Ehdr& f) { f.e_ident[0] = 'X'; }), false},
        {"32-bit", with([](auto&, Elf64_Ehdr& f) { f.e_ident[EI_CLASS] = ELFCLASS32; }), false},
        {"big-endian", with([](auto&, Elf64_Ehdr& f) { f.e_ident[EI_DATA] = ELFDATA2MSB; }), false},
        {"other header size", with([](auto&, Elf64_Ehdr& f) { f.e_shentsize = 40; }), false},
        {"section table past the end", with([](auto&, Elf64_Ehdr& f) { f.e_shoff = ~uint64_t{0} - 8; }), false},
        {"more sections than fit", with([](auto&, Elf64_Ehdr& f) { f.e_shnum = 0xff00; }), false},
        {"name table index out of range", with([](auto&, Elf64_Ehdr& f) { f.e_shstrndx = 50; }), false},
        {"section past the end",
         with([&](auto& image, Elf64_Ehdr& f) { lineSectionAt(image, f, image.size() - 2, 3); }), true},
        {"section offset wraps", with([&](auto& image, Elf64_Ehdr& f) { lineSectionAt(image, f, ~uint64_t{0}, 2); }),
         true},
    };
    for (const Case& c : cases) {
        ModuleSections sections;
        EXPECT_EQ(readModuleSections(c.image, sections), c.read) << c.name;
        // Whether or not the image is accepted, no case may expose line bytes.
        EXPECT_TRUE(sections.dwarf.line.empty()) << c.name;
        // The whole reader over the same image names nothing.
        ModuleDebug module(c.image, sameName);
        std::vector<std::vector<StackFrame>> frames(1);
        const uint64_t address = 0x1000;
        module.frames(std::span<const uint64_t>(&address, 1), frames);
        EXPECT_TRUE(frames[0].empty()) << c.name;
        EXPECT_EQ(module.symbolName(address), "?") << c.name;
    }
}

// The module reader over this test program's own file names a function of it from its debug
// information, and the same frames whether an address is named alone or with others.
TEST(ModuleDebug, NamesAFunctionOfThisProgram) {
    // The file descriptor is closed right after mmap, since a POSIX mapping stays valid once its
    // descriptor is closed.
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::span<const uint8_t> image(static_cast<const uint8_t*>(mapped), static_cast<size_t>(status.st_size));

    uintptr_t bias = 0;
    // The main program's entry has an empty or null name, and its dlpi_addr is the load bias;
    // returning 1 stops the walk at that entry.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') {
                *static_cast<uintptr_t*>(data) = info->dlpi_addr;
                return 1;
            }
            return 0;
        },
        &bias);
    // Subtracting the bias turns the runtime address into the file-relative address that the
    // module's symbols and debug information use.
    const uint64_t marker = reinterpret_cast<uintptr_t>(&module_test::marker) - bias;
    const uint64_t self = reinterpret_cast<uintptr_t>(&readModuleSections) - bias;

    ModuleDebug module(image, sameName);
    std::vector<std::vector<StackFrame>> alone(1);
    module.frames(std::span<const uint64_t>(&marker, 1), alone);
    ASSERT_EQ(alone[0].size(), 1u);
    EXPECT_EQ(alone[0][0].function, "_ZN11module_test6markerEi");
    EXPECT_EQ(alone[0][0].file, "stacktrace_module_test.cpp");
    EXPECT_GT(alone[0][0].line, 0);
    EXPECT_EQ(module.symbolName(marker), "_ZN11module_test6markerEi");

    // readModuleSections comes first, so marker's frames are checked at index 1 of a batch to
    // match its lookup alone.
    const uint64_t both[] = {self, marker};
    std::vector<std::vector<StackFrame>> together(2);
    module.frames(both, together);
    ASSERT_EQ(together[1].size(), 1u);
    EXPECT_EQ(together[1][0].function, alone[0][0].function);
    EXPECT_EQ(together[1][0].line, alone[0][0].line);
    // Frames for readModuleSections must exist, and the last one names the file that defines that
    // function.
    ASSERT_FALSE(together[0].empty());
    EXPECT_EQ(together[0].back().file, "stacktrace_module.cpp");
    // Unmapped only after every use of image, module and the frames that refer to it.
    munmap(mapped, static_cast<size_t>(status.st_size));
}

}  // namespace
}  // namespace zembrica
