#include "platform/windows_executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quelby::platform {

namespace {

constexpr std::size_t copy_chunk = 1 << 20;

void put_le(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

OsError bad_image() { return os_error_from_code(win_error::bad_exe_format); }

OsResult<std::uint64_t> file_size(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error_from_code(win_error::access_denied));
  return static_cast<std::uint64_t>(info.st_size);
}

OsResult<FileHandle> new_sealable_file(std::string_view name) {
  int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(last_os_error());
  return FileHandle(fd);
}

OsStatus seal(const FileHandle& file) {
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

// Copies [offset, offset + length) of `source` into `target`, showing each chunk to `on_chunk`.
OsStatus copy_range(const FileHandle& source, std::uint64_t offset, std::uint64_t length, const FileHandle& target,
                    const std::function<void(std::string_view)>& on_chunk) {
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, std::max<std::uint64_t>(length, 1))),
                     '\0');
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(source.get(), buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(os_error_from_code(win_error::handle_eof));
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (on_chunk) on_chunk(chunk);
    if (auto written = write_all(target.get(), chunk); !written) return written;
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The section table of an ELF file is at most 65535 entries; its names are read up to this size.
constexpr std::uint64_t section_names_limit = 1 << 20;

bool lies_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The text of the program's version section (64-bit little-endian ELF), up to its first NUL.
OsResult<std::string> program_version_text(const FileHandle& file) {
  auto size = file_size(file);
  if (!size) return std::unexpected(size.error());
  if (*size < sizeof(Elf64_Ehdr)) return std::unexpected(bad_image());
  auto head = read_file_range(file, 0, sizeof(Elf64_Ehdr));
  if (!head) return std::unexpected(head.error());
  Elf64_Ehdr header{};
  std::memcpy(&header, head->data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum) {
    return std::unexpected(bad_image());
  }
  const std::uint64_t table_size = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (!lies_within(header.e_shoff, table_size, *size)) return std::unexpected(bad_image());
  auto table = read_file_range(file, header.e_shoff, table_size);
  if (!table) return std::unexpected(table.error());
  auto section = [&](std::size_t index) {
    Elf64_Shdr entry{};
    std::memcpy(&entry, table->data() + index * sizeof(Elf64_Shdr), sizeof entry);
    return entry;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  if (names.sh_type == SHT_NOBITS || names.sh_size > section_names_limit ||
      !lies_within(names.sh_offset, names.sh_size, *size)) {
    return std::unexpected(bad_image());
  }
  auto name_table = read_file_range(file, names.sh_offset, names.sh_size);
  if (!name_table) return std::unexpected(name_table.error());
  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    const Elf64_Shdr entry = section(index);
    if (entry.sh_name >= name_table->size()) continue;
    const char* name = name_table->data() + entry.sh_name;
    if (std::string_view(name, ::strnlen(name, name_table->size() - entry.sh_name)) != program_version_section) continue;
    if (entry.sh_type == SHT_NOBITS || entry.sh_size > version_resource_limit ||
        !lies_within(entry.sh_offset, entry.sh_size, *size)) {
      return std::unexpected(bad_image());
    }
    auto text = read_file_range(file, entry.sh_offset, entry.sh_size);
    if (!text) return std::unexpected(text.error());
    text->resize(::strnlen(text->data(), text->size()));
    return text;
  }
  return std::unexpected(bad_image());
}

}  // namespace

std::string build_executable_image(const VersionResource& version, std::string_view payload, std::size_t min_size) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : version) object[key] = value;
  const std::string resource = object.dump();
  std::string image(image_header_size, '\0');
  image.replace(0, 2, image_magic);
  image.replace(2, 4, image_marker);
  put_le(image, 8, resource.size(), 4);
  put_le(image, 12, payload.size(), 8);
  image += resource;
  image += payload;
  if (image.size() < min_size) image.resize(min_size, '\0');
  return image;
}

std::string append_signature_block(std::string image, std::string_view signature_block) {
  image += signature_block;
  std::string trailer(signature_trailer_size, '\0');
  put_le(trailer, 0, signature_block.size(), 4);
  trailer.replace(4, 4, signature_trailer_marker);
  return image + trailer;
}

