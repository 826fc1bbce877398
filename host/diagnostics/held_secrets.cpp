#include "host/diagnostics/held_secrets.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/service/host_config.hpp"
#include "platform/hex.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view hex_prefix = "hex:";
constexpr std::string_view base64url_prefix = "base64url:";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Standard base64 with its padding from the URL-safe unpadded form.
std::string standard_base64(std::string url_safe) {
  for (char& c : url_safe) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (url_safe.size() % 4 != 0) url_safe.push_back('=');
  return url_safe;
}

// As a browser's encodeURIComponent writes it, and with every byte escaped.
std::vector<std::string> percent_encodings(std::string_view value) {
  constexpr std::string_view kept = "-_.!~*'()";
  std::string some;
  std::string all;
  for (char c : value) {
    const auto byte = std::uint8_t(c);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       kept.find(c) != std::string_view::npos;
    if (plain) {
      some.push_back(c);
    } else {
      some += "%" + upper(platform::to_hex(std::span<const std::uint8_t>(&byte, 1)));
    }
    all += "%" + upper(platform::to_hex(std::span<const std::uint8_t>(&byte, 1)));
  }
  return {some, all};
}

std::string json_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (std::uint8_t(c) < 0x20) {
          const auto byte = std::uint8_t(c);
          out += "\\u00" + platform::to_hex(std::span<const std::uint8_t>(&byte, 1));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

void add_encodings(std::vector<std::string>& out, std::string_view value) {
  out.emplace_back(value);
  for (std::string& encoded : percent_encodings(value)) out.push_back(std::move(encoded));
  out.push_back(json_escaped(value));
  const std::string url_safe = records::base64url_encode(bytes_of(value));
  out.push_back(url_safe);
  out.push_back(url_safe + std::string((4 - url_safe.size() % 4) % 4, '='));
  const std::string standard = standard_base64(url_safe);
  out.push_back(standard);
  out.push_back(standard.substr(0, standard.find('=')));
  // Standard base64 written inside JSON may have its "/" escaped.
  out.push_back(json_escaped(standard));
  const std::string hex = platform::to_hex(bytes_of(value));
  out.push_back(hex);
  out.push_back(upper(hex));
}

}  // namespace

std::vector<std::string> held_secret_texts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (value.size() < min_held_secret_bytes) continue;
    add_encodings(out, value);
    std::optional<std::string> raw;
    if (value.starts_with(hex_prefix)) {
      const std::string_view body = std::string_view(value).substr(hex_prefix.size());
      out.emplace_back(body);
      if (auto bytes = platform::from_hex(lower(std::string(body)))) raw = text_of(*bytes);
    } else if (value.starts_with(base64url_prefix)) {
      const std::string_view body = std::string_view(value).substr(base64url_prefix.size());
      out.emplace_back(body);
      if (auto bytes = records::base64url_decode(body)) raw = text_of(*bytes);
    }
    if (raw) add_encodings(out, *raw);
  }
  std::erase_if(out, [](const std::string& text) { return text.size() < min_held_secret_bytes; });
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void redact_held_secret_texts(std::string& text, const std::vector<std::string>& texts) {
  for (const std::string& secret : texts) replace_all_literal(text, secret, secret_marker);
}

RedactedText redact_held_secret_texts(std::string_view text, const std::vector<std::string>& texts,
                                      std::size_t offset) {
  std::vector<ByteRange> ranges;
  for (const std::string& secret : texts)
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
      ranges.push_back(ByteRange{at, at + secret.size()});
  return replace_spans(text, std::move(ranges), offset);
}

std::vector<std::string> read_held_secrets() {
  std::vector<std::string> values;
  if (auto config = cell::load_cell_supervisor_config()) {
    // Read as stored: nothing is made or upgraded for a report.
    if (auto text = cell::unlock_cell_secrets(config->cell_id); text && *text) {
      if (auto secrets = records::read_cell_supervisor_secrets(**text)) {
        for (const std::string* value :
             {&secrets->identity_private_key, &secrets->migration_private_key, &secrets->federation_private_key,
              &secrets->data_home_key, &secrets->coordinator_secrets_key, &secrets->management_token,
              &secrets->backup_root_key}) {
          if (!value->empty()) values.push_back(*value);
        }
        if (!secrets->backup_root_key.empty()) values.push_back("QUELBY1-" + secrets->backup_root_key);
      }
    }
  }
  if (auto session = clients::stored_session_token(clients::default_service_url())) values.push_back(*session);
  // The host's own key as its file holds it, whatever its form and whoever could read the file:
  // the trust the host gives the key does not decide whether it is a secret.
  // Only from the owner's home: without one the path would be relative to whatever folder this runs in.
  if (const fs::path config_path = service::host_daemon_config_path(); config_path.is_absolute()) {
    const service::ConfigObject config = service::read_config_object(config_path);
    if (auto key = config.find("api_key"); key != config.end() && key->second.is_string())
      values.push_back(key->second.get<std::string>());
  }
  return values;
}

}  // namespace quelby::diagnostics
