// Fuzz target for the readers of executable images: the image layout, the version resource (of an
// image, or of a program's version section) and the embedded signature as the signer check reads
// it. Invariants: nothing crashes, hangs or leaks; a layout that reads keeps the version resource
// and the payload inside the signed part, and the signature block and its trailer end the file.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/executable_image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/files.hpp"
#include "platform/signer.hpp"
#include "platform/windows_executable.hpp"

namespace {

using namespace quelby::platform;

using quelby::fuzz::fail;

// The readers take an open file: every input goes into one anonymous file, emptied each time.
const FileHandle& image_file() {
  static FileHandle file(::memfd_create("fuzz.exe", MFD_CLOEXEC));
  if (!file.valid()) fail("no anonymous file", "");
  return file;
}

void run_one(std::string_view input) {
  const FileHandle& file = image_file();
  if (::ftruncate(file.get(), 0) != 0 || !write_all(file.get(), input) || ::lseek(file.get(), 0, SEEK_SET) != 0)
    fail("the anonymous file could not be written", "");
  if (auto layout = read_image_layout(file)) {
    if (layout->file_size != input.size() || layout->signed_length > layout->file_size ||
        layout->version_offset + layout->version_length > layout->payload_offset ||
        layout->payload_offset + layout->payload_length > layout->signed_length) {
      fail("a part of the image lies outside the signed part", "");
    }
    if (layout->signature_offset &&
        (*layout->signature_offset != layout->signed_length ||
         *layout->signature_offset + layout->signature_length + signature_trailer_size != layout->file_size)) {
      fail("the signature block does not end the image", "");
    }
  }
  (void)read_version_resource(file);
  (void)verify_authenticode("fuzz.exe", file);
  if (open_trust_states() != 0) fail("a trust state stayed open", "");
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
