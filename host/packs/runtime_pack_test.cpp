/*
 * Exercises the runtime-pack code from signature decoding up to the retry loop, mostly against a
 * fake HTTPS coordinator inside the test process. The fixture signs random bytes with a throwaway
 * key, serves them with a matching catalog, and hands that key to the downloader, so a test breaks
 * one thing at a time and looks at the error kind, the partial file and the requests the server
 * recorded. Single attempts take their catalog as an argument; the retry tests let the front fetch
 * it from the server and run on a manual clock, so the waits cost no real time. A server answer
 * put in the queue is used once, after which the default answer returns. Setup order matters:
 * certificates, trusted authority and TLS front must exist before a catalog can name the server's
 * address.
 */
#include "host/packs/runtime_pack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <iostream>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/clients/coordinator.hpp"
#include "host/foundation/minisign.hpp"
#include "host/packs/partial_reservation_for_tests.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/clock.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/other_account.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/tls_front.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/test_fork.hpp"
#include "testing/trusted_authority.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = PackDownloadError::Kind;
using quelby::testing::HttpServer;
using quelby::testing::MinisignTool;
using quelby::testing::ScriptedResponse;
using namespace std::chrono_literals;

constexpr std::string_view kPack = "k2k-host-runtime-voice-windows";
// attempt() demands this release, and catalog_for() advertises it unless told otherwise; a catalog
// with another version is refused before any download.
constexpr std::string_view kRelease = "1.4.0-quelby.2";

// Gives lower-case hex. The catalog check refuses upper-case digests, so the case matters wherever
// this value goes into a catalog.
std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return platform::to_hex(digest);
}

// The same seed gives the same bytes in each run. Different seeds stand for different archives,
// and bytes without a pattern make a piece resumed at the wrong offset change the digest.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

// A file that cannot be opened reads as an empty string, not as an error. Since an empty string is
// a prefix of anything, tests that compare a kept prefix also check its size where that matters.
std::string pack_read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is closed and flushed at the end of the statement; the bytes
// are there for the code under test as soon as this returns. An existing file is truncated.
void pack_write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Must equal the path the catalog check builds from base, pack name and platform; otherwise the
// entry is refused as an unexpected download origin.
std::string archive_path() { return "/app-updates/" + std::string(kPack) + "/download/windows-x86_64"; }
std::string catalog_path() { return "/app-updates/" + std::string(kPack) + "/manifest"; }

// One signed archive and the catalog that describes it.
struct Archive {
  std::string bytes;
  // Lower-case hex digest of `bytes`. It also names the partial file, so two archives wait under
  // different names.
  std::string sha256;
  std::string signature;
};

// Release, digest and length stand in the entry or version and again in the package, and the check
// compares them. A test that changes one copy gets the disagreement error; to reach a later check
// it has to change both.
nlohmann::json catalog_for(const std::string& base, const Archive& archive, std::string release = std::string(kRelease)) {
  nlohmann::json package = {{"release", release},
                            {"archive_sha256", archive.sha256},
                            {"archive_bytes", archive.bytes.size()},
                            {"code_signing", "minisign"}};
  // The query is needed: the check expects the download URL to go on with "?" after the path, and
  // refuses the same URL without one.
  nlohmann::json entry = {{"url", base + archive_path() + "?token=abc"},
                          {"signature", archive.signature},
                          {"archive_sha256", archive.sha256},
                          {"archive_bytes", archive.bytes.size()},
                          {"package", package}};
  return {{"version", release}, {"sequence", 42}, {"platforms", {{"windows-x86_64", entry}}}};
}

// An HTTPS coordinator fake (test authority) that serves the catalog and the archive with ranges.
class PackServerTest : public quelby::testing::MachineRootTest {
 protected:
  // Optional because the authority's file exists only once SetUp has made the certificates.
  // Declared first, it is destroyed last, so the authority stays trusted until the server and its
  // front are gone.
  std::optional<quelby::testing::ScopedTrustedAuthority> trusted_;
  // Each step feeds the next: the base fixture gives root(), the certificates go below it, the
  // front needs them and the server's port, and the catalog needs the front's address. Building
  // the catalog earlier would put an empty base address into its download URL.
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(root() / "certs");
    auto certs = quelby::testing::make_test_certificates(root() / "certs");
    ASSERT_TRUE(certs) << certs.error();
    trusted_.emplace(certs->ca_file);
    ca_file_ = certs->ca_file;
    auto front = quelby::testing::TlsFront::start(*certs, server_.port());
    ASSERT_TRUE(front) << front.error();
    front_ = std::move(*front);
    base_ = front_->base_url();
    folder_ = root() / "downloads";
    fs::create_directories(folder_);
    archive_ = make_archive(300000, 1);
    // Defaults answer as often as asked, so a retry or a resumed request is served without more
    // setup. Tests put one-time answers in front of them with enqueue().
    server_.set_default("GET", archive_path(), ScriptedResponse::blob(archive_.bytes));
    server_.set_default("GET", catalog_path(), ScriptedResponse::json(200, catalog_for(base_, archive_).dump()));
  }

  // Signs with tool_, the key whose public half attempt() passes on. An archive signed by any
  // other MinisignTool is refused because of its key, not because of its bytes.
  Archive make_archive(std::size_t size, unsigned seed) {
    Archive a;
    a.bytes = random_bytes(size, seed);
    a.sha256 = sha256_hex(a.bytes);
    a.signature = tool_.sign(a.bytes);
    return a;
  }

  // Runs a single attempt, with no catalog fetch and no retry, so the returned kind is the raw
  // classification that the retry loop would act on. Each call builds its own client, so
  // connections of an earlier attempt are not reused.
  std::expected<DownloadedPack, PackDownloadError> attempt(const nlohmann::json& catalog,
                                                           ProgressCallback progress = nullptr) {
    auto client = PackHttpClient::build({});
    EXPECT_TRUE(client);
    return download_runtime_pack(**client, base_, kPack, catalog.dump(), std::string(kRelease), folder_,
                                 tool_.public_key_line(), progress);
  }
  std::expected<DownloadedPack, PackDownloadError> attempt() { return attempt(catalog_for(base_, archive_)); }

  // Follows the current archive_ and folder_. Tests that download another archive have to work out
  // the path from that archive's digest instead.
  fs::path partial() const { return partial_download_path(folder_, kPack, archive_.sha256); }
  // Matches on the path without its query, so the "?token=abc" of the catalog's URL does not get
  // in the way. Catalog fetches are left out, which lets the retry tests use index 0 for the first
  // archive request.
  std::vector<quelby::testing::RecordedHttpRequest> archive_requests() const {
    std::vector<quelby::testing::RecordedHttpRequest> out;
    for (auto& r : server_.requests())
      if (r.path == archive_path()) out.push_back(r);
    return out;
  }

  MinisignTool tool_;
  // Declared before front_, which forwards to this server's port: members are destroyed in reverse
  // order, so the front stops before the server behind it goes.
  HttpServer server_;
  std::unique_ptr<quelby::testing::TlsFront> front_;
  std::string base_;
  fs::path folder_;
  fs::path ca_file_;
  Archive archive_;
};

// ---- signatures and the catalog check ---------------------------------------------------------

