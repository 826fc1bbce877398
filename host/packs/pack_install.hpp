// Installing a compute pack's runtime from its verified archive, the same for every pack: extract
// with the safe extractor (files and folders only, fixed modes) into a staging folder named by the
// process id, verify it there, keep the
// installed runtime as "<release>.previous", move the staging folder into place, and put the
// previous runtime back when that last move fails. Each pack words its failures itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/records/answers.hpp"
#include "platform/error.hpp"

namespace quelby::packs {

struct PackInstallTexts {
  std::string create_root;      // "<context>: <cause>" when the runtimes folder cannot be made
  std::string clear_staging;
  std::string create_staging;
  std::string extract;
  std::string clear_rollback;
  std::string stage_previous;
  std::string activate;
};

// Puts each "<release>.previous" folder in `runtimes` back as "<release>" where that is missing:
// an installation killed between moving the runtime aside and moving the new one in. Answers the
// releases put back; a failure leaves the folder as it was.
std::vector<std::string> restore_interrupted_pack_runtimes(const std::filesystem::path& runtimes);

// Begins by finishing an interrupted installation as above and removing the staging folders of
// installing processes that no longer run. `verify` judges the staging folder; its failure text is returned unchanged.
std::expected<void, std::string> install_pack_runtime(
    const std::filesystem::path& runtimes, std::string_view release, const std::filesystem::path& archive,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& verify,
    const PackInstallTexts& texts);

// Writes `text` as `name` in `folder` through the atomic writer (sibling, flush, rename, folder
// flush). On any failure the previous file stays as it was and the cause is answered.
platform::OsStatus write_status_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

// SHA-256 of a file's bytes in lower-case hex, read in 1 MiB blocks; "open <path>: <cause>" or
// "read <path>: <cause>".
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// Stamps either pack's status record with its detail and the time of writing.
template <class Status>
void stamp_status(Status& status, const foundation::NativeError& detail, std::uint64_t now) {
  status.detail = detail.text;
  status.detail_code = detail.code;
  status.detail_params = detail.params;
  status.updated_at = now;
}

// A pack's line for the interface from its stored status (either pack's record): "unsupported"
// with the wanted release when there is none, the sign-in text while waiting for sign-in, else the
// stored detail in the owner's language.
template <class Status>
records::RuntimePackStatus pack_status_line(std::string name, std::string_view wanted_release,
                                            const std::optional<Status>& stored, std::string_view waiting_key,
                                            std::string_view waiting_english) {
  records::RuntimePackStatus line;
  line.name = std::move(name);
  line.state = "unsupported";
  line.release = std::string(wanted_release);
  if (!stored) return line;
  line.state = stored->state;
  line.release = stored->release;
  line.updated_at = stored->updated_at;
  line.detail = stored->state == "waiting_for_sign_in"
                    ? foundation::native_text(waiting_key, waiting_english)
                    : foundation::shown_detail(stored->detail_code, stored->detail_params, stored->detail);
  return line;
}

// Whole seconds since 1970 on the process-wide clock, 0 before it.
std::uint64_t unix_seconds_now();

}  // namespace quelby::packs
