/*
 * Reads and writes JSON one token at a time through two sources and two sinks: a source walks
 * either raw text or an already built json value, and a sink builds either a json value or text.
 * Callers peek at the kind, then read a scalar, or begin a container and loop over next_key or
 * next_element until it reports the end, reading or skipping the member in between. Failures
 * travel back as error strings in std::expected; the text source puts a line and column in its
 * own, and located() adds one to messages that have none. The codecs and read_ functions near the
 * end sit on the source interface, so they work alike for both sources. Nesting is capped by
 * max_depth on the reading side, and redaction keeps found values out of the type and range
 * errors.
 */
#include "host/foundation/json_stream.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "platform/ascii.hpp"
#include "platform/json_string.hpp"

namespace quelby::foundation {

namespace {

using nlohmann::json;

// The four whitespace characters of the JSON grammar. std::isspace would also take vertical tab
// and form feed, which JSON refuses.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using platform::is_ascii_digit;

// Gives 0 to 15 for a hex digit in either case, for example 'c' - 'a' + 10 = 12, and -1 for other
// characters, which hex4 tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- text source --------------------------------------------------------------------------------

class TextSource final : public JsonSource {
 public:
  // For a whole document the origin and the part are the same view and the offset is 0. Both are
  // views, so the text has to outlive the source.
  TextSource(std::string_view text, JsonLimits limits) : TextSource(text, text, 0, limits) {}
  // A source over part of a larger text; places in error texts count from the start of the whole.
  TextSource(std::string_view whole, std::string_view part, std::size_t offset, JsonLimits limits)
      : origin_(whole), offset_(offset), text_(part), limits_(limits) {
    redaction_ = limits.redact_values ? 1 : 0;
  }

  // Decides by the first character and consumes nothing but whitespace, so it can be called
  // repeatedly. The token itself is not checked yet: for "tx" this reports a boolean, and
  // read_bool then fails at the x.
  std::expected<JsonKind, std::string> peek() override {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    switch (text_[pos_]) {
      case '{': return JsonKind::object;
      case '[': return JsonKind::array;
      case '"': return JsonKind::string;
      case 't':
      case 'f': return JsonKind::boolean;
      case 'n': return JsonKind::null;
      default:
        if (text_[pos_] == '-' || is_ascii_digit(text_[pos_])) return JsonKind::number;
        return fail("expected value");
    }
  }

  JsonStatus read_null() override {
    skip_space();
    return literal("null");
  }

  // Whatever does not start with t is matched against "false", so a wrong token is reported by
  // literal() and needs no branch of its own here.
  std::expected<bool, std::string> read_bool() override {
    skip_space();
    if (!at_end() && text_[pos_] == 't') {
      if (auto s = literal("true"); !s) return std::unexpected(s.error());
      return true;
    }
    if (auto s = literal("false"); !s) return std::unexpected(s.error());
    return false;
  }

  std::expected<std::string, std::string> read_string() override {
    skip_space();
    std::string out;
    if (auto s = parse_string(&out); !s) return std::unexpected(s.error());
    return out;
  }

  std::expected<JsonNumber, std::string> read_number() override {
    skip_space();
    return parse_number();
  }

  JsonStatus begin_object() override { return open('{'); }
  JsonStatus begin_array() override { return open('['); }

  // Leaves pos_ just after the colon, so the caller must consume the member's value (read, skip,
  // capture or buffer it) before asking for the next key. An empty optional means the object has
  // ended and is closed. Repeated keys are handed out as they come.
  std::expected<std::optional<std::string>, std::string> next_key() override {
    auto more = next_member('}', "EOF while parsing an object", "expected `,` or `}`");
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<std::string>{};
    if (at_end()) return fail("EOF while parsing an object");
    if (text_[pos_] != '"') return fail("key must be a string");
    std::string key;
    if (auto s = parse_string(&key); !s) return std::unexpected(s.error());
    skip_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (text_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(key));
  }

  std::expected<bool, std::string> next_element() override {
    return next_member(']', "EOF while parsing a list", "expected `,` or `]`");
  }