TEST(MinisignVerifier, AcceptsOnlyPreHashedSignaturesOfTheKey) {
  // Two tools hold two different keys; a signature by `other` is well formed and valid for its own
  // key, yet must be refused here.
  MinisignTool tool, other;
  const std::string body = "payload of the test";
  const std::string key = tool.public_key_line();
  EXPECT_TRUE(verify_pack_signature(body, tool.sign(body), key));
  // The signature may come as plain minisign text or as that text wrapped in base64; both forms
  // lead to the same check.
  EXPECT_TRUE(verify_pack_signature(body, quelby::testing::base64_standard(tool.sign(body)), key));
  EXPECT_TRUE(verify_updater_signature(body, "\n " + tool.sign(body) + "\n", tool.public_key()));
  // The start of each message tells which step refused: the base64 envelope, the envelope's text
  // encoding, the minisign layout inside it, or the verification itself. The last three inputs
  // each get one step further than the one before, or fail at the step they are made for.
  const std::pair<std::string, std::string> refused[] = {
      {tool.sign(body, true), "signature verification failed: legacy"},
      {other.sign(body), "signature verification failed: the signature was made with another key"},
      {tool.sign(body + "!"), "signature verification failed: the signature does not match"},
      {"untrusted comment: x\nAAAA\n", "decode runtime-pack signature envelope: "},
      {quelby::testing::base64_standard("\xff\xfe\xfd"), "decode runtime-pack signature envelope text: "},
      {quelby::testing::base64_standard("not minisign"), "decode runtime-pack signature: "},
  };
  for (const auto& [signature, message] : refused) {
    auto verified = verify_pack_signature(body, signature, key);
    ASSERT_FALSE(verified) << signature;
    EXPECT_THAT(verified.error(), StartsWith(message));
  }
  // The trusted comment is covered by the global signature.
  std::string tampered = tool.sign(body);
  // The replacement has the same length, so the layout stays intact and the signature over the
  // payload still holds; only the global signature can notice the change. If the phrase were not
  // found, replace() would throw and fail the test.
  tampered.replace(tampered.find("signed for the test"), 6, "SIGNED");
  EXPECT_THAT(verify_pack_signature(body, tampered, key).error(), HasSubstr("trusted comment"));
  // "RWQ=" is valid base64 but holds just two bytes, far too few for a key. The two functions
  // share the check and differ in the words that name the key.
  EXPECT_THAT(verify_pack_signature(body, tool.sign(body), "RWQ=").error(), StartsWith("load runtime-pack public key: "));
  EXPECT_THAT(verify_updater_signature(body, tool.sign(body), "RWQ=").error(), StartsWith("load updater public key: "));
}

TEST(MinisignVerifier, Base64IsStrictAndCanonical) {
  EXPECT_EQ(foundation::decode_base64_standard("QQ==").value(), "A");
  EXPECT_EQ(foundation::decode_base64_standard("QUI=").value(), "AB");
  // Canonical means that unused bits must be zero. "A" is 01000001, split into 010000 and 0100 00,
  // which gives "QQ=="; "QR==" would decode to the same byte but ends in 0001, so it is refused.
  // "QUJ=" fails in the same way against "QUI=". The rest have wrong padding, joined values, a
  // space or the URL-safe alphabet.
  for (std::string_view bad : {"QR==", "QUJ=", "QQ=", "QQ==QQ==", "Q Q=", "QQ-_", "", "=QQ="})
    EXPECT_FALSE(foundation::decode_base64_standard(bad)) << bad;
}

TEST(MinisignVerifier, StreamsInPieces) {
  MinisignTool tool;
  std::string body = random_bytes(100000, 3);
  auto signature = foundation::parse_minisign_signature(tool.sign(body)).value();
  auto key = foundation::parse_minisign_public_key(tool.public_key_line()).value();
  auto verifier = foundation::MinisignStreamVerifier::start(signature, key).value();
  // 777 does not divide 100000: 128 full pieces cover 99456 bytes and a last one of 544 follows,
  // as substr() cuts at the end. The result must not depend on where the pieces are split.
  for (std::size_t at = 0; at < body.size(); at += 777) verifier.update(std::string_view(body).substr(at, 777));
  EXPECT_TRUE(verifier.finish());
}

TEST(PackCatalog, ChecksTheEntry) {
  const std::string base = "https://api.example";
  const std::string digest(64, 'a');
  // Starts from a catalog that passes and applies one change, so a refusal can be put down to that
  // change alone.
  auto catalog = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json entry = {{"url", base + "/app-updates/p/download/windows-x86_64?x=1"},
                            {"signature", "sig"},
                            {"archive_sha256", digest},
                            {"archive_bytes", 1},
                            {"package", {{"release", "r1"}, {"archive_sha256", digest}, {"archive_bytes", 1}}}};
    nlohmann::json c = {{"version", "r1"}, {"platforms", {{"windows-x86_64", entry}}}};
    change(c);
    return c.dump();
  };
  // Returns a reference into the catalog, so the cases edit it in place.
  auto entry = [](nlohmann::json& c) -> nlohmann::json& { return c["platforms"]["windows-x86_64"]; };
  // Pairs a change with the start of the expected error; a case without a message must pass.
  // Messages are compared by their start because a parse error goes on with the JSON library's own
  // words.
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases = {
      {[](nlohmann::json&) {}, ""},
      {[&](nlohmann::json& c) { entry(c)["url"] = base + "/app-updates/p/download/windows-x86_64"; },
       "runtime-pack catalog returned an unexpected download origin"},
      {[&](nlohmann::json& c) { entry(c)["url"] = "https://other.example/app-updates/p/download/windows-x86_64?"; },
       "runtime-pack catalog returned an unexpected download origin"},
      {[&](nlohmann::json& c) { entry(c)["url"] = base + "/app-updates/q/download/windows-x86_64?"; },
       "runtime-pack catalog returned an unexpected download origin"},
      {[](nlohmann::json& c) { c["version"] = "r2"; }, "runtime-pack catalog advertises r2 but this Host requires r1"},
      {[](nlohmann::json& c) { c["platforms"] = nlohmann::json::object(); },
       "runtime-pack catalog has no windows-x86_64 artifact"},
      {[&](nlohmann::json& c) { entry(c)["archive_bytes"] = 0; }, "runtime-pack catalog metadata is incomplete or unsafe"},
      {[&](nlohmann::json& c) {
         // Exactly 8 << 30, the size limit, which still passes. Both copies are changed, so that
         // the limit and not a disagreement between them decides.
         entry(c)["archive_bytes"] = 8589934592ull;
         entry(c)["package"]["archive_bytes"] = 8589934592ull;
       },
       ""},
      {[&](nlohmann::json& c) {
         // One byte above the limit, which is refused; together with the case before, this fixes
         // the comparison as inclusive.
         entry(c)["archive_bytes"] = 8589934593ull;
         entry(c)["package"]["archive_bytes"] = 8589934593ull;
       },
       "runtime-pack catalog metadata is incomplete or unsafe"},
      {[&](nlohmann::json& c) {
         // Only lower-case hex counts as a digest, even though both copies agree here.
         entry(c)["archive_sha256"] = std::string(64, 'A');
         entry(c)["package"]["archive_sha256"] = std::string(64, 'A');
       },
       "runtime-pack catalog metadata is incomplete or unsafe"},
      {[&](nlohmann::json& c) { entry(c)["signature"] = "  \n"; }, "runtime-pack catalog metadata is incomplete or unsafe"},
      {[&](nlohmann::json& c) { entry(c)["package"] = nlohmann::json::array(); },
       "runtime-pack catalog metadata is incomplete or unsafe"},
      {[&](nlohmann::json& c) { entry(c)["package"]["archive_bytes"] = "1"; },
       "runtime-pack catalog and package metadata disagree"},
      {[&](nlohmann::json& c) { entry(c)["package"].erase("release"); },
       "runtime-pack catalog and package metadata disagree"},
      {[&](nlohmann::json& c) { entry(c).erase("url"); }, "parse runtime-pack catalog: "},
  };
  for (const auto& [change, message] : cases) {
    // The base address is given with two extra slashes while the entry's URL has none, so trailing
    // slashes must be dropped before the two are compared.
    auto checked = verify_pack_catalog(catalog(change), base + "//", "p", "r1", "windows-x86_64");
    if (message.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << message;
      EXPECT_THAT(checked.error(), StartsWith(message));
    }
  }
  // The Linux image's larger limit, matched by the whole pack name.
  auto large = [&](nlohmann::json& c) {
    // 68719476736 is 64 << 30, exactly the Linux image's own limit and eight times the general
    // one. The download URL has to be changed too, since it contains the pack's name.
    for (auto* at : {&entry(c)["archive_bytes"], &entry(c)["package"]["archive_bytes"]}) *at = 68719476736ull;
    entry(c)["url"] = base + "/app-updates/k2k-host-lume-linux-image/download/windows-x86_64?";
  };
  EXPECT_TRUE(verify_pack_catalog(catalog(large), base, "k2k-host-lume-linux-image", "r1", "windows-x86_64"));
  // parse_pack_catalog takes any well-formed release name.
  for (std::string name : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("1+2"), std::string("."),
                           std::string("..")}) {
    auto named = [&](nlohmann::json& c) {
      // The name is changed in the version and in the package, so the two agree and the name rule
      // is what refuses it. The 129-character name is one longer than allowed.
      c["version"] = name;
      entry(c)["package"]["release"] = name;
    };
    EXPECT_EQ(parse_pack_catalog(catalog(named), base, "p").error(), "runtime-pack catalog has an invalid release");
  }
  EXPECT_TRUE(parse_pack_catalog(catalog([](nlohmann::json&) {}), base, "p"));
  // Dots are refused only when the whole name is "." or "..", the two that mean a folder; longer
  // runs and leading or trailing dots are ordinary names.
  for (const char* name : {"...", ".a", "a..", "r1"}) EXPECT_TRUE(is_release_name(name)) << name;
}

