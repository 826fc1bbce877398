#include "platform/windows_executable.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/machine_root_fixture.hpp"

// This test program keeps a version resource of its own, the way the built host program does.
__attribute__((section(".quelby_version"), used)) extern const char quelby_test_program_version[] =
    R"({"ProductName":"Probe","ProductVersion":"9.8.7","Count":1})";

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

// A small 64-bit ELF file: sections null, names and the version section holding `text`.
struct SmallElf {
  Elf64_Ehdr header{};
  Elf64_Shdr sections[3]{};
  std::string names = std::string("\0.shstrtab\0", 11) + std::string(program_version_section) + '\0';
  std::string text;

  explicit SmallElf(std::string version_text) : text(std::move(version_text)) {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    header.e_shoff = sizeof(Elf64_Ehdr);
    const std::uint64_t data = sizeof(Elf64_Ehdr) + sizeof sections;
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = data;
    sections[1].sh_size = names.size();
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = data + names.size();
    sections[2].sh_size = text.size();
  }
  std::string bytes() const {
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    out.append(reinterpret_cast<const char*>(sections), sizeof sections);
    return out + names + text;
  }
};

class ProgramVersionTest : public quelby::testing::MachineRootTest {
 protected:
  OsResult<VersionResource> version_of(const std::string& bytes) {
    const fs::path file = root() / ("program-" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << bytes;
    auto handle = open_no_follow(file, FileAccess::read);
    if (!handle) return std::unexpected(handle.error());
    return read_version_resource(*handle);
  }

 private:
  int count_ = 0;
};

TEST_F(ProgramVersionTest, ABuiltProgramCarriesItsVersionResource) {
  auto self = open_no_follow(fs::read_symlink("/proc/self/exe"), FileAccess::read);
  ASSERT_TRUE(self.has_value());
  auto version = read_version_resource(*self);
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_EQ(*version, (VersionResource{{"ProductName", "Probe"}, {"ProductVersion", "9.8.7"}}));

  // The same texts from a small program, with or without the closing NUL.
  const std::string texts = R"({"ProductName":"Quelby Host","ProductVersion":"1.2.3"})";
  for (const std::string& text : {texts, texts + '\0', texts + std::string(3, '\0')}) {
    auto read = version_of(SmallElf(text).bytes());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->at("ProductVersion"), "1.2.3");
  }
}

TEST_F(ProgramVersionTest, AnythingElseIsNoExecutable) {
  const std::string good = R"({"ProductVersion":"1.2.3"})";
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
  };
  auto elf = [&](const std::function<void(SmallElf&)>& change) {
    return [&good, change] {
      SmallElf program(good);
      change(program);
      return program.bytes();
    };
  };
  const Case cases[] = {
      {"plain text", [] { return std::string("hello"); }},
      {"header only", [&] { return SmallElf(good).bytes().substr(0, sizeof(Elf64_Ehdr)); }},
      {"32-bit", elf([](SmallElf& p) { p.header.e_ident[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", elf([](SmallElf& p) { p.header.e_ident[EI_DATA] = ELFDATA2MSB; })},
      {"section table past the end", elf([](SmallElf& p) { p.header.e_shoff = ~0ull - 8; })},
      {"names section out of range", elf([](SmallElf& p) { p.header.e_shstrndx = 3; })},
      {"no version section", elf([](SmallElf& p) { p.sections[2].sh_name = 0; })},
      {"section name past the names", elf([](SmallElf& p) { p.sections[2].sh_name = 1000; })},
      {"version past the end", elf([](SmallElf& p) { p.sections[2].sh_size = 1u << 12; })},
      {"version over the limit", elf([](SmallElf& p) { p.sections[2].sh_size = version_resource_limit + 1; })},
      {"version without bytes in the file", elf([](SmallElf& p) { p.sections[2].sh_type = SHT_NOBITS; })},
      {"version not an object", elf([](SmallElf& p) { p.text = "[1]"; p.sections[2].sh_size = 3; })},
  };
  for (const auto& c : cases) {
    auto read = version_of(c.bytes());
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().code, win_error::bad_exe_format) << c.name;
  }
  // A program of the system has no version section.
  auto system_program = open_no_follow("/usr/bin/env", FileAccess::read);
  ASSERT_TRUE(system_program.has_value());
  EXPECT_EQ(read_version_resource(*system_program).error().code, win_error::bad_exe_format);
}

}  // namespace
}  // namespace quelby::platform