  // Runs the same checks as real reading, so malformed text is still refused inside a skipped
  // value. It recurses once per nested container; open() bounds that by max_depth. Strings are
  // checked with a null target, which avoids building them.
  JsonStatus skip_value() override {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case JsonKind::null: return read_null();
      case JsonKind::boolean: {
        auto b = read_bool();
        if (!b) return std::unexpected(b.error());
        return {};
      }
      case JsonKind::number: {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case JsonKind::string: return parse_string(nullptr);
      case JsonKind::array: {
        if (auto s = begin_array(); !s) return s;
        for (;;) {
          auto more = next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          if (auto s = skip_value(); !s) return s;
        }
      }
      case JsonKind::object: {
        if (auto s = begin_object(); !s) return s;
        for (;;) {
          auto key = next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) return {};
          if (auto s = skip_value(); !s) return s;
        }
      }
    }
    return {};
  }

  // Skips over the value to find its extent, then returns a second source over just that slice,
  // without copying text. This lets a caller look at a value again later, for instance once a
  // sibling key has been read.
  std::expected<std::unique_ptr<JsonSource>, std::string> buffer_value() override {
    skip_space();
    std::size_t start = pos_;
    if (auto s = skip_value(); !s) return std::unexpected(s.error());
    JsonLimits inner = limits_;
    // Levels already open here count against the inner source too: with max_depth 5 and two
    // containers open, the slice may nest 3 deep. open() keeps open_.size() at or below max_depth,
    // so the subtraction cannot wrap.
    inner.max_depth = limits_.max_depth - open_.size();
    // Asks for the current redaction state instead of copying limits_.redact_values, so the inner
    // source hides values if this one does at this moment.
    inner.redact_values = redacting();
    // The inner source keeps the whole origin and adds its start to the offset, so errors found in
    // the slice still give line and column in the full document.
    return std::unique_ptr<JsonSource>(
        std::make_unique<TextSource>(origin_, text_.substr(start, pos_ - start), offset_ + start, inner));
  }

