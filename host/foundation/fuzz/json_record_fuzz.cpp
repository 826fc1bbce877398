// Fuzz target for the strict JSON reader, the saved message form, the catalog reader and the UTF-8
// helpers. Invariants: nothing crashes or leaks; whatever reads is written, and the written text reads
// back to a value that writes the same text again.
//
// With libFuzzer: build with -DQUELBY_LIBFUZZER -fsanitize=fuzzer,address.
// Without it, the same file is a standalone driver (fuzz_driver.hpp; build it with the sanitizers of
// the debug build). Its built-in seeds are below; seeds/json_record holds inputs a coverage-guided
// run found, which reach deeper than the built-in ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "host/foundation/catalog_table.hpp"
#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::foundation::fuzz {

enum class Mode { off, on, later };
// The parameter carries only a type, so each enum can have its own overload under the same name.
// The table is built on the first call and shared afterwards.
inline const EnumWords<Mode>& json_words(std::type_identity<Mode>) {
  static const EnumWords<Mode> words{"Mode", {{Mode::off, "off"}, {Mode::on, "on"}, {Mode::later, "later"}}};
  return words;
}

// Used by Outer both in a list and as an optional member, so nested records are read and written
// too.
struct Inner {
  std::string name;
  std::uint32_t count = 0;
  std::optional<bool> flag;
};
inline const RecordSchema<Inner>& json_schema(std::type_identity<Inner>) {
  static const RecordSchema<Inner> schema{"Inner", {
                                                       field("name", &Inner::name).required(),
                                                       field("count", &Inner::count),
                                                       field("flag", &Inner::flag),
                                                   }};
  return schema;
}

// Holds one member for each kind of value under test: integers of several widths, a double, an
// enum, lists, optionals, maps and free JSON. A kind added here also needs a line in the schema
// below.
struct Outer {
  std::string text = "t";
  std::uint8_t small = 2;
  std::uint16_t medium = 0;
  std::uint64_t big = 0;
  std::int64_t signed_value = 0;
  double real = 0;
  bool on = false;
  Mode mode = Mode::off;
  std::vector<Inner> items;
  std::vector<std::string> words;
  std::optional<Inner> maybe;
  // Three states fit here: no outer value, an outer value holding none, and a string. A single
  // optional could not keep the first two apart.
  std::optional<std::optional<std::string>> two_level;
  std::map<std::string, NativeError> params;
  std::map<std::string, nlohmann::json> attrs;
  NativeError message;
};
inline const RecordSchema<Outer>& json_schema(std::type_identity<Outer>) {
  // The order of the fields matters: the second seed is an array whose 15 values line up with
  // these 15 fields, "s" for text, 1 for small and so on. Moving a field means moving its value
  // there.
  static const RecordSchema<Outer> schema{"Outer", {
                                                       field("text", &Outer::text),
                                                       field("small", &Outer::small),
                                                       field("medium", &Outer::medium),
                                                       field("big", &Outer::big),
                                                       field("signed", &Outer::signed_value),
                                                       field("real", &Outer::real),
                                                       field("on", &Outer::on),
                                                       field("mode", &Outer::mode),
                                                       field("items", &Outer::items),
                                                       field("words", &Outer::words),
                                                       field("maybe", &Outer::maybe).omit_when_none(),
                                                       field("twoLevel", &Outer::two_level).omit_when_none(),
                                                       field("params", &Outer::params).omit_when_empty(),
                                                       field("attrs", &Outer::attrs),
                                                       field("message", &Outer::message),
                                                   }};
  return schema;
}

// Input that does not read as T is a normal outcome and ends the check. What is written is
// compared with a second writing, not with the input, because spacing and key order may differ:
// attrs given as "b", "a" are held in a std::map as "a", "b". Comparing texts also spares T an
// equality operator.
template <class T>
void round_trip(std::string_view text) {
  auto first = read_json_text<T>(text);
  if (!first) return;
  for (auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
    std::string written = write_json_text(*first, layout);
    auto second = read_json_text<T>(written);
    if (!second) {
      // std::cerr flushes after each output, so the text is visible before abort, which need not
      // flush buffers.
      std::cerr << "written text does not read back: " << second.error() << "\n" << written << "\n";
      std::abort();
    }
    if (write_json_text(*second, layout) != written) {
      std::cerr << "round trip changed the text:\n" << written << "\n";
      std::abort();
    }
    // The value form must agree with the text form.
    nlohmann::json value;
    write_json_value(*first, value);
    auto from_value = read_json_value<T>(value);
    if (!from_value || write_json_text(*from_value) != write_json_text(*first)) {
      std::cerr << "value form disagrees:\n" << written << "\n";
      std::abort();
    }
  }
}

