/*
 * Reads and writes records through their field tables, with the record passed as a void pointer
 * that the table entry's FieldOps casts back. SchemaCore::read brackets read_any with redaction
 * for secret schemas; read_any picks the object or the array loop by the kind ahead, and both
 * loops hand members to read_member, which adds the member's name to an error. write walks the
 * same table in order and then adds the kept unknown members. Failures travel as std::unexpected
 * texts and end the read at once, so the record may be left partly filled.
 */
#include "host/foundation/json_record.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quelby::foundation::json_detail {

namespace {

std::string backquoted(std::string_view word) { return "`" + std::string(word) + "`"; }

// found is not always the size of the array: a short array passes the index of the first member it
// lacks. With 5 fields and found 3 the text is "invalid length 3, expected struct Progress with 5
// elements".
std::string invalid_length(std::size_t found, const std::string& name, std::size_t fields) {
  return "invalid length " + std::to_string(found) + ", expected struct " + name + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace

std::string SchemaCore::unknown_field(const std::string& key) const {
  std::string message = "unknown field " + backquoted(quoted_excerpt(key)) + ", expected ";
  if (fields_.size() == 1) return message + backquoted(fields_[0].name);
  message += "one of ";
  for (std::size_t i = 0; i < fields_.size(); ++i) message += (i ? ", " : "") + backquoted(fields_[i].name);
  return message;
}

SchemaCore::SchemaCore(std::string name, std::vector<FieldEntry> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  index_.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
}

JsonStatus SchemaCore::read(JsonSource& in, void* record) const {
  if (!secret_) return read_any(in, record);
  in.begin_redaction();
  // The status is held until redaction has ended, so that a failed read ends it too. Returning
  // early in between would leave the source redacting whatever is read next.
  auto status = read_any(in, record);
  in.end_redaction();
  return status;
}

// peek only reports the kind, so the loop chosen here still finds its opening bracket unread. With
// object_only_ set, an array falls through to the same invalid type error as a number.
JsonStatus SchemaCore::read_any(JsonSource& in, void* record) const {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::object) return read_object(in, record);
  if (*kind == JsonKind::array && !object_only_) return read_array(in, record);
  return std::unexpected(located(in, invalid_type(in, expected())));
}

// A member's failure names the member and the place, unless an inner record or the text reader placed
// it already. Parsed values have no place, and their errors stay as they are.
JsonStatus SchemaCore::read_member(JsonSource& in, void* record, std::size_t index) const {
  auto status = fields_[index].ops->read(in, record);
  if (status || has_location(status.error())) return status;
  std::string where = in.where();
  if (where.empty()) return status;
  return std::unexpected(status.error() + " for field " + backquoted(fields_[index].name) + where);
}

JsonStatus SchemaCore::read_object(JsonSource& in, void* record) const {
  if (auto s = in.begin_object(); !s) return s;
  // One flag per table entry. It tells a repeated key from a first one and, after the loop, an
  // absent member from one whose value happened to equal the default.
  std::vector<char> seen(fields_.size(), 0);
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    auto found = index_.find(**key);
    if (found == index_.end()) {
      if (deny_unknown_) return std::unexpected(located(in, unknown_field(**key)));
      JsonStatus s = unknown_mutable_ ? read_unknown_member(in, std::move(**key), unknown_mutable_(record))
                                      : in.skip_value();
      if (!s) return s;
      continue;
    }
    std::size_t i = found->second;
    // Checked before the value is read, so the place in the error lies just behind the second key.
    if (seen[i]) return std::unexpected(located(in, "duplicate field " + backquoted(fields_[i].name)));
    seen[i] = 1;
    if (auto s = read_member(in, record, i); !s) return s;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !seen[i])
      return std::unexpected(located(in, "missing field " + backquoted(fields_[i].name)));
  return {};
}

