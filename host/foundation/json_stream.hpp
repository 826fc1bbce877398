// The streaming half of the strict JSON toolkit: a pull source over JSON text or over an already
// parsed value, a push sink that writes compact or two-space pretty text or builds a value, and the
// codecs of the plain member types (bool, integers, doubles, strings, optional, list, map, any JSON
// value). Records and word enumerations are declared on top of this in json_record.hpp.
//
// Messages follow one wording everywhere, so that a record read from text and the same record read
// from a parsed value fail with the same text: "invalid type: string \"x\", expected u8",
// "invalid value: integer `-1`, expected u8", "duplicate field `k`", "missing field `k`",
// "invalid length 3, expected struct X with 2 elements". Read from text, every error ends with
// " at line L column C": syntax errors name the character they stopped at, the others the last
// character read (see located()). Parsed values have no places.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quelby::foundation {

using JsonStatus = std::expected<void, std::string>;

// Caps of one read. Outside input is never read without both.
struct JsonLimits {
  std::size_t max_bytes = 16u << 20;
  std::size_t max_depth = 128;
  // Error texts leave out the values read (for documents that hold secrets).
  bool redact_values = false;
};

enum class JsonLayout { compact, pretty };

enum class JsonKind { null, boolean, number, string, array, object };

// A number as it stood in the input. Integers that fit are kept exactly; anything else (fraction,
// exponent, integers beyond 64 bits) is a double, as in common JSON readers.
struct JsonNumber {
  enum class Form { unsigned_integer, negative_integer, floating } form = Form::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // for negative_integer
  double floating_value = 0;
  bool negative_zero = false;  // "-0": an integer to signed readers, refused by unsigned ones
};

// Pull reader. Each value is consumed exactly once by peek + one read_*/begin_*/skip/buffer call.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // Kind of the next value; fails on malformed text or at the end of the input.
  virtual std::expected<JsonKind, std::string> peek() = 0;
  virtual JsonStatus read_null() = 0;
  virtual std::expected<bool, std::string> read_bool() = 0;
  virtual std::expected<std::string, std::string> read_string() = 0;
  virtual std::expected<JsonNumber, std::string> read_number() = 0;
  virtual JsonStatus begin_object() = 0;
  // The next member's key (the value follows), or none after the closing brace.
  virtual std::expected<std::optional<std::string>, std::string> next_key() = 0;
  virtual JsonStatus begin_array() = 0;
  // True when another element follows; false after the closing bracket.
  virtual std::expected<bool, std::string> next_element() = 0;
  // Consumes one well-formed value and drops it.
  virtual JsonStatus skip_value() = 0;
  // Consumes one value and gives a source over just that value, so that it can be tried more than
  // once (untagged forms).
  virtual std::expected<std::unique_ptr<JsonSource>, std::string> buffer_value() = 0;
  // Consumes one value into a parsed value.
  virtual JsonStatus capture(nlohmann::json& out) = 0;
  // After the top-level value: only space, tab, CR and LF may follow in text.
  virtual JsonStatus finish() = 0;
  // " at line L column C" of the place the reader stands at in text; empty for a parsed value.
  virtual std::string where() const = 0;

  // While a redaction is open, error texts name kinds of values, never the values themselves.
  bool redacting() const { return redaction_ > 0; }
  void begin_redaction() { ++redaction_; }
  void end_redaction() { --redaction_; }

 protected:
  int redaction_ = 0;
};

// True when the message already ends with " at line L column C".
bool has_location(std::string_view message);
// The message with the source's place appended, unless it carries a place already.
std::string located(const JsonSource& source, std::string message);

// Source over UTF-8 JSON text (not copied: the text must outlive the source).
std::unique_ptr<JsonSource> make_text_source(std::string_view text, JsonLimits limits = {});
// Source over a parsed value (not copied).
std::unique_ptr<JsonSource> make_value_source(const nlohmann::json& value, JsonLimits limits = {});

// Push writer.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string_view value) = 0;
  // Writes a parsed value; object keys in ascending byte order.
  void value(const nlohmann::json& value);
};

// Text writer. Pretty output puts each member on its own line, indented by two spaces per level,
// ": " between key and value, and writes empty containers as {} and [].
class JsonTextSink final : public JsonSink {
 public:
  explicit JsonTextSink(JsonLayout layout = JsonLayout::compact, std::size_t base_indent = 0);
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void signed_integer(std::int64_t value) override;
  void floating(double value) override;
  void string(std::string_view value) override;
  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  JsonLayout layout_;
  std::size_t base_indent_;
  std::string out_;
  std::vector<std::size_t> counts_;  // members written so far, per open container
  bool after_key_ = false;
};

// Builds a parsed value (objects keep their keys in byte order).
std::unique_ptr<JsonSink> make_value_sink(nlohmann::json& out);

// ---- helpers shared by codecs -------------------------------------------------------------------

// Appends value as a JSON string: \" \\ \n \r \t \b \f escaped, other control characters as \u00XX,
// everything else (UTF-8 included) kept as it is.
void append_json_string(std::string& out, std::string_view value);
std::string json_string(std::string_view value);
// Text read from outside, as error texts quote it: at most 128 bytes, cut between characters and
// marked with "…" when longer, so that a huge value cannot swell an error or a log line.
std::string quoted_excerpt(std::string_view value);
// Shortest text that reads back to the same double, without an exponent for magnitudes from 1e-5 up
// to 1e16 (times in seconds, say); integral values keep a ".0"; NaN and infinities are not JSON and
// are written as null by the sinks.
std::string format_double(double value);

// Consumes the next value and builds "invalid type: <what was found>, expected <expected>".
std::string invalid_type(JsonSource& source, std::string_view expected);
std::string invalid_type_number(const JsonNumber& number, std::string_view expected);
std::string describe_number(const JsonNumber& number);

