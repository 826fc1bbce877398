// Signatures made by the real minisign tool for tests: a fresh key pair in a private temporary
// folder (removed again with the object), signatures of bytes or files in the pre-hashed form or,
// on request, the legacy form.
#pragma once

#include <filesystem>
#include <string>

namespace quelby::testing {

class MinisignTool {
 public:
  MinisignTool();
  // Keeps its key pair in `key_folder`: made there once, reused by later objects, never removed.
  explicit MinisignTool(std::filesystem::path key_folder);
  ~MinisignTool();
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // The whole public-key file (comment line and key line).
  std::string public_key() const;
  // The 56-character key line alone.
  std::string public_key_line() const;
  std::string sign(const std::string& body, bool legacy = false);
  std::string sign_file(const std::filesystem::path& file, bool legacy = false);
  // A pre-hashed signature whose trusted comment is `trusted_comment` (no quote characters).
  std::string sign_with_comment(const std::string& body, const std::string& trusted_comment);

 private:
  std::string sign_file_with_comment(const std::filesystem::path& file, bool legacy, const std::string& trusted_comment);
  std::filesystem::path dir_;
  bool keep_ = false;
};

// Standard padded base64 of the bytes.
std::string base64_standard(const std::string& bytes);

}  // namespace quelby::testing