TEST(PackFiles, NamesStagesAndProgress) {
  const fs::path folder = "/d";
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The name takes the first 32 of the digest's 64 characters, so the same archive finds its
  // partial again in a later process.
  EXPECT_EQ(partial_download_path(folder, "p", digest), "/d/.p-partial-0123456789abcdef0123456789abcdef.tar.gz");
  // The process id is part of the name of a finished archive, which keeps two processes that share
  // a folder from using the same file.
  EXPECT_THAT(temp_download_path(folder, "p").filename().string(),
              ::testing::MatchesRegex("\\.p-download-" + std::to_string(::getpid()) + "\\+[0-9]+-[0-9]+\\.tar\\.gz"));
  const std::pair<std::string_view, std::string_view> stages[] = {
      {"runtime-pack catalog metadata is incomplete or unsafe", "fetch_catalog"},
      {"runtime-pack signature verification failed: x", "verify"},
      {"runtime-pack download checksum mismatch", "verify"},
      {"runtime-pack download exceeded its declared size", "verify"},
      {"runtime-pack download size overflow", "verify"},
      {"download runtime pack: refused", "download"},
  };
  // "download checksum mismatch" and "exceeded its declared size" count as "verify" although they
  // speak of a download: the stage follows the kind of failure, not the first matching word.
  for (auto [text, stage] : stages) EXPECT_EQ(download_failure_stage(text), stage) << text;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [&](std::uint64_t r, std::uint64_t t) { seen.emplace_back(r, t); });
  std::optional<std::uint64_t> last;
  report_download_progress(progress, 1000, 0, last, true);
  // Reports go out when the whole percentage changes. Of 1000 bytes, 5 and 9 are still 0 percent,
  // already told by the forced call above; 10 gives 1, 15 is still 1, 20 gives 2 and 1000 gives
  // 100.
  for (std::uint64_t r : {5u, 9u, 10u, 15u, 20u, 1000u}) report_download_progress(progress, 1000, r, last);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}, {10, 1000}, {20, 1000}, {1000, 1000}}));
  seen.clear();
  last.reset();
  // A total of zero must not divide by zero: it counts as 1, so 3 bytes received give 300 percent.
  report_download_progress(progress, 0, 3, last);
  EXPECT_EQ(last, 300u);
}

TEST_F(PackServerTest, FindsSweepsAndMeasuresPartialFiles) {
  const std::string digest = archive_.sha256;
  EXPECT_FALSE(find_partial_download(folder_, kPack, digest));
  pack_write_all(partial(), "12345");
  EXPECT_EQ(find_partial_download(folder_, kPack, digest), 5u);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Digests are looked up in lower case only; the same digest in capitals finds nothing.
  EXPECT_FALSE(find_partial_download(folder_, kPack, upper));
  fs::path other_pack = folder_ / ".k2k-host-runtime-exo-partial-00000000000000000000000000000000.tar.gz";
  fs::path old_release = partial_download_path(folder_, kPack, std::string(64, 'b'));
  fs::path finished = temp_download_path(folder_, kPack);
  fs::path linked = partial_download_path(folder_, kPack, std::string(64, 'c'));
  pack_write_all(other_pack, "1234567");
  pack_write_all(old_release, "123456789");
  pack_write_all(finished, "x");
  // The link points at a file outside the folder. A sweep may remove the link but must leave that
  // file, so its text is compared afterwards.
  fs::create_symlink(root() / "target", linked);
  pack_write_all(root() / "target", "kept");
  // Counts partial files of this pack: 5 and 9 bytes lie there, and the larger is returned. The
  // other pack's 7 bytes do not belong to it.
  EXPECT_EQ(largest_partial_download_size(folder_, kPack), 9u);
  // A folder that does not exist holds no partial bytes; it is not an error.
  EXPECT_EQ(largest_partial_download_size(root() / "missing", kPack), 0u);

  // Without a pack: young files stay; with the clock a week on, unlocked ones go, locked ones stay.
  remove_stale_partial_downloads(folder_, std::nullopt, std::nullopt, std::chrono::seconds(604800));
  EXPECT_TRUE(fs::exists(other_pack));
  // The minimum age protects files, not links: this link was made a moment ago and is gone all the
  // same.
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_EQ(pack_read_all(root() / "target"), "kept");
  // File times come from the real file system, so the clock is moved instead: eight days ahead
  // puts each file past the 604800 seconds, one week, that the sweep asks for.
  platform::ManualClock clock(platform::ManualClock::Mode::advance_on_sleep,
                              std::chrono::system_clock::now() + std::chrono::hours(24 * 8));
  platform::ScopedClockOverride use(clock);
  // flock() belongs to the open file, not to the process, so a lock taken through this descriptor
  // also blocks the sweep, which opens the file for itself in the same process.
  int held = ::open(old_release.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  remove_stale_partial_downloads(folder_, std::nullopt, std::nullopt, std::chrono::seconds(604800));
  EXPECT_FALSE(fs::exists(other_pack));
  EXPECT_TRUE(fs::exists(old_release));
  // A finished archive carries "-download-" in its name, not "-partial-", and this sweep leaves it
  // although it is just as old.
  EXPECT_TRUE(fs::exists(finished));
  ::close(held);
  // Written again because the sweep above removed it. Closing the descriptor has also released the
  // lock, so old_release can go now.
  pack_write_all(partial(), "12345");
  // With a pack and no minimum age, the pack's unlocked partials go whatever their age, except the
  // one path to keep.
  remove_stale_partial_downloads(folder_, kPack, partial(), std::nullopt);
  EXPECT_FALSE(fs::exists(old_release));
  EXPECT_TRUE(fs::exists(partial()));
}

// ---- one attempt ------------------------------------------------------------------------------

TEST_F(PackServerTest, DownloadsVerifiesAndOwnsTheArchive) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [&](std::uint64_t r, std::uint64_t t) { seen.emplace_back(r, t); });
  // Outlives the block below, so the path can be checked again after the pack has been destroyed.
  fs::path kept;
  {
    auto pack = attempt(catalog_for(base_, archive_), progress);
    ASSERT_TRUE(pack) << pack.error().message.text;
    kept = pack->path();
    EXPECT_EQ(pack_read_all(kept), archive_.bytes);
    EXPECT_EQ(pack->sequence(), 42u);
    EXPECT_EQ(pack->package()["code_signing"], "minisign");
    // The partial file became the archive under another name; had it stayed, the next download
    // would find a complete leftover.
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(archive_requests().at(0).header("Range"), std::nullopt);
    // The archive's address carries its own query, and no bearer token is sent along with it.
    EXPECT_FALSE(archive_requests().at(0).header("Authorization"));
  }
  // Dropping the DownloadedPack removed the file. A caller that needs the archive for longer must
  // keep the value, not just its path.
  EXPECT_FALSE(fs::exists(kept));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{0, archive_.bytes.size()}));
  EXPECT_EQ(seen.back().first, archive_.bytes.size());
  // The values 0 to 100 make 101 reports, and one more is allowed. A report for each chunk without
  // regard to the percentage would soon exceed this.
  EXPECT_LE(seen.size(), 102u);
}

