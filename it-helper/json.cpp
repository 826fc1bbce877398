/*
 * Builds, queries, parses and writes JSON values. parse_json hands its text to a recursive-descent
 * reader that moves one shared position forward and gives up at the first fault, so a caller gets
 * a whole value or none. write_json walks a value recursively and appends to a single string. One
 * UTF-8 length check serves the parser's strings, is_valid_utf8 and to_valid_utf8, so they agree
 * on what counts as valid text. Object members live in a plain vector, and the lookups settle
 * repeated names themselves.
 */
#include "it-helper/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/json_string.hpp"

namespace quelby::it_helper {

Json Json::boolean(bool value) {
  Json j;
  j.kind_ = Kind::boolean;
  j.bool_ = value;
  return j;
}

Json Json::integer(int64_t value) {
  // Adding 1 before negating avoids overflow, since the lowest int64_t has no positive
  // counterpart. For that value, value + 1 negates to 2^63 - 1, and the last + 1, done unsigned,
  // gives 2^63.
  if (value < 0) return integer_parts(true, static_cast<uint64_t>(-(value + 1)) + 1);
  return integer_parts(false, static_cast<uint64_t>(value));
}

Json Json::integer_parts(bool negative, uint64_t magnitude) {
  Json j;
  j.kind_ = Kind::integer;
  // Zero carries no sign, so the text -0 is stored like 0 and written back as 0.
  j.negative_ = negative && magnitude != 0;
  j.magnitude_ = magnitude;
  return j;
}

Json Json::number(double value) {
  Json j;
  j.kind_ = Kind::number;
  j.number_ = value;
  return j;
}

Json Json::string(std::string value) {
  Json j;
  j.kind_ = Kind::string;
  j.text_ = std::move(value);
  return j;
}

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::array;
  j.items_ = std::move(items);
  return j;
}

Json Json::object(Members members) {
  Json j;
  j.kind_ = Kind::object;
  j.members_ = std::move(members);
  return j;
}

std::optional<int64_t> Json::as_int64() const {
  if (kind_ != Kind::integer) return std::nullopt;
  if (negative_) {
    if (magnitude_ > uint64_t{1} << 63) return std::nullopt;
    // 2^63 needs its own case: it does not fit a positive int64_t, so the cast and negation below
    // would not work for it.
    if (magnitude_ == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude_);
  }
  // Values from 2^63 up have no signed form; integer_magnitude still gives them exactly.
  if (magnitude_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude_);
}

const Json* Json::find(std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  // Scanning from the back lets the last of several equal names win. The pointer leads into
  // members_, so it is good only until the members change.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::size_t Json::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& [name, value] : members_) n += name == key ? 1 : 0;
  return n;
}

std::map<std::string, const Json*> Json::unique_members() const {
  std::map<std::string, const Json*> out;
  // Later members overwrite earlier entries, which keeps this in step with find. The map copies
  // the names but points at the stored values, so it must not outlive them.
  for (const auto& [name, value] : members_) out[name] = &value;
  return out;
}

