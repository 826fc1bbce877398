// What the programs write to standard error reaches a person's terminal as it stands, and the log a
// service manager or the desktop application keeps of it: a credential name a peer chose, a file
// name, a server's error body or another program's words holding ESC sequences cleared the screen
// or set the window title there, and one holding a line end forged a line that read as the
// program's. So outside text goes to standard error only through platform::outside_text (or
// log_excerpt, whose cap it sets), which writes its control characters as escapes and keeps the
// rest of its UTF-8 as it is. The logs escape at their writers (service_log, sorvaned's log, the
// application log's log_line); this guard reads the direct writes.
//
// It reads the shipped sources and takes each value a statement writes to standard error (a piece
// of a `std::cerr <<` or `std::clog <<` chain, a "%s" argument of fprintf(stderr, ...), g_printerr
// or dprintf(STDERR_FILENO, ...), what fputs, fwrite, perror, std::cerr.write or
// ::write(STDERR_FILENO, ...) write, the va_list of vfprintf(stderr, ...)): a literal, a number from std::to_string, an end of line or a
// flush, or a value through the helper passes; any other is a place on the list below, with why
// it is no outside text, or a fault.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The code of the statement that starts on line `at` (texts emptied or kept, comments cut), joined
// with the lines after it until a ";" outside brackets ends it, at most 12 lines.
std::string statement_at(const std::vector<std::string>& lines, std::size_t at, bool keep_texts) {
  std::string out;
  int depth = 0;
  for (std::size_t n = at; n < lines.size() && n < at + 12; ++n) {
    const std::string bare = quelby::testing::code_outside_texts(lines[n]);
    out += (out.empty() ? "" : " ") + (keep_texts ? quelby::testing::code_of(lines[n]) : bare);
    bool ended = false;
    for (const char c : bare) {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c == ';' && depth <= 0) ended = true;
    }
    if (ended) break;
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t;");
  return std::string(text.substr(first, last - first + 1));
}

// The end (exclusive) of the bracketed call whose "(" is at `open`, or npos.
std::size_t call_end(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// Whether a written value (code, its texts emptied) is one that cannot carry outside text: texts of
// the program's own, a number, an end of line or a flush, or a value through the helper.
bool safe_value(const std::string& written) {
  const std::string value = trimmed(written);
  if (value.empty()) return true;
  if (value.find_first_not_of("\" ") == std::string::npos) return true;  // literals, joined or alone
  if (value.front() == '\'' && value.back() == '\'' && value.size() <= 4) return true;  // a character
  if (value == "std::endl" || value == "std::flush") return true;
  for (const std::string call : {"platform::outside_text(", "outside_text(", "platform::log_excerpt(", "log_excerpt(",
                                 "std::to_string("}) {
    if (!value.starts_with(call)) continue;
    const std::size_t end = call_end(value, call.size() - 1);
    if (end == value.size() || (end != std::string::npos && value.substr(end) == ".c_str()")) return true;
  }
  return false;
}

// The pieces a `std::cerr <<` chain writes: what stands between its "<<"s outside brackets.
std::vector<std::string> streamed_pieces(const std::string& code, std::size_t from) {
  std::vector<std::string> pieces;
  int depth = 0;
  std::string piece;
  for (std::size_t i = from; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (depth == 0 && c == ';') break;
    if (depth == 0 && code.compare(i, 2, "<<") == 0) {
      pieces.push_back(piece);
      piece.clear();
      ++i;
      continue;
    }
    piece += c;
  }
  pieces.push_back(piece);
  pieces.erase(pieces.begin());  // what stood before the first "<<": the stream itself
  return pieces;
}

// The texts of the literals that start `raw` (adjacent ones joined), their escapes left as written.
std::string leading_literals(std::string_view raw) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    at = raw.find_first_not_of(' ', at);
    if (at == std::string_view::npos || raw[at] != '"') return out;
    for (++at; at < raw.size() && raw[at] != '"'; ++at) {
      if (raw[at] == '\\' && at + 1 < raw.size()) out += raw[at++];
      out += raw[at];
    }
    ++at;
  }
}

// For each argument a printf format takes, whether it is written as text ("%s", "%.*s").
std::vector<bool> text_conversions(const std::string& format) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    for (++i; i < format.size() && std::string_view("diouxXeEfgGcspn").find(format[i]) == std::string_view::npos; ++i)
      if (format[i] == '*') out.push_back(false);
    if (i < format.size()) out.push_back(format[i] == 's');
  }
  return out;
}