// One row of the resume table: what lies on disk, what the server answers, and what must be left
// afterwards. The partial_kept and partial_size fields are looked at for failures only, as a
// success leaves the loop earlier.
struct ResumeCase {
  std::string name;
  std::size_t partial_bytes;  // of the right archive
  std::function<ScriptedResponse(const Archive&)> answer;  // none: the ranged blob
  std::optional<Kind> kind;                                // none: success
  std::string message;                                     // start of the text or the code
  bool partial_kept = false;
  std::optional<std::size_t> partial_size;
};

TEST_F(PackServerTest, ResumeTable) {
  const std::size_t total = archive_.bytes.size();
  const std::vector<ResumeCase> cases = {
      {"fresh", 0, nullptr, std::nullopt, "", false, std::nullopt},
      {"206 at the right place", 100, nullptr, std::nullopt, "", false, std::nullopt},
      {"complete partial needs no request", total, nullptr, std::nullopt, "", false, std::nullopt},
      {"200 to a range starts again", 100,
       [](const Archive& a) { return ScriptedResponse::text(200, a.bytes); }, std::nullopt, "", false, std::nullopt},
      {"206 at the wrong place", 100,
       [](const Archive& a) {
         // The range starts at the byte that was asked for, but gives the whole length as "*". A
         // matching start is not enough: without a known total the answer is refused and the
         // partial dropped.
         return ScriptedResponse::text(206, a.bytes.substr(100))
             .with_header("Content-Range", "bytes 100-" + std::to_string(a.bytes.size() - 1) + "/*");
       },
       Kind::Retryable, "native.runtime_pack.unexpected_resume_position", false, std::nullopt},
      {"206 without Content-Range", 100,
       [](const Archive& a) { return ScriptedResponse::text(206, a.bytes.substr(100)); }, Kind::Retryable,
       "native.runtime_pack.unexpected_resume_position", false, std::nullopt},
      {"416", 100, [](const Archive&) { return ScriptedResponse::status_only(416); }, Kind::Retryable,
       "native.runtime_pack.resume_refused", false, std::nullopt},
      {"206 to a request without range", 0,
       [](const Archive& a) { return ScriptedResponse::text(206, a.bytes); }, Kind::Fatal,
       "runtime-pack download returned 206 Partial Content", true, 0},
      {"503 keeps the partial", 100, [](const Archive&) { return ScriptedResponse::status_only(503); },
       Kind::Retryable, "runtime-pack download returned 503 Service Unavailable", true, 100},
      {"403 is retried", 0, [](const Archive&) { return ScriptedResponse::status_only(403); }, Kind::Retryable,
       "runtime-pack download returned 403 Forbidden", true, 0},
      {"404 is fatal", 0, [](const Archive&) { return ScriptedResponse::status_only(404); }, Kind::Fatal,
       "runtime-pack download returned 404 Not Found", true, 0},
      {"599 has no phrase", 0, [](const Archive&) { return ScriptedResponse::status_only(599); }, Kind::Retryable,
       "runtime-pack download returned 599 <unknown status code>", true, 0},
      {"short body", 0, [](const Archive& a) { return ScriptedResponse::text(200, a.bytes.substr(0, a.bytes.size() - 1)); },
       Kind::Retryable, "native.runtime_pack.download_stopped_early", true, total - 1},
      {"over-length", 0, [](const Archive& a) { return ScriptedResponse::text(200, a.bytes + "tail"); },
       Kind::Integrity, "runtime-pack download exceeded its declared size", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the folder so that a partial kept by one row cannot be resumed by the next, which uses
    // the same archive and so the same file name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    server_.clear_requests();
    if (c.partial_bytes > 0) pack_write_all(partial(), std::string_view(archive_.bytes).substr(0, c.partial_bytes));
    // Queued for one request. A row without an answer falls through to the default, which serves
    // the archive and honours the range.
    if (c.answer) server_.enqueue("GET", archive_path(), c.answer(archive_));
    auto pack = attempt();
    auto requests = archive_requests();
    // With all 300000 bytes on disk there is nothing left to ask for; the file still has to pass
    // the digest and signature checks before it is returned.
    if (c.partial_bytes == total) {
      EXPECT_TRUE(requests.empty());
    }
    if (c.partial_bytes > 0 && c.partial_bytes < total) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.partial_bytes) + "-");
    }
    if (!c.kind) {
      ASSERT_TRUE(pack) << pack.error().message.text;
      EXPECT_EQ(pack_read_all(pack->path()), archive_.bytes);
      continue;
    }
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().kind, *c.kind);
    // Some failures carry a message code with parameters, others plain text; a row that starts
    // with "native." is compared with the code.
    if (c.message.starts_with("native.")) {
      EXPECT_EQ(pack.error().message.code, c.message);
    } else {
      EXPECT_THAT(pack.error().message.text, StartsWith(c.message));
    }
    // Refused resumes and over-length bodies delete the partial, because continuing from it would
    // fail again. Status errors and short bodies keep it; where nothing had arrived, an empty file
    // stays.
    EXPECT_EQ(fs::exists(partial()), c.partial_kept);
    if (c.partial_size) {
      EXPECT_EQ(fs::file_size(partial()), *c.partial_size);
    }
    if (c.name == "206 without Content-Range") {
      // The parameter is there even when the server sent no such header; at() would throw if it
      // were missing.
      EXPECT_EQ(pack.error().message.params.at("range").text, "");
    }
    if (c.name == "short body") {
      EXPECT_EQ(pack.error().message.params.at("received").text, std::to_string(total - 1));
      // Carries on from the short body: 299999 of 300000 bytes are kept, so the second attempt
      // asks for "bytes=299999-", a single byte, and must still check the whole archive.
      server_.clear_requests();
      auto resumed = attempt();
      ASSERT_TRUE(resumed) << resumed.error().message.text;
      EXPECT_EQ(archive_requests().at(0).header("Range"), "bytes=" + std::to_string(total - 1) + "-");
    }
  }
}

