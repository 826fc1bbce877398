#include "host/update/app_updater.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/foreign_listener.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/streaming_http_server.hpp"
#include "testing/tls_front.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

// A release of several megabytes over loopback TLS: the signature is proved on a worker thread
// while the body is still arriving, also when the body's buffer has to grow and move (no length).
class AppUpdaterDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("quelby-updater-download");
    release_.resize(5u << 20 | 12345);
    std::mt19937_64 engine(3);
    for (std::size_t at = 0; at + 8 <= release_.size(); at += 8) {
      const std::uint64_t word = engine();
      std::memcpy(release_.data() + at, &word, 8);
    }
    signature_ = minisign_.sign_with_comment(release_, "timestamp:1\tversion:9.0.0");
    certificates_ = *testing::make_test_certificates(dir_);
    front_ = std::move(*testing::TlsFront::start(certificates_, server_.port()));
  }
  void TearDown() override {
    front_->stop();
    server_.stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::expected<std::string, UpdaterError> download(const std::string& signature, const ScriptedResponse& body,
                                                    std::uint64_t limit = download_size_limit,
                                                    const ChunkObserver& on_chunk = {}) {
    server_.set_default("GET", "/download/setup.exe", body);
    return download_from(front_->base_url() + "/download/setup.exe", signature, limit, on_chunk);
  }
  // The release offered at `url`, downloaded.
  std::expected<std::string, UpdaterError> download_from(const std::string& url, const std::string& signature,
                                                         std::uint64_t limit = download_size_limit,
                                                         const ChunkObserver& on_chunk = {}) {
    nlohmann::json manifest = {{"version", "9.0.0"},
                               {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
    server_.set_default("GET", "/app-updates/k2k-host/manifest", ScriptedResponse::json(200, manifest.dump()));
    UpdaterSettings settings;
    settings.endpoint = front_->base_url() + "/app-updates/k2k-host/manifest";
    settings.pubkey = minisign_.public_key_line();
    settings.current_version = "1.0.0";
    settings.ca_file = certificates_.ca_file;
    settings.download_limit = limit;
    auto updater = AppUpdater::build(settings);
    if (!updater) return std::unexpected(updater.error());
    auto offered = updater->check();
    if (!offered || !*offered) return std::unexpected(UpdaterError{UpdaterError::Kind::other, "no release offered", std::nullopt});
    return updater->download(**offered, on_chunk);
  }

  fs::path dir_;
  std::string release_;
  testing::MinisignTool minisign_;
  std::string signature_;
  testing::TestCertificates certificates_;
  testing::HttpServer server_;
  std::unique_ptr<testing::TlsFront> front_;
};

ScriptedResponse served(std::string bytes, bool chunked) {
  ScriptedResponse response = ScriptedResponse::blob(std::move(bytes));
  response.chunked = chunked;
  return response;
}

TEST_F(AppUpdaterDownload, ProvesLargeBodiesWithAndWithoutLength) {
  for (bool chunked : {false, true}) {
    auto bytes = download(signature_, served(release_, chunked));
    ASSERT_TRUE(bytes) << bytes.error().text << " chunked " << chunked;
    EXPECT_TRUE(*bytes == release_) << "chunked " << chunked;
  }
}

TEST_F(AppUpdaterDownload, RefusesABodyChangedAnywhere) {
  struct Case {
    std::size_t at;
    bool chunked;
  };
  // Early, in the middle and in the last bytes: every piece the worker takes counts.
  const std::vector<Case> cases = {{0, false}, {3u << 20, true}, {release_.size() - 1, false},
                                   {release_.size() - 1, true}};
  for (const auto& c : cases) {
    std::string changed = release_;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 1);
    auto bytes = download(signature_, served(changed, c.chunked));
    ASSERT_FALSE(bytes) << "byte " << c.at;
    EXPECT_EQ(bytes.error().kind, UpdaterError::Kind::signature) << "byte " << c.at;
  }
}

// The signer's trusted comment names the version and the file it signed; both must be this
// platform's installer of the release the manifest offers, and the refusal says which one differs. A file signed as another
// platform's installer of the same version is not this platform's installer.
TEST_F(AppUpdaterDownload, TheSignedFileAndVersionMustBeTheAnnouncedOnes) {
  const std::string x64 = "Quelby-Host_9.0.0_x64-setup.exe";
  server_.set_default("GET", "/download/" + x64, served(release_, false));
  const std::string url = front_->base_url() + "/download/" + x64 + "?token=t";
  struct Case {
    std::string comment;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"timestamp:1\tfile:" + x64 + " version:9.0.0", std::nullopt},
      {"timestamp:1\tversion:9.0.0", std::nullopt},
      {"timestamp:1\tfile:Quelby-Host_9.0.0_arm64-setup.exe version:9.0.0",
       "the signature is for the file Quelby-Host_9.0.0_arm64-setup.exe, not " + x64},
      {"timestamp:1\tfile:Quelby-Host_9.0.0_x64-setup.exe.sig version:9.0.0",
       "the signature is for the file Quelby-Host_9.0.0_x64-setup.exe.sig, not " + x64},
      {"timestamp:1\tfile:Quelby-Host_8.9.9_x64-setup.exe version:9.0.0",
       "the signature is for the file Quelby-Host_8.9.9_x64-setup.exe, not " + x64},
      {"timestamp:1\tfile:" + x64 + " version:8.9.9", "the signature is for version 8.9.9, not the announced 9.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto bytes = download_from(url, minisign_.sign_with_comment(release_, c.comment));
    if (!c.refusal) {
      ASSERT_TRUE(bytes) << bytes.error().text;
      EXPECT_TRUE(*bytes == release_);
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, UpdaterError::Kind::version_mismatch);
    EXPECT_EQ(bytes.error().text, *c.refusal);
  }
  // The address does not decide: an arm64 installer signed as such stays refused under any name.
  server_.set_default("GET", "/download/Quelby-Host_9.0.0_arm64-setup.exe", served(release_, false));
  auto renamed = download_from(front_->base_url() + "/download/Quelby-Host_9.0.0_arm64-setup.exe",
                               minisign_.sign_with_comment(release_, "timestamp:1\tfile:Quelby-Host_9.0.0_arm64-setup.exe version:9.0.0"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text, "the signature is for the file Quelby-Host_9.0.0_arm64-setup.exe, not " + x64);
}

// A body that outgrows the limit is dropped while the worker may still be proving its first
// megabytes: the worker ends before the buffer goes, and nothing is returned.
TEST_F(AppUpdaterDownload, DropsABodyThatOutgrowsTheLimitMidway) {
  const std::uint64_t limit = 3u << 20;
  auto bytes = download(signature_, served(release_, true), limit);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, UpdaterError::Kind::http_other);
  EXPECT_EQ(bytes.error().text, "the download is larger than " + std::to_string(limit) + " bytes");
}

// What the caller's observer throws comes back to the caller once the transfer has ended, instead
// of unwinding through the transfer library.
TEST_F(AppUpdaterDownload, AnObserverThatThrowsGetsItsExceptionBack) {
  int calls = 0;
  auto throwing = [&](std::uint64_t, std::optional<std::uint64_t>) {
    ++calls;
    throw std::runtime_error("observer failed");
  };
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    calls = 0;
    EXPECT_THROW((void)download(signature_, served(release_, chunked), download_size_limit, throwing),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
  }
}

// A body announced with its length is taken into pages made ahead of it; one that breaks off short
// of its length fails with the transfer's error, early or late, while pages are still being made.
TEST_F(AppUpdaterDownload, AnnouncedBodiesArriveWholeOrFailWhereTheyBreakOff) {
  constexpr std::uint64_t size = 40u << 20;
  constexpr std::uint32_t seed = 5;
  std::string release(size, '\0');
  testing::fill_generated(release, 0, seed);
  const std::string signature = minisign_.sign_with_comment(release, "timestamp:1\tversion:9.0.0");
  std::optional<std::uint64_t> cut;
  testing::StreamingHttpServer store([&](const testing::StreamedRequest&) {
    auto reply = testing::StreamedReply::generated_bytes(size, seed);
    reply.cut_after = cut;
    return reply;
  });
  auto store_front = testing::TlsFront::start(certificates_, store.port());
  ASSERT_TRUE(store_front) << store_front.error();
  const std::string url = (*store_front)->base_url() + "/download/setup.exe";
  for (std::optional<std::uint64_t> at : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{6u << 20},
                                          std::optional<std::uint64_t>{size - 1}}) {
    SCOPED_TRACE(at ? std::to_string(*at) : "whole");
    cut = at;
    auto bytes = download_from(url, signature);
    if (!at) {
      ASSERT_TRUE(bytes) << bytes.error().text;
      EXPECT_TRUE(*bytes == release);
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, UpdaterError::Kind::http_other);
    EXPECT_EQ(bytes.error().text,
              "error sending request for url (" + (*store_front)->base_url() + "): Transferred a partial file");
  }
  (*store_front)->stop();
  store.stop();
}