  // Builds a json tree from the next value by recursion, bounded by the depth check in open(). If
  // it fails midway, out holds whatever was built up to then, so callers should use it only on
  // success.
  JsonStatus capture(json& out) override {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case JsonKind::null:
        out = nullptr;
        return read_null();
      case JsonKind::boolean: {
        auto b = read_bool();
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
      }
      case JsonKind::number: {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        // The number keeps its form in the tree: unsigned, signed or double. A later ValueSource
        // over the result can then report it as the same kind of number.
        if (n->form == JsonNumber::Form::unsigned_integer) out = n->unsigned_value;
        else if (n->form == JsonNumber::Form::negative_integer) out = n->signed_value;
        else out = n->floating_value;
        return {};
      }
      case JsonKind::string: {
        std::string s;
        if (auto st = parse_string(&s); !st) return st;
        out = std::move(s);
        return {};
      }
      case JsonKind::array: {
        out = json::array();
        if (auto s = begin_array(); !s) return s;
        for (;;) {
          auto more = next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          json element;
          if (auto s = capture(element); !s) return s;
          out.push_back(std::move(element));
        }
      }
      case JsonKind::object: {
        out = json::object();
        if (auto s = begin_object(); !s) return s;
        for (;;) {
          auto key = next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) return {};
          json element;
          if (auto s = capture(element); !s) return s;
          // Assignment through operator[] makes the last of several equal keys win: {"a":1,"a":2}
          // is captured as {"a":2}.
          out[std::move(**key)] = std::move(element);
        }
      }
    }
    return {};
  }

  // To be called after the top-level value. The readers stop at the end of their token, so in
  // "null x" the x is noticed here and nowhere earlier.
  JsonStatus finish() override {
    skip_space();
    if (!at_end()) return fail("trailing characters");
    return {};
  }

  // The last character read so far: a value that does not fit ends there.
  // At the start of a line nothing of it was read yet; the next character is named then.
  std::string where() const override {
    std::size_t end = offset_ + pos_;
    if (end < origin_.size() && (end == 0 || origin_[end - 1] == '\n')) ++end;
    return place(end);
  }

 private:
  // Line and column of the character before end in the whole text.
  std::string place(std::size_t end) const {
    // Lines start at 1, and a column is the number of bytes since the last newline, so a two-byte
    // UTF-8 character adds 2. The scan starts from the beginning of the document on each call,
    // which is affordable because it runs when an error text is built.
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (origin_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // State of one open container. first stays true until a member has been announced, which is how
  // next_member knows that no comma is due yet.
  struct Open {
    bool first = true;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  // Adds 1 because place() takes the end just past the named character: for "[1 x" stopped at
  // index 3, the result is column 4. The min keeps the place inside the text at end of input, so
  // "[1," reports column 3, its last character.
  std::unexpected<std::string> fail(std::string_view message) const {
    // A syntax error names the character it stopped at.
    return std::unexpected(std::string(message) + place(std::min(offset_ + pos_ + 1, offset_ + text_.size())));
  }

  // Matches character by character so that pos_ rests on the first mismatch and the error names
  // it. What follows the word is not looked at; in "nullx" the x is left for next_member or
  // finish() to refuse.
  JsonStatus literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (text_[pos_] != c) return fail("expected ident");
      ++pos_;
    }
    return {};
  }

  JsonStatus open(char c) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value");
    if (text_[pos_] != c) return fail("expected value");
    // open_.size() is the current depth. With max_depth 2, "[[[" fails at the third bracket, and a
    // limit of 0 refuses even the outermost container. This cap is also what bounds the recursion
    // in skip_value and capture.
    if (open_.size() + 1 > limits_.max_depth) return fail("recursion limit exceeded");
    ++pos_;
    open_.push_back({});
    return {};
  }

  // Moves to the next member of the innermost container; false (and the container closed) at its end.
  std::expected<bool, std::string> next_member(char close, std::string_view eof, std::string_view expected) {
    skip_space();
    if (at_end()) return fail(eof);
    Open& top = open_.back();
    // Tested before the first flag, so that "[]" and "{}" end at once instead of announcing a
    // member. top refers to the popped entry afterwards and must not be used past pop_back.
    if (text_[pos_] == close) {
      ++pos_;
      open_.pop_back();
      return false;
    }
    if (top.first) {
      top.first = false;
      return true;
    }
    if (text_[pos_] != ',') return fail(expected);
    ++pos_;
    skip_space();
    if (at_end()) return fail(eof);
    // Without this check "[1,]" would announce a member that is not there, and the caller would
    // fail with the less helpful "expected value".
    if (text_[pos_] == close) return fail("trailing comma");
    return true;
  }

  // Walks the JSON number grammar by hand first, because std::from_chars accepts forms that JSON
  // refuses, such as leading zeros. Whitespace must already be skipped, since the lexeme starts at
  // pos_. The conversion afterwards works on text known to be well formed.
  std::expected<JsonNumber, std::string> parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (!at_end() && text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value");
    // A leading 0 must stand alone: "0", "0.5" and "0e1" pass, "01" is refused.
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_ascii_digit(text_[pos_])) return fail("invalid number");
    } else if (is_ascii_digit(text_[pos_])) {
      while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
    } else {
      return fail("invalid number");
    }
    bool floating = false;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end() || !is_ascii_digit(text_[pos_])) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
      floating = true;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_ascii_digit(text_[pos_])) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && is_ascii_digit(text_[pos_])) ++pos_;
      floating = true;
    }
    std::string_view lexeme = text_.substr(start, pos_ - start);
    const char* first = lexeme.data();
    const char* last = lexeme.data() + lexeme.size();
    JsonNumber number;
    if (!floating) {
      if (!negative) {
        // On success the form is left at its default, so that default has to be unsigned_integer.
        auto [ptr, ec] = std::from_chars(first, last, number.unsigned_value);
        if (ec == std::errc() && ptr == last) return number;
      } else {
        auto [ptr, ec] = std::from_chars(first, last, number.signed_value);
        if (ec == std::errc() && ptr == last) {
          number.form = JsonNumber::Form::negative_integer;
          // "-0" parses to the integer 0, which has no sign. The flag keeps it, so read_double can
          // give -0.0 and describe_number can print `-0`.
          number.negative_zero = number.signed_value == 0;
          return number;
        }
      }
      // Integers beyond 64 bits read as doubles, as common JSON readers do.
    }
    // Reached by numbers with a fraction or exponent, and by integers that did not fit.
    // 18446744073709551616, one more than the largest 64-bit unsigned value, becomes a double
    // here, so the integer readers later refuse it as a floating point.
    number.form = JsonNumber::Form::floating;
    auto [ptr, ec] = std::from_chars(first, last, number.floating_value);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as (signed) zero; overflow is refused.
      std::string copy(lexeme);
      // from_chars reports the same error for too large and too small and gives no value, so
      // strtod is used to tell them apart: "1e400" gives infinity and is refused, "1e-400" gives 0
      // and is kept. strtod needs a terminated string, hence the copy.
      double value = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(value)) return fail("number out of range");
      number.floating_value = value;
    } else if (ec != std::errc() || ptr != last) {
      return fail("invalid number");
    }
    return number;
  }

  // Parses a string at pos_ (which holds the opening quote) into out, or only checks it.
  JsonStatus parse_string(std::string* out) {
    if (at_end() || text_[pos_] != '"') return fail("expected value");
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (pos_ < text_.size()) {
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out) out->append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // Multi-byte sequences are validated before they are copied, so raw bytes of 0x80 and up
        // reach out only as part of a valid sequence.
        auto step = decode_utf8_step(text_.substr(pos_));
        if (!step.valid) return fail("invalid unicode code point");
        if (out) out->append(text_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      // Backslash.
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::unexpected(unit.error());
          char32_t scalar = *unit;
          // A low surrogate is valid only as the second half of a pair, where the code below
          // consumes it. One that arrives here has no high half before it.
          if (scalar >= 0xDC00 && scalar <= 0xDFFF) return fail("lone surrogate in hex escape");
          if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
              // Tells text that ends too early from text that is wrong. If nothing or just a
              // backslash is left after the high surrogate, the second escape may have been cut
              // off, and the error is an EOF; with other characters there it is a lone surrogate.
              bool cut = text_.size() - pos_ < 2 && text_.substr(pos_) == std::string_view("\\u").substr(0, text_.size() - pos_);
              return fail(cut ? "EOF while parsing a string" : "lone surrogate in hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone surrogate in hex escape");
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (out) append_utf8(*out, scalar);
          // Goes straight to the next run; falling through would also push plain, which is still 0
          // for this escape.
          continue;
        }
        default:
          // The escape character was already consumed by pos_++, so step back to make the error
          // name it and not the one after it.
          --pos_;
          return fail("invalid escape");
      }
      if (out) out->push_back(plain);
    }
  }

  std::expected<char32_t, std::string> hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      int digit = hex_value(text_[pos_]);
      if (digit < 0) return fail("invalid escape");
      value = value * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return value;
  }

  std::string_view origin_;  // the whole text, for places in error texts
  std::size_t offset_ = 0;   // where text_ starts in origin_
  std::string_view text_;
  JsonLimits limits_;
  // Index into text_, not origin_; offset_ + pos_ is the matching place in the whole text.
  std::size_t pos_ = 0;
  // One entry per container begun and not yet ended, innermost last. Its size is the nesting
  // depth.
  std::vector<Open> open_;
};