JsonStatus SchemaCore::read_array(JsonSource& in, void* record) const {
  if (auto s = in.begin_array(); !s) return s;
  std::size_t count = 0;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (count >= fields_.size()) {
      if (surplus_as_trailing_) return std::unexpected(located(in, "trailing characters"));
      // Count the surplus (the array must still be well-formed) to name the length.
      if (auto s = in.skip_value(); !s) return s;
      ++count;
      continue;
    }
    if (auto s = read_member(in, record, count); !s) return s;
    ++count;
  }
  if (count > fields_.size()) return std::unexpected(located(in, invalid_length(count, name_, fields_.size())));
  // An array that stops early names the place of the first required member it lacks; members with
  // defaults before that place do not count as missing.
  for (std::size_t i = count; i < fields_.size(); ++i)
    if (fields_[i].required || fields_[i].element_required)
      return std::unexpected(located(in, invalid_length(i, name_, fields_.size())));
  return {};
}

void SchemaCore::write(JsonSink& out, const void* record) const {
  out.begin_object();
  for (const auto& f : fields_) {
    // Omit::never is tested before omitted is asked: is_omitted answers true for an empty optional
    // in every mode, which would drop a member meant to be written as null.
    if (f.omit == Omit::always || (f.omit != Omit::never && f.ops->omitted(record, f.omit))) continue;
    out.key(f.name);
    f.ops->write(out, record);
  }
  if (unknown_) write_unknown_members(out, unknown_(record), fields_);
  out.end_object();
}

JsonStatus read_unknown_member(JsonSource& in, std::string key, void* members) {
  nlohmann::json value;
  // Nothing is stored when the capture fails. A repeated unknown key is no error: the later value
  // replaces the earlier one in the map.
  if (auto s = in.capture(value); !s) return s;
  (*static_cast<UnknownMembers*>(members))[std::move(key)] = std::move(value);
  return {};
}

void write_unknown_members(JsonSink& out, const void* members, const std::vector<FieldEntry>& known) {
  for (const auto& [name, value] : *static_cast<const UnknownMembers*>(members)) {
    // The map can be filled by code as well as by a read, so it may hold a name from the table.
    // Writing that would give the key twice, which read_object refuses as a duplicate field.
    bool is_known = std::any_of(known.begin(), known.end(), [&](const FieldEntry& f) { return f.name == name; });
    if (is_known) continue;
    out.key(name);
    out.value(value);
  }
}

// Errors made here carry no place; the caller adds it. For {"warning": null} the word is looked up
// first, then its value must be null, then the object must end.
std::expected<std::size_t, std::string> read_enum_word(JsonSource& in, const std::string& name,
                                                       const std::vector<std::string_view>& words) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  auto find = [&](const std::string& word) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    std::string message = in.redacting() ? "unknown variant, expected " : "unknown variant " + backquoted(quoted_excerpt(word)) + ", expected ";
    if (words.size() == 1) {
      message += backquoted(words[0]);
    } else {
      message += "one of ";
      for (std::size_t i = 0; i < words.size(); ++i) message += (i ? ", " : "") + backquoted(words[i]);
    }
    return std::unexpected(message);
  };
  if (*kind == JsonKind::string) {
    auto word = in.read_string();
    if (!word) return std::unexpected(word.error());
    return find(*word);
  }
  if (*kind != JsonKind::object) return std::unexpected(invalid_type(in, "enum " + name));
  // The one-member object form {"word": null}.
  if (auto s = in.begin_object(); !s) return std::unexpected(s.error());
  auto key = in.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected("invalid type: map, expected enum " + name);
  auto index = find(**key);
  if (!index) return index;
  auto value_kind = in.peek();
  if (!value_kind) return std::unexpected(value_kind.error());
  if (*value_kind != JsonKind::null) return std::unexpected(invalid_type(in, "unit variant"));
  if (auto s = in.read_null(); !s) return std::unexpected(s.error());
  // Reading on to the end of the object is needed even on success, or the caller would continue
  // inside it.
  auto next = in.next_key();
  if (!next) return std::unexpected(next.error());
  if (*next) return std::unexpected("invalid type: map, expected enum " + name);
  return index;
}

JsonStatus check_size(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected("input of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                           std::to_string(limits.max_bytes) + " bytes");
  return {};
}

}  // namespace quelby::foundation::json_detail
