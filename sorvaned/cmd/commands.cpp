#include "sorvaned/cmd/commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/security.hpp"
#include "platform/known_folders.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/cmd/run.hpp"
#include "sorvaned/cmd/service.hpp"
#include "sorvaned/internal/dataplane.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/securefile.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t max_error_text_bytes = 512;
// The controller CA an operator gives is a few certificates at most.
constexpr size_t max_controller_ca_bytes = 1 << 20;
constexpr const char* usage_line =
    "usage: sorvaned <enroll|retarget-controller|run|status|version|install-service|uninstall-service> [options]";

// A failure as the refusal line shows it: a text that quotes a huge argument (a path, a URL) keeps
// its head and its cause at the end, and says how much was left out.
constexpr size_t refusal_head_bytes = 1024;
constexpr size_t refusal_tail_bytes = 512;

std::string refusal_text(const std::string& text) {
  if (text.size() <= refusal_head_bytes + refusal_tail_bytes) return text;
  size_t head = refusal_head_bytes;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  size_t tail = text.size() - refusal_tail_bytes;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return text.substr(0, head) + " ... (" + std::to_string(tail - head) + " bytes left out) ... " + text.substr(tail);
}

Status print_json(const json& value) {
  // Every character past ASCII as a \u escape: the peer reads the same values, and a person
  // reading the answer on a terminal gets no DEL, C1 control or direction mark from a value in it.
  std::string text = json_text(value, 2, true) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("write result: standard output is not writable");
  }
  return {};
}

Result<std::string> read_controller_ca(const std::string& path, const char* context) {
  auto bytes = platform::read_file_capped(path, max_controller_ca_bytes);
  if (!bytes) return fail(std::string(context) + ": " + bytes.error().text());
  return *bytes;
}

struct ClientFlags {
  std::string controller_url;
  std::string controller_ca;
  bool allow_loopback_http = false;

  void add(FlagSet& flags) {
    flags.text("controller", &controller_url, "Sorvane controller URL");
    flags.text("controller-ca", &controller_ca, "private controller TLS CA file");
    flags.boolean("allow-loopback-http", &allow_loopback_http,
                  "development only: permit plaintext loopback controller URL");
  }
};

Time now_utc() { return std::chrono::system_clock::now(); }

// Said wherever an enrolment stops after the controller has spent the grant and nothing kept lets
// a later run finish it.
constexpr const char* grant_spent =
    "the controller has used the enrollment grant; ask for a new grant and run enroll again";

json enrolled_json(const Metadata& m) {
  return {{"status", "enrolled"},
          {"node_id", m.node_id},
          {"realm_id", m.realm_id},
          {"address", m.address},
          {"certificate_expires_at", m.certificate_expires_at}};
}

// The grant file goes once its grant is spent and the node installed; a file holding another grant
// (a new one fetched while an answer was kept) stays.
Status consume_grant_file(const std::string& grant_path, const std::optional<std::string>& grant,
                          const PendingEnrollment& pending) {
  if (grant_path.empty() || !grant || grant_digest(*grant) != pending.grant_digest) return {};
  // The grant's name is the argument's: it was read as a plain file, and a device, FIFO or socket
  // put there since is not the grant and stays, as does a folder; a grant gone meanwhile is said.
  if (auto there = platform::name_type(grant_path); there && *there == fs::file_type::not_found)
    return fail("enrollment succeeded but used grant could not be removed: the file is gone");
  if (auto removed = platform::remove_own_file(grant_path); !removed)
    return fail("enrollment succeeded but used grant could not be removed: " + removed.error().text());
  return {};
}

// The engine itself reads the engine file the answer would give, with the key already held.
Status engine_takes_answer(const fs::path& state_dir, const Bundle& bundle) {
  auto ca = canonical_certificates_pem(bundle.ca_certificate_pem);
  if (!ca) return fail(ca.error());
  auto certificate = canonical_certificates_pem(bundle.certificate_pem);
  if (!certificate) return fail(certificate.error());
  return check_engine_profile(state_dir, bundle.profile, *ca, *certificate);
}