// ---- value source -------------------------------------------------------------------------------

class ValueSource final : public JsonSource {
 public:
  // Stores a pointer to root without copying, so the json value must outlive the source and must
  // not be changed while it is read.
  ValueSource(const json& root, JsonLimits limits) : next_(&root), limits_(limits) {
    redaction_ = limits.redact_values ? 1 : 0;
  }

  std::expected<JsonKind, std::string> peek() override {
    if (!next_) return std::unexpected(std::string("EOF while parsing a value"));
    switch (next_->type()) {
      case json::value_t::null:
      case json::value_t::discarded: return JsonKind::null;
      case json::value_t::boolean: return JsonKind::boolean;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: return JsonKind::number;
      case json::value_t::string: return JsonKind::string;
      case json::value_t::array:
      // Binary data has no JSON form. It is announced as an array, and since next_element tests
      // is_array(), it then reads as an empty one.
      case json::value_t::binary: return JsonKind::array;
      case json::value_t::object: return JsonKind::object;
    }
    return JsonKind::null;
  }

  JsonStatus read_null() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    return {};
  }

  std::expected<bool, std::string> read_bool() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    // A node of another type reads as false here, as an empty string in read_string and as 0.0 in
    // read_number. Callers therefore peek first, as the codecs below do.
    return (*node)->is_boolean() && (*node)->get<bool>();
  }

  std::expected<std::string, std::string> read_string() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    if (!(*node)->is_string()) return std::string();
    return (*node)->get<std::string>();
  }

  std::expected<JsonNumber, std::string> read_number() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    const json& v = **node;
    JsonNumber number;
    if (v.is_number_unsigned()) {
      number.unsigned_value = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      auto value = v.get<std::int64_t>();
      // A json value can hold 5 as a signed integer. Moving non-negative values to the unsigned
      // form makes this source report them as the text source does, so the readers need not care
      // where a number came from.
      if (value >= 0) {
        number.unsigned_value = static_cast<std::uint64_t>(value);
      } else {
        number.form = JsonNumber::Form::negative_integer;
        number.signed_value = value;
      }
    } else {
      number.form = JsonNumber::Form::floating;
      number.floating_value = v.is_number() ? v.get<double>() : 0.0;
    }
    return number;
  }

  JsonStatus begin_object() override { return open(); }
  JsonStatus begin_array() override { return open(); }

  std::expected<std::optional<std::string>, std::string> next_key() override {
    Frame& top = frames_.back();
    // get_ref throws if the node is not an object, so next_key belongs only after begin_object on
    // a value that peek reported as an object.
    const auto& object = top.node->get_ref<const json::object_t&>();
    if (top.it == object.end()) {
      frames_.pop_back();
      return std::optional<std::string>{};
    }
    // Makes the member's value the pending node for the next read, then moves the iterator on, so
    // the frame already points to the following member while this one is handled.
    next_ = &top.it->second;
    std::string key = top.it->first;
    ++top.it;
    return std::optional<std::string>(std::move(key));
  }

  std::expected<bool, std::string> next_element() override {
    Frame& top = frames_.back();
    if (!top.node->is_array() || top.index >= top.node->size()) {
      frames_.pop_back();
      return false;
    }
    next_ = &(*top.node)[top.index++];
    return true;
  }

  // The tree is already parsed, so dropping the pending pointer skips the whole value, however
  // large it is.
  JsonStatus skip_value() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    return {};
  }

  std::expected<std::unique_ptr<JsonSource>, std::string> buffer_value() override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    JsonLimits inner = limits_;
    inner.max_depth = limits_.max_depth - frames_.size();
    inner.redact_values = redacting();
    return std::unique_ptr<JsonSource>(std::make_unique<ValueSource>(**node, inner));
  }

  JsonStatus capture(json& out) override {
    auto node = take();
    if (!node) return std::unexpected(node.error());
    // Copying a value recurses once per level, so the nesting cap must hold before the copy.
    if (!within_depth(**node, limits_.max_depth - std::min(limits_.max_depth, frames_.size())))
      return std::unexpected(std::string("recursion limit exceeded"));
    out = **node;
    return {};
  }

  // A single json value cannot have anything trailing it, and it has no text position, so where()
  // is empty too.
  JsonStatus finish() override { return {}; }
  std::string where() const override { return {}; }

 private:
  // One open container with the position in it. Objects advance it; arrays advance index, and for
  // them the iterator stays unset.
  struct Frame {
    const json* node;
    json::object_t::const_iterator it{};
    std::size_t index = 0;
  };

  // Hands out the pending node once. Clearing next_ makes a second read without a next_key or
  // next_element in between fail with an error instead of returning the same value twice.
  std::expected<const json*, std::string> take() {
    if (!next_) return std::unexpected(std::string("EOF while parsing a value"));
    const json* node = next_;
    next_ = nullptr;
    return node;
  }

  JsonStatus open() {
    // Checked before take(), so a refused container is still the pending node.
    if (frames_.size() + 1 > limits_.max_depth) return std::unexpected(std::string("recursion limit exceeded"));
    auto node = take();
    if (!node) return std::unexpected(node.error());
    Frame frame{*node};
    if ((*node)->is_object()) frame.it = (*node)->get_ref<const json::object_t&>().begin();
    frames_.push_back(frame);
    return {};
  }

  // True when no container in value lies more than budget levels deep (a scalar takes none), found
  // without recursion.
  static bool within_depth(const json& value, std::size_t budget) {
    // An explicit stack of nodes, each with the number of containers around it. The check has to
    // work on trees too deep to recurse into, as it guards the recursive copy in capture.
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
      auto [node, depth] = pending.back();
      pending.pop_back();
      if (!node->is_structured()) continue;
      if (depth + 1 > budget) return false;
      if (node->is_object()) {
        for (const auto& [name, member] : node->get_ref<const json::object_t&>()) pending.emplace_back(&member, depth + 1);
      } else {
        for (const auto& element : node->get_ref<const json::array_t&>()) pending.emplace_back(&element, depth + 1);
      }
    }
    return true;
  }

  // The value to be read next, or null once it has been taken. Set by the constructor, next_key
  // and next_element.
  const json* next_;
  JsonLimits limits_;
  std::vector<Frame> frames_;
};

