// Fuzz target for the strict JSON reader, the saved message form, the catalog reader and the UTF-8
// helpers. Invariants: nothing crashes or leaks; whatever reads is written, and the written text reads
// back to a value that writes the same text again.
//
// With libFuzzer: build with -DQUELBY_LIBFUZZER -fsanitize=fuzzer,address.
// Without it, the same file is a standalone driver (build it with the sanitizers of the debug build):
//   json_record_fuzz FILE...            runs each file once
//   json_record_fuzz --random N [SEED]  runs N mutations of built-in seed documents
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
#include "host/foundation/json_record.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::foundation::fuzz {

enum class Mode { off, on, later };
inline const EnumWords<Mode>& json_words(std::type_identity<Mode>) {
  static const EnumWords<Mode> words{"Mode", {{Mode::off, "off"}, {Mode::on, "on"}, {Mode::later, "later"}}};
  return words;
}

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
  std::optional<std::optional<std::string>> two_level;
  std::map<std::string, NativeError> params;
  std::map<std::string, nlohmann::json> attrs;
  NativeError message;
};
inline const RecordSchema<Outer>& json_schema(std::type_identity<Outer>) {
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

template <class T>
void round_trip(std::string_view text) {
  auto first = read_json_text<T>(text);
  if (!first) return;
  for (auto layout : {JsonLayout::compact, JsonLayout::pretty}) {
    std::string written = write_json_text(*first, layout);
    auto second = read_json_text<T>(written);
    if (!second) {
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

void run_one(std::string_view text) {
  round_trip<Outer>(text);
  round_trip<NativeError>(text);
  round_trip<nlohmann::json>(text);
  (void)read_catalog_table(text);
  std::string lossy = utf8_lossy(text);
  if (!is_valid_utf8(lossy) || decode_utf8(text).has_value() != is_valid_utf8(text)) std::abort();
  if (scalar_count(lossy) != decode_utf8_lossy(text).size()) std::abort();
  auto utf16 = utf8_to_utf16_lossy(text);
  if (utf16_to_utf8(utf16).value_or("") != lossy) std::abort();
  (void)trim_unicode_white_space(text);
  (void)first_scalars(text, text.size() / 2);
}

}  // namespace quelby::foundation::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quelby::foundation::fuzz::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUELBY_LIBFUZZER
namespace {

const char* const seeds[] = {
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

void mutate(std::string& s, std::mt19937_64& rng) {
  static const char tokens[] = "{}[]:,\"\\nult0123456789-+.eE \t\r\n\x80\xc3\xed\xf4\xff";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // insert a structural or odd byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), tokens[rng() % (sizeof tokens - 1)]);
        break;
      case 1:  // delete a run
        if (!s.empty()) s.erase(std::min(pos, s.size() - 1), 1 + rng() % 4);
        break;
      case 2:  // replace with a random byte
        if (!s.empty()) s[std::min(pos, s.size() - 1)] = static_cast<char>(rng() & 0xFF);
        break;
      case 3: {  // duplicate a slice
        if (s.empty()) break;
        std::size_t start = rng() % s.size();
        std::size_t length = std::min<std::size_t>(rng() % 16, s.size() - start);
        s.insert(pos, s.substr(start, length));
        break;
      }
      default:  // splice another seed's tail
        s = s.substr(0, pos) + std::string(seeds[rng() % std::size(seeds)]).substr(rng() % 8);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--random") {
    long runs = std::atol(argv[2]);
    std::mt19937_64 rng(argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
    for (const char* seed : seeds) quelby::foundation::fuzz::run_one(seed);
    // The seeds must read, or the round-trip checks would never run.
    if (auto outer = quelby::foundation::read_json_text<quelby::foundation::fuzz::Outer>(seeds[0]); !outer) {
      std::fprintf(stderr, "first seed does not read: %s\n", outer.error().c_str());
      return 1;
    }
    if (!quelby::foundation::read_json_text<quelby::foundation::fuzz::Outer>(seeds[1])) return 1;
    for (long i = 0; i < runs; ++i) {
      std::string input = seeds[rng() % std::size(seeds)];
      int generations = 1 + static_cast<int>(rng() % 6);
      for (int g = 0; g < generations; ++g) {
        mutate(input, rng);
        quelby::foundation::fuzz::run_one(input);
      }
    }
    std::printf("%ld random runs clean\n", runs);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    quelby::foundation::fuzz::run_one(data);
  }
  return 0;
}
#endif
