#include "host/foundation/saved_form.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {

namespace {

// One try of the coded shape; false on any mismatch. Syntax errors cannot occur here: the value was
// buffered (and so checked) before.
bool read_coded(JsonSource& in, NativeError& out) {
  auto kind = in.peek();
  if (!kind || *kind != JsonKind::object || !in.begin_object()) return false;
  bool seen_code = false, seen_params = false, seen_text = false;
  NativeError message;
  for (;;) {
    auto key = in.next_key();
    if (!key) return false;
    if (!*key) break;
    const std::string& name = **key;
    if (name == "code") {
      if (seen_code) return false;
      seen_code = true;
      std::string code;
      if (!JsonCodec<std::string>::read(in, code)) return false;
      message.code = std::move(code);
    } else if (name == "params") {
      if (seen_params) return false;
      seen_params = true;
      if (!JsonCodec<std::map<std::string, NativeError>>::read(in, message.params)) return false;
    } else if (name == "text") {
      if (seen_text) return false;
      seen_text = true;
      if (!JsonCodec<std::string>::read(in, message.text)) return false;
    } else if (!in.skip_value()) {
      return false;
    }
  }
  if (!seen_code) return false;
  out = std::move(message);
  return true;
}

}  // namespace

JsonStatus read_saved_form(JsonSource& in, NativeError& message) {
  auto buffered = in.buffer_value();
  if (!buffered) return std::unexpected(buffered.error());
  JsonSource& value = **buffered;
  auto kind = value.peek();
  if (kind && *kind == JsonKind::string) {
    auto text = value.read_string();
    if (!text) return std::unexpected(text.error());
    message = NativeError{std::move(*text), std::nullopt, {}};
    return {};
  }
  if (!read_coded(value, message)) return std::unexpected(std::string(saved_form_mismatch));
  return {};
}

void write_saved_form(JsonSink& out, const NativeError& message) {
  if (!message.code) {
    out.string(message.text);
    return;
  }
  out.begin_object();
  out.key("code");
  out.string(*message.code);
  out.key("params");
  out.begin_object();
  for (const auto& [name, param] : message.params) {
    out.key(name);
    write_saved_form(out, param);
  }
  out.end_object();
  out.key("text");
  out.string(message.text);
  out.end_object();
}

std::string saved_form_to_json(const NativeError& message, JsonLayout layout) {
  return write_json_text(message, layout);
}

void saved_form_to_value(const NativeError& message, nlohmann::json& out) { write_json_value(message, out); }

std::expected<NativeError, std::string> saved_form_from_json(std::string_view text, JsonLimits limits) {
  return read_json_text<NativeError>(text, limits);
}

std::expected<NativeError, std::string> saved_form_from_value(const nlohmann::json& value) {
  return read_json_value<NativeError>(value);
}

}  // namespace quelby::foundation
