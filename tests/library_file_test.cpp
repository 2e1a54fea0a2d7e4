// The library file as a host's loader sees it: its name, exports, needs, and
// the absence of anything that runs at load or writes to memory of its own.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "library.h"

#include <gtest/gtest.h>

namespace {

// The few ELF constants the checks below need.
enum : int64_t {
  // The enum's underlying type matches DynamicEntry::tag, so tags compare as signed 64-bit values
  // in either ELF class.
  DT_NEEDED = 1, DT_INIT = 12, DT_FINI = 13, DT_SONAME = 14, DT_TEXTREL = 22,
  DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_PREINIT_ARRAY = 32,
};
constexpr uint32_t kLoadableProgram = 1, kGnuStack = 0x6474e551, kExecutable = 1;
// Binding and type are separate halves of one symbol byte, so kWeak and kFunction can both be 2
// without clashing.
constexpr unsigned kGlobal = 1, kWeak = 2, kFunction = 2;
// A symbol with this section index is one the file refers to but does not define.
constexpr uint16_t kUndefinedSection = 0;

struct Section {
  std::string name;
  // The offset counts from the start of the file, not from a load address, so it can index the
  // file's bytes directly.
  uint64_t offset, size;
};
// The name is an offset into .dynstr; dynamic_string() turns it into text.
struct Symbol {
  uint32_t name;
  unsigned binding, type;
  uint16_t section;
};
struct Segment {
  uint32_t type, flags;
};
// What the value means depends on the tag: for DT_SONAME and DT_NEEDED it is an offset into
// .dynstr, to be passed to dynamic_string().
struct DynamicEntry {
  int64_t tag;
  uint64_t value;
};

// Just enough of an ELF reader for the checks below: either class (32 or 64
// bits) and either byte order, each field read at its offset in the file's
// own layout, so that a 32-bit or big-endian build is judged like any other.
class ElfFile {
 public:
  explicit ElfFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), {});
    // A file that could not be opened leaves no bytes and is refused here too. The magic is split
    // into two literals because E is a hex digit and would otherwise be taken into the \x7f
    // escape. Byte 4 holds the class (1 for 32 bits, 2 for 64) and byte 5 the byte order (1 for
    // little-endian, 2 for big-endian).
    if (bytes_.size() < 64 || std::memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0 ||
        (bytes_[4] != 1 && bytes_[4] != 2) || (bytes_[5] != 1 && bytes_[5] != 2)) {
      bytes_.clear();
      return;
    }
    // Both flags must be set before the first call of number() or word_at(), which pick the byte
    // order and the field width by them.
    wide_ = bytes_[4] == 2;
    big_endian_ = bytes_[5] == 2;
    const size_t word = wide_ ? 8 : 4;
    // Three word-sized fields start at byte 24: the entry point, the program table's offset and
    // the section table's. The last is thus at 40 in a 64-bit file and at 32 in a 32-bit one.
    const uint64_t section_table = word_at(24 + 2 * word);
    // The 4 added bytes skip e_flags, which gives 52 for 64-bit files and 40 for 32-bit ones.
    const size_t sizes = 24 + 3 * word + 4;  // e_ehsize, then the table sizes
    const uint64_t section_entry = number(sizes + 6, 2);
    const uint64_t section_count = number(sizes + 8, 2);
    const uint64_t names_index = number(sizes + 10, 2);
    program_table_ = word_at(24 + word);
    program_entry_ = number(sizes + 2, 2);
    program_count_ = number(sizes + 4, 2);
    // Names need a second pass: the string table that holds them is itself one of these sections,
    // so its offset is known only once the headers are read.
    std::vector<std::pair<uint32_t, Section>> raw;
    for (uint64_t k = 0; k < section_count; ++k) {
      const uint64_t at = section_table + k * section_entry;
      raw.push_back({static_cast<uint32_t>(number(at, 4)),
                     {"", word_at(at + 8 + 2 * word), word_at(at + 8 + 3 * word)}});
    }
    const uint64_t names =
        names_index < raw.size() ? raw[static_cast<size_t>(names_index)].second.offset : 0;
    for (auto &[name, section] : raw) {
      section.name = text(names + name);
      sections_.push_back(section);
    }
  }
  bool valid() const { return !bytes_.empty(); }
  bool wide() const { return wide_; }
  bool big_endian() const { return big_endian_; }

  std::optional<Section> section(const std::string &name) const {
    for (const Section &s : sections_) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }

  std::vector<Segment> segments() const {
    std::vector<Segment> rows;
    for (uint64_t k = 0; k < program_count_; ++k) {
      const uint64_t at = program_table_ + k * program_entry_;
      // 64-bit entries keep p_flags second, 32-bit ones seventh.
      rows.push_back({static_cast<uint32_t>(number(at, 4)),
                      static_cast<uint32_t>(number(wide_ ? at + 4 : at + 24, 4))});
    }
    return rows;
  }

  // Walks the section to its end without stopping at a DT_NULL entry; such entries have tag 0,
  // which none of the checks look for. A file without a .dynamic section gives no rows.
  std::vector<DynamicEntry> dynamic() const {
    std::vector<DynamicEntry> rows;
    const size_t word = wide_ ? 8 : 4;
    if (const std::optional<Section> s = section(".dynamic")) {
      for (uint64_t at = s->offset; at + 2 * word <= s->offset + s->size; at += 2 * word) {
        const uint64_t tag = word_at(at);
        // d_tag is signed: widen a 32-bit one with its sign.
        rows.push_back({wide_ ? static_cast<int64_t>(tag) : int64_t{static_cast<int32_t>(tag)},
                        word_at(at + word)});
      }
    }
    return rows;
  }

  // The rows keep the table's own order, with the reserved null symbol at index 0, so callers must
  // allow for that undefined entry.
  std::vector<Symbol> dynamic_symbols() const {
    std::vector<Symbol> rows;
    const size_t entry = wide_ ? 24 : 16;
    if (const std::optional<Section> s = section(".dynsym")) {
      for (uint64_t at = s->offset; at + entry <= s->offset + s->size; at += entry) {
        // st_info, st_other and st_shndx follow st_name in 64-bit entries and
        // st_value and st_size in 32-bit ones.
        const uint64_t info = wide_ ? at + 4 : at + 12;
        // The high four bits are the binding and the low four the type: 0x12 is binding 1, type 2,
        // a global function.
        const auto bits = static_cast<unsigned>(number(info, 1));
        rows.push_back({static_cast<uint32_t>(number(at, 4)), bits >> 4, bits & 0xFu,
                        static_cast<uint16_t>(number(info + 2, 2))});
      }
    }
    return rows;
  }
  std::string dynamic_string(uint64_t offset) const {
    const std::optional<Section> s = section(".dynstr");
    return !s ? "" : text(s->offset + offset);
  }

 private:
  // An unsigned field of `width` bytes at `offset`, in the file's byte order;
  // zero past the end of the file.
  uint64_t number(uint64_t offset, size_t width) const {
    if (offset + width > bytes_.size()) return 0;
    const char *field = bytes_.data() + static_cast<size_t>(offset);
    uint64_t value = 0;
    for (size_t k = 0; k < width; ++k) {
      // Takes the most significant byte first in either order: little-endian bytes 34 12 are read
      // from index 1 down and give 0x1234. Without the unsigned cast a byte of 0x80 or more could
      // be sign-extended and overwrite the higher bits.
      value = value << 8 | static_cast<unsigned char>(field[big_endian_ ? k : width - 1 - k]);
    }
    return value;
  }
  uint64_t word_at(uint64_t offset) const { return number(offset, wide_ ? 8 : 4); }
  std::string text(uint64_t offset) const {
    if (offset >= bytes_.size()) return "";
    const auto start = static_cast<size_t>(offset);
    // The length is bounded by the bytes left, so a string with no terminator ends at the end of
    // the file.
    return std::string(bytes_.data() + start, strnlen(bytes_.data() + start, bytes_.size() - start));
  }

  // Left empty when the constructor refuses the file, which is what valid() tests.
  std::vector<char> bytes_;
  bool wide_ = false;
  bool big_endian_ = false;
  std::vector<Section> sections_;
  uint64_t program_table_ = 0, program_entry_ = 0, program_count_ = 0;
};

