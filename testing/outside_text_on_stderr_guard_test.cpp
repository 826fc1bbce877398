// What the programs write to standard error reaches a person's terminal as it stands, and the log a
// service manager or the desktop application keeps of it: a credential name a peer chose, a file
// name, a server's error body or another program's words holding ESC sequences cleared the screen
// or set the window title there, and one holding a line end forged a line that read as the
// program's. So outside text goes to standard error only through platform::outside_text (or
// log_excerpt, whose cap it sets), which writes its control characters as escapes and keeps the
// rest of its UTF-8 as it is. The logs escape at their writers (service_log, sorvaned's log, the
// application log's log_line); this guard reads the direct writes.
//
// Standard output reaches the same terminal and logs (a service's output is its log; the stand-in
// tools print their words there), and a std::ostream& a function takes is one its caller hands
// std::cout, std::cerr or a log: both are read as standard error is. Where standard output is a
// program's answer to the peer that started it (a JSON answer, a start code, a framed channel),
// the place is listed as that protocol, with why it holds no outside text raw.
//
// It reads the shipped sources and takes each value a statement writes to standard error (a piece
// of a `std::cerr <<` or `std::clog <<` chain, a "%s" argument of fprintf(stderr, ...), g_printerr
// or dprintf(STDERR_FILENO, ...), what fputs, fwrite, perror, std::cerr.write or
// ::write(STDERR_FILENO, ...) write, the va_list of vfprintf(stderr, ...)): a literal, a number from std::to_string, an end of line or a
// flush, or a value through the helper passes; any other is a place on the list below, with why
// it is no outside text, or a fault.
#include <gtest/gtest.h>

