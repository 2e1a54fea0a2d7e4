// The library file as a host's loader sees it: its name, exports, needs, and
// the absence of anything that runs at load or writes to memory of its own.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "library.h"

#include <gtest/gtest.h>

namespace {

// Just enough of a 64-bit ELF reader for the checks below.
class ElfFile {
 public:
  explicit ElfFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), {});
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64) {
      bytes_.clear();
    }
  }
  bool valid() const { return !bytes_.empty(); }

  const Elf64_Ehdr &header() const { return *at<Elf64_Ehdr>(0); }

  std::vector<Elf64_Shdr> sections() const {
    return table<Elf64_Shdr>(header().e_shoff, header().e_shnum);
  }
  std::vector<Elf64_Phdr> segments() const {
    return table<Elf64_Phdr>(header().e_phoff, header().e_phnum);
  }

  std::string section_name(const Elf64_Shdr &section) const {
    return text(sections()[header().e_shstrndx].sh_offset + section.sh_name);
  }
  std::optional<Elf64_Shdr> section(const std::string &name) const {
    for (const Elf64_Shdr &s : sections()) {
      if (section_name(s) == name) return s;
    }
    return std::nullopt;
  }

  std::vector<Elf64_Dyn> dynamic() const {
    const std::optional<Elf64_Shdr> s = section(".dynamic");
    return !s ? std::vector<Elf64_Dyn>{}
                        : table<Elf64_Dyn>(s->sh_offset, s->sh_size / sizeof(Elf64_Dyn));
  }
  std::vector<Elf64_Sym> dynamic_symbols() const {
    const std::optional<Elf64_Shdr> s = section(".dynsym");
    return !s ? std::vector<Elf64_Sym>{}
                        : table<Elf64_Sym>(s->sh_offset, s->sh_size / sizeof(Elf64_Sym));
  }
  std::string dynamic_string(size_t offset) const {
    const std::optional<Elf64_Shdr> s = section(".dynstr");
    return !s ? "" : text(s->sh_offset + offset);
  }

 private:
  template <class T>
  const T *at(size_t offset) const {
    return reinterpret_cast<const T *>(bytes_.data() + offset);
  }
  template <class T>
  std::vector<T> table(size_t offset, size_t count) const {
    std::vector<T> rows(count);
    if (offset + count * sizeof(T) <= bytes_.size()) {
      std::memcpy(rows.data(), bytes_.data() + offset, count * sizeof(T));
    }
    return rows;
  }
  std::string text(size_t offset) const {
    if (offset >= bytes_.size()) return "";
    const char *start = bytes_.data() + offset;
    return std::string(start, strnlen(start, bytes_.size() - offset));
  }
  std::vector<char> bytes_;
};

class LibraryFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { elf = new ElfFile(library_path()); }
  static void TearDownTestSuite() { delete elf; }
  void SetUp() override { ASSERT_TRUE(elf->valid()) << library_path() << " is no 64-bit ELF file"; }
  static ElfFile *elf;
};
ElfFile *LibraryFile::elf = nullptr;

TEST_F(LibraryFile, IsNamedQuantizationKernelsSo) {
  const std::string path = library_path();
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "quantization_kernels.so");
}

TEST_F(LibraryFile, RecordsItsOwnName) {
  std::vector<std::string> sonames;
  for (const Elf64_Dyn &entry : elf->dynamic()) {
    if (entry.d_tag == DT_SONAME) sonames.push_back(elf->dynamic_string(entry.d_un.d_val));
  }
  EXPECT_EQ(sonames, std::vector<std::string>{"quantization_kernels.so"});
}

TEST_F(LibraryFile, ExportsExactlyTheKernelsAndNoData) {
  std::set<std::string> exported;
  for (const Elf64_Sym &symbol : elf->dynamic_symbols()) {
    const int binding = ELF64_ST_BIND(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
    const std::string name = elf->dynamic_string(symbol.st_name);
    EXPECT_EQ(ELF64_ST_TYPE(symbol.st_info), STT_FUNC) << name << " is exported but no function";
    exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"compress_int4_weight", "extract_int4_weight_to_float",
                                             "extract_int8_weight_to_float"}));
}

TEST_F(LibraryFile, NeedsNoOtherLibraryAndNoSymbol) {
  for (const Elf64_Dyn &entry : elf->dynamic()) {
    EXPECT_NE(entry.d_tag, DT_NEEDED) << "needs " << elf->dynamic_string(entry.d_un.d_val);
  }
  const std::vector<Elf64_Sym> symbols = elf->dynamic_symbols();
  for (size_t k = 1; k < symbols.size(); ++k) {
    EXPECT_NE(symbols[k].st_shndx, SHN_UNDEF)
        << "undefined symbol " << elf->dynamic_string(symbols[k].st_name);
  }
}

TEST_F(LibraryFile, RunsNothingAtLoadOrUnload) {
  const std::set<int64_t> runs_code = {DT_INIT, DT_FINI, DT_INIT_ARRAY, DT_FINI_ARRAY,
                                       DT_PREINIT_ARRAY};
  for (const Elf64_Dyn &entry : elf->dynamic()) {
    EXPECT_EQ(runs_code.count(entry.d_tag), 0u) << "dynamic entry " << entry.d_tag;
  }
  for (const char *name : {".init", ".fini", ".init_array", ".fini_array", ".ctors", ".dtors"}) {
    EXPECT_FALSE(elf->section(name).has_value()) << "has a " << name << " section";
  }
}

TEST_F(LibraryFile, HasNoWritableDataAndNoExecutableStack) {
  for (const char *name : {".data", ".bss", ".data.rel.ro", ".tdata", ".tbss"}) {
    const std::optional<Elf64_Shdr> s = elf->section(name);
    EXPECT_TRUE(!s || s->sh_size == 0) << name << " holds " << s->sh_size << " bytes";
  }
  for (const Elf64_Dyn &entry : elf->dynamic()) {
    EXPECT_NE(entry.d_tag, DT_TEXTREL) << "relocates its code";
  }
  const std::vector<Elf64_Phdr> segments = elf->segments();
  const auto stack = std::find_if(segments.begin(), segments.end(),
                                  [](const Elf64_Phdr &p) { return p.p_type == PT_GNU_STACK; });
  ASSERT_NE(stack, segments.end()) << "no PT_GNU_STACK: the stack would be executable";
  EXPECT_EQ(stack->p_flags & PF_X, 0u) << "asks for an executable stack";
}

}  // namespace
