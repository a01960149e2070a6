// Removes the symbol version from chosen undefined symbols of an ELF shared object: their entries
// in .gnu.version become 1 ("global"), so that the dynamic linker binds them by name alone.
//
//     korva-unversion-imports <shared object> <symbol>...
//
// Why: the driver leaves the host's six services undefined, to be found in the host process.
// When libkorva.so is linked, the C library is among its inputs and has an err() of its own, so
// the linker tags the undefined err with the C library's version (err@GLIBC_2.2.5); the dynamic
// linker then binds it to the C library's err(3), which prints and exits, even where the host's
// own err comes first. Without the tag, the first definition in the host's lookup order wins.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

template <class T>
T Load(const std::vector<uint8_t>& bytes, uint64_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

struct Section {
    uint32_t type = 0;
    uint32_t link = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t entrySize = 0;
};

template <class Ehdr, class Shdr, class Sym>
int Unversion(std::vector<uint8_t>& bytes, const std::set<std::string>& names) {
    const auto header = Load<Ehdr>(bytes, 0);
    std::vector<Section> sections;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto shdr = Load<Shdr>(bytes, header.e_shoff + uint64_t{i} * header.e_shentsize);
        sections.push_back(
            Section{shdr.sh_type, shdr.sh_link, shdr.sh_offset, shdr.sh_size, shdr.sh_entsize});
    }
    const Section* symbols = nullptr;
    const Section* versions = nullptr;
    for (const Section& section : sections) {
        if (section.type == SHT_DYNSYM) symbols = &section;
        if (section.type == SHT_GNU_versym) versions = &section;
    }
    if (symbols == nullptr || symbols->link >= sections.size() || symbols->entrySize == 0) {
        std::fprintf(stderr, "no dynamic symbol table\n");
        return 1;
    }
    if (versions == nullptr) return 0;  // nothing carries a version
    const Section& strings = sections[symbols->link];
    const uint64_t count = symbols->size / symbols->entrySize;
    for (uint64_t i = 0; i < count; ++i) {
        const auto symbol = Load<Sym>(bytes, symbols->offset + i * symbols->entrySize);
        const uint64_t name = strings.offset + symbol.st_name;
        if (symbol.st_shndx != SHN_UNDEF || name >= bytes.size()) continue;
        const char* text = reinterpret_cast<const char*>(bytes.data() + name);
        if (names.count(std::string(text, strnlen(text, bytes.size() - name))) == 0) continue;
        const uint64_t entry = versions->offset + i * sizeof(Elf64_Half);
        if (entry + sizeof(Elf64_Half) > bytes.size()) return 1;
        const Elf64_Half global = VER_NDX_GLOBAL;
        std::memcpy(bytes.data() + entry, &global, sizeof global);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <shared object> <symbol>...\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_DATA] != ELFDATA2LSB) {
        std::fprintf(stderr, "%s: not a little-endian ELF file\n", argv[1]);
        return 1;
    }
    const std::set<std::string> names(argv + 2, argv + argc);
    const int result = bytes[EI_CLASS] == ELFCLASS64
                           ? Unversion<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes, names)
                           : Unversion<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes, names);
    if (result != 0) return result;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