// ---- value sink ---------------------------------------------------------------------------------

class ValueSink final : public JsonSink {
 public:
  explicit ValueSink(json& out) : root_(out) {}
  void begin_object() override { stack_.push_back(insert(json::object())); }
  void key(std::string_view name) override { key_ = name; }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { stack_.push_back(insert(json::array())); }
  void end_array() override { stack_.pop_back(); }
  void null() override { insert(nullptr); }
  void boolean(bool value) override { insert(value); }
  void unsigned_integer(std::uint64_t value) override { insert(value); }
  void signed_integer(std::int64_t value) override { insert(value); }
  void floating(double value) override {
    // JSON has no infinity or NaN, so both are stored as null, which matches what JsonTextSink
    // writes.
    if (std::isfinite(value)) insert(value);
    else insert(nullptr);
  }
  void string(std::string_view value) override { insert(std::string(value)); }

 private:
  // Puts the value in the root, under the last key, or at the end of the array, and returns where
  // it now lives so that begin_object and begin_array can push that address. With an empty stack
  // it replaces the root, so a second top-level value overwrites the first.
  json* insert(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_object()) {
      json& slot = top[key_];
      slot = std::move(value);
      return &slot;
    }
    top.push_back(std::move(value));
    return &top.back();
  }
  json& root_;
  // Addresses of the open containers, innermost last. Only the innermost one grows, and its
  // children are closed by then, so a reallocation when an array grows does not move a container
  // listed here.
  std::vector<json*> stack_;
  // One key is enough without a stack: insert uses it when the member's value starts, before a
  // nested object can set its own keys.
  std::string key_;
};