Json& Json::set(std::string key, Json value) {
  // The kind is neither checked nor changed, and equal names are kept side by side. The returned
  // reference holds only until the next set or erase, which can move the elements.
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

void Json::erase(std::string_view key) {
  std::erase_if(members_, [&](const auto& member) { return member.first == key; });
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  // char may be signed, so bytes are compared as unsigned; a lead byte such as 0xC2 could
  // otherwise be negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The bound is tested first, so a sequence cut off by the end of the text counts as invalid and
  // is not read past.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could encode only values below 0x80, which
  // fit one byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // The second byte settles both limits: below 0x90 after 0xF0 the value would fit three bytes,
    // and from 0x90 after 0xF4 it passes U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length; U+20AC gives
// 0xE2 0x82 0xAC. Surrogates are not checked here, as parse_string has refused or combined them
// before the call.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reader for one text, used once through run. Each parse method starts with pos_ on the first byte
// of its construct and on success leaves it just past the last. After a failure pos_ may stand
// anywhere, so failures are passed up and nothing is retried.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<Json> run() {
    skip_ws();
    auto value = parse_value(0);
    if (!value) return std::nullopt;
    skip_ws();
    // Leftover text fails the whole parse, so two values in a row are refused.
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // The index is not checked, so callers rule out at_end first.
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    // substr shortens itself near the end, so a cut-off word compares unequal and pos_ stays put.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> parse_value(std::size_t depth) {
    if (at_end()) return std::nullopt;
    switch (peek()) {
      case 'n': return literal("null") ? std::optional<Json>(Json::null()) : std::nullopt;
      case 't': return literal("true") ? std::optional<Json>(Json::boolean(true)) : std::nullopt;
      case 'f': return literal("false") ? std::optional<Json>(Json::boolean(false)) : std::nullopt;
      case '"': {
        auto text = parse_string();
        if (!text) return std::nullopt;
        return Json::string(std::move(*text));
      }
      // Depth counts the enclosing containers, so a top-level scalar passes even when max_depth_
      // is 0. With max_depth_ 1, [1] is accepted and [[1]] is not.
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      // The number reader refuses whatever is not a digit or minus sign. A trailing comma as in
      // [1,] fails here, because the closing bracket is no number.
      default: return parse_number();
    }
  }

  std::optional<Json> parse_array(std::size_t depth) {
    // Checked before descending, which bounds the recursion and so the stack it uses.
    if (depth > max_depth_) return std::nullopt;
    ++pos_;
    std::vector<Json> items;
    skip_ws();
    // The empty array is settled before the loop, which demands a value on every round.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Json::array(std::move(items));
    }
    while (true) {
      skip_ws();
      auto item = parse_value(depth);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return Json::array(std::move(items));
      }
      return std::nullopt;
    }
  }

  std::optional<Json> parse_object(std::size_t depth) {
    if (depth > max_depth_) return std::nullopt;
    ++pos_;
    Json::Members members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Json::object(std::move(members));
    }
    while (true) {
      skip_ws();
      // This runs after a comma too, so a trailing comma fails on the closing brace.
      if (at_end() || peek() != '"') return std::nullopt;
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_ws();
      if (at_end() || peek() != ':') return std::nullopt;
      ++pos_;
      skip_ws();
      auto value = parse_value(depth);
      if (!value) return std::nullopt;
      // Repeated names are appended, not merged, so count can still see them.
      members.emplace_back(std::move(*key), std::move(*value));
      skip_ws();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return Json::object(std::move(members));
      }
      return std::nullopt;
    }
  }

  std::optional<uint32_t> hex4() {
    // The subtraction cannot wrap, because pos_ never exceeds the size.
    if (s_.size() - pos_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters are refused; they are accepted only as escapes.
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::nullopt;
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto first = hex4();
            if (!first) return std::nullopt;
            uint32_t cp = *first;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // lone low surrogate
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!literal("\\u")) return std::nullopt;
              auto second = hex4();
              if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            append_utf8(cp, out);
            break;
          }
          default: return std::nullopt;
        }
        continue;
      }
      // Unescaped text is copied one whole sequence at a time, so broken UTF-8 fails the parse and
      // never reaches a Json string.
      std::size_t n = utf8_sequence_length(s_.substr(pos_));
      if (n == 0) return std::nullopt;
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // Checks the grammar by hand before converting, so forms strtod would take, such as .5 or 1.,
  // are refused.
  std::optional<Json> parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return std::nullopt;
    std::size_t int_start = pos_;
    // A leading zero stands alone: 01 ends after the 0, and the leftover 1 makes the caller fail.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    std::size_t int_end = pos_;
    bool fraction = false;
    if (!at_end() && peek() == '.') {
      fraction = true;
      ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return std::nullopt;
      while (digit()) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!fraction) {
      uint64_t magnitude = 0;
      // Only the digits are converted, since the sign is kept apart. 18446744073709551615 still
      // fits; one more overflows, and a negative magnitude above 2^63 is turned away, so both fall
      // through to a double.
      auto [end, ec] = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
      if (ec == std::errc{} && end == s_.data() + int_end && (!negative || magnitude <= uint64_t{1} << 63)) {
        return Json::integer_parts(negative, magnitude);
      }
    }
    // strtod needs a terminated string, which a view into the text is not, hence the copy.
    double value = std::strtod(std::string(text).c_str(), nullptr);
    return Json::number(value);
  }

  std::string_view s_;
  std::size_t max_depth_;
  // Index of the next unread byte, at most s_.size(); the substr calls rely on that.
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth).run();
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      // These bytes are U+FFFD in UTF-8. For 0xE2 0x82 0x41 the output is one U+FFFD and then A,
      // since 0x82 belongs to the same fault.
      out.append("\xEF\xBF\xBD");
      // Skip the lead byte and any continuation bytes of the broken sequence as one fault.
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
             utf8_sequence_length(bytes.substr(i)) == 0) {
        ++i;
      }
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

void write_json_string(std::string_view text, std::string& out) { platform::append_json_string(out, text); }

// Appends without clearing out, so the nested calls build one text.
void write_json(const Json& value, std::string& out) {
  switch (value.kind()) {
    case Json::Kind::null: out.append("null"); break;
    case Json::Kind::boolean: out.append(value.as_bool() ? "true" : "false"); break;
    case Json::Kind::integer:
      // Sign and magnitude are written apart, so -2^63 and values above the int64_t range come out
      // exactly.
      if (value.integer_negative()) out.push_back('-');
      out.append(std::to_string(value.integer_magnitude()));
      break;
    case Json::Kind::number: out.append("null"); break;
    case Json::Kind::string: write_json_string(value.as_string(), out); break;
    case Json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(item, out);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(name, out);
        out.push_back(':');
        write_json(member, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write_json(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace quelby::it_helper
