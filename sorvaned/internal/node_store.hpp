// The node's state directory: checks everything the controller sends before a byte of it reaches
// the disk, installs the certificates as re-encoded from what the checks read, installs an
// enrolment's files in a fixed order (a failed one rolled back, its spent grant's answer kept),
// replaces later node files as one set, and keeps node.json as the last word on what is
// installed. No state is held between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/records.hpp"

namespace quelby::sorvaned {

namespace node_file {
inline constexpr const char* ca = "ca.crt";
inline constexpr const char* certificate = "host.crt";
inline constexpr const char* key = "host.key";
inline constexpr const char* profile = "config.yml";
inline constexpr const char* token = "node.token";
inline constexpr const char* metadata = "node.json";
inline constexpr const char* controller_ca = "controller-ca.crt";
inline constexpr const char* status = "status.json";
// An enrolment between the controller call and its installed files.
inline constexpr const char* enrollment = "enrollment.json";
inline constexpr const char* enrollment_reserve = "enrollment.reserve";
// Where a kept answer goes whose key was lost, and the controller CA installed with it.
inline constexpr const char* lost_key_suffix = ".lost-key";
// Where a kept answer goes that the engine never judged, once a new grant is given beside it.
inline constexpr const char* unjudged_suffix = ".unjudged";
// The number the copies of a set-aside take, noted with the record it sets aside before its first
// move, until the record is kept.
inline constexpr const char* set_aside_note = "enrollment.set-aside";
// Node files staged to replace the installed ones together.
inline constexpr const char* install_set = "install-set.json";
}  // namespace node_file

std::string profile_hash(std::string_view profile);

Status preflight_enrollment(const std::filesystem::path& dir, bool with_controller_ca);
Result<Metadata> install_enrollment(const std::filesystem::path& dir, const std::string& controller_url,
                                    std::string_view controller_ca, std::string_view private_key_pem,
                                    const Bundle& bundle, Time now);
// An enrolment that spends the one-time grant keeps what it needs to finish: the node key and a
// record of the enrolment are on disk before the controller is called, the controller's answer is
// added to the record before any node file is written, and the record goes only once node.json is
// in place. A run that failed in between finishes from the record.
struct PendingEnrollment {
  std::string controller_url;
  std::string controller_ca;  // the installed file's name, or empty
  std::string grant_digest;   // SHA-256 of the grant, to tell its file again
  std::string public_key_pem;
  std::optional<Bundle> answer;
};
std::string grant_digest(std::string_view grant);
Result<std::optional<PendingEnrollment>> load_pending_enrollment(const std::filesystem::path& dir);
// A new node key (or the one a pending enrolment without an answer already made), the controller
// CA and the record.
Result<PendingEnrollment> begin_enrollment(const std::filesystem::path& dir, const std::string& controller_url,
                                           std::string_view controller_ca, std::string_view grant);
// Every check an answer must pass before it is kept or installed. An answer that fails one is
// refused with an error of kind answer_refused; any other error (the key does not read) judged
// nothing of it.
Status check_enrollment_answer(const std::filesystem::path& dir, const Bundle& bundle);
Status keep_enrollment_answer(const std::filesystem::path& dir, PendingEnrollment& pending, const Bundle& bundle);
// Gives back the space begin_enrollment held for the answer (each begin holds it anew).
void release_enrollment_reserve(const std::filesystem::path& dir);
// Drops a kept answer that turned out unusable, so that the record waits for a new grant.
Status forget_enrollment_answer(const std::filesystem::path& dir, PendingEnrollment& pending);
// Keeps the record with its answer as enrollment.json.unjudged (".2" on, never over a copy), then
// drops the answer from the record, which then waits for a new grant with the key it holds: for an
// answer the engine never judged, once the owner gives a new grant. Answers where the copy is.
Result<std::filesystem::path> set_aside_unjudged_answer(const std::filesystem::path& dir, PendingEnrollment& pending);
// Puts the record kept aside as `copy` back in place, for a new grant that did not bring an answer
// (the controller refused it, or its own answer was refused): the earlier answer then waits again
// as it did. The copy goes only once the record holds it again.
Status put_back_unjudged_answer(const std::filesystem::path& dir, const std::filesystem::path& copy);
Result<Metadata> finish_enrollment(const std::filesystem::path& dir, const PendingEnrollment& pending, Time now);
// A kept answer installs only with the key its certificate was made for. When that key no longer
// reads (cut short, emptied, gone, another key in its place) the answer never can, and its grant is
// spent: the key is kept aside as host.key.torn, the record with the answer as
// enrollment.json.lost-key (the controller CA installed with it beside it), all under one number
// (".2" on) that no earlier copy of any of them holds, never over one, a torn node.json as
// node.json.torn, and what an installation of the answer left is removed (all of it is in the
// answer), so that an enrolment with a new grant starts clean. The number is noted before the
// first move (enrollment.set-aside), so a run cut short at any step is finished by the next under
// it. Answers an error of kind lost_key that says where the key and the answer are kept; nothing
// when the key is the answer's or the node is installed.
Status set_aside_answer_of_a_lost_key(const std::filesystem::path& dir, const PendingEnrollment& pending);

// Puts in place a set of node files an interrupted replacement left staged; drops files staged
// without a marker. Every reader of node.json runs it first.
Status finish_node_file_set(const std::filesystem::path& dir);

// The engine's own judgement of a checked profile with the trust bundle and certificate it would
// run with (none: the installed ones), asked before anything is replaced.
using EngineCheck = std::function<Status(const std::string& profile, const std::optional<std::string>& ca_pem,
                                         const std::optional<std::string>& certificate_pem)>;

// Each replaces the node files it changes as one set (see finish_node_file_set).
Result<Metadata> install_renewal(const std::filesystem::path& dir, Time now, const Bundle& bundle,
                                 const EngineCheck& engine_check = {});
Result<Metadata> install_profile_bundle(const std::filesystem::path& dir, std::string_view profile,
                                        const std::string& hash, std::string_view trust_bundle,
                                        uint64_t profile_generation, uint64_t ca_generation, Time now,
                                        const EngineCheck& engine_check = {});
Result<Metadata> install_profile_status(const std::filesystem::path& dir, Time now, const NodeStatus& status,
                                        const EngineCheck& engine_check = {});
// `judged`, when given, learns which file was read, for a set-aside of one that reads torn.
Result<Metadata> load_metadata(const std::filesystem::path& dir, platform::JudgedFile* judged = nullptr);
Result<std::string> load_node_token(const std::filesystem::path& dir);
Result<Metadata> retarget_controller(const std::filesystem::path& dir, const std::string& controller_url,
                                     std::string_view controller_ca, Time now);
Status validate_installed_profile(const std::filesystem::path& dir);
// Whether the installed profile is the one the node record names (its hash) and passes its check.
Status check_installed_profile(const std::filesystem::path& dir, const Metadata& metadata);
// Whether the installed host.crt has expired at `now`.
Result<bool> installed_certificate_expired(const std::filesystem::path& dir, Time now);

// The public status file: compact JSON of the non-secret projection, readable by every account.
Status write_public_runtime_status(const std::filesystem::path& path, const Metadata& metadata,
                                   const RuntimeStatus& status);
std::string public_status_json(const Metadata& metadata, const RuntimeStatus& status);

}  // namespace quelby::sorvaned