Status enroll(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned enroll");
  ClientFlags client_flags;
  std::string state_dir = default_state_dir().string();
  std::string grant_path;
  bool consume_grant = true;
  client_flags.add(flags);
  flags.text("state-dir", &state_dir, "private node state directory");
  flags.text("grant-token", &grant_path, "one-time enrollment grant file");
  flags.boolean("consume-grant", &consume_grant, "delete the grant file after successful enrollment");
  if (auto r = flags.parse(args); !r) return r;
  std::optional<std::string> grant;
  if (!grant_path.empty()) {
    auto loaded = load_token(grant_path);
    if (!loaded) return fail(loaded.error());
    grant = *loaded;
  }
  // The arguments are judged before anything is made: a refused enrolment leaves no state folder
  // and no lock. Only an answer an earlier run kept is installed without a grant.
  if (!grant) {
    auto peeked = load_pending_enrollment(state_dir);
    if (!peeked) return fail(peeked.error());
    if (!*peeked || !(*peeked)->answer) return fail("grant-token is required");
  }
  // The controller CA is read once: the same bytes pin the client and are installed.
  std::optional<std::string> ca;
  if (!client_flags.controller_ca.empty()) {
    auto bytes = read_controller_ca(client_flags.controller_ca, "read controller CA for installation");
    if (!bytes) return fail(bytes.error());
    ca = *bytes;
  }
  std::optional<ControllerClient> client;
  if (grant) {
    auto made = ControllerClient::create(client_flags.controller_url, ca, client_flags.allow_loopback_http);
    if (!made) return fail(made.error());
    client = std::move(*made);
  }
  // A second enrolment started while one runs waits for it, and then finds the node it made.
  if (auto r = ensure_private_directory(state_dir); !r) return fail(wrap("create node state directory", r.error()));
  auto lock = platform::FileLock::acquire(fs::path(state_dir) / enrollment_lock, platform::LockKind::exclusive);
  if (!lock) return fail("lock the enrollment: " + lock.error().text());
  auto kept = load_pending_enrollment(state_dir);
  if (!kept) return fail(kept.error());
  // Where a kept answer was set aside for the new grant and that grant brings no answer of its own
  // (refused by the controller, or its answer refused), the earlier answer goes back in place: the
  // owner is where they were before, not left with a copy to put back by hand.
  std::optional<fs::path> set_aside;
  auto failed = [&](Error error) -> Status {
    if (set_aside) {
      if (auto back = put_back_unjudged_answer(state_dir, *set_aside); back) {
        error.text += "; the earlier kept answer is back in place";
      } else {
        error.text += "; the earlier kept answer stays as " + set_aside->string() + " (" + back.error().text + ")";
      }
    }
    return fail(std::move(error));
  };
  // An answer kept by an earlier run is installed without calling the controller again: its grant
  // is spent.
  if (*kept && (*kept)->answer) {
    auto installed = install_answer(state_dir, **kept, true);
    // A new grant given beside an answer whose key was lost enrols at once, now that the answer is
    // set aside.
    const bool new_grant = grant && grant_digest(*grant) != (*kept)->grant_digest;
    if (installed) {
      if (consume_grant) {
        if (auto r = consume_grant_file(grant_path, grant, **kept); !r) return r;
      }
      return print_json(enrolled_json(*installed));
    }
    if (!new_grant) return fail(installed.error());
    if (installed.error().kind == ErrorKind::lost_key) {
      log_warn("Sorvane enrollment starts again with the new grant", {{"error", installed.error().text}});
      kept = std::optional<PendingEnrollment>();
    } else if (installed.error().kind == ErrorKind::engine_unjudged) {
      // An answer the engine never judged may be one it fails on each time: the owner who gives a
      // new grant beside it would otherwise be told to run again for ever. It is kept aside whole,
      // with the key it was made for left in place, and the new grant enrols.
      auto aside = set_aside_unjudged_answer(state_dir, **kept);
      if (!aside) {
        return fail(wrap("set the kept enrollment answer aside for the new grant (the new grant was not used)", aside.error()));
      }
      log_warn("Sorvane enrollment sets aside a kept answer the engine did not judge and starts again with the new grant",
               {{"error", installed.error().text}, {"answer_kept_as", aside->string()}});
      set_aside = *aside;
    } else {
      return fail(installed.error());
    }
  }
  // The kept answer seen above may have been installed meanwhile by the enrolment that held the lock.
  if (!grant || !client) return fail("grant-token is required");
  if (!*kept) {
    if (auto r = preflight_enrollment(state_dir, ca && !ca->empty()); !r) return r;
  }
  // The space begin_enrollment holds for the answer is this run's: however it ends (a refused
  // answer, a controller that failed, a begin cut short), none stays held on the disk after it; a
  // later run holds its own.
  struct ReserveGivenBack {
    const std::string& dir;
    ~ReserveGivenBack() { release_enrollment_reserve(dir); }
  } given_back{state_dir};
  auto pending = begin_enrollment(state_dir, client_flags.controller_url, ca.value_or(""), *grant);
  if (!pending) return failed(wrap("prepare enrollment", pending.error()));
  auto bundle = client->enroll(*grant, pending->public_key_pem);
  if (!bundle) {
    if (bundle.error().kind == ErrorKind::credential_used) return failed(wrap(grant_spent, bundle.error()));
    return failed(bundle.error());
  }
  // The grant is spent now: only an answer the checks refuse goes; one they could not judge is kept
  // for the next run, as is any answer they take.
  auto checked = check_enrollment_answer(state_dir, *bundle);
  if (!checked && checked.error().kind == ErrorKind::answer_refused) {
    return failed(wrap(std::string("refuse the controller's enrollment answer (") + grant_spent + ")", checked.error()));
  }
  auto kept_answer = keep_enrollment_answer(state_dir, *pending, *bundle);
  if (!checked) {
    if (kept_answer) {
      return fail(wrap("check the enrollment answer (the controller's answer is kept; run enroll again to finish)",
                       checked.error()));
    }
    return failed(wrap(std::string("check the enrollment answer (") + grant_spent + "; keeping the answer failed too: " +
                         kept_answer.error().text + ")",
                     checked.error()));
  }
  auto installed = install_answer(state_dir, *pending, bool(kept_answer));
  if (!installed) {
    if (kept_answer || installed.error().kind == ErrorKind::engine_refused) return failed(installed.error());
    return failed(wrap(std::string("install the enrollment (") + grant_spent + "; keeping the answer failed too: " +
                         kept_answer.error().text + ")",
                     installed.error()));
  }
  if (consume_grant) {
    if (auto r = consume_grant_file(grant_path, grant, *pending); !r) return r;
  }
  return print_json(enrolled_json(*installed));
}

