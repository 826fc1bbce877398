/*
 * Exercises sidecar_digests against real files in a temporary install folder. The fixture builds
 * the folder and a signing kit, tests write signed or spoiled images under the sidecar names, and
 * the exe() source tells the code which folder to look in. Results are compared with digests
 * computed here straight from the written bytes. The last test replaces a sidecar from a second
 * thread during the checks, to show that a returned digest belongs to the signed file.
 */
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/care/panestream.hpp"
#include "platform/hex.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/signed_images.hpp"

namespace quelby::care {
namespace {

namespace fs = std::filesystem;

// Hashes the bytes in memory with OpenSSL, independently of the file reading under test. SHA-256
// fills exactly the 32 bytes of the array.
std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> value{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value.data(), &length, EVP_sha256(), nullptr);
  return platform::to_hex(value);
}

class SidecarTest : public quelby::testing::MachineRootTest {
 protected:
  // The base class is set up first, and root() is asked for only after that. The folder names
  // contain spaces, so the paths under test do too.
  void SetUp() override {
    MachineRootTest::SetUp();
    kit = std::make_unique<quelby::testing::SignedImageKit>();
    install_dir = root() / "Program Files" / "Quelby Host";
    fs::create_directories(install_dir);
  }
  // The lambda holds its own copy of the folder path. No test here writes a file called Quelby
  // Host, because only the parent folder of the returned path matters.
  foundation::ExePathSource exe() const {
    return [dir = install_dir]() -> std::expected<fs::path, std::string> { return dir / "Quelby Host"; };
  }
  fs::path sidecar(std::string_view name) const { return install_dir / name; }
  // Returns the bytes it wrote, so a caller can hash exactly what went to disk.
  std::string put(std::string_view name, std::string bytes) {
    quelby::testing::write_image_file(sidecar(name), bytes);
    return bytes;
  }

  std::unique_ptr<quelby::testing::SignedImageKit> kit;
  fs::path install_dir;
};

TEST_F(SidecarTest, DigestsOfBothSignedSidecars) {
  std::string helper = put("panestream-helper", kit->signed_image("#!/bin/sh\necho helper\n"));
  // A file across the read buffer: as close to exactly 1 MiB as the signature allows.
  std::size_t wanted = sidecar_read_bytes;
  // The first image shows how far signing overshoots the wanted size, and the second asks for that
  // much less. If the first came out at 1,049,600 bytes, 1,024 too many, the second would ask for
  // 1,047,552.
  std::string publisher = kit->signed_image("#!/bin/sh\necho publisher\n", "1.0.0", wanted);
  publisher = kit->signed_image("#!/bin/sh\necho publisher\n", "1.0.0", wanted - (publisher.size() - wanted));
  put("desk-publisher", publisher);
  // Guards the premise of the test: an image well short of the read size would not exercise the
  // buffer boundary.
  ASSERT_GE(publisher.size(), sidecar_read_bytes - 64);

  auto digests = sidecar_digests(exe());
  ASSERT_TRUE(digests) << digests.error();
  // Comparing whole maps also rules out extra entries.
  EXPECT_EQ(*digests, (std::map<std::string, std::string>{{"desk-publisher", sha256_hex(publisher)},
                                                          {"panestream-helper", sha256_hex(helper)}}));
}

// The helper stays valid throughout, so every failure up to the executable-path cases comes from
// the second sidecar.
TEST_F(SidecarTest, TheFirstFailureEndsTheCall) {
  put("panestream-helper", kit->signed_image("helper"));
  const std::string publisher = sidecar("desk-publisher").string();

  auto missing = sidecar_digests(exe());
  EXPECT_EQ(missing, std::unexpected(publisher + " is missing from the Host install folder"));

  // A directory under the sidecar's name is reported just like an absent file. It has to be
  // removed again before the cases below can write a file there.
  fs::create_directories(sidecar("desk-publisher"));
  EXPECT_EQ(sidecar_digests(exe()), std::unexpected(publisher + " is missing from the Host install folder"));
  fs::remove(sidecar("desk-publisher"));

  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unsigned", kit->unsigned_image("publisher")},
      {"tampered", quelby::testing::tamper_image(kit->signed_image("publisher"))},
      {"foreign", kit->foreign_signed_image("publisher")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("desk-publisher", c.bytes);
    auto refused = sidecar_digests(exe());
    ASSERT_FALSE(refused);
    // Only the leading path is compared, so the wording of each signature failure can differ.
    EXPECT_TRUE(refused.error().starts_with(publisher)) << refused.error();
  }

  // A link in the sidecar's place is not followed, even to a signed file.
  put("elsewhere", kit->signed_image("publisher"));
  // The old file must go first, since creating a link fails where a name already exists. The
  // link's target is properly signed, so the refusal is due to the link itself.
  fs::remove(sidecar("desk-publisher"));
  fs::create_symlink(sidecar("elsewhere"), sidecar("desk-publisher"));
  EXPECT_EQ(sidecar_digests(exe()), std::unexpected(publisher + ": not a plain file"));

  auto no_exe = []() -> std::expected<fs::path, std::string> { return std::unexpected("no such process"); };
  EXPECT_EQ(sidecar_digests(no_exe), std::unexpected(std::string("Host executable: no such process")));
  // A bare file name has an empty parent path, so there is no folder to search.
  auto bare = []() -> std::expected<fs::path, std::string> { return fs::path("Quelby Host"); };
  EXPECT_EQ(sidecar_digests(bare), std::unexpected(std::string("Host executable has no folder")));
}

// Files swapped in while the check runs: whatever succeeds is the digest of the signed file.
TEST_F(SidecarTest, ADigestIsAlwaysOfTheCheckedFile) {
  put("panestream-helper", kit->signed_image("helper"));
  const std::string good = kit->signed_image("publisher", "1.0.0", 256 * 1024);
  const std::string bad = kit->unsigned_image("other publisher", "1.0.0", 256 * 1024);
  put("desk-publisher", good);
  // Both images also exist under names of their own, as sources for the hard links made by the
  // swapping thread.
  put("good", good);
  put("bad", bad);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Hard links let each rename put a whole file in place at once.
    for (int i = 0; !stop.load(); ++i) {
      fs::path staged = install_dir / "staged";
      std::error_code ignored;
      // A leftover staged file would make the next hard link fail, so it is cleared at the start
      // of each pass. Errors are ignored because a failed step only costs one swap.
      fs::remove(staged, ignored);
      fs::create_hard_link(install_dir / (i % 2 ? "good" : "bad"), staged, ignored);
      fs::rename(staged, sidecar("desk-publisher"), ignored);
    }
  });
  int successes = 0;
  for (int round = 0; round < 150; ++round) {
    auto digests = sidecar_digests(exe());
    // A refusal is a proper outcome when the unsigned file is in place, so such rounds are
    // skipped. Only a success has to match the signed image.
    if (!digests) continue;
    ++successes;
    EXPECT_EQ(digests->at("desk-publisher"), sha256_hex(good));
  }
  // The flag must be set before join, or the loop in the thread would never end.
  stop = true;
  swapper.join();
  RecordProperty("successes", successes);
}

}  // namespace
}  // namespace quelby::care
