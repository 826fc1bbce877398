// Windows executables (".exe" images). An image here is a file that begins with "MZ" like every
// Windows program, followed by a small fixed header, the file's version resource and the program
// it carries (a Linux executable or script). It may end in an embedded signature: a CMS
// (PKCS #7) signed-data block over every byte before it, then an eight-byte trailer naming the
// block's length. The signer check (signer.hpp) proves that signature.
//
//   offset 0   "MZ"
//   offset 2   "QHX1"
//   offset 6   two zero bytes
//   offset 8   version resource length V (4 bytes, little-endian)
//   offset 12  payload length P (8 bytes, little-endian)
//   offset 20  twelve zero bytes
//   offset 32  version resource: V bytes of a JSON object of texts ("FileVersion", ...)
//   32 + V     payload: P bytes
//   ...        padding (signed like the rest)
//   [ signature block of S bytes ][ S (4 bytes, little-endian) ][ "QSG1" ]   when signed
//
// A Linux program built by this project is no image (the system could not start it), yet it carries
// the same version resource: the JSON object of texts, NUL-terminated, in its ELF section
// ".quelby_version". The version reader takes it from there when the file is not an image.
//
// An image is started from an open descriptor: its payload is copied into a sealed anonymous
// file (nobody can change it afterwards) and that file is executed, so exactly the bytes read
// through the descriptor run, whatever happens to the file's name meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quelby::platform {

inline constexpr std::string_view image_magic = "MZ";
inline constexpr std::string_view image_marker = "QHX1";
inline constexpr std::size_t image_header_size = 32;
inline constexpr std::string_view signature_trailer_marker = "QSG1";
inline constexpr std::size_t signature_trailer_size = 8;
// Limits of the parts read into memory.
inline constexpr std::size_t version_resource_limit = 16384;
inline constexpr std::size_t signature_block_limit = 1 << 20;
inline constexpr std::string_view program_version_section = ".quelby_version";

// The texts of a version resource ("FileVersion", "ProductVersion", "CompanyName",
// "ProductName", "FileDescription", ...).
using VersionResource = std::map<std::string, std::string>;

struct ImageLayout {
  std::uint64_t file_size = 0;
  std::uint64_t version_offset = image_header_size;
  std::uint64_t version_length = 0;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_length = 0;
  // Bytes covered by the embedded signature: all bytes before the signature block (the whole
  // file when there is none).
  std::uint64_t signed_length = 0;
  // The signature block, when the file ends in a well-formed trailer.
  std::optional<std::uint64_t> signature_offset;
  std::uint64_t signature_length = 0;
};

// An unsigned image carrying `payload`, padded with zero bytes to at least `min_size` bytes.
std::string build_executable_image(const VersionResource& version, std::string_view payload,
                                   std::size_t min_size = 0);
// `image` with a signature block appended (a signature already there stays inside the signed part).
std::string append_signature_block(std::string image, std::string_view signature_block);

// The layout of the image behind `file` (read with positioned reads; the file offset is not
// used). Not an image, or a header that points past the end: bad_exe_format (193).
OsResult<ImageLayout> read_image_layout(const FileHandle& file);
// The version resource of an image, or of a program that keeps one in its version section; neither:
// bad_exe_format (193).
OsResult<VersionResource> read_version_resource(const FileHandle& file);
// `length` bytes from `offset`, read with positioned reads.
OsResult<std::string> read_file_range(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

// Copies the whole content of `source` (from its start) into a sealed anonymous file and returns
// it: its content can no longer change, so checks made on it hold for what later runs from it.
// Each chunk is shown to `on_chunk` as it is copied; more than `limit` bytes: file_too_large.
OsResult<FileHandle> sealed_copy(const FileHandle& source, std::uint64_t limit,
                                 const std::function<void(std::string_view)>& on_chunk = {});

// Starts the program the image behind `image` carries, with `options` (its `program` and `argv0`
// are ignored; the payload runs under the name "<image name>"). The payload goes through a sealed
// copy. Not an image: bad_exe_format (193). To start exactly the bytes a check looked at, check a
// sealed_copy of the file and start that copy: nobody can change it in between.
OsResult<Process> start_executable_image(const FileHandle& image, ProcessOptions options,
                                         std::string_view image_name = "image.exe");

}  // namespace quelby::platform
