// Strict JSON records: a record lists its fields once, and that one table drives reading (from text
// or from a parsed value) and writing (compact text, two-space pretty text, or a parsed value).
//
//   struct HostingStatus { bool enabled = false; std::uint32_t offered_seats = 0;
//                          std::optional<std::string> refusal; };
//   // In the record's own namespace, found by argument-dependent lookup:
//   inline const RecordSchema<HostingStatus>& json_schema(std::type_identity<HostingStatus>) {
//     static const RecordSchema<HostingStatus> schema{"HostingStatus", {
//         field("enabled", &HostingStatus::enabled),
//         field("offeredSeats", &HostingStatus::offered_seats),
//         field("refusal", &HostingStatus::refusal),            // optional<T>: null reads as none
//     }};
//     return schema;
//   }
//   auto status = read_json_text<HostingStatus>(text);           // std::expected<HostingStatus, std::string>
//   std::string body = write_json_text(*status);                 // compact; JsonLayout::pretty for files
//
// Field options: .required() ("missing field `k`" when absent; otherwise an absent member keeps the
// schema's default), .never_written(), .omit_when_none() / .omit_when_empty() / .omit_when_zero() (left out on writing;
// an optional that is none is written as null otherwise). Member types with a codec: bool, std::string,
// u8..u64, i8..i64, double, nlohmann::json (any value), std::optional, std::vector,
// std::map/std::unordered_map keyed by text, NativeError (saved message form), other records (a
// json_schema overload) and word enumerations (a json_words overload returning EnumWords<E>).
// field_as<Codec>("k", &T::m) uses a codec of one's own. RecordSchema(..., make_default) starts every
// read from that value instead of T{}; .keep_unknown(&T::extra) keeps keys the table does not know.
//
// Reading rules: exact keys; unknown keys skipped (their values must still be well-formed; refused
// with .deny_unknown()); a known key given twice in text is "duplicate field `k`"; null only for
// members whose type accepts it; the record may also be a JSON array of its members in table order
// (missing trailing members take their defaults; when the array ends before a required member, N in
// "invalid length N, expected struct X with M elements" is that member's index; an extra element is
// an invalid length of the array's size, or "trailing characters" with .surplus_as_trailing()); any
// other JSON kind is "invalid type: ..., expected struct X"; any failure inside a nested member fails
// the whole outermost read; only space, tab, CR and LF may follow the value.
//
// Read from text, every error ends with " at line L column C"; a member whose value does not read is
// named (" for field `k`") before the place. .secret() keeps the values out of the error texts.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/foundation/json_stream.hpp"
#include "host/foundation/saved_form.hpp"

namespace quelby::foundation {

enum class Omit { never, when_none, when_empty, when_zero, always };

// Keys a record keeps although its table does not know them; written after the known members, in
// byte order.
using UnknownMembers = std::map<std::string, nlohmann::json>;

namespace json_detail {

struct FieldOps {
  virtual ~FieldOps() = default;
  virtual JsonStatus read(JsonSource& in, void* record) const = 0;
  virtual void write(JsonSink& out, const void* record) const = 0;
  virtual bool omitted(const void* record, Omit omit) const = 0;
};

struct FieldEntry {
  std::string name;
  bool required = false;
  // In the array form the member needs its element (null for none), although an object may leave
  // it out.
  bool element_required = false;
  Omit omit = Omit::never;
  std::shared_ptr<const FieldOps> ops;
};

// Reads one unknown member into, and writes all members of, an UnknownMembers map.
JsonStatus read_unknown_member(JsonSource& in, std::string key, void* members);
void write_unknown_members(JsonSink& out, const void* members, const std::vector<FieldEntry>& known);

// The type-independent part of a schema: the reading and writing loops.
class SchemaCore {
 public:
  SchemaCore(std::string name, std::vector<FieldEntry> fields);
  JsonStatus read(JsonSource& in, void* record) const;
  void write(JsonSink& out, const void* record) const;
  const std::string& name() const { return name_; }
  std::string expected() const { return "struct " + name_; }
  void set_unknown(std::function<void*(void*)> mutable_access, std::function<const void*(const void*)> access) {
    unknown_mutable_ = std::move(mutable_access);
    unknown_ = std::move(access);
  }
  void set_object_only() { object_only_ = true; }
  void set_secret() { secret_ = true; }
  void set_deny_unknown() { deny_unknown_ = true; }
  void set_surplus_as_trailing() { surplus_as_trailing_ = true; }