// The values one statement writes to standard error that are not of a safe kind.
std::vector<std::string> unsafe_values(const std::string& code, const std::string& raw) {
  std::vector<std::string> out;
  for (const std::string stream : {"std::cerr", "std::clog"}) {
    for (std::size_t at = code.find(stream); at != std::string::npos; at = code.find(stream, at + 1)) {
      const std::size_t after = code.find_first_not_of(' ', at + stream.size());
      if (after == std::string::npos || code.compare(after, 2, "<<") != 0) continue;
      for (const std::string& piece : streamed_pieces(code, at))
        if (!safe_value(piece)) out.push_back(trimmed(piece));
    }
  }
  // The printf forms that write to standard error, with where their format stands among their
  // arguments.
  const struct {
    std::string call;
    std::size_t format;
  } printf_forms[] = {{"fprintf(stderr", 1}, {"g_printerr(", 0}, {"dprintf(STDERR_FILENO", 1}, {"dprintf(2,", 1}};
  for (const auto& form : printf_forms) {
    const std::size_t at = code.find(form.call);
    if (at == std::string::npos || (at > 0 && (code[at - 1] == '_' || code[at - 1] == 'v'))) continue;
    const auto arguments = quelby::testing::call_arguments(code, code.find('(', at));
    const std::size_t raw_at = raw.find(form.call);
    std::string format;
    if (raw_at != std::string::npos) {
      std::size_t from = raw.find('(', raw_at) + 1;
      for (std::size_t n = 0; n < form.format; ++n) from = raw.find(',', from) + 1;
      format = leading_literals(std::string_view(raw).substr(from));
    }
    const std::vector<bool> texts = text_conversions(format);
    for (std::size_t n = form.format + 1; n < arguments.size(); ++n) {
      const bool as_text = n - form.format - 1 >= texts.size() || texts[n - form.format - 1];
      if (as_text && !safe_value(arguments[n])) out.push_back(trimmed(arguments[n]));
    }
  }
  // What writes a text or a va_list whose values the guard cannot take apart, and what perror
  // writes before the cause it adds.
  for (const std::string call : {"vfprintf(stderr", "perror(", "std::cerr.write(", "std::clog.write("}) {
    const std::size_t at = code.find(call);
    if (at == std::string::npos || (call == "perror(" && at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')))
      continue;
    const auto arguments = quelby::testing::call_arguments(code, code.find('(', at));
    const std::size_t value = call.starts_with("vfprintf") ? 2 : 0;
    if (arguments.size() > value && !safe_value(arguments[value])) out.push_back(trimmed(arguments[value]));
  }
  for (const std::string call : {"fputs(", "fwrite(", "::write(STDERR_FILENO,"}) {
    const std::size_t at = code.find(call);
    if (at == std::string::npos) continue;
    const auto arguments = quelby::testing::call_arguments(code, code.find('(', at));
    const bool to_stderr = call.starts_with("::write") || trimmed(arguments.back()) == "stderr";
    const std::string& written = call.starts_with("::write") ? arguments.at(1) : arguments.front();
    if (to_stderr && !safe_value(written)) out.push_back(trimmed(written));
  }
  return out;
}

// The values of a source's lines written to standard error without the helper, each as
// "<line number>: <value>".
std::vector<std::pair<std::size_t, std::string>> unescaped_writes(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = quelby::testing::code_outside_texts(lines[at]);
    bool starts = false;
    for (const char* form : {"std::cerr", "std::clog", "fprintf(stderr", "fputs(", "fwrite(", "::write(STDERR_FILENO",
                             "g_printerr(", "dprintf(", "perror(", "vfprintf(stderr"})
      starts = starts || code.find(form) != std::string::npos;
    if (!starts) continue;
    for (const std::string& value : unsafe_values(statement_at(lines, at, false), statement_at(lines, at, true)))
      found.emplace_back(at + 1, value);
  }
  return found;
}

TEST(OutsideTextOnStderr, TheFormsAreFound) {
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> found;
  } cases[] = {
      {{"  std::cerr << \"factory uninstall: left behind: \" << service::leftovers_logged(left) << std::endl;"},
       {"service::leftovers_logged(left)"}},
      {{"  std::cerr << \"left behind: \" << platform::outside_text(service::leftovers_logged(left)) << std::endl;"}, {}},
      {{"    std::cerr << \"training runtime \" << release << \" not removed yet: \"", "              << *failed << \"\\n\";"},
       {"release", "*failed"}},
      {{"  std::cerr << \"waiting \" << std::to_string(seconds) << \"s; the name: \" << (ok ? name : other) << '\\n';"},
       {"(ok ? name : other)"}},
      {{"  std::fprintf(stderr, \"couldn't write the panic record %s: %s\\n\", path.c_str(),",
        "               platform::outside_text(cause).c_str());"},
       {"path.c_str()"}},
      {{"  std::fprintf(stderr, \"panicked at %.*s:%u\\n\", static_cast<int>(file.size()), file.data(), line);"},
       {"file.data()"}},
      {{"  std::fprintf(stderr, \"usage: quelby_asset_pack <dist folder>\\n\");"}, {}},
      {{"  std::fputs(text, stderr);"}, {"text"}},
      {{"  std::fputs(\"could not keep the display on\\n\", stderr);"}, {}},
      {{"  std::fputs(text, file);"}, {}},
      {{"  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());"}, {"line.data()"}},
      {{"  std::cerr.flush();"}, {}},
      {{"  // std::cerr << name;"}, {}},
      {{"  std::clog << \"listening on \" << path << '\\n';"}, {"path"}},
      {{"  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));"}, {"line.data()"}},
      {{"    g_printerr(\"the web process of window %s %s again\\n\", w->label.c_str(), cause);"},
       {"w->label.c_str()", "cause"}},
      {{"    g_printerr(\"window %s: %d tries\\n\", platform::outside_text(w->label).c_str(), tries);"}, {}},
      {{"  ::dprintf(STDERR_FILENO, \"could not open %s\\n\", path.c_str());"}, {"path.c_str()"}},
      {{"  std::perror(path.c_str());"}, {"path.c_str()"}},
      {{"  std::perror(\"could not read the settings\");"}, {}},
      {{"  std::vfprintf(stderr, format, arguments);"}, {"arguments"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& [line, value] : unescaped_writes(c.lines)) found.push_back(value);
    EXPECT_EQ(found, c.found) << c.lines.front();
  }
}

// The values written to standard error as they stand, by file and value, each with why it carries
// no outside text.
const std::map<std::string, std::string> reviewed = {
    {"host/shell/desktop_app.cpp: build::product_name", "the product's name, fixed at build time"},
    {"host/service/host_service.cpp: host_service_name", "the service's fixed name"},
    {"host/packs/training_runtime.cpp: training_builtin_release", "the built-in release's fixed name"},
    {"host/records/runtime_target_state.cpp: file", "the record's fixed file name"},
    {"host/shell/setup_hook.cpp: waits[static_cast<std::size_t>(attempt)].count()", "a number of seconds"},
    {"host/update/auto_update.cpp: update_now_ack_limit.count()", "a number of seconds"},
    {"host/uninstall/windows_uninstall.cpp: outcome.exit_code", "a number"},
    {"panestream-helper/x264_transform.cpp: (level <= X264_LOG_ERROR ? \"\" : \"\")", "one of two fixed words"},
    {"sorvaned/cmd/flags.cpp: summary()", "the program's own list of its flags"},
    {"sorvaned/cmd/commands.cpp: usage_line", "the program's own usage line"},
    {"host/shell/entry.cpp: stamp", "a time stamp the program formats"},
    {"platform/environment.cpp: said.data()", "a fixed text of the program's own"},
    {"consent-prompt/consent_main.cpp: line.data()", "its own words around a value through outside_text"},
    {"consent-prompt/program/main.cpp: line.data()", "its own words around a value through outside_text"},
    {"consent-prompt/program/main.cpp: line", "a fixed text of the program's own"},
    {"consent-prompt/prompt_state.cpp: line", "say()'s line: each caller's is a fixed text of the program's own"},
    {"consent-prompt/prompt_state.cpp: message", "a fixed text of the program's own"},
    {"consent-prompt/prompt_window.cpp: line", "a fixed text of the program's own"},
    {"host/shell/gtk_shell.cpp: line", "a fixed text of the program's own"},
    {"platform/x11_reply_bound.cpp: line.data()", "its own words around values through outside_text"},
    {"publisher/publisher_log.cpp: line.data() + done",
     "the publisher's log line: every message escaped where the line is made (platform::line_escaped)"},
    {"host/shell/gtk_shell.cpp: cause", "one of two fixed words"},
    {"host/foundation/signals.cpp: aside ? aside->c_str() : aside.error().c_str()",
     "the app log's line on a record set aside: its names and causes escaped where it is made"},
    {"host/foundation/signals.cpp: tries.kept_changing().c_str()", "its own words and a number of tries"},
    {"host/foundation/signals.cpp: why", "one of the program's own fixed causes"},
    {"host/shell/owner_input.cpp: why", "one of the program's own fixed causes"},
    {"panestream-helper/display_refusal.cpp: part", "the name of one of the helper's own parts"},
    {"publisher/run_publisher.cpp: text.data()",
     "the program's own usage and the problem of the command line, through outside_text where it is made"},
};

TEST(OutsideTextOnStderr, EveryValueWrittenToStandardErrorIsOfASafeKindOrThroughTheHelper) {
  std::set<std::string> found;
  const std::size_t read = quelby::testing::for_each_source(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_program_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (const auto& [line, value] : unescaped_writes(lines))
          found.insert(relative.generic_string() + ": " + value);
      });
  EXPECT_GT(read, 300u) << "the tree's sources were not found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, reviewed,
      " (written to standard error as it stands: a name, path or cause from outside goes through "
      "platform::outside_text, so a terminal shows its control characters as escapes; a value that can hold none "
      "is listed here with why)",
      " (listed, but no such value is written any more)"));
}

}  // namespace QUELBY_FILE_SCOPE