std::string expected_clause(std::string_view expected) { return ", expected " + std::string(expected); }

}  // namespace

// ---- public functions ---------------------------------------------------------------------------

std::unique_ptr<JsonSource> make_text_source(std::string_view text, JsonLimits limits) {
  // The source keeps a view of text, and so do the sources made by its buffer_value. The
  // characters must stay alive for all of them.
  return std::make_unique<TextSource>(text, limits);
}

std::unique_ptr<JsonSource> make_value_source(const json& value, JsonLimits limits) {
  // Holds a pointer to value, so passing a temporary would leave the source dangling once the
  // statement ends.
  return std::make_unique<ValueSource>(value, limits);
}

// The sink writes straight into out through a reference; out must outlive it and is incomplete
// until the outermost container is ended.
std::unique_ptr<JsonSink> make_value_sink(json& out) { return std::make_unique<ValueSink>(out); }

// Replays a finished json value as sink events, recursing once per nesting level. Binary and
// discarded nodes have no JSON text and are sent as null.
void JsonSink::value(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      begin_object();
      for (const auto& [name, member] : v.get_ref<const json::object_t&>()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    case json::value_t::array:
      begin_array();
      for (const auto& element : v) value(element);
      end_array();
      return;
    case json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case json::value_t::boolean: boolean(v.get<bool>()); return;
    case json::value_t::number_integer: signed_integer(v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: floating(v.get<double>()); return;
    case json::value_t::binary:
    case json::value_t::null:
    case json::value_t::discarded: null(); return;
  }
}

// base_indent is in levels of two spaces and applies to the lines after the first, for output
// placed inside already indented text.
JsonTextSink::JsonTextSink(JsonLayout layout, std::size_t base_indent) : layout_(layout), base_indent_(base_indent) {}

// Writes the separator due before a key, an array element or a container. A value right after its
// key needs none: key() has already counted the member and written the comma, so the flag is
// cleared and nothing else happens. At top level counts_ is empty and nothing is written.
void JsonTextSink::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == JsonLayout::pretty) {
    out_.push_back('\n');
    // Example with base_indent 0: in {"a":1} the key has one open container, so it gets 2 spaces;
    // a key one object deeper gets 4.
    out_.append(2 * (base_indent_ + counts_.size()), ' ');
  }
}

void JsonTextSink::open(char c) {
  before_value();
  out_.push_back(c);
  counts_.push_back(0);
}

// The count is popped before indenting, so the closing bracket lines up with the line that opened
// the container. With no members the newline is left out, and an empty container prints as {} or
// [] in the pretty layout too.
void JsonTextSink::close(char c) {
  std::size_t members = counts_.back();
  counts_.pop_back();
  if (layout_ == JsonLayout::pretty && members > 0) {
    out_.push_back('\n');
    out_.append(2 * (base_indent_ + counts_.size()), ' ');
  }
  out_.push_back(c);
}

void JsonTextSink::begin_object() { open('{'); }
void JsonTextSink::end_object() { close('}'); }
void JsonTextSink::begin_array() { open('['); }
void JsonTextSink::end_array() { close(']'); }

void JsonTextSink::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(layout_ == JsonLayout::pretty ? ": " : ":");
  // Tells before_value that the next call supplies this key's value. The caller must write exactly
  // one value before the next key.
  after_key_ = true;
}

