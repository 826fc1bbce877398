#define PCRE2_CODE_UNIT_WIDTH 8
#include "host/diagnostics/pattern.hpp"

#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/bounded_log.hpp"

namespace quelby::diagnostics {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// One JIT stack per thread, so searches on several threads never share scratch memory.
pcre2_jit_stack* thread_jit_stack() {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    ~Holder() { pcre2_jit_stack_free(stack); }
  };
  thread_local Holder holder;
  return holder.stack;
}

std::atomic<unsigned>& match_limit() {
  static std::atomic<unsigned> limit{pattern_match_limit};
  return limit;
}

}  // namespace

void set_pattern_match_limit_for_testing(unsigned limit) {
  match_limit().store(limit == 0 ? pattern_match_limit : limit);
}

std::optional<Pattern> Pattern::compile(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  // Without JIT (a machine that forbids executable memory) the interpreter gives the same answers.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto owned = std::make_shared<Code>();
  owned->code = code;
  Pattern pattern;
  pattern.code_ = std::move(owned);
  return pattern;
}

Pattern Pattern::compile_or_abort(std::string_view expression, std::string_view failure_message) {
  auto pattern = compile(expression);
  if (!pattern) {
    std::fprintf(stderr, "%s\n", platform::outside_text(failure_message).c_str());
    std::abort();
  }
  return std::move(*pattern);
}

SearchResult Pattern::search(std::string_view text, std::size_t start) const {
  SearchResult result;
  if (start > text.size()) return result;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  if (!data || !context) {
    result.status = SearchStatus::limit;
    return result;
  }
  pcre2_set_match_limit(context.get(), match_limit().load());
  pcre2_set_depth_limit(context.get(), pattern_match_limit);
  if (pcre2_jit_stack* stack = thread_jit_stack()) pcre2_jit_stack_assign(context.get(), nullptr, stack);
  // The callers hand in valid UTF-8 and check it once; checking it on every search would make
  // the work grow with the square of the text's length.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       PCRE2_NO_UTF_CHECK, data.get(), context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return result;
  if (rc < 0) {
    // The match limit, the depth limit, the JIT stack or memory: treated alike.
    result.status = SearchStatus::limit;
    return result;
  }
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  std::uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  result.status = SearchStatus::found;
  for (std::uint32_t i = 0; i <= groups && i < pairs; ++i) {
    if (vector[2 * i] == PCRE2_UNSET) {
      result.match.groups.emplace_back();
    } else {
      result.match.groups.push_back(ByteRange{vector[2 * i], vector[2 * i + 1]});
    }
  }
  return result;
}

bool Pattern::matches_in(std::string_view text) const { return search(text, 0).status != SearchStatus::none; }

std::string escape_pattern_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() * 2);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Any ASCII character that is not a letter or digit may be escaped; letters must not be.
    if (u < 0x80 && !std::isalnum(u)) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace quelby::diagnostics