// Looks at the byte of the number 1 that lies lowest in memory: 1 on a little-endian host, 0 on a
// big-endian one.
bool host_is_big_endian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

// The file is read once for the suite and the tests only query it. A failed assertion in SetUp
// keeps the test's body from running, so no test judges a file that could not be parsed.
class LibraryFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { elf = new ElfFile(library_path()); }
  static void TearDownTestSuite() { delete elf; }
  // The file must be ELF of this process's word size and byte order.
  void SetUp() override {
    ASSERT_TRUE(elf->valid()) << library_path() << " is no ELF file";
    ASSERT_EQ(elf->wide(), sizeof(void *) == 8) << "ELF class differs from this process";
    ASSERT_EQ(elf->big_endian(), host_is_big_endian()) << "byte order differs from this process";
  }
  static ElfFile *elf;
};
ElfFile *LibraryFile::elf = nullptr;

TEST_F(LibraryFile, IsNamedQuantizationKernelsSo) {
  const std::string path = library_path();
  // With no slash in the path, npos + 1 wraps to 0 and the whole path is compared.
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "quantization_kernels.so");
}

TEST_F(LibraryFile, RecordsItsOwnName) {
  // Collected in a list so that a missing name and a second one both fail the comparison.
  std::vector<std::string> sonames;
  for (const DynamicEntry &entry : elf->dynamic()) {
    if (entry.tag == DT_SONAME) sonames.push_back(elf->dynamic_string(entry.value));
  }
  EXPECT_EQ(sonames, std::vector<std::string>{"quantization_kernels.so"});
}