// ---- codecs -------------------------------------------------------------------------------------
//
// JsonCodec<T> reads and writes one value of type T:
//   static JsonStatus read(JsonSource&, T&);
//   static void write(JsonSink&, const T&);
//   static constexpr bool accepts_null;   // null reads as a value (optional members)
template <class T>
struct JsonCodec;

template <class T>
concept JsonCodable = requires(JsonSource& in, JsonSink& out, T& value, const T& cvalue) {
  { JsonCodec<T>::read(in, value) } -> std::same_as<JsonStatus>;
  JsonCodec<T>::write(out, cvalue);
};

template <>
struct JsonCodec<bool> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, bool& value);
  static void write(JsonSink& out, bool value) { out.boolean(value); }
};

template <>
struct JsonCodec<std::string> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, std::string& value);
  static void write(JsonSink& out, const std::string& value) { out.string(value); }
};

JsonStatus read_unsigned(JsonSource& in, std::uint64_t max, std::string_view name, std::uint64_t& value);
JsonStatus read_signed(JsonSource& in, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& value);
JsonStatus read_double(JsonSource& in, double& value);

template <class T>
concept JsonUnsigned = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
                       std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
                       std::same_as<T, unsigned long long> || std::same_as<T, unsigned long>;
template <class T>
concept JsonSigned = std::same_as<T, std::int8_t> || std::same_as<T, std::int16_t> ||
                     std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> ||
                     std::same_as<T, long long> || std::same_as<T, long>;

template <JsonUnsigned T>
struct JsonCodec<T> {
  static constexpr bool accepts_null = false;
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  static JsonStatus read(JsonSource& in, T& value) {
    std::uint64_t wide = 0;
    auto status = read_unsigned(in, static_cast<std::uint64_t>(static_cast<T>(~T{0})), name(), wide);
    if (status) value = static_cast<T>(wide);
    return status;
  }
  static void write(JsonSink& out, T value) { out.unsigned_integer(value); }
};

template <JsonSigned T>
struct JsonCodec<T> {
  static constexpr bool accepts_null = false;
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
  static JsonStatus read(JsonSource& in, T& value) {
    std::int64_t wide = 0;
    auto status = read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name(), wide);
    if (status) value = static_cast<T>(wide);
    return status;
  }
  static void write(JsonSink& out, T value) { out.signed_integer(value); }
};

template <>
struct JsonCodec<double> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, double& value) { return read_double(in, value); }
  static void write(JsonSink& out, double value) { out.floating(value); }
};

// Any JSON value, kept as it was parsed (read from text, a repeated key keeps the later value).
template <>
struct JsonCodec<nlohmann::json> {
  static constexpr bool accepts_null = true;
  static JsonStatus read(JsonSource& in, nlohmann::json& value) { return in.capture(value); }
  static void write(JsonSink& out, const nlohmann::json& value) { out.value(value); }
};

// Null reads as none. For a two-level optional, null reads as "present but none" and an absent
// member (see the record's omit rule) as none.
template <class T>
struct JsonCodec<std::optional<T>> {
  static constexpr bool accepts_null = true;
  static JsonStatus read(JsonSource& in, std::optional<T>& value) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::null && !JsonCodec<T>::accepts_null) {
      value.reset();
      return in.read_null();
    }
    T inner{};
    auto status = JsonCodec<T>::read(in, inner);
    if (!status) return status;
    value = std::move(inner);
    return {};
  }
  static void write(JsonSink& out, const std::optional<T>& value) {
    if (value) JsonCodec<T>::write(out, *value);
    else out.null();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, std::vector<T>& value) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonKind::array) return std::unexpected(invalid_type(in, "a sequence"));
    if (auto s = in.begin_array(); !s) return s;
    value.clear();
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      T element{};
      if (auto s = JsonCodec<T>::read(in, element); !s) return s;
      value.push_back(std::move(element));
    }
  }
  static void write(JsonSink& out, const std::vector<T>& value) {
    out.begin_array();
    for (const auto& element : value) JsonCodec<T>::write(out, element);
    out.end_array();
  }
};

namespace json_detail {
// Name-to-value maps: a repeated name keeps the later value.
template <class Map>
JsonStatus read_map(JsonSource& in, Map& value) {
  using T = typename Map::mapped_type;
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::object) return std::unexpected(invalid_type(in, "a map"));
  if (auto s = in.begin_object(); !s) return s;
  value.clear();
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    T element{};
    if (auto s = JsonCodec<T>::read(in, element); !s) return s;
    value.insert_or_assign(std::move(**key), std::move(element));
  }
}
}  // namespace json_detail

template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, std::map<std::string, T>& value) {
    return json_detail::read_map(in, value);
  }
  // std::map orders its keys by bytes already.
  static void write(JsonSink& out, const std::map<std::string, T>& value) {
    out.begin_object();
    for (const auto& [name, element] : value) {
      out.key(name);
      JsonCodec<T>::write(out, element);
    }
    out.end_object();
  }
};

template <class T>
struct JsonCodec<std::unordered_map<std::string, T>> {
  static constexpr bool accepts_null = false;
  static JsonStatus read(JsonSource& in, std::unordered_map<std::string, T>& value) {
    return json_detail::read_map(in, value);
  }
  static void write(JsonSink& out, const std::unordered_map<std::string, T>& value) {
    std::vector<const std::pair<const std::string, T>*> sorted;
    sorted.reserve(value.size());
    for (const auto& entry : value) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.begin_object();
    for (const auto* entry : sorted) {
      out.key(entry->first);
      JsonCodec<T>::write(out, entry->second);
    }
    out.end_object();
  }
};

}  // namespace quelby::foundation
