#include "platform/signer.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows_executable.hpp"
#include "quelby/build_settings.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/signed_images.hpp"
#include "testing/child_output.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using quelby::testing::CertificateNames;
using quelby::testing::SignedImageKit;
using ::testing::HasSubstr;

const std::string maker(build::maker);
const std::string payload = "#!/bin/sh\necho hello from the image\n";

class SignerTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    kit_ = std::make_unique<SignedImageKit>();
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = root() / name;
    quelby::testing::write_image_file(path, bytes);
    return path;
  }

  FileHandle open_read(const fs::path& path) { return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

  std::uint32_t trust_of(const std::string& bytes) {
    fs::path path = write("subject.exe", bytes);
    FileHandle file = open_read(path);
    TrustState state;
    std::uint32_t result = win_verify_trust(path, file, state);
    win_verify_trust_close(state);
    return result;
  }

  std::unique_ptr<SignedImageKit> kit_;
};

TEST_F(SignerTest, TrustResultsOfGeneratedImages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t expected;
  };
  const std::string signed_image = kit_->signed_image(payload);
  std::string truncated = signed_image.substr(0, signed_image.size() - 20);
  std::string appended = signed_image + "extra";
  std::string damaged_block = signed_image;
  damaged_block[damaged_block.size() - signature_trailer_size - 30] ^= 0x55;
  const Case cases[] = {
      {"maker-signed", signed_image, trust_result::success},
      {"unsigned", kit_->unsigned_image(payload), trust_result::no_signature},
      {"foreign root", kit_->foreign_signed_image(payload), trust_result::untrusted_root},
      {"tampered payload", quelby::testing::tamper_image(signed_image), trust_result::bad_digest},
      {"truncated signature", truncated, trust_result::no_signature},
      {"bytes after the signature", appended, trust_result::no_signature},
      {"damaged signature block", damaged_block, trust_result::bad_digest},
      {"not an image", "#!/bin/sh\nexit 0\n" + std::string(2000, ' '), trust_result::subject_form_unknown},
      {"expired signer",
       kit_->image_signed_by(payload, {maker, maker}, {"Microsoft ID Verified CS EOC CA 01", "Microsoft Corporation"},
                             {.code_signing_usage = true, .expired = true}),
       trust_result::cert_expired},
      {"server certificate",
       kit_->image_signed_by(payload, {maker, maker}, {"Microsoft ID Verified CS EOC CA 01", "Microsoft Corporation"},
                             {.code_signing_usage = false}),
       trust_result::wrong_usage},
      {"signer certificate left out",
       quelby::testing::sign_image(kit_->unsigned_image(payload), kit_->maker_signer(), false),
       trust_result::no_signer_cert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust_of(c.bytes), c.expected) << c.name;
  }
  EXPECT_EQ(open_trust_states(), 0u);
}

TEST_F(SignerTest, WithoutTheRootInTheStoreTheMakersImageIsUntrusted) {
  fs::remove_all(trusted_roots_dir());
  EXPECT_EQ(trust_of(kit_->signed_image(payload)), trust_result::untrusted_root);
}

TEST_F(SignerTest, AcceptedSignerTable) {
  struct Case {
    const char* name;
    CertificateNames subject;
    CertificateNames issuer;
    std::string expected;  // empty: accepted
  };
  const std::string microsoft = "Microsoft Corporation";
  auto refused = [](const std::string& name) { return ": signed by " + name + ", not " + maker; };
  const Case cases[] = {
      {"maker through the verified service", {maker, maker}, {"Microsoft ID Verified CS EOC CA 01", microsoft}, ""},
      {"authority's own designation", {maker, maker}, {"Microsoft ID Verified CS AOC CA 02 (test)", microsoft}, ""},
      {"no space after CS", {maker, maker}, {"Microsoft ID Verified CSEOC CA 01", microsoft}, refused(maker)},
      {"another authority", {maker, maker}, {"Other Code Signing CA", "Other Trust Inc"}, refused(maker)},
      {"issuer organisation differs", {maker, maker}, {"Microsoft ID Verified CS EOC CA 01", "Microsoft Corp"},
       refused(maker)},
      {"organisation in another case", {maker, "TARNHOLT"}, {"Microsoft ID Verified CS EOC CA 01", microsoft},
       refused(maker)},
      {"someone else", {"Mallory", "Mallory"}, {"Microsoft ID Verified CS EOC CA 01", microsoft}, refused("Mallory")},
      {"no common name", {"", maker}, {"Microsoft ID Verified CS EOC CA 01", microsoft},
       ": the signer has no common name"},
      {"name too long", {std::string(255, 'n'), maker}, {"Microsoft ID Verified CS EOC CA 01", microsoft},
       ": a signer name is too long"},
      {"name just short enough", {std::string(254, 'n'), maker}, {"Microsoft ID Verified CS EOC CA 01", microsoft},
       refused(std::string(254, 'n'))},
  };
  for (const auto& c : cases) {
    fs::path path = write("setup.exe", kit_->image_signed_by(payload, c.subject, c.issuer));
    FileHandle file = open_read(path);
    auto verified = verify_installer_signature(path, file);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error(), path.string() + c.expected)
          << c.name;
    }
  }
  EXPECT_EQ(open_trust_states(), 0u);
}

