/*
 * Runs the minisign program through the shell and returns the files it writes as strings. The key
 * pair and the scratch files body and body.sig share one folder, and every signature goes through
 * sign_file_with_comment, which replaces body.sig, so signing calls that share a folder must not
 * overlap. A failed command is recorded as a test failure and the call still returns what it can
 * read.
 */
#include "testing/minisign_tool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "testing/machine_root_fixture.hpp"

namespace quelby::testing {

namespace {

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

MinisignTool::MinisignTool() : dir_(make_temp_dir("quelby-minisign")) {
  run("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec"));
}

MinisignTool::MinisignTool(std::filesystem::path key_folder) : dir_(std::move(key_folder)), keep_(true) {
  // An existing secret key is kept, so signatures of later objects still verify under the same
  // public key.
  if (!std::filesystem::exists(dir_ / "key.sec")) {
    run("minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec"));
  }
}

MinisignTool::~MinisignTool() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string MinisignTool::public_key() const { return read_all(dir_ / "key.pub"); }

std::string MinisignTool::public_key_line() const {
  std::string key = public_key();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // With no newline left, rfind gives npos, and adding 1 wraps to 0: the whole text is returned.
  return key.substr(key.rfind('\n') + 1);
}

std::string MinisignTool::sign(const std::string& body, bool legacy) {
  std::ofstream(dir_ / "body", std::ios::binary | std::ios::trunc) << body;
  return sign_file(dir_ / "body", legacy);
}

std::string MinisignTool::sign_file(const std::filesystem::path& file, bool legacy) {
  return sign_file_with_comment(file, legacy, "signed for the test");
}

std::string MinisignTool::sign_with_comment(const std::string& body, const std::string& trusted_comment) {
  std::ofstream(dir_ / "body", std::ios::binary | std::ios::trunc) << body;
  return sign_file_with_comment(dir_ / "body", false, trusted_comment);
}

std::string MinisignTool::sign_file_with_comment(const std::filesystem::path& file, bool legacy,
                                                 const std::string& trusted_comment) {
  std::filesystem::path sig = dir_ / "body.sig";
  std::error_code ignored;
  // Without this, a failed run would return the previous call's signature instead of an empty
  // string.
  std::filesystem::remove(sig, ignored);
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + quoted(dir_ / "key.sec") + " -m " +
      quoted(file) + " -x " + quoted(sig) + " -t '" + trusted_comment + "'");
  return read_all(sig);
}

std::string base64_standard(const std::string& bytes) {
  // The extra byte takes the terminating NUL EVP_EncodeBlock writes: 4 bytes need 8 characters and
  // 1, and the resize to n drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quelby::testing