// A length the body could never be given memory for ends the download with an error, not the
// process (the allocation fails inside the transfer library's callback).
TEST_F(AppUpdaterDownload, AnAnnouncedLengthTooLargeToHoldFailsTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "the raw answering server runs as another account, which needs root";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process on an allocation this large instead of failing it";
#endif
  QUELBY_SKIP_UNDER_THREAD_SANITIZER("its allocator ends the process on an allocation this large instead of failing it");
  const std::string huge = std::to_string(std::uint64_t{1} << 62);
  auto raw = testing::ForeignListener::start(testing::foreign_test_uid, 0,
                                             "HTTP/1.1 200 OK\r\nContent-Length: " + huge + "\r\n\r\nabc");
  ASSERT_TRUE(raw);
  auto raw_front = testing::TlsFront::start(certificates_, raw->port());
  ASSERT_TRUE(raw_front) << raw_front.error();
  const std::string url = (*raw_front)->base_url() + "/download/setup.exe";
  nlohmann::json manifest = {{"version", "9.0.0"},
                             {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature_}}}}}};
  server_.set_default("GET", "/app-updates/k2k-host/manifest", ScriptedResponse::json(200, manifest.dump()));
  UpdaterSettings settings;
  settings.endpoint = front_->base_url() + "/app-updates/k2k-host/manifest";
  settings.pubkey = minisign_.public_key_line();
  settings.current_version = "1.0.0";
  settings.ca_file = certificates_.ca_file;
  settings.download_limit = std::numeric_limits<std::uint64_t>::max();
  auto updater = AppUpdater::build(settings);
  ASSERT_TRUE(updater) << updater.error().text;
  auto offered = updater->check();
  ASSERT_TRUE(offered && *offered);
  auto bytes = updater->download(**offered, {});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "the download: not enough memory to hold " + huge + " bytes");
  (*raw_front)->stop();
  raw->stop();
}

}  // namespace
}  // namespace quelby::update