TEST_F(PackServerTest, IntegrityFailuresDeleteThePartial) {
  // Signed with the fixture's own key, so its signature passes the key check and fails only at the
  // end, when all bytes have been read. That makes it an Integrity failure, while a wrong key or
  // kind is known before the stream starts and is Fatal.
  Archive other = make_archive(1000, 9);
  MinisignTool stranger;
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::size_t partial_bytes;
    Kind kind;
    std::string message;
    bool resumed;
  };
  auto entry = [](nlohmann::json& c) -> nlohmann::json& { return c["platforms"]["windows-x86_64"]; };
  const std::vector<Case> cases = {
      {"signature of other bytes", [&](nlohmann::json& c) { entry(c)["signature"] = other.signature; }, 0,
       Kind::Integrity, "runtime-pack signature verification failed: ", false},
      {"another key", [&](nlohmann::json& c) { entry(c)["signature"] = stranger.sign(archive_.bytes); }, 0, Kind::Fatal,
       "initialize runtime-pack verification: the signature was made with another key", false},
      {"legacy signature", [&](nlohmann::json& c) { entry(c)["signature"] = tool_.sign(archive_.bytes, true); }, 0,
       Kind::Fatal, "initialize runtime-pack verification: legacy", false},
      {"undecodable signature", [&](nlohmann::json& c) { entry(c)["signature"] = "garbage"; }, 0, Kind::Fatal,
       "decode runtime-pack signature envelope: ", false},
      {"wrong digest", [&](nlohmann::json& c) {
         std::string wrong = sha256_hex("x");
         // Both copies get the same wrong digest, so the catalog passes and the mismatch shows up
         // only after the download.
         entry(c)["archive_sha256"] = wrong;
         entry(c)["package"]["archive_sha256"] = wrong;
       },
       0, Kind::Integrity, "runtime-pack download checksum mismatch", false},
      {"wrong digest, resumed", [&](nlohmann::json& c) {
         std::string wrong = sha256_hex("x");
         entry(c)["archive_sha256"] = wrong;
         entry(c)["package"]["archive_sha256"] = wrong;
       },
       100, Kind::Integrity, "runtime-pack download checksum mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    nlohmann::json catalog = catalog_for(base_, archive_);
    c.change(catalog);
    // Read from the changed catalog: a wrong digest also names a different partial file, and the
    // planted bytes must lie where the download will look.
    std::string digest = entry(catalog)["archive_sha256"];
    fs::path path = partial_download_path(folder_, kPack, digest);
    // These are true bytes of the archive, so the resumed file is complete and correct. Only the
    // digest is wrong, and `resumed` must be set because the file already held data.
    if (c.partial_bytes) pack_write_all(path, std::string_view(archive_.bytes).substr(0, c.partial_bytes));
    auto pack = attempt(catalog);
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().kind, c.kind);
    EXPECT_EQ(pack.error().resumed, c.resumed);
    EXPECT_THAT(pack.error().message.text, StartsWith(c.message));
    if (c.kind == Kind::Integrity) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // A partial longer than the archive starts again from nothing, not as a resumed download.
  pack_write_all(partial(), archive_.bytes + "extra");
  auto pack = attempt();
  ASSERT_TRUE(pack) << pack.error().message.text;
  EXPECT_FALSE(archive_requests().back().header("Range"));
}

TEST_F(PackServerTest, LinksAndFoldersAtThePartialPath) {
  pack_write_all(root() / "elsewhere", "not the archive");
  fs::create_symlink(root() / "elsewhere", partial());
  auto pack = attempt();
  ASSERT_TRUE(pack) << pack.error().message.text;
  // The link itself was replaced. Writing through it would have changed the file it points to.
  EXPECT_EQ(pack_read_all(root() / "elsewhere"), "not the archive");

  // The first download renamed its partial away, so the name is free for a folder. With something
  // inside, it cannot be removed like a file, and the attempt ends as a Local failure.
  fs::create_directories(partial() / "inside");
  auto refused = attempt();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Local);
  EXPECT_THAT(refused.error().message.text, StartsWith("replace unsafe partial download: "));
  EXPECT_TRUE(fs::exists(partial() / "inside"));
}

// What the account itself (or a setting naming a shared folder) may leave at a partial download's
// name is not always a file: a FIFO swallows the archive into a pipe nobody reads, a device node
// takes it onto the device. Neither is resumed, written or removed: the download is refused and
// the node stays as it was. A device node needs the right to make one; without it that case skips.
TEST_F(PackServerTest, AFifoOrADeviceAtThePartialPathIsRefusedAndStays) {
  struct Case {
    const char* what;
    mode_t type;
  };
  for (const Case& c : {Case{"a FIFO", S_IFIFO}, Case{"a device", S_IFCHR}}) {
    SCOPED_TRACE(c.what);
    const fs::path at = partial();
    // Any account may make a FIFO, so a failure there is a real one; making a device node needs a
    // privilege, and only that case may be skipped.
    if (::mknod(at.c_str(), c.type | 0600, c.type == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      ASSERT_EQ(c.type, S_IFCHR) << "mkfifo " << at << ": " << std::strerror(errno);
      std::cout << "[  SKIPPED ] " << c.what << ": this machine gives no right to make a device node ("
                << std::strerror(errno) << ")\n";
      continue;
    }
    // Counted before the attempt because requests add up over both cases. An unchanged count shows
    // that the path is judged before the server is asked.
    const std::size_t asked_before = archive_requests().size();
    auto refused = attempt();
    ASSERT_FALSE(refused) << c.what << " at the partial path was taken as the download";
    EXPECT_EQ(refused.error().kind, Kind::Local);
    EXPECT_THAT(refused.error().message.text, StartsWith("replace unsafe partial download: "));
    EXPECT_EQ(archive_requests().size(), asked_before) << "the archive was fetched into " << c.what;
    struct stat st {};
    // lstat() looks at the node itself and opens nothing; opening a FIFO for reading could block
    // until a writer came.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << c.what << " at the partial path was removed";
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    ASSERT_EQ(::unlink(at.c_str()), 0);
    // With the node gone, the same path works again, so the refusal left nothing behind that
    // blocks later attempts.
    auto pack = attempt();
    ASSERT_TRUE(pack) << "with the node gone: " << pack.error().message.text;
  }
}

// The sweep of stale partial downloads beside this one takes a leftover file or link of the
// pack's names, never a FIFO, a socket or a device someone put at such a name.
TEST_F(PackServerTest, TheStaleSweepLeavesAFifoAtAPartialName) {
  // Another digest of the same pack: not the file this download uses, but one that its sweep of
  // older partials comes across.
  const fs::path stale = partial_download_path(folder_, kPack, std::string(64, 'a'));
  ASSERT_EQ(::mkfifo(stale.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path stale_link = partial_download_path(folder_, kPack, std::string(64, 'b'));
  fs::create_symlink(root() / "elsewhere", stale_link);
  pack_write_all(root() / "elsewhere", "not a partial");
  auto pack = attempt();
  ASSERT_TRUE(pack) << pack.error().message.text;
  struct stat st {};
  ASSERT_EQ(::lstat(stale.c_str(), &st), 0) << "the sweep removed a FIFO at a partial download's name";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale_link, ec))) << "the sweep left a link at a partial name";
  EXPECT_EQ(pack_read_all(root() / "elsewhere"), "not a partial");
}

TEST_F(PackServerTest, SecondDownloadOfTheArchiveWaitsForTheFirst) {
  server_.enqueue("GET", archive_path(), ScriptedResponse::blob(archive_.bytes).with_delay(1500ms));
  // Filled by the other thread and read only after join(), which makes the access safe without a
  // lock.
  std::optional<std::expected<DownloadedPack, PackDownloadError>> first;
  std::thread a([&] { first.emplace(attempt()); });
  // The first request reaches the server only once that download holds its partial file. Its
  // answer is delayed by 1.5 seconds, which leaves the second attempt time to arrive and wait.
  ASSERT_TRUE(server_.wait_for_requests(1, 60s));
  auto second = attempt();
  a.join();
  ASSERT_TRUE(first && *first) << (*first).error().message.text;
  ASSERT_TRUE(second) << second.error().message.text;
  EXPECT_NE((*first)->path(), second->path());
  // The second started only after the first had renamed its file: from byte 0, no range.
  auto requests = archive_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("Range"));
}