// The installed node's record. Where none is installed over an enrolment that stopped after the
// grant was spent, the failure says what finishes it, not only that node.json is not there.
Result<Metadata> installed_node(const std::string& state_dir) {
  auto installed = load_metadata(state_dir);
  if (installed || platform::query_file_attributes(fs::path(state_dir) / node_file::metadata)) return installed;
  auto pending = load_pending_enrollment(state_dir);
  if (!pending || !*pending || !(*pending)->answer) return installed;
  return fail(wrap("no node is installed yet: the controller's enrollment answer is kept in " +
                       (fs::path(state_dir) / node_file::enrollment).string() +
                       "; run enroll again to finish it (the service's start finishes it too)",
                   installed.error()));
}

Status retarget(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned retarget-controller");
  ClientFlags client_flags;
  std::string state_dir = default_state_dir().string();
  client_flags.add(flags);
  flags.text("state-dir", &state_dir, "private node state directory");
  if (auto r = flags.parse(args); !r) return r;
  if (client_flags.controller_url.empty()) return fail("controller is required");
  if (client_flags.controller_ca.empty()) return fail("controller-ca is required");
  auto metadata = installed_node(state_dir);
  if (!metadata) return fail(metadata.error());
  auto token = load_node_token(state_dir);
  if (!token) return fail(token.error());
  auto ca = read_controller_ca(client_flags.controller_ca, "read controller CA for retargeting");
  if (!ca) return fail(ca.error());
  auto client = ControllerClient::create(client_flags.controller_url, *ca, client_flags.allow_loopback_http);
  if (!client) return fail(client.error());
  auto status = client->status(*token, false);
  if (!status) return fail(wrap("authenticate installed identity with target controller", status.error()));
  if (status->revoked || status->node_id != metadata->node_id || status->realm_id != metadata->realm_id ||
      status->role != metadata->role || status->address != metadata->address) {
    return fail("target controller identity does not match installed node");
  }
  auto updated = retarget_controller(state_dir, client_flags.controller_url, *ca, now_utc());
  if (!updated) return fail(updated.error());
  return print_json({{"status", "retargeted"},
                     {"node_id", updated->node_id},
                     {"realm_id", updated->realm_id},
                     {"address", updated->address},
                     {"controller_url", updated->controller_url}});
}

Status status_command(const std::vector<std::string>& args) {
  FlagSet flags("sorvaned status");
  std::string state_dir = default_state_dir().string();
  bool remote = true;
  flags.text("state-dir", &state_dir, "private node state directory");
  flags.boolean("remote", &remote, "include controller status");
  if (auto r = flags.parse(args); !r) return r;
  auto metadata = installed_node(state_dir);
  if (!metadata) return fail(metadata.error());
  bool key_exists = platform::query_file_attributes(fs::path(state_dir) / node_file::key).has_value();
  json out = {{"installed", json::parse(json_text(metadata_to_json(*metadata)))}, {"key_exists", key_exists}};
  if (remote) {
    auto loaded = load_client(state_dir);
    if (!loaded) return fail(loaded.error());
    auto status = loaded->client.status(loaded->token, false);
    if (!status) return fail(status.error());
    out["controller"] = json::parse(json_text(node_status_to_json(*status)));
  }
  return print_json(out);
}

