#include "host/cell/readiness_proof.hpp"

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_launch.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/error_text.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"

namespace quelby::cell {

using foundation::NativeError;

namespace {

std::string host_for_url(const std::string& host) {
  // An IPv6 literal goes in brackets.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool status_converged_on(const records::CellSupervisorStatus& status, const records::CellSupervisorConfig& config) {
  return status.ready && !status.using_previous_runtime && status.cell_id == config.cell_id &&
         status.generation == config.generation && status.runtime_release == config.runtime_release &&
         status.coordinator_revision == config.coordinator_revision;
}

std::expected<nlohmann::json, NativeError> request_cell_readiness_proof(std::string_view migration_id,
                                                                       std::string_view readiness_nonce,
                                                                       const PortOwnerReader& owner) {
  auto path = records::supervisor_config_path();
  if (!path) return std::unexpected(path.error());
  auto config = read_cell_supervisor_config_file(*path);
  if (!config) return std::unexpected(config.error());
  auto secrets = load_cell_secrets(config->cell_id);
  if (!secrets) return std::unexpected(secrets.error());

  auto status = read_supervisor_status();
  if (!status)
    return std::unexpected(NativeError::coded("native.cell_supervisor.status_unavailable",
                                              "Vizavuru Dizo supervisor status is unavailable"));
  if (!status_converged_on(*status, *config))
    return std::unexpected(NativeError::coded("native.cell_supervisor.not_converged",
                                              "Vizavuru Dizo has not converged on its elected runtime"));

  nlohmann::ordered_json body;
  body["migration_id"] = std::string(migration_id);
  body["readiness_nonce"] = std::string(readiness_nonce);

  clients::HttpRequest request;
  request.method = "POST";
  // The management token goes to no listener of another account, which may hold the port while
  // the Cell is down (one that is gone fails the request as any unreachable Cell does), nor to a
  // port whose holder could not be told; the refusal says which of the two it met.
  if (const auto holder = port_holder(config->bind_port, owner); holder && !holder->this_account)
    return std::unexpected(cell_secrets_refusal(config->bind_port, holder));
  // The port can change hands between that look and the connect: what the connection reached is
  // judged again by its own ends before the token is written.
  std::optional<NotTheCell> not_the_cell;
  request.admit_connection = [&not_the_cell](const clients::ConnectionEnds& ends) {
    not_the_cell = connection_not_the_cell(ends.server_address, ends.local_address, ends.server_port, ends.local_port);
    return !not_the_cell;
  };
  request.url = "http://" + host_for_url(config->bind_host) + ":" + std::to_string(config->bind_port) +
                std::string(kReadinessProofPath);
  request.headers.emplace_back("X-Cell-Management-Token", secrets->management_token);
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(NativeError::plain("encode Vizavuru Dizo readiness proof request: the identifiers are not UTF-8"));
  }
  request.json_body = true;
  request.timeout = kReadinessProofLimit;

  auto answer = clients::coordinator_client().send(request);
  if (!answer && not_the_cell) return std::unexpected(cell_secrets_refusal(config->bind_port, not_the_cell->holder));
  if (!answer)
    return std::unexpected(NativeError::plain(foundation::transport_error("request Vizavuru Dizo readiness proof",
                                                                          answer.error())));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        NativeError::plain(foundation::http_status_error("Vizavuru Dizo readiness proof", answer->status, "")));
  auto proof = records::parse_json_value(answer->body);
  if (!proof) return std::unexpected(NativeError::plain("parse Vizavuru Dizo readiness proof: " + proof.error()));
  return std::move(*proof);
}

}  // namespace quelby::cell
