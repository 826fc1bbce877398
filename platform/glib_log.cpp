#include "platform/glib_log.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/outside_text.hpp"

namespace quelby::platform {
namespace {

// G_MESSAGES_DEBUG as the process started with it: none drops every debug message.
const std::optional<std::string>& debug_domains() {
  static const std::optional<std::string> domains = nonempty_environment_value("G_MESSAGES_DEBUG");
  return domains;
}

// GLib's own rule: the levels it always shows, a level of the program's own, or "all", or a domain
// the list holds as text.
bool shown(GLogLevelFlags level, const GLogField* fields, gsize count) {
  constexpr int always_shown = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE;
  if ((level & always_shown) != 0 || (level >> G_LOG_LEVEL_USER_SHIFT) != 0) return true;
  const auto& domains = debug_domains();
  if (!domains) return false;
  if (*domains == "all") return true;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 || fields[i].value == nullptr) continue;
    const auto* domain = static_cast<const char*>(fields[i].value);
    const std::string name = fields[i].length < 0 ? std::string(domain) : std::string(domain, static_cast<std::size_t>(fields[i].length));
    return domains->find(name) != std::string::npos;
  }
  return false;
}

// GLib's writer for the standard streams reads the environment at every message it formats: TZ
// (it takes the time through localtime, which reads TZ at every call) and, at a thread's first
// message, CHARSET. The text is formatted here with the environment held, and written (to a pipe no
// one may be reading) without the hold, to the stream GLib's writer would pick.
GLogWriterOutput write_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (!shown(level, fields, count)) return G_LOG_WRITER_HANDLED;
  if (g_log_writer_is_journald(fileno(stderr)) &&
      g_log_writer_journald(level, fields, count, nullptr) == G_LOG_WRITER_HANDLED)
    return G_LOG_WRITER_HANDLED;
  constexpr int to_standard_error = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE;
  FILE* stream = (level & to_standard_error) != 0 ? stderr : stdout;
  // GLib's formatting escapes the other control characters of a message but keeps its line ends,
  // and a library's message often holds outside text (an address, a file name, a peer's words): a
  // line end in it would start a line that reads as the program's. The message is one line here.
  std::vector<GLogField> shown(fields, fields + count);
  std::string message;
  for (GLogField& field : shown) {
    if (std::strcmp(field.key, "MESSAGE") != 0 || field.value == nullptr) continue;
    const auto* value = static_cast<const char*>(field.value);
    message = line_escaped(field.length < 0 ? std::string_view(value)
                                            : std::string_view(value, static_cast<std::size_t>(field.length)));
    field.value = message.c_str();
    field.length = -1;
  }
  gchar* text = nullptr;
  with_environment_unchanged([&] {
    text = g_log_writer_format_fields(level, shown.data(), count, g_log_writer_supports_color(fileno(stream)));
  });
  if (text == nullptr) return G_LOG_WRITER_UNHANDLED;
  std::fputs(text, stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  g_free(text);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_writer() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)debug_domains();
    with_environment_unchanged([] {
      (void)g_get_charset(nullptr);
      g_free(g_locale_from_utf8("x", -1, nullptr, nullptr, nullptr));
    });
    // GLib's writer reads G_MESSAGES_DEBUG only while its debug output is off; what it would have
    // dropped is dropped above.
    g_log_set_debug_enabled(TRUE);
    g_log_set_writer_func(write_message, nullptr, nullptr);
  });
}

}  // namespace quelby::platform