Status version_command() {
  return print_json({{"sorvaned_version", sorvaned_version},
                     {"nebula", {{"version", reported_engine_version}, {"delivery", "embedded"}}}});
}

}  // namespace

// Installs an answer the checks took, once the engine takes the engine file it gives. An answer
// the engine refuses is dropped (the record then waits for a new grant); any other failure keeps
// it, when it is kept, for the next run.
Result<Metadata> install_answer(const fs::path& state_dir, PendingEnrollment& pending, bool answer_kept) {
  // An answer whose key is lost is set aside before the engine is asked about it: the engine would
  // refuse the lost key, not the answer.
  if (auto r = set_aside_answer_of_a_lost_key(state_dir, pending); !r) return fail(r.error());
  if (auto r = engine_takes_answer(state_dir, *pending.answer); !r) {
    if (r.error().kind == ErrorKind::engine_refused) {
      (void)forget_enrollment_answer(state_dir, pending);
      return std::unexpected(
          wrap(std::string("refuse the controller's enrollment answer (") + grant_spent + ")", r.error()));
    }
    if (answer_kept && r.error().kind == ErrorKind::engine_unjudged) {
      // The answer itself may be what the engine fails on each time: a new grant is the way out.
      return fail(wrap("check the enrollment with the engine (the controller's answer is kept; run enroll again to "
                       "finish, or, if the engine fails the same way each time, give enroll a new grant, which sets "
                       "this answer aside)",
                       r.error()));
    }
    if (answer_kept) {
      return fail(wrap("check the enrollment with the engine (the controller's answer is kept; run enroll again to finish)",
                       r.error()));
    }
    return fail(r.error());
  }
  auto installed = finish_enrollment(state_dir, pending, now_utc());
  if (!installed && answer_kept && installed.error().kind != ErrorKind::lost_key) {
    return fail(wrap("install the enrollment (the controller's answer is kept; run enroll again to finish)", installed.error()));
  }
  return installed;
}

fs::path default_state_dir() {
  auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  if (!data) return fs::path("C:\\ProgramData\\Quelby\\Sorvane");
  return *data / "Quelby" / "Sorvane";
}

fs::path default_status_file() { return default_state_dir() / node_file::status; }
fs::path service_log_path() { return default_state_dir() / "sorvaned.log"; }

std::string error_text(const std::string& text) {
  std::string flat = text;
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto first = flat.find_first_not_of(" \t\v\f");
  if (first == std::string::npos) return "";
  auto last = flat.find_last_not_of(" \t\v\f");
  flat = flat.substr(first, last - first + 1);
  if (flat.size() <= max_error_text_bytes) return flat;
  // Cut before a UTF-8 continuation byte never splits a character.
  size_t cut = max_error_text_bytes;
  while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;
  return flat.substr(0, cut);
}

Result<LoadedClient> load_client(const fs::path& state_dir) {
  auto metadata = load_metadata(state_dir);
  if (!metadata) return fail(metadata.error());
  auto token = load_node_token(state_dir);
  if (!token) return fail(token.error());
  std::optional<std::string> ca;
  if (!metadata->controller_ca.empty()) {
    const fs::path ca_path = state_dir / metadata->controller_ca;
    auto bytes = platform::read_file_capped(ca_path, max_controller_ca_bytes, platform::Links::refuse,
                                            platform::Owners::own_or_root);
    if (!bytes) return fail("read controller CA: " + platform::failure_naming(bytes.error(), ca_path));
    ca = *bytes;
  }
  const std::string& url = metadata->controller_url;
  // Only a permission: the client admits plain http solely for a host it parses as the loopback,
  // and sends the node token there only to a server end of this process's account.
  bool loopback = url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost");
  auto client = ControllerClient::create(url, ca, loopback);
  if (!client) return fail(client.error());
  return LoadedClient{std::move(*client), std::move(*token), std::move(*metadata)};
}

int sorvaned_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << usage_line << "\n";
    return 2;
  }
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Status result;
  if (command == "enroll") {
    result = enroll(rest);
  } else if (command == "retarget-controller") {
    result = retarget(rest);
  } else if (command == "status") {
    result = status_command(rest);
  } else if (command == "version") {
    result = version_command();
  } else if (command == "run") {
    result = run_command(rest);
  } else if (auto handled = platform_command(command, rest)) {
    result = *handled;
  } else {
    std::cerr << usage_line << "\n";
    return 2;
  }
  if (!result) {
    log_error("sorvaned failed", {{"error", refusal_text(result.error().text)}});
    return 1;
  }
  return 0;
}

}  // namespace quelby::sorvaned