// Each input goes through every reader, whatever form it was meant for. Calls whose result is
// dropped are there only to bring out crashes and sanitizer reports.
void run_one(std::string_view text) {
  round_trip<Outer>(text);
  round_trip<NativeError>(text);
  round_trip<nlohmann::json>(text);
  (void)read_catalog_table(text);
  std::string lossy = utf8_lossy(text);
  // Replacing bad bytes must leave valid UTF-8, and the strict decoder must accept exactly what
  // the validator accepts.
  if (!is_valid_utf8(lossy) || decode_utf8(text).has_value() != is_valid_utf8(text)) std::abort();
  // Counting in the repaired text and decoding the original bytes are two routes to one number, so
  // both must replace bad bytes alike.
  if (scalar_count(lossy) != decode_utf8_lossy(text).size()) std::abort();
  auto utf16 = utf8_to_utf16_lossy(text);
  // The strict way back must succeed, since the lossy step leaves no lone surrogates. U+1F600, for
  // example, goes from four bytes to two units and back to four bytes.
  if (utf16_to_utf8(utf16).value_or("") != lossy) std::abort();
  (void)trim_unicode_white_space(text);
  (void)first_scalars(text, text.size() / 2);
}

}  // namespace quelby::foundation::fuzz

// Compiled in both builds. The view covers exactly size bytes without a copy and has no
// terminating zero.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quelby::foundation::fuzz::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUELBY_LIBFUZZER
namespace {

// main checks the first two entries by index, so they must stay readable as Outer. Adjacent
// literals join into one seed and a comma ends it. The first seed mixes both record forms, with
// ["m",4,true] as an Inner by position.
const std::string_view seeds[] = {
    R"({"text":"a","small":255,"medium":1,"big":18446744073709551615,"signed":-5,"real":1.5e-3,"on":true,)"
    R"("mode":{"later":null},"items":[{"name":"n","count":3,"flag":null},["m",4,true]],"words":["x","\u00e9"],)"
    R"("maybe":{"name":"q"},"twoLevel":null,"params":{"p":{"code":"c","params":{"i":"v"},"text":"t"}},)"
    R"("attrs":{"b":[1,2.5,{"z":null}],"a":"\ud83d\ude00"},"message":"plain"})",
    R"(["s",1,2,3,4,5.0,false,"on",[],[],null,"x",{},{},{"code":"c"}])",
    R"({"published":["en","de"],"messages":{"en":{"k":"v"},"de":{"k":"w","k":"x"}},"extra":[true]})",
    R"({"code":"native.a","params":{"x":{"code":"native.b","params":{},"text":"t"}},"text":"T"})",
    "\"caf\xc3\xa9 \\n \\\" \\\\ \\u0001\"",
    "[[[[[[[[[[{}]]]]]]]]]]",
};

void run(std::string_view input) { quelby::foundation::fuzz::run_one(input); }

}  // namespace

// Left out under libFuzzer, which brings its own main.
int main(int argc, char** argv) {
  // The seeds must read, or the round-trip checks would never run.
  if (auto outer = quelby::foundation::read_json_text<quelby::foundation::fuzz::Outer>(seeds[0]); !outer) {
    std::fprintf(stderr, "first seed does not read: %s\n", outer.error().c_str());
    return 1;
  }
  // Covers the positional form of the record, which the first seed uses only for an Inner.
  if (!quelby::foundation::read_json_text<quelby::foundation::fuzz::Outer>(seeds[1])) return 1;
  // The driver runs and mutates these seeds only with --random; otherwise it runs just the files
  // named on the command line.
  return quelby::fuzz::run_fuzz_driver(argc, argv, run, seeds);
}
#endif