// A download that its process's kill cuts short halfway through the body. It runs in a child forked
// before the fixture's fake server and TLS front start their threads (a base made before them), and
// told at its release what it needs of them: the machine root, the authority to trust, the server's
// address, the folder, the catalog and the key.
int killed_download(const std::string& told) {
  // Parsing without exceptions gives a discarded value for bad input, which is not an array and so
  // ends in code 4.
  const auto given = nlohmann::json::parse(told, nullptr, false);
  if (!given.is_array() || given.size() != 6) return 4;
  ::setenv(platform::machine_root_env, given[0].get<std::string>().c_str(), 1);
  clients::trust_certificate_authority_for_testing(given[1].get<std::string>());
  // Dies with SIGKILL in the middle of the body, as a process that is killed would.
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [](std::uint64_t received, std::uint64_t total) {
        // SIGKILL cannot be caught, so no destructor runs and nothing is tidied up: the partial
        // stays with the space reserved for it, as after a real kill. Half of the archive leaves
        // enough both kept and missing.
        if (received > total / 2) ::kill(::getpid(), SIGKILL);
      });
  auto client = PackHttpClient::build({});
  if (!client) return 5;
  (void)download_runtime_pack(**client, given[2].get<std::string>(), kPack, given[4].get<std::string>(),
                              std::string(kRelease), given[3].get<std::string>(), given[5].get<std::string>(),
                              progress);
  // Reached only if the download came back without being killed. Codes 3, 4 and 5 all differ from
  // the 137 the test waits for, so a wrong ending shows its cause.
  return 3;
}
struct DownloadForkedFirst {
  quelby::testing::HeldChild download{[](const std::string& told) { return killed_download(told); }};
};
// The order of the bases is the point: the first one is constructed first, so the child is forked
// while the fixture has no threads yet. Swapped, the fork could copy locks held by server threads
// that do not exist in the child.
class KilledDownloadTest : public DownloadForkedFirst, public PackServerTest {};

TEST_F(KilledDownloadTest, AKilledDownloadResumesWhereItStopped) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_starts_threads);
  Archive big = make_archive(4 << 20, 5);
  server_.set_default("GET", archive_path(), ScriptedResponse::blob(big.bytes));
  fs::path path = partial_download_path(folder_, kPack, big.sha256);
  // The fake's TLS front writes to the connection the killed child leaves behind.
  const quelby::testing::ScopedSignalHandler ignored(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(ignored.installed());
  ASSERT_TRUE(download.forked());
  // The order of the six values must match the indices killed_download() reads: root, authority
  // file, base address, folder, catalog, key.
  ASSERT_TRUE(download.release(nlohmann::json::array({root().string(), ca_file_.string(), base_, folder_.string(),
                                                      catalog_for(base_, big).dump(), tool_.public_key_line()})
                                   .dump()));
  // 128 plus the signal number, 137 for SIGKILL, is how the helper reports a child that died from
  // a signal.
  ASSERT_EQ(quelby::testing::ended_within(download, "the download to be killed"), 128 + SIGKILL);

  struct stat before {};
  // Taken before the lookup, because the lookup changes the file: it gives back the reserved
  // blocks. The times compared below would prove nothing if both were read afterwards.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto kept = find_partial_download(folder_, kPack, big.sha256);
  ASSERT_TRUE(kept);
  ASSERT_GT(*kept, 0u);
  ASSERT_LT(*kept, big.bytes.size());
  // What the killed download reserved past its bytes is given back once the partial is looked
  // for (before the free space for the resume is judged); its bytes and its age stay.
  EXPECT_EQ(test_support::bytes_reserved_past_end(path), 0u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), *kept);
  // Giving blocks back must not renew the modification time, or an abandoned partial would look
  // young at each lookup and the age limit of the sweep would not reach it.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  server_.clear_requests();
  auto pack = attempt(catalog_for(base_, big));
  ASSERT_TRUE(pack) << pack.error().message.text;
  EXPECT_EQ(archive_requests().at(0).header("Range"), "bytes=" + std::to_string(*kept) + "-");
  EXPECT_EQ(pack_read_all(pack->path()), big.bytes);
  EXPECT_FALSE(fs::exists(path));
}

// Abandoned while blocks are still with the digest and writeback workers (more bytes than their
// ring holds, and more than one writeback range): what stays is a prefix of the archive, and the
// next attempt resumes from its end.
// A server that keeps sending a trickle never stalls, so only a limit from the archive's size ends
// the attempt: here the time passes (in virtual time) while the first bytes arrive. The attempt ends
// as too slow, what arrived stays a prefix, and the next attempt resumes from it.
// The signature covers the archive's bytes only: the release name and the sequence an archive is
// installed under are the catalog's word. One signed archive passes under any name and sequence.
TEST_F(PackServerTest, ASignedArchivePassesUnderAnyNameAndSequenceTheCatalogGives) {
  // The largest 64-bit value checks that the sequence is carried as an unsigned number, without
  // passing through a signed or floating type.
  for (std::uint64_t sequence : {std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    nlohmann::json catalog = catalog_for(base_, archive_, "99.0.0-replayed");
    catalog["sequence"] = sequence;
    auto client = PackHttpClient::build({});
    ASSERT_TRUE(client);
    // With no release asked for, the catalog's version need only be a well-formed name, so the
    // changed one gets past the catalog check.
    auto pack = download_runtime_pack(**client, base_, kPack, catalog.dump(), std::nullopt, folder_,
                                      tool_.public_key_line(), nullptr);
    ASSERT_TRUE(pack) << pack.error().message.text;
    EXPECT_EQ(pack->sequence(), sequence);
    EXPECT_EQ(pack->package()["release"], "99.0.0-replayed");
  }
}

TEST_F(PackServerTest, ADownloadSlowerThanTheMinimumRateEndsAndKeepsWhatArrived) {
  // 600 seconds of grace plus the remaining bytes at 65536 per second, rounded down: 200000 bytes
  // give 3 more seconds, and 5 GiB give 81920.
  EXPECT_EQ(download_attempt_limit(200'000), std::chrono::seconds(603));
  EXPECT_EQ(download_attempt_limit(0), download_deadline_grace);
  EXPECT_EQ(download_attempt_limit(5ull << 30), std::chrono::seconds(600 + 81920));
  Archive big = make_archive(4 << 20, 8);
  server_.set_default("GET", archive_path(), ScriptedResponse::blob(big.bytes));
  platform::ManualClock clock;
  platform::ScopedClockOverride virtual_time(clock);
  bool advanced = false;
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [&](std::uint64_t received, std::uint64_t total) {
        // The report of 0 comes before the body and is skipped, so that some bytes are on disk
        // when time runs out. The flag lets the clock jump once only.
        if (received == 0 || advanced) return;
        advanced = true;
        // The archive has 4194304 bytes, so the limit is 600 + 64 = 664 seconds, the number in the
        // message below; one second more is past it.
        clock.advance(download_attempt_limit(total) + std::chrono::seconds(1));
      });
  auto slow = attempt(catalog_for(base_, big), progress);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Kind::Retryable);
  EXPECT_THAT(slow.error().message.text, StartsWith("runtime-pack download was too slow: "));
  EXPECT_THAT(slow.error().message.text, ::testing::EndsWith(" of 4194304 bytes arrived within 664 seconds"));
  const std::string kept = pack_read_all(partial_download_path(folder_, kPack, big.sha256));
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), big.bytes.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(kept == std::string_view(big.bytes).substr(0, kept.size()));
  server_.clear_requests();
  auto pack = attempt(catalog_for(base_, big));
  ASSERT_TRUE(pack) << pack.error().message.text;
  EXPECT_EQ(archive_requests().at(0).header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_TRUE(pack_read_all(pack->path()) == big.bytes);
}

TEST_F(PackServerTest, AnAbandonedDownloadLeavesAPrefixThatResumes) {
  Archive big = make_archive(24 << 20, 6);
  server_.set_default("GET", archive_path(), ScriptedResponse::blob(big.bytes));
  std::stop_source stop;
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [&](std::uint64_t received, std::uint64_t total) {
        // Asks for the stop from inside the download, after more than 18874368 of the 25165824
        // bytes. The attempt notices it at its next step, not in the callback itself.
        if (received > total * 3 / 4) stop.request_stop();
      });
  {
    // The scope works on the thread that downloads, so it is made here, where attempt() runs. It
    // ends with the block, and the resumed attempt below is no longer bound to the stopped token.
    DownloadStopScope scope(stop.get_token());
    auto abandoned = attempt(catalog_for(base_, big), progress);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().kind, Kind::Fatal);
    EXPECT_EQ(abandoned.error().message.text, "runtime-pack download abandoned");
  }
  const std::string kept = pack_read_all(partial_download_path(folder_, kPack, big.sha256));
  // More than three quarters had been reported as received, so at least that much must be in the
  // file: bytes still with the workers are written out before the attempt returns.
  ASSERT_GT(kept.size(), big.bytes.size() * 3 / 4);
  ASSERT_LT(kept.size(), big.bytes.size());
  EXPECT_TRUE(kept == std::string_view(big.bytes).substr(0, kept.size()));
  // The partial waiting to be resumed takes no more disk than what arrived.
  EXPECT_EQ(test_support::bytes_reserved_past_end(partial_download_path(folder_, kPack, big.sha256)), 0u);
  server_.clear_requests();
  auto pack = attempt(catalog_for(base_, big));
  ASSERT_TRUE(pack) << pack.error().message.text;
  EXPECT_EQ(archive_requests().at(0).header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_TRUE(pack_read_all(pack->path()) == big.bytes);
}