OsResult<std::string> read_file_range(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(file.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(os_error_from_code(win_error::handle_eof));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

OsResult<ImageLayout> read_image_layout(const FileHandle& file) {
  auto size = file_size(file);
  if (!size) return std::unexpected(size.error());
  if (*size < image_header_size) return std::unexpected(bad_image());
  auto header = read_file_range(file, 0, image_header_size);
  if (!header) return std::unexpected(header.error());
  if (header->substr(0, 2) != image_magic || header->substr(2, 4) != image_marker) {
    return std::unexpected(bad_image());
  }
  ImageLayout layout;
  layout.file_size = *size;
  layout.version_length = get_le(*header, 8, 4);
  layout.payload_length = get_le(*header, 12, 8);
  layout.payload_offset = image_header_size + layout.version_length;
  layout.signed_length = *size;
  if (*size >= image_header_size + signature_trailer_size) {
    auto trailer = read_file_range(file, *size - signature_trailer_size, signature_trailer_size);
    if (!trailer) return std::unexpected(trailer.error());
    std::uint64_t block = get_le(*trailer, 0, 4);
    if (trailer->substr(4) == signature_trailer_marker && block > 0 &&
        block <= *size - signature_trailer_size - image_header_size) {
      layout.signature_offset = *size - signature_trailer_size - block;
      layout.signature_length = block;
      layout.signed_length = *layout.signature_offset;
    }
  }
  // The header's parts lie inside the signed part; a payload that reaches into the signature
  // block or past the end is no image.
  if (layout.version_length > version_resource_limit || layout.payload_length > layout.signed_length ||
      layout.payload_offset > layout.signed_length - layout.payload_length) {
    return std::unexpected(bad_image());
  }
  return layout;
}

OsResult<VersionResource> read_version_resource(const FileHandle& file) {
  auto layout = read_image_layout(file);
  auto text = layout ? read_file_range(file, layout->version_offset, layout->version_length)
                     : program_version_text(file);
  if (!text) return std::unexpected(layout ? text.error() : layout.error());
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return std::unexpected(bad_image());
  VersionResource resource;
  for (const auto& [key, item] : value.items()) {
    if (item.is_string()) resource[key] = item.get<std::string>();
  }
  return resource;
}

OsResult<FileHandle> sealed_copy(const FileHandle& source, std::uint64_t limit,
                                 const std::function<void(std::string_view)>& on_chunk) {
  auto size = file_size(source);
  if (!size) return std::unexpected(size.error());
  if (*size > limit) return std::unexpected(file_too_large_error());
  auto copy = new_sealable_file("quelby-sealed");
  if (!copy) return std::unexpected(copy.error());
  if (auto copied = copy_range(source, 0, *size, *copy, on_chunk); !copied) return std::unexpected(copied.error());
  // A source that grew after its size was read is not copied in part: the copy must be all of it.
  char extra = 0;
  ssize_t more = ::pread(source.get(), &extra, 1, static_cast<off_t>(*size));
  if (more != 0) return std::unexpected(os_error_from_code(win_error::sharing_violation));
  if (auto sealed = seal(*copy); !sealed) return std::unexpected(sealed.error());
  return copy;
}

OsResult<Process> start_executable_image(const FileHandle& image, ProcessOptions options, std::string_view image_name) {
  auto layout = read_image_layout(image);
  if (!layout) return std::unexpected(layout.error());
  auto program = new_sealable_file(image_name);
  if (!program) return std::unexpected(program.error());
  if (auto copied = copy_range(image, layout->payload_offset, layout->payload_length, *program, {}); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto sealed = seal(*program); !sealed) return std::unexpected(sealed.error());
  // The child executes its own inherited copy of the descriptor: the kernel runs the sealed bytes,
  // and a script's interpreter reads them through the same name.
  const int fd = program->get();
  options.program = "/proc/self/fd/" + std::to_string(fd);
  options.argv0 = std::string(image_name);
  options.inherited_fds.push_back(fd);
  return start_process(options);
}

}  // namespace quelby::platform
