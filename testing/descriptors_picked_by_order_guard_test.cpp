// A test that must act on one descriptor among several the code under test made cannot tell it by
// the order of their numbers or names: a socket's inode comes from a batch of the CPU its maker ran
// on, so one made later on another CPU carries a smaller number than one made before it (and names
// compared as text put 99 after 100); a descriptor's number is the lowest free one, which any close
// before it, on any thread, moves. The keeper-line test took "the last new stream socket" for the
// job's keeper line, and whenever the scheduler moved the starting thread between the job's two lines
// (as on a loaded machine) it filled the life line instead and saw a start succeed. This guard reads
// the test code and fails on a loop over a listing of descriptors or sockets that keeps one of them
// by assigning it to a variable from before the loop (the last one listed, or the one with the
// greatest number): tell it by what the kernel says of it (its peer, its address, its file), or
// collect them and ask that there is exactly one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The parenthesised head of the loop whose keyword `open` points at the parenthesis of, in `code`
// (texts kept: a path to a process's descriptors is a text); empty when it does not close there.
std::string head_at(const std::string& code, std::size_t open) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t at = open; at < code.size(); ++at) {
    if (code[at] == '"' && (at == 0 || code[at - 1] != '\\')) in_text = !in_text;
    if (in_text) continue;
    depth += code[at] == '(' ? 1 : code[at] == ')' ? -1 : 0;
    if (depth == 0) return code.substr(open, at - open + 1);
  }
  return {};
}

// Whether a loop's head walks a listing of descriptors or sockets: the range of a range-for (after
// its one lone colon) names them, or a walk of a folder of descriptors.
bool walks_descriptors(const std::string& head) {
  static const std::regex listing(R"re(/fd\b|\bfds\b|sockets|descriptors)re", std::regex::icase);
  for (std::size_t at = head.find(':'); at != std::string::npos; at = head.find(':', at + 2)) {
    if (at + 1 < head.size() && head[at + 1] == ':') continue;
    if (at > 0 && head[at - 1] == ':') continue;
    return std::regex_search(head.substr(at + 1), listing);
  }
  return head.find("directory_iterator") != std::string::npos && std::regex_search(head, listing);
}

// The names the code declares (a type or `auto` before the name, then its value or its end).
std::set<std::string> declared_in(const std::string& code) {
  static const std::regex declaration(R"re([\w>&*]\s+[&*]?\s*(\w+)\s*(=|\{|;|\(|\[))re");
  std::set<std::string> names;
  for (std::sregex_iterator it(code.begin(), code.end(), declaration), end; it != end; ++it) names.insert((*it)[1].str());
  return names;
}

// The variables the code assigns a value to that is no plain constant (true, false, a number,
// nullptr): what is kept of the element a turn of the loop looks at.
std::set<std::string> assigned_in(const std::string& code) {
  std::set<std::string> names;
  for (std::size_t at = code.find('='); at != std::string::npos; at = code.find('=', at + 1)) {
    const char before = at > 0 ? code[at - 1] : ' ';
    const char after = at + 1 < code.size() ? code[at + 1] : ' ';
    if (after == '=' || std::string_view("=!<>+-*/%&|^").find(before) != std::string_view::npos) continue;
    std::size_t name_end = at;
    while (name_end > 0 && code[name_end - 1] == ' ') --name_end;
    std::size_t name_start = name_end;
    while (name_start > 0 && (std::isalnum(static_cast<unsigned char>(code[name_start - 1])) || code[name_start - 1] == '_'))
      --name_start;
    if (name_start == name_end || std::isdigit(static_cast<unsigned char>(code[name_start]))) continue;
    // A member of something (x.y = , x->y = ) is not the loop's keeping of one.
    if (name_start > 0 && (code[name_start - 1] == '.' || code[name_start - 1] == '>')) continue;
    std::size_t value = at + 1;
    while (value < code.size() && code[value] == ' ') ++value;
    const std::size_t value_end = code.find(';', value);
    std::string text = code.substr(value, value_end == std::string::npos ? std::string::npos : value_end - value);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    static const std::regex constant(R"re(true|false|nullptr|-?\d+[uUlL]*|'.')re");
    if (std::regex_match(text, constant)) continue;
    names.insert(code.substr(name_start, name_end - name_start));
  }
  return names;
}