// A progress callback that throws while the body streams gets its exception back once the transfer
// has ended (not unwound through the transfer library); what arrived stays a prefix to resume from.
TEST_F(PackServerTest, AProgressCallbackThatThrowsGetsItsExceptionBack) {
  auto progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [](std::uint64_t received, std::uint64_t) {
        // Zero is let through because that report comes before the transfer; the throw has to
        // happen while the body streams.
        if (received > 0) throw std::runtime_error("progress failed");
      });
  // One client serves both downloads on purpose: it must still be usable after the exception.
  auto client = PackHttpClient::build({});
  ASSERT_TRUE(client);
  auto download = [&](const ProgressCallback& observer) {
    return download_runtime_pack(**client, base_, kPack, catalog_for(base_, archive_).dump(), std::string(kRelease),
                                 folder_, tool_.public_key_line(), observer);
  };
  EXPECT_THROW((void)download(progress), std::runtime_error);
  const std::string kept = pack_read_all(partial());
  EXPECT_TRUE(kept == std::string_view(archive_.bytes).substr(0, kept.size()));
  // The same client (and its connections) serves the next attempt.
  auto pack = download(nullptr);
  ASSERT_TRUE(pack) << pack.error().message.text;
  EXPECT_TRUE(pack_read_all(pack->path()) == archive_.bytes);
}

// ---- catalog fetch and retries ----------------------------------------------------------------

class RetryTest : public PackServerTest {
 protected:
  // Goes through the whole front: the catalog is fetched with the token for each attempt and then
  // the archive is downloaded. The extra slash on the base address must not show up in the
  // requested paths.
  std::expected<DownloadedPack, foundation::NativeError> download(std::optional<std::string> release = std::nullopt,
                                                                  RetryNotice notice = nullptr) {
    return download_runtime_pack_with_retries(base_ + "/", std::string("session-token"), kPack, release, folder_,
                                              tool_.public_key_line(), nullptr, notice);
  }
  // One catalog fetch belongs to each attempt, so this number is the number of attempts made.
  std::size_t catalog_requests() const {
    std::size_t n = 0;
    for (auto& r : server_.requests()) n += r.path == catalog_path();
    return n;
  }
  // Declared before use_, which refers to it, and so destroyed after it. The clock also records
  // the sleeps, which lets tests compare the waits without waiting.
  platform::ManualClock clock_;
  platform::ScopedClockOverride use_{clock_};
};

// The folder a verified archive waits in is the account's alone whatever the umask: made owner-only
// with its parents, so another account can put nothing at the archive's path; one that another
// account owns, or that others may write to, is refused before anything is downloaded into it.
TEST_F(RetryTest, TheDownloadFolderIsTheAccountsAloneWhateverTheUmask) {
  // Changing a file's owner and running as another account both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const uid_t other = quelby::testing::other_account_uid;
  // Lets the other account pass through the test's root, so the refusal further down comes from
  // the download folder's own mode and not from a closed parent.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  // With a umask of 0 nothing is taken from a requested mode, so the 0700 and 0600 found below
  // must have been asked for by the code itself.
  const quelby::testing::ScopedUmask open_umask(0);
  // Neither folder exists yet, so the download has to make the parent as well.
  folder_ = root() / "k2k" / "downloads";
  auto pack = download();
  ASSERT_TRUE(pack) << pack.error().text;
  auto mode = [](const fs::path& path) {
    struct stat st {};
    // A failed lstat() gives 07777, which matches no expected mode, so a missing path fails the
    // comparison.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  EXPECT_EQ(mode(root() / "k2k"), 0700u);
  EXPECT_EQ(mode(folder_), 0700u);
  EXPECT_EQ(mode(pack->path()), 0600u);
  // Another account cannot put its own archive at the verified path.
  const fs::path open = root() / "open";
  // A place where the other account may create its file, so that the rename can fail only at the
  // target folder.
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string theirs = (open / "theirs.tar.gz").string();
  const std::string target = pack->path().string();
  // Exit code 0 means the rename was refused, 1 that the other account could not even make its own
  // file, and 2 that it replaced the archive. Telling 1 from 0 keeps a broken setup from passing.
  EXPECT_EQ(quelby::testing::run_as_account(other, [&] {
              int fd = ::open(theirs.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
              if (fd < 0) return 1;
              ::close(fd);
              return ::rename(theirs.c_str(), target.c_str()) == 0 ? 2 : 0;
            }, quelby::testing::ChildRuns::system_calls),
            0);
  EXPECT_TRUE(pack_read_all(pack->path()) == archive_.bytes);

  // A partial of another account's (or one others may write to) is never resumed: it goes, and the
  // download starts over into a file of the account's own.
  for (std::pair<uid_t, mode_t> planted : {std::pair<uid_t, mode_t>{other, 0600}, std::pair<uid_t, mode_t>{0, 0666}}) {
    // The planted bytes are a true prefix of the archive, so only the owner or the mode gives a
    // reason not to resume them.
    pack_write_all(partial(), archive_.bytes.substr(0, 1000));
    ASSERT_EQ(::chown(partial().c_str(), planted.first, planted.first), 0);
    ASSERT_EQ(::chmod(partial().c_str(), planted.second), 0);
    server_.clear_requests();
    auto fresh = download();
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_FALSE(archive_requests().at(0).header("Range"));
    struct stat st {};
    ASSERT_EQ(::stat(fresh->path().c_str(), &st), 0);
    // A file of this account with mode 0600 shows that a new one was made; taking over the planted
    // file would have kept its owner or its mode.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  for (const Case& c : {Case{"another account's folder", other, other, 0700}, Case{"a folder open to all", 0, 0, 0777},
                        Case{"a folder another account's group may write", 0, other, 0770}}) {
    SCOPED_TRACE(c.what);
    // Owner and mode go into the name, so each case gets its own folder; the mode appears as a
    // decimal number, 511 for 0777.
    folder_ = root() / ("planted-" + std::to_string(c.owner) + "-" + std::to_string(c.mode));
    fs::create_directories(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), c.mode), 0);
    auto refused = download();
    ASSERT_FALSE(refused);
    // The refusal is told in Windows wording, where error 5 is "access denied", although the test
    // runs on a POSIX system. The stage comes first, then the system's reason.
    EXPECT_EQ(refused.error().text, "create runtime-pack download directory: Access is denied. (os error 5)");
    // Refused before anything was written: not even an empty partial file is left in a folder that
    // others can reach.
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

TEST_F(RetryTest, WaitsTwoFiveTenTwentyThenSucceeds) {
  // Four failures use up the four waits, and the fifth and last allowed attempt gets the default
  // answer. One more failure would end the download.
  for (int i = 0; i < 4; ++i) server_.enqueue("GET", catalog_path(), ScriptedResponse::status_only(503));
  std::vector<std::array<std::uint64_t, 3>> notices;
  // Ten bytes on disk appear as the third number of each notice, since a failed catalog fetch
  // leaves the partial alone.
  pack_write_all(partial(), archive_.bytes.substr(0, 10));
  auto notice = std::make_shared<std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)>>(
      [&](std::uint32_t a, std::uint32_t m, std::uint64_t k) { notices.push_back({a, m, k}); });
  auto pack = download(std::nullopt, notice);
  ASSERT_TRUE(pack) << pack.error().text;
  EXPECT_EQ(clock_.sleeps(), (std::vector<platform::Clock::Duration>{2s, 5s, 10s, 20s}));
  // Each notice names the attempt about to start, so the first is number 2; the first attempt
  // itself gives none.
  EXPECT_EQ(notices, (std::vector<std::array<std::uint64_t, 3>>{{2, 5, 10}, {3, 5, 10}, {4, 5, 10}, {5, 5, 10}}));
  auto requests = server_.requests();
  EXPECT_EQ(requests.at(0).target, catalog_path());
  EXPECT_EQ(requests.at(0).header("Authorization"), "Bearer session-token");
}