#include <algorithm>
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
                                 "platform::line_escaped(", "line_escaped(", "std::to_string("}) {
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

bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `name` stands at `at` of `code` as a name of its own (no word, member or scope before it).
bool name_at(const std::string& code, std::size_t at, const std::string& name) {
  if (at > 0 && (word_character(code[at - 1]) || code[at - 1] == '.' || code[at - 1] == '>')) return false;
  if (at > 0 && code[at - 1] == ':' && !name.starts_with("std::")) return false;
  return at + name.size() >= code.size() || !word_character(code[at + name.size()]);
}

// The streams that reach a terminal or a log: the standard ones, and in a file each std::ostream&
// parameter (a stand-in's or a tool's output, which its caller hands std::cout or a log).
const std::vector<std::string> standard_streams = {"std::cerr", "std::clog", "std::cout"};

std::vector<std::string> streams_of(const std::vector<std::string>& lines) {
  std::vector<std::string> streams = standard_streams;
  for (const std::string& line : lines) {
    const std::string code = quelby::testing::code_outside_texts(line);
    for (const std::string form : {"std::ostream& ", "std::ostream &"}) {
      for (std::size_t at = code.find(form); at != std::string::npos; at = code.find(form, at + 1)) {
        std::size_t from = at + form.size(), end = from;
        while (end < code.size() && word_character(code[end])) ++end;
        const std::size_t next = code.find_first_not_of(' ', end);
        // A parameter: its name, then the next parameter, the list's end or a default.
        if (end > from && next != std::string::npos && (code[next] == ',' || code[next] == ')' || code[next] == '='))
          streams.push_back(code.substr(from, end - from));
      }
    }
  }
  std::sort(streams.begin(), streams.end());
  streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
  return streams;
}

// The values one statement writes to standard error or standard output (or to one of `streams`)
// that are not of a safe kind.
std::vector<std::string> unsafe_values(const std::string& code, const std::string& raw,
                                       const std::vector<std::string>& streams = standard_streams) {
  std::vector<std::string> out;
  for (const std::string& stream : streams) {
    for (std::size_t at = code.find(stream); at != std::string::npos; at = code.find(stream, at + 1)) {
      if (!name_at(code, at, stream)) continue;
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
  } printf_forms[] = {{"fprintf(stderr", 1},        {"g_printerr(", 0},         {"dprintf(STDERR_FILENO", 1},
                      {"dprintf(2,", 1},            {"fprintf(stdout", 1},      {"printf(", 0},
                      {"g_print(", 0},              {"dprintf(STDOUT_FILENO", 1}, {"dprintf(1,", 1}};
  for (const auto& form : printf_forms) {
    const std::size_t at = code.find(form.call);
    if (at == std::string::npos || (at > 0 && word_character(code[at - 1]))) continue;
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
  std::vector<std::string> written_by = {"vfprintf(stderr", "vfprintf(stdout", "vprintf(", "perror(", "puts("};
  for (const std::string& stream : streams) written_by.push_back(stream + ".write(");
  for (const std::string& call : written_by) {
    const std::size_t at = code.find(call);
    if (at == std::string::npos || (at > 0 && word_character(code[at - 1]))) continue;
    const auto arguments = quelby::testing::call_arguments(code, code.find('(', at));
    const std::size_t value = call.starts_with("vfprintf") ? 2 : call.starts_with("vprintf") ? 1 : 0;
    if (arguments.size() > value && !safe_value(arguments[value])) out.push_back(trimmed(arguments[value]));
  }
  for (const std::string call : {"fputs(", "fwrite(", "::write(STDERR_FILENO,", "::write(STDOUT_FILENO,"}) {
    const std::size_t at = code.find(call);
    if (at == std::string::npos) continue;
    const auto arguments = quelby::testing::call_arguments(code, code.find('(', at));
    const std::string to = trimmed(arguments.back());
    const bool to_a_terminal = call.starts_with("::write") || to == "stderr" || to == "stdout";
    const std::string& written = call.starts_with("::write") ? arguments.at(1) : arguments.front();
    if (to_a_terminal && !safe_value(written)) out.push_back(trimmed(written));
  }
  return out;
}

// The values of a source's lines written to standard error without the helper, each as
// "<line number>: <value>".
std::vector<std::pair<std::size_t, std::string>> unescaped_writes(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::size_t, std::string>> found;
  const std::vector<std::string> streams = streams_of(lines);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = quelby::testing::code_outside_texts(lines[at]);
    bool starts = false;
    for (const char* form : {"fprintf(std", "fputs(", "fwrite(", "::write(STD", "g_print", "printf(", "puts(",
                             "perror("})
      starts = starts || code.find(form) != std::string::npos;
    for (const std::string& stream : streams) {
      for (std::size_t from = code.find(stream); !starts && from != std::string::npos; from = code.find(stream, from + 1)) {
        const std::size_t after = code.find_first_not_of(' ', from + stream.size());
        starts = name_at(code, from, stream) && after != std::string::npos &&
                 (code.compare(after, 2, "<<") == 0 || code.compare(after, 7, ".write(") == 0);
      }
    }
    if (!starts) continue;
    for (const std::string& value :
         unsafe_values(statement_at(lines, at, false), statement_at(lines, at, true), streams))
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
      {{"  std::cout << \"{\\\"ok\\\":\" << answer << \"}\\n\";"}, {"answer"}},
      {{"  std::cout << platform::outside_text(name) << '\\n';"}, {}},
      {{"  std::printf(\"%s: %d\\n\", name.c_str(), count);"}, {"name.c_str()"}},
      {{"  std::snprintf(buffer, sizeof buffer, \"%s\", name.c_str());"}, {}},
      {{"  std::puts(line.c_str());"}, {"line.c_str()"}},
      {{"  std::fputs(\"Usage: tool\\n\", stdout);"}, {}},
      {{"  std::fwrite(text.data(), 1, text.size(), stdout);"}, {"text.data()"}},
      {{"  (void)::write(STDOUT_FILENO, reply.data(), reply.size());"}, {"reply.data()"}},
      {{"  std::cout.write(reply.data(), static_cast<std::streamsize>(reply.size()));"}, {"reply.data()"}},
      {{"void print_task(std::ostream& out, const Task& task) {", "  out << \"TaskName: \" << task.name << \"\\n\";"},
       {"task.name"}},
      {{"int query(const std::vector<std::string>& args, std::ostream &out, std::ostream& err = std::cerr);",
        "  err << \"ERROR: \" << platform::outside_text(args[1]) << \"\\n\";", "  out.write(text.data(), 4);"},
       {"text.data()"}},
      {{"  out << name;", "  about.out << name;"}, {}},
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
    // Standard output that is a program's answer to the peer that started it: a protocol, read by
    // that peer's parser rather than shown.
    {"host/common/service_state.cpp: line.data()",
     "the service log's line, also written to the service's standard output: its message through log_excerpt where "
     "the line is made"},
    {"platform/scheduled_tasks.cpp: text.data()",
     "the task host's start answer to the stand-in that started it: its code and the instance's pid, numbers"},
    {"platform/service_manager.cpp: code.data()",
     "the service host's start answer to its starter: the code its detached half wrote, read by the starter's "
     "bounded reader of one code on one line"},
    {"publisher/direct_wiring.cpp: line.data()",
     "the publisher's signalling lines to the launcher that reads its standard output: JSON the publisher made"},
    {"sorvaned/cmd/commands.cpp: text.data()",
     "a command's JSON answer, read by the host's parser: every character past ASCII a \\u escape, so no C1 control or "
     "direction mark reaches a terminal either"},
    {"sorvaned/cmd/service.cpp: text.data()",
     "a service command's JSON answer, read by the host's parser: every character past ASCII a \\u escape"},
};

// Standard output handed to a writer by its descriptor or stream (so the writes above do not see
// it), by file and the call it is handed to, with what that writer writes.
const std::map<std::string, std::string> handed_on = {
    {"platform/service_manager.cpp: report_start", "the service host's start answer: a Windows code, a number"},
    {"consent-prompt/program/main.cpp: consent_main",
     "the prompt's answer to the host that asked: one fixed word on a line (answer_word); its words to a person go "
     "to standard error through outside_text"},
    {"panestream-helper/output.cpp: channel",
     "the helper's messages to the publisher that reads them: a JSON line each (serialize_line), with its payload"},
    {"host/foundation/app_log.cpp: fd_is_valid", "a look whether the descriptor is open; it writes nothing"},
};

// The calls of a source's lines that take standard output (STDOUT_FILENO, stdout or std::cout) as an
// argument, but for the plain descriptor and stream calls, each named by what stands before its "(".
std::set<std::string> calls_handed_standard_output(const std::vector<std::string>& lines) {
  static const std::set<std::string> plain = {"dup2",   "fcntl",  "isatty", "close",  "fflush", "fwrite", "fputs",
                                              "fprintf", "dprintf", "write", "setvbuf", "fileno", "fsync", "flush"};
  std::set<std::string> found;
  for (const std::string& line : lines) {
    const std::string code = quelby::testing::code_outside_texts(line);
    for (const std::string name : {"STDOUT_FILENO", "stdout", "std::cout"}) {
      for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
        if (!name_at(code, at, name)) continue;
        int depth = 0;
        std::size_t open = std::string::npos;
        for (std::size_t i = at; i-- > 0;) {
          if (code[i] == ')') ++depth;
          if (code[i] == '(' && depth-- == 0) {
            open = i;
            break;
          }
        }
        if (open == std::string::npos) continue;
        std::size_t begin = open;
        while (begin > 0 && word_character(code[begin - 1])) --begin;
        const std::string call = code.substr(begin, open - begin);
        if (!call.empty() && !plain.contains(call)) found.insert(call);
      }
    }
  }
  return found;
}

TEST(OutsideTextOnStderr, TheCallsHandedStandardOutputAreFound) {
  const struct {
    std::vector<std::string> lines;
    std::set<std::string> found;
  } cases[] = {
      {{"    return quelby::consent_prompt::consent_main(STDIN_FILENO, STDOUT_FILENO);"}, {"consent_main"}},
      {{"  static OutputChannel channel(STDOUT_FILENO);"}, {"channel"}},
      {{"  end_process(schtasks_program_main(args, std::cout, std::cerr));"}, {"schtasks_program_main"}},
      {{"  if (!fd_is_valid(STDOUT_FILENO)) ::dup2(write_fd, STDOUT_FILENO);"}, {"fd_is_valid"}},
      {{"  ::dup2(ends[1], STDOUT_FILENO);", "  (void)std::fflush(stdout);", "  std::cout.flush();"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(calls_handed_standard_output(c.lines), c.found) << c.lines.front();
}

TEST(OutsideTextOnStderr, EveryWriterHandedStandardOutputIsListed) {
  std::set<std::string> found;
  quelby::testing::for_each_source(fs::path(QUELBY_TREE), quelby::testing::is_shipped_program_source,
                                   [&](const fs::path& relative, const std::vector<std::string>& lines) {
                                     for (const std::string& call : calls_handed_standard_output(lines))
                                       found.insert(relative.generic_string() + ": " + call);
                                   });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, handed_on,
      " (standard output handed to a writer the guard does not read: write outside text there through "
      "platform::outside_text, and list the writer here with what it writes, or with why its output is a peer's "
      "protocol)",
      " (listed, but standard output is no longer handed to it)"));
}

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
