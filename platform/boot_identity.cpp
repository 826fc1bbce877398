/*
 * Reads at most 66 bytes of the boot identity file and leaves it to the text rule alone to accept
 * or refuse them; nothing is cached, so each call opens the file again.
 */
#include "platform/environment.hpp"
#include "platform/boot_identity.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace quelby::platform {

namespace {

constexpr std::size_t max_boot_id_chars = 64;

bool is_boot_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

}  // namespace

std::optional<std::string> boot_id_from_text(std::string_view text) {
  // Only one line end goes: "ab\n\n" keeps its second, which the character check refuses.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > max_boot_id_chars) return std::nullopt;
  for (char c : text) {
    if (!is_boot_id_char(c)) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> current_boot_id() {
  const std::string path = nonempty_environment_value(boot_id_file_env).value_or(kernel_boot_id_file);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One more than the longest accepted text and its line end, so a longer file is refused.
  std::string text(max_boot_id_chars + 2, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file leaves NULs after its text, which the character check would refuse.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return boot_id_from_text(text);
}

}  // namespace quelby::platform