 private:
  JsonStatus read_any(JsonSource& in, void* record) const;
  JsonStatus read_object(JsonSource& in, void* record) const;
  JsonStatus read_array(JsonSource& in, void* record) const;
  JsonStatus read_member(JsonSource& in, void* record, std::size_t index) const;
  std::string unknown_field(const std::string& key) const;
  std::string name_;
  std::vector<FieldEntry> fields_;
  std::unordered_map<std::string, std::size_t> index_;
  std::function<void*(void*)> unknown_mutable_;
  std::function<const void*(const void*)> unknown_;
  bool object_only_ = false;
  bool secret_ = false;
  bool deny_unknown_ = false;
  bool surplus_as_trailing_ = false;
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
bool is_omitted(const M& value, Omit omit) {
  if constexpr (IsOptional<M>::value) {
    if (!value) return true;
    if (omit == Omit::when_none) return false;
    return is_omitted(*value, omit);
  } else if constexpr (requires { value.empty(); }) {
    return omit == Omit::when_empty && value.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return omit == Omit::when_zero && value == M{};
  } else {
    return false;
  }
}

template <class T, class M, class Codec>
struct MemberOps final : FieldOps {
  explicit MemberOps(M T::*member) : member(member) {}
  JsonStatus read(JsonSource& in, void* record) const override {
    return Codec::read(in, static_cast<T*>(record)->*member);
  }
  void write(JsonSink& out, const void* record) const override {
    Codec::write(out, static_cast<const T*>(record)->*member);
  }
  bool omitted(const void* record, Omit omit) const override {
    return is_omitted(static_cast<const T*>(record)->*member, omit);
  }
  M T::*member;
};

}  // namespace json_detail

template <class T>
class Field {
 public:
  explicit Field(json_detail::FieldEntry entry) : entry_(std::move(entry)) {}
  Field required() && { return with([](auto& e) { e.required = true; }); }
  // An optional member without a default: an object may leave it out, but an array form must still
  // carry its element (null for none).
  Field element_required() && { return with([](auto& e) { e.element_required = true; }); }
  Field omit_when_none() && { return with([](auto& e) { e.omit = Omit::when_none; }); }
  Field omit_when_empty() && { return with([](auto& e) { e.omit = Omit::when_empty; }); }
  Field omit_when_zero() && { return with([](auto& e) { e.omit = Omit::when_zero; }); }
  // Read like any member, never written (a member only other writers produce).
  Field never_written() && { return with([](auto& e) { e.omit = Omit::always; }); }
  const json_detail::FieldEntry& entry() const { return entry_; }

 private:
  template <class F>
  Field with(F change) {
    change(entry_);
    return std::move(*this);
  }
  json_detail::FieldEntry entry_;
};

template <class Codec, class T, class M>
Field<T> field_as(std::string name, M T::*member) {
  return Field<T>(json_detail::FieldEntry{std::move(name), false, false, Omit::never,
                                          std::make_shared<json_detail::MemberOps<T, M, Codec>>(member)});
}

template <class T, class M>
Field<T> field(std::string name, M T::*member) {
  return field_as<JsonCodec<M>>(std::move(name), member);
}

template <class T>
class RecordSchema {
 public:
  RecordSchema(std::string name, std::initializer_list<Field<T>> fields, std::function<T()> make_default = {})
      : core_(std::move(name), entries(fields)), make_default_(std::move(make_default)) {}

  // Keys the table does not know are kept in this member instead of being dropped.
  RecordSchema&& keep_unknown(UnknownMembers T::*member) && {
    core_.set_unknown([member](void* r) -> void* { return &(static_cast<T*>(r)->*member); },
                      [member](const void* r) -> const void* { return &(static_cast<const T*>(r)->*member); });
    return std::move(*this);
  }
  // The record is read from a JSON object only, never from the positional array form.
  RecordSchema&& object_only() && {
    core_.set_object_only();
    return std::move(*this);
  }
  // The record holds a secret: its reading errors name members, kinds and places, never values.
  RecordSchema&& secret() && {
    core_.set_secret();
    return std::move(*this);
  }
  // A key the table does not know refuses the record ("unknown field `k`, expected one of ...").
  RecordSchema&& deny_unknown() && {
    core_.set_deny_unknown();
    return std::move(*this);
  }
  // In the array form, an element after the last member is refused as "trailing characters"
  // instead of as an invalid length.
  RecordSchema&& surplus_as_trailing() && {
    core_.set_surplus_as_trailing();
    return std::move(*this);
  }

  T default_value() const { return make_default_ ? make_default_() : T{}; }
  JsonStatus read_into(JsonSource& in, T& value) const {
    value = default_value();
    return core_.read(in, &value);
  }
  std::expected<T, std::string> read(JsonSource& in) const {
    T value = default_value();
    if (auto status = core_.read(in, &value); !status) return std::unexpected(status.error());
    return value;
  }
  void write(JsonSink& out, const T& value) const { core_.write(out, &value); }
  const std::string& name() const { return core_.name(); }

 private:
  static std::vector<json_detail::FieldEntry> entries(std::initializer_list<Field<T>> fields) {
    std::vector<json_detail::FieldEntry> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.entry());
    return out;
  }
  json_detail::SchemaCore core_;
  std::function<T()> make_default_;
};

template <class T>
concept JsonRecord = requires {
  { json_schema(std::type_identity<T>{}) } -> std::convertible_to<const RecordSchema<T>&>;
};

template <JsonRecord T>
struct JsonCodec<T> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, T& value) { return json_schema(std::type_identity<T>{}).read_into(in, value); }
  static void write(JsonSink& out, const T& value) { json_schema(std::type_identity<T>{}).write(out, value); }
};