void JsonTextSink::null() {
  before_value();
  out_.append("null");
}

void JsonTextSink::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonTextSink::unsigned_integer(std::uint64_t value) {
  before_value();
  // The longest results have 20 characters: the 20 digits of the largest unsigned value, or 19
  // digits and a sign for the smallest signed one. to_chars therefore cannot run out of room, and
  // ec is not looked at.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonTextSink::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonTextSink::floating(double value) {
  before_value();
  if (std::isfinite(value)) out_.append(format_double(value));
  else out_.append("null");
}

void JsonTextSink::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void append_json_string(std::string& out, std::string_view value) { platform::append_json_string(out, value); }

std::string json_string(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

// Shortens a string for an error text to at most 128 bytes, plus the ellipsis, without splitting a
// UTF-8 character. If 127 bytes are taken and a 3-byte character follows, 130 exceeds the limit
// and the cut stays at 127. A byte that does not decode counts as length 1, so the loop moves on.
std::string quoted_excerpt(std::string_view value) {
  constexpr std::size_t max_bytes = 128;
  if (value.size() <= max_bytes) return std::string(value);
  std::size_t end = 0;
  while (end < value.size()) {
    auto step = decode_utf8_step(value.substr(end));
    std::size_t length = step.valid ? step.length : 1;
    if (end + length > max_bytes) break;
    end += length;
  }
  return std::string(value.substr(0, end)) + "\u2026";
}

std::string format_double(double value) {
  char buffer[400];
  double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-5 up to just below 1e16 are written without an exponent; outside
  // that range to_chars picks the shorter notation, so 1e16 becomes "1e+16".
  bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  auto [end, ec] = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                         : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // Marks the text as a floating point number, so that 1.0 prints as "1.0" and not "1", which
  // would read back as an integer. The n and i in the set leave "nan" and "inf" as they are.
  if (text.find_first_of(".eEni") == std::string::npos) text.append(".0");
  return text;
}

bool has_location(std::string_view message) {
  // " at line <digits> column <digits>" at the very end.
  auto digits_back = [&](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && is_ascii_digit(message[start - 1])) --start;
    return start;
  };
  std::size_t column_start = digits_back(message.size());
  if (column_start == message.size()) return false;
  std::string_view column_word = " column ";
  if (column_start < column_word.size() ||
      message.substr(column_start - column_word.size(), column_word.size()) != column_word)
    return false;
  std::size_t line_end = column_start - column_word.size();
  std::size_t line_start = digits_back(line_end);
  std::string_view line_word = " at line ";
  return line_start != line_end && line_start >= line_word.size() &&
         message.substr(line_start - line_word.size(), line_word.size()) == line_word;
}

// Errors from the text source already carry their place, while those built by the codecs do not.
// The check keeps a second location from being added when both kinds pass through here. For a
// value source where() is empty and the message stays as it is.
std::string located(const JsonSource& source, std::string message) {
  if (has_location(message)) return message;
  return message + source.where();
}

std::string describe_number(const JsonNumber& number) {
  switch (number.form) {
    case JsonNumber::Form::unsigned_integer: return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Form::negative_integer:
      // signed_value is 0 for negative zero and would print without its sign, so that case has its
      // own text.
      return number.negative_zero ? "integer `-0`" : "integer `" + std::to_string(number.signed_value) + "`";
    case JsonNumber::Form::floating: return "floating point `" + format_double(number.floating_value) + "`";
  }
  return {};
}

std::string invalid_type_number(const JsonNumber& number, std::string_view expected) {
  return "invalid type: " + describe_number(number) + expected_clause(expected);
}

namespace {
// What was found, without the value itself.
std::string number_kind(const JsonNumber& number) {
  return number.form == JsonNumber::Form::floating ? "floating point" : "integer";
}
// Under redaction the message says "integer" or "floating point" and leaves the digits out.
std::string found_number(const JsonSource& source, const JsonNumber& number) {
  return source.redacting() ? number_kind(number) : describe_number(number);
}
}  // namespace