TEST_F(LibraryFile, ExportsExactlyTheKernelsAndNoData) {
  std::set<std::string> exported;
  for (const Symbol &symbol : elf->dynamic_symbols()) {
    if (symbol.section == kUndefinedSection ||
        (symbol.binding != kGlobal && symbol.binding != kWeak)) {
      continue;
    }
    const std::string name = elf->dynamic_string(symbol.name);
    EXPECT_EQ(symbol.type, kFunction) << name << " is exported but no function";
    exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"compress_int4_weight", "extract_int4_weight_to_float",
                                             "extract_int8_weight_to_float"}));
}

TEST_F(LibraryFile, NeedsNoOtherLibraryAndNoSymbol) {
  for (const DynamicEntry &entry : elf->dynamic()) {
    EXPECT_NE(entry.tag, DT_NEEDED) << "needs " << elf->dynamic_string(entry.value);
  }
  const std::vector<Symbol> symbols = elf->dynamic_symbols();
  // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol, which is
  // always undefined.
  for (size_t k = 1; k < symbols.size(); ++k) {
    EXPECT_NE(symbols[k].section, kUndefinedSection)
        << "undefined symbol " << elf->dynamic_string(symbols[k].name);
  }
}

TEST_F(LibraryFile, RunsNothingAtLoadOrUnload) {
  const std::set<int64_t> runs_code = {DT_INIT, DT_FINI, DT_INIT_ARRAY, DT_FINI_ARRAY,
                                       DT_PREINIT_ARRAY};
  for (const DynamicEntry &entry : elf->dynamic()) {
    EXPECT_EQ(runs_code.count(entry.tag), 0u) << "dynamic entry " << entry.tag;
  }
  // Sections are checked as well as tags, since .ctors and .dtors have no dynamic tag of their
  // own.
  for (const char *name : {".init", ".fini", ".init_array", ".fini_array", ".ctors", ".dtors"}) {
    EXPECT_FALSE(elf->section(name).has_value()) << "has a " << name << " section";
  }
}

TEST_F(LibraryFile, HasNoWritableDataAndNoExecutableStack) {
  for (const char *name : {".data", ".bss", ".data.rel.ro", ".tdata", ".tbss"}) {
    const std::optional<Section> s = elf->section(name);
    // An empty section passes. The message reads s only on failure, and then s holds a value.
    EXPECT_TRUE(!s || s->size == 0) << name << " holds " << s->size << " bytes";
  }
  for (const DynamicEntry &entry : elf->dynamic()) {
    EXPECT_NE(entry.tag, DT_TEXTREL) << "relocates its code";
  }
  const std::vector<Segment> segments = elf->segments();
  // Fields past the end of the file read as zero, so a misread table could yield no segments or
  // meaningless ones; this check makes that show.
  EXPECT_TRUE(std::any_of(segments.begin(), segments.end(),
                          [](const Segment &p) { return p.type == kLoadableProgram; }))
      << "no loadable segment: the program table was not read";
  const auto stack = std::find_if(segments.begin(), segments.end(),
                                  [](const Segment &p) { return p.type == kGnuStack; });
  // Must be an ASSERT: the next line dereferences the iterator.
  ASSERT_NE(stack, segments.end()) << "no PT_GNU_STACK: the stack would be executable";
  // Flags of 6 (read and write) pass, while 7 has the execute bit set and fails.
  EXPECT_EQ(stack->flags & kExecutable, 0u) << "asks for an executable stack";
}

}  // namespace