// ---- word enumerations --------------------------------------------------------------------------
// Read from the exact string, or from a one-member object {"word": null}; always written as the string.

template <class E>
struct EnumWords {
  std::string name;
  std::vector<std::pair<E, std::string>> words;
};

namespace json_detail {
// Index of the word in words, or the "unknown variant" message.
std::expected<std::size_t, std::string> read_enum_word(JsonSource& in, const std::string& name,
                                                       const std::vector<std::string_view>& words);
}  // namespace json_detail

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  { json_words(std::type_identity<E>{}) } -> std::convertible_to<const EnumWords<E>&>;
};

template <JsonEnum E>
struct JsonCodec<E> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, E& value) {
    const EnumWords<E>& table = json_words(std::type_identity<E>{});
    std::vector<std::string_view> words;
    words.reserve(table.words.size());
    for (const auto& [v, w] : table.words) words.push_back(w);
    auto index = json_detail::read_enum_word(in, table.name, words);
    if (!index) return std::unexpected(index.error());
    value = table.words[*index].first;
    return {};
  }
  static void write(JsonSink& out, E value) {
    for (const auto& [v, w] : json_words(std::type_identity<E>{}).words)
      if (v == value) return out.string(w);
    out.null();  // a value outside the table: not a word, never written as one
  }
};

// Word of an enumeration value ("" when the table lacks it).
template <JsonEnum E>
std::string_view json_word(E value) {
  for (const auto& [v, w] : json_words(std::type_identity<E>{}).words)
    if (v == value) return w;
  return {};
}

// ---- whole documents ----------------------------------------------------------------------------

namespace json_detail {
JsonStatus check_size(std::string_view text, const JsonLimits& limits);
}

template <JsonCodable T>
std::expected<T, std::string> read_json_text(std::string_view text, JsonLimits limits = {}) {
  if (auto s = json_detail::check_size(text, limits); !s) return std::unexpected(s.error());
  auto source = make_text_source(text, limits);
  T value{};
  if (auto s = JsonCodec<T>::read(*source, value); !s) return std::unexpected(located(*source, s.error()));
  if (auto s = source->finish(); !s) return std::unexpected(s.error());
  return value;
}

template <class T>
std::expected<T, std::string> read_json_text(std::string_view text, const RecordSchema<T>& schema,
                                             JsonLimits limits = {}) {
  if (auto s = json_detail::check_size(text, limits); !s) return std::unexpected(s.error());
  auto source = make_text_source(text, limits);
  auto value = schema.read(*source);
  if (!value) return std::unexpected(located(*source, value.error()));
  if (auto s = source->finish(); !s) return std::unexpected(s.error());
  return value;
}

template <JsonCodable T>
std::expected<T, std::string> read_json_value(const nlohmann::json& json, JsonLimits limits = {}) {
  auto source = make_value_source(json, limits);
  T value{};
  if (auto s = JsonCodec<T>::read(*source, value); !s) return std::unexpected(s.error());
  return value;
}

template <class T>
std::expected<T, std::string> read_json_value(const nlohmann::json& json, const RecordSchema<T>& schema,
                                              JsonLimits limits = {}) {
  auto source = make_value_source(json, limits);
  return schema.read(*source);
}

// A record handed over inside another document as a parsed value; a failure reads "<context>: <error>".
template <JsonCodable T>
std::expected<T, std::string> read_json_value_in(const nlohmann::json& json, std::string_view context) {
  auto value = read_json_value<T>(json);
  if (!value) return std::unexpected(std::string(context) + ": " + value.error());
  return value;
}

// base_indent: the indentation level (two spaces each) of the surrounding text, for a value placed
// inside a pretty document written by other means.
template <JsonCodable T>
std::string write_json_text(const T& value, JsonLayout layout = JsonLayout::compact, std::size_t base_indent = 0) {
  JsonTextSink sink(layout, base_indent);
  JsonCodec<T>::write(sink, value);
  return sink.take();
}

template <class T>
std::string write_json_text(const T& value, const RecordSchema<T>& schema, JsonLayout layout = JsonLayout::compact) {
  JsonTextSink sink(layout);
  schema.write(sink, value);
  return sink.take();
}

// As a parsed value: objects then list their keys in byte order.
template <JsonCodable T>
void write_json_value(const T& value, nlohmann::json& out) {
  auto sink = make_value_sink(out);
  JsonCodec<T>::write(*sink, value);
}

template <JsonCodable T, class Json = nlohmann::json>
Json to_json_value(const T& value) {
  Json out;
  write_json_value(value, out);
  return out;
}

}  // namespace quelby::foundation
