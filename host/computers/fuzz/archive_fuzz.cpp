// Fuzz target for archives from outside. A Cell or voice runtime archive goes through its judge
// (tar in gzip, read by libarchive; the project's rules on names, entry kinds and counts): an input
// that is no gzip stream is compressed here first, so the mutations reach the tar headers. An archive
// the judge accepts is extracted into a scratch folder, where only folders and plain files, none of
// them writable by others, may appear. The same bytes are read as the Linux image archive's entries,
// and judged as its name listing. Invariants: nothing crashes, hangs or leaks; no accepted name climbs out of "vm/".
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/archive.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/cell/runtime_archive.hpp"
#include "host/computers/linux_image_listing.hpp"
#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

using quelby::fuzz::fail;

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("no deflate", "");
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate did not finish", "");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The judge opens a path: each archive is written to one anonymous file, emptied each time.
const quelby::platform::FileHandle& archive_file() {
  static quelby::platform::FileHandle file(::memfd_create("fuzz.tar.gz", MFD_CLOEXEC));
  if (!file.valid()) fail("no anonymous file", "");
  return file;
}

// Made when the first archive passes, removed when the process ends.
const fs::path& scratch() {
  struct Scratch {
    fs::path folder;
    Scratch() {
      std::string name = (fs::temp_directory_path() / "quelby-archive-fuzz-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) fail("no scratch folder", name);
      folder = name;
    }
    ~Scratch() {
      std::error_code error;
      fs::remove_all(folder, error);
    }
  };
  static const Scratch made;
  return made.folder;
}

void check_extracted(const fs::path& root, std::string_view input) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) fail("an extracted entry vanished", it->path().string());
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) fail("an extracted entry is no file or folder:", input);
    if ((info.st_mode & 022) != 0) fail("an extracted entry is writable by others:", input);
  }
}

void judge_runtime_archive(std::string_view input) {
  const std::string archive = input.starts_with("\x1f\x8b") ? std::string(input) : gzip(input);
  const auto& file = archive_file();
  if (::ftruncate(file.get(), 0) != 0 || !quelby::platform::write_all(file.get(), archive) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0)
    fail("the anonymous file could not be written", "");
  const fs::path path = "/proc/self/fd/" + std::to_string(file.get());
  // The Linux image archive's entries, read from the same bytes.
  (void)quelby::computers::image_archive_file_bytes(path);
  if (!quelby::cell::extract_archive_safely(path, std::nullopt)) return;
  const fs::path destination = scratch() / "tree";
  std::error_code error;
  fs::remove_all(destination, error);
  if (quelby::cell::create_runtime_folder(destination)) fail("no extraction folder", destination.string());
  (void)quelby::cell::extract_archive_safely(path, destination);
  check_extracted(destination, input);
  fs::remove_all(destination, error);
}

void judge_listings(std::string_view input) {
  if (auto names = quelby::computers::check_name_listing(input)) {
    for (const auto& name : *names) {
      if (!name.starts_with("vm/") || fs::path(name).lexically_normal().string().starts_with(".."))
        fail("an accepted name leaves the image folder:", name);
    }
  }
}

void run_one(std::string_view input) {
  judge_runtime_archive(input);
  judge_listings(input);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