TEST_F(SignerTest, RefusalsNameThePathAndTheCode) {
  fs::path path = write("rollback.exe", kit_->unsigned_image(payload));
  FileHandle file = open_read(path);
  auto names = verify_authenticode(path, file);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error(), path.string() + ": no valid Authenticode signature (0x800b0100)");
  // The state is released after a refusal too.
  EXPECT_EQ(open_trust_states(), 0u);

  fs::path signed_path = write("setup.exe", kit_->signed_image(payload));
  FileHandle signed_file = open_read(signed_path);
  auto accepted = verify_authenticode(signed_path, signed_file);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(*accepted, (SignerNames{maker, maker, "Microsoft ID Verified CS AOC CA 02", "Microsoft Corporation"}));
}

TEST_F(SignerTest, SidecarChecks) {
  fs::path good = write("panestream-helper", kit_->signed_image(payload));
  EXPECT_TRUE(verify_sidecar_signature(good).has_value());

  fs::path link = root() / "desk-publisher";
  fs::create_symlink(good, link);
  EXPECT_EQ(verify_sidecar_signature(link).error(), link.string() + ": not a plain file");

  fs::path folder = root() / "folder-helper";
  fs::create_directories(folder);
  EXPECT_EQ(verify_sidecar_signature(folder).error(), folder.string() + ": not a plain file");

  fs::path missing = root() / "missing-helper";
  EXPECT_EQ(verify_sidecar_signature(missing).error(),
            missing.string() + ": The system cannot find the file specified. (os error 2)");

  fs::path tampered = write("tampered-helper", quelby::testing::tamper_image(kit_->signed_image(payload)));
  EXPECT_THAT(verify_sidecar_signature(tampered).error(), HasSubstr("(0x80096010)"));

  // The verified descriptor stays open for a digest of the same file.
  auto opened = open_verified_sidecar(good);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  char magic[2] = {};
  ASSERT_EQ(::pread(opened->get(), magic, 2, 0), 2);
  EXPECT_EQ(std::string(magic, 2), "MZ");
  EXPECT_EQ(open_trust_states(), 0u);
}

TEST_F(SignerTest, ImageLayoutVersionAndSealedStart) {
  const std::string script = "#!/bin/sh\necho \"ran $1 $2\"\n";
  fs::path path = write("tool.exe", kit_->signed_image(script, "1.4.2", 4096));
  FileHandle file = open_read(path);
  auto layout = read_image_layout(file);
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(layout->signature_offset.has_value());
  EXPECT_EQ(layout->payload_length, script.size());
  EXPECT_GE(layout->signed_length, 4096u);
  auto version = read_version_resource(file);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->at("FileVersion"), "1.4.2");
  EXPECT_EQ(version->at("CompanyName"), maker);

  // The payload runs from a sealed copy; replacing the file afterwards changes nothing.
  ProcessOptions options;
  options.args = {"/P", "/UPDATE"};
  options.stdout_target = StdioTarget::pipe();
  auto process = start_executable_image(file, options, "tool.exe");
  ASSERT_TRUE(process.has_value()) << process.error().text();
  auto output = quelby::testing::stdout_of(*process);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, "ran /P /UPDATE\n");
  const auto status = quelby::testing::ended_within(*process, "the signed tool");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());


  auto copy = sealed_copy(file, 1 << 20);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(::pwrite(copy->get(), "X", 1, 0), -1);
  EXPECT_EQ(sealed_copy(file, 100).error().code, win_error::file_too_large);

  fs::path text = write("notes.txt", std::string(2048, 'x'));
  FileHandle text_file = open_read(text);
  EXPECT_EQ(read_image_layout(text_file).error().code, win_error::bad_exe_format);
  EXPECT_EQ(start_executable_image(text_file, {}).error().code, win_error::bad_exe_format);
}

}  // namespace
}  // namespace quelby::platform
