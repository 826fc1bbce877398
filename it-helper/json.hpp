// The IT helper's own JSON value, reader and writer. The helper reads outside input with rules
// of its own that differ from the host's records: a key that repeats keeps its last value, nesting
// is capped, integers are held exactly (signed or unsigned 64-bit), and text must be valid UTF-8.
// Objects keep their members in text order, repeats included, so readers that must refuse a
// repeated member can see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::it_helper {

class Json {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };
  using Members = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool value);
  static Json integer(int64_t value);
  // An integer from its sign and magnitude; the magnitude of a negative one is at most 2^63.
  static Json integer_parts(bool negative, uint64_t magnitude);
  // A number that is not an exact 64-bit integer (a fraction, an exponent, or out of range).
  static Json number(double value);
  static Json string(std::string value);
  static Json array(std::vector<Json> items = {});
  static Json object(Members members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  bool as_bool() const { return bool_; }
  const std::string& as_string() const { return text_; }
  // The integer when it fits a signed 64-bit value.
  std::optional<int64_t> as_int64() const;
  bool integer_negative() const { return negative_; }
  uint64_t integer_magnitude() const { return magnitude_; }
  const std::vector<Json>& items() const { return items_; }
  std::vector<Json>& items() { return items_; }
  const Members& members() const { return members_; }
  Members& members() { return members_; }

  // The last member of that name, or null.
  const Json* find(std::string_view key) const;
  // How often the name occurs.
  std::size_t count(std::string_view key) const;
  // Members with each name once (its last value), in ascending byte order of the names.
  std::map<std::string, const Json*> unique_members() const;
  // Appends a member (an object only); a later member of the same name wins for every reader.
  Json& set(std::string key, Json value);
  // Removes every member of that name.
  void erase(std::string_view key);

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  bool negative_ = false;
  uint64_t magnitude_ = 0;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;
  Members members_;
};

// Reads exactly one JSON value with only JSON white space around it. Arrays and objects nest at
// most max_depth levels (the outermost counts as 1). None on any fault.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth);

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends a JSON string: quotation mark, backslash and control characters escaped (\b \t \n \f \r
// and \u00xx for the rest), every other character as its UTF-8 bytes.
void write_json_string(std::string_view text, std::string& out);
// Compact JSON with object members in their stored order. The helper never writes a number that is
// not an integer; should one reach the writer it becomes null.
std::string write_json(const Json& value);
void write_json(const Json& value, std::string& out);

}  // namespace quelby::it_helper