// The lines (from 1) where a loop over descriptors starts whose body keeps one in a variable from
// before the loop.
std::vector<std::size_t> keeps_one_by_order(const std::vector<std::string>& lines) {
  static const std::regex loop(R"re(\b(for|while)\s*\()re");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string line = quelby::testing::code_outside_texts(lines[n]);
    if (line.find("for") == std::string::npos && line.find("while") == std::string::npos) continue;
    std::smatch head_start;
    if (!std::regex_search(line, head_start, loop)) continue;
    // The head, with its texts, over as many lines as it runs on.
    std::string with_texts;
    for (std::size_t k = n; k < std::min(lines.size(), n + 8); ++k) with_texts += quelby::testing::code_of(lines[k]) + " ";
    std::smatch keyword;
    if (!std::regex_search(with_texts, keyword, loop)) continue;
    const std::string head = head_at(with_texts, static_cast<std::size_t>(keyword.position(0) + keyword.length(0)) - 1);
    if (head.empty() || !walks_descriptors(head)) continue;
    // The body: braced, or else the statement after the head (on its line and the next).
    const auto statement = quelby::testing::statement_from(lines, n);
    const std::string& joined = statement.code;
    const std::string bare_head = head_at(joined, static_cast<std::size_t>(head_start.position(0) + head_start.length(0)) - 1);
    std::string body = bare_head.empty() ? std::string() : joined.substr(joined.find(bare_head) + bare_head.size());
    const bool braced = body.find_first_not_of(' ') != std::string::npos && body[body.find_first_not_of(' ')] == '{';
    const std::size_t end = braced ? quelby::testing::end_of_braces(lines, n) : std::min(lines.size(), n + 2);
    for (std::size_t k = n + 1; k < end; ++k) body += "\n" + quelby::testing::code_outside_texts(lines[k]);
    const auto declared = declared_in(head + body);
    for (const std::string& name : assigned_in(body)) {
      if (!declared.contains(name)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(DescriptorsPickedByOrder, TheFormsAreFound) {
  quelby::testing::expect_samples_read(keeps_one_by_order, {
      {"the last new socket taken",
       "  int line = -1;\n"
       "  for (const auto& [name, fd] : own_stream_sockets())\n"
       "    if (!before.contains(name)) line = fd;\n",
       {2}},
      {"the greatest number kept, braced",
       "  int newest = -1, newest_fd = -1;\n"
       "  for (const auto& entry : std::filesystem::directory_iterator(\"/proc/self/fd\", ec)) {\n"
       "    const int fd = std::atoi(entry.path().filename().c_str());\n"
       "    bool display_socket = false;\n"
       "    display_socket = is_display(fd);\n"
       "    if (display_socket && fd > newest_fd) {\n"
       "      newest = copy;\n"
       "      newest_fd = fd;\n"
       "    }\n"
       "  }\n",
       {2}},
      {"the new ones collected, one asked for",
       "  std::set<int> made;\n"
       "  for (const auto& [name, fd] : own_stream_sockets())\n"
       "    if (!before.contains(name)) made.insert(fd);\n",
       {}},
      {"a flag and a count kept, and what each turn declares",
       "  for (fs::directory_iterator fd(fds, error), end; !error && fd != end; fd.increment(error)) {\n"
       "    const std::string target = fs::read_symlink(fd->path(), link_error).string();\n"
       "    int type = 0;\n"
       "    type = kind_of(target);\n"
       "    if (number != \"1\") saw_ = true;\n"
       "    if (written == size) ++written_;\n"
       "  }\n",
       {}},
      {"a loop over something else",
       "  for (const auto& entry : fs::directory_iterator(folder))\n"
       "    if (entry.path().extension() == \".log\") last = entry.path();\n",
       {}},
  });
}

TEST(DescriptorsPickedByOrder, NoTestTellsADescriptorByTheOrderOfTheirNumbers) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE,
      {{{"consent-prompt/consent_program_test.cpp",
         "for (const auto& entry : std::filesystem::directory_iterator(quelby::testing::proc_folder_of_own(pid) + \"/fd\", ec)) {"},
        "the prompt's connections to the display, by number: another program's descriptors, numbered in the order "
        "that program opens them, not by the CPU a socket was made on; not shown to fail, left as it is"}},
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return keeps_one_by_order(lines); },
      "a test that must act on one of several descriptors the code under test made tells it by what the kernel "
      "says of it (its peer, as testing/unix_socket_peers.hpp asks, its address, its file), or collects them and "
      "asks that there is exactly one, never by the order of their numbers or names");
}

}  // namespace