TEST_F(RetryTest, GivesUpAfterFiveAttempts) {
  server_.set_default("GET", catalog_path(), ScriptedResponse::status_only(500));
  auto pack = download();
  ASSERT_FALSE(pack);
  // After the last attempt the failure gets a code of its own, and the text of the last error
  // travels inside it as a parameter. A fatal answer is passed on as it is.
  EXPECT_EQ(pack.error().code, "native.runtime_pack.download_interrupted");
  EXPECT_EQ(pack.error().params.at("message").text, "runtime-pack catalog returned 500 Internal Server Error");
  EXPECT_EQ(catalog_requests(), 5u);
  // One wait fewer than attempts: nothing is waited for after the last one.
  EXPECT_EQ(clock_.sleeps().size(), 4u);
}

TEST_F(RetryTest, FatalAnswersEndAtOnce) {
  // A 403 for the catalog ends the download, while the resume table shows that a 403 for the
  // archive is retried. The marker at the end of the 401 text is part of the expected words.
  const std::pair<int, std::string> cases[] = {
      {401, "the coordinator session expired; sign in again [host_error:signed_out]"},
      {404, "runtime-pack catalog returned 404 Not Found"},
      {403, "runtime-pack catalog returned 403 Forbidden"},
  };
  for (const auto& [status, text] : cases) {
    server_.clear_requests();
    // Queued once, so a wrongly repeated attempt would meet the default answer and succeed, which
    // the next check would catch.
    server_.enqueue("GET", catalog_path(), ScriptedResponse::status_only(status));
    auto pack = download();
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().text, text);
    EXPECT_EQ(catalog_requests(), 1u);
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(RetryTest, RestartsAResumedIntegrityFailureOnce) {
  // A partial whose bytes are not the archive's: the resumed attempt fails its digest, and the
  // single restart downloads the whole archive at once, without a wait.
  pack_write_all(partial(), random_bytes(1000, 77));
  auto pack = download();
  ASSERT_TRUE(pack) << pack.error().text;
  EXPECT_EQ(pack_read_all(pack->path()), archive_.bytes);
  EXPECT_TRUE(clock_.sleeps().empty());
  // The restart fetches the catalog again, so two fetches without a sleep tell it apart from an
  // ordinary retry.
  EXPECT_EQ(catalog_requests(), 2u);

  // A download that was not resumed is not repeated.
  server_.clear_requests();
  nlohmann::json wrong = catalog_for(base_, archive_);
  // The right key over other bytes: an Integrity failure at the end of a download that began at
  // byte 0. Fresh bytes would fail in the same way, so it is final.
  wrong["platforms"]["windows-x86_64"]["signature"] = make_archive(10, 4).signature;
  server_.set_default("GET", catalog_path(), ScriptedResponse::json(200, wrong.dump()));
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, StartsWith("runtime-pack signature verification failed: "));
  EXPECT_EQ(catalog_requests(), 1u);
}

TEST_F(RetryTest, ReleaseQueryIsEncodedAndFetchReleaseReadsTheCatalog) {
  // The name has characters that would break a query: unencoded, "&x=y" would become a second
  // parameter. It is accepted because a release that is asked for is compared with the catalog's
  // version rather than held to the rule for names.
  server_.set_default("GET", catalog_path(), ScriptedResponse::json(200, catalog_for(base_, archive_, "1.0&x=y").dump()));
  auto pack = download(std::string("1.0&x=y"));
  ASSERT_TRUE(pack) << pack.error().text;
  EXPECT_EQ(server_.requests().at(0).target, catalog_path() + "?version=1.0%26x%3Dy");
  EXPECT_EQ(pack_catalog_url("https://a///", "p", std::string("r1")), "https://a/app-updates/p/manifest?version=r1");

  server_.clear_requests();
  nlohmann::json plain = catalog_for(base_, archive_);
  // The sequence is optional in a catalog; without it the release comes back with no sequence, not
  // with 0.
  plain.erase("sequence");
  server_.set_default("GET", catalog_path(), ScriptedResponse::json(200, plain.dump()));
  auto release = fetch_runtime_pack_release(base_, std::string("t"), kPack);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(*release, (RuntimePackRelease{std::string(kRelease), std::nullopt, archive_.sha256, archive_.bytes.size()}));
  EXPECT_EQ(server_.requests().at(0).target, catalog_path());
  server_.enqueue("GET", catalog_path(), ScriptedResponse::status_only(401));
  EXPECT_THAT(fetch_runtime_pack_release(base_, std::string("t"), kPack).error(), HasSubstr("[host_error:signed_out]"));
}

TEST_F(RetryTest, TheBearerNeverFollowsARedirectToAnotherOrigin) {
  HttpServer elsewhere;
  // A 404 is fatal, so the download ends after the one redirected request and the count below
  // stays at 1.
  elsewhere.set_fallback(ScriptedResponse::status_only(404));
  HttpServer plain_coordinator;
  // Both servers speak plain HTTP on ports of their own, and a different port is a different
  // origin.
  plain_coordinator.enqueue("GET", catalog_path(),
                            ScriptedResponse::status_only(302).with_header("Location", elsewhere.base_url() + "/c"));
  auto pack = download_runtime_pack_with_retries(plain_coordinator.base_url(), std::string("secret-token"), kPack,
                                                 std::nullopt, folder_, tool_.public_key_line(), nullptr, nullptr);
  ASSERT_FALSE(pack);
  // The redirect is followed; what must not go along is the token.
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
  // The first server did get the token, so its absence at the second is due to the redirect and
  // not to a token that was never sent.
  EXPECT_EQ(plain_coordinator.requests().at(0).header("Authorization"), "Bearer secret-token");
}

}  // namespace
}  // namespace quelby::packs