// Builds the message for a value of the wrong kind. Scalars are consumed on the way, which checks
// them and moves where() to their end; if that read fails, its own error is returned instead.
// Arrays and objects are named without being entered, so they are still unread afterwards.
std::string invalid_type(JsonSource& source, std::string_view expected) {
  auto kind = source.peek();
  if (!kind) return kind.error();
  const bool redact = source.redacting();
  std::string found;
  switch (*kind) {
    case JsonKind::null: {
      if (auto s = source.read_null(); !s) return s.error();
      found = "null";
      break;
    }
    case JsonKind::boolean: {
      auto b = source.read_bool();
      if (!b) return b.error();
      found = redact ? "boolean" : *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonKind::number: {
      auto n = source.read_number();
      if (!n) return n.error();
      found = found_number(source, *n);
      break;
    }
    case JsonKind::string: {
      auto s = source.read_string();
      if (!s) return s.error();
      // The excerpt is taken before quoting, so the cut cannot fall inside an escape sequence.
      found = redact ? "string" : "string " + json_string(quoted_excerpt(*s));
      break;
    }
    case JsonKind::array: found = "sequence"; break;
    case JsonKind::object: found = "map"; break;
  }
  return "invalid type: " + found + expected_clause(expected);
}

JsonStatus JsonCodec<bool>::read(JsonSource& in, bool& value) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::boolean) return std::unexpected(invalid_type(in, "a boolean"));
  auto b = in.read_bool();
  if (!b) return std::unexpected(b.error());
  // Assigned only after the read succeeded; on failure the caller's value keeps what it had. The
  // other readers below do the same.
  value = *b;
  return {};
}

JsonStatus JsonCodec<std::string>::read(JsonSource& in, std::string& value) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::string) return std::unexpected(invalid_type(in, "a string"));
  auto s = in.read_string();
  if (!s) return std::unexpected(s.error());
  value = std::move(*s);
  return {};
}

// name is both the type's name and the expected part of the message. With max 255 and name "u8",
// 300 gives "invalid value: integer `300`, expected u8". Fractions are refused even when whole:
// 3.0 is an invalid type.
JsonStatus read_unsigned(JsonSource& in, std::uint64_t max, std::string_view name, std::uint64_t& value) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::number) return std::unexpected(invalid_type(in, name));
  auto n = in.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->form) {
    case JsonNumber::Form::unsigned_integer:
      if (n->unsigned_value > max)
        return std::unexpected("invalid value: " + found_number(in, *n) + expected_clause(name));
      value = n->unsigned_value;
      return {};
    // Covers -0 as well, since it is parsed in the negative form.
    case JsonNumber::Form::negative_integer:
      return std::unexpected("invalid value: " + found_number(in, *n) + expected_clause(name));
    case JsonNumber::Form::floating: break;
  }
  if (in.redacting()) return std::unexpected("invalid type: " + number_kind(*n) + expected_clause(name));
  return std::unexpected(invalid_type_number(*n, name));
}

JsonStatus read_signed(JsonSource& in, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& value) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::number) return std::unexpected(invalid_type(in, name));
  auto n = in.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->form) {
    case JsonNumber::Form::unsigned_integer:
      // Non-negative input is checked against max alone and negative input against min alone, so
      // the range has to include zero. The comparison is made unsigned because the input may
      // exceed the signed range; a negative max would turn into a huge bound in the cast.
      if (n->unsigned_value > static_cast<std::uint64_t>(max))
        return std::unexpected("invalid value: " + found_number(in, *n) + expected_clause(name));
      value = static_cast<std::int64_t>(n->unsigned_value);
      return {};
    case JsonNumber::Form::negative_integer:
      if (n->signed_value < min)
        return std::unexpected("invalid value: " + found_number(in, *n) + expected_clause(name));
      value = n->signed_value;
      return {};
    case JsonNumber::Form::floating: break;
  }
  if (in.redacting()) return std::unexpected("invalid type: " + number_kind(*n) + expected_clause(name));
  return std::unexpected(invalid_type_number(*n, name));
}

JsonStatus read_double(JsonSource& in, double& value) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::number) return std::unexpected(invalid_type(in, "f64"));
  auto n = in.read_number();
  if (!n) return std::unexpected(n.error());
  switch (n->form) {
    // Integers are accepted where a double is wanted. Above 2^53 the conversion may round to the
    // nearest double.
    case JsonNumber::Form::unsigned_integer: value = static_cast<double>(n->unsigned_value); break;
    case JsonNumber::Form::negative_integer:
      // Converting the integer 0 would give +0.0, so the sign of "-0" is put back here.
      value = n->negative_zero ? -0.0 : static_cast<double>(n->signed_value);
      break;
    case JsonNumber::Form::floating: value = n->floating_value; break;
  }
  return {};
}

}  // namespace quelby::foundation
