#include "host/foundation/messages.hpp"
#include "host/foundation/app_log.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <algorithm>
#include <atomic>
#include <forward_list>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "platform/known_folders.hpp"
#include "platform/system_info.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {
namespace fs = std::filesystem;


namespace {

constexpr std::string_view native_prefix = "native.";
constexpr std::string_view fallback_language = "en";
constexpr std::string_view ui_language_file = "ui-language";
constexpr std::size_t max_preference_length = 16;
constexpr std::size_t max_preference_file_size = 4096;
// Room the filled text usually needs beyond the template.
constexpr std::size_t fill_headroom = 32;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-cased with "_" read as "-", the way the system and the owner may spell a tag.
std::string normalise_tag(std::string_view tag) {
  std::string out = ascii_lower(tag);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

bool is_valid_preference(std::string_view value) {
  if (value.empty() || value.size() > max_preference_length) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Exact tag, then the primary subtag as a whole tag, then any tag with that primary subtag.
std::optional<std::string> match_language(const std::vector<std::string>& candidates,
                                          std::string_view wanted) {
  std::string_view wanted_primary = primary_subtag(wanted);
  for (const auto& candidate : candidates) {
    if (ascii_lower(candidate) == wanted) return candidate;
  }
  for (const auto& candidate : candidates) {
    if (ascii_lower(candidate) == wanted_primary) return candidate;
  }
  for (const auto& candidate : candidates) {
    if (primary_subtag(ascii_lower(candidate)) == wanted_primary) return candidate;
  }
  return std::nullopt;
}

struct PreferenceCache {
  std::shared_mutex lock;
  std::optional<std::string> stored;
};

PreferenceCache& preference_cache() {
  static PreferenceCache cache;
  return cache;
}

std::atomic<const Table*>& catalog_override() {
  static std::atomic<const Table*> override_catalog{nullptr};
  return override_catalog;
}

// An inner message ends as a sentence of its own ("… is denied."), and the template that takes it
// goes on with its own punctuation ("{failure}; …", "{error}. …", French "{failure} ; …"): the
// inner stop is dropped there, so the owner never reads "denied.;" or "denied..". An ellipsis or
// any other ending stays as it is. A value that ends in an isolate of its own (an inner message of a
// right-to-left language) gives the stop inside the isolate.
constexpr std::string_view pop_directional_isolate = "\u2069";

std::string without_stop_before_punctuation(std::string_view value, std::string_view template_rest) {
  std::string_view sentence = value;
  if (sentence.ends_with(pop_directional_isolate)) sentence.remove_suffix(pop_directional_isolate.size());
  if (!sentence.ends_with('.') || sentence.ends_with("..")) return std::string(value);
  const auto without_stop = [&] {
    std::string out(sentence.substr(0, sentence.size() - 1));
    out.append(value.substr(sentence.size()));
    return out;
  };
  std::string_view next = template_rest;
  if (next.starts_with('.') || next.starts_with(',')) return without_stop();
  // Spaces French sets before a semicolon or a colon: a plain, a no-break and a narrow no-break one.
  for (std::string_view space : {std::string_view(" "), std::string_view("\u00a0"), std::string_view("\u202f")}) {
    if (next.starts_with(space)) {
      next.remove_prefix(space.size());
      break;
    }
  }
  if (next.starts_with(';') || next.starts_with(':')) return without_stop();
  return std::string(value);
}

// Languages written right to left, by their primary subtag.
bool written_right_to_left(std::string_view language) {
  const std::string primary = ascii_lower(primary_subtag(language));
  return primary == "he" || primary == "iw" || primary == "ar" || primary == "fa" || primary == "ur" ||
         primary == "yi";
}

bool strong_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         c == 0x200F || c == 0x061C;
}

bool strong_left_to_right(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  // Letters beyond ASCII, leaving out the signs among them and the general punctuation block.
  return c >= 0xC0 && c != 0xD7 && c != 0xF7 && !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F) &&
         !strong_right_to_left(c);
}

// In a right-to-left sentence a value in Latin letters with punctuation at an end ("ERROR: Access is
// denied.", "C:\Data\") would give that punctuation to the sentence around it: the stop is drawn at
// the far side of the value, a bracket after it turns. Such a value stands in an isolate of its own
// (first strong isolate … pop directional isolate), drawn left to right as written. A value that
// starts right to left, or holds no such end, reads right as it is.
bool needs_isolating_in_right_to_left(std::string_view value) {
  const std::u32string scalars = decode_utf8_lossy(value);
  if (scalars.empty()) return false;
  const auto strong = [](char32_t c) { return strong_left_to_right(c) || strong_right_to_left(c); };
  const auto first = std::find_if(scalars.begin(), scalars.end(), strong);
  if (first == scalars.end() || !strong_left_to_right(*first)) return false;
  const auto neutral_end = [&](char32_t c) { return !strong(c) && !(c >= U'0' && c <= U'9'); };
  return neutral_end(scalars.front()) || neutral_end(scalars.back());
}

constexpr std::string_view first_strong_isolate = "\u2068";

std::string fill(std::string_view template_text, const std::vector<std::pair<std::string, std::string>>& params,
                 bool right_to_left) {
  std::string out;
  out.reserve(template_text.size() + fill_headroom);
  std::string_view rest = template_text;
  while (true) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    std::string_view after_open = rest.substr(open + 1);
    std::size_t close = after_open.find('}');
    if (close != std::string_view::npos) {
      std::string_view name = after_open.substr(0, close);
      auto found = std::find_if(params.begin(), params.end(),
                                [&](const auto& param) { return param.first == name; });
      if (found != params.end()) {
        rest = after_open.substr(close + 1);
        const std::string value = without_stop_before_punctuation(found->second, rest);
        const bool isolated = right_to_left && needs_isolating_in_right_to_left(value);
        if (isolated) out.append(first_strong_isolate);
        out.append(value);
        if (isolated) out.append(pop_directional_isolate);
        continue;
      }
    }
    out.push_back('{');
    rest = after_open;
  }
}

}  // namespace

std::string fill_placeholders(std::string_view template_text,
                              const std::vector<std::pair<std::string, std::string>>& params) {
  return fill(template_text, params, false);
}

std::optional<std::string> catalog_text(const Table& catalog, std::string_view language,
                                        std::string_view key) {
  auto texts = catalog.messages.find(std::string(language));
  if (texts == catalog.messages.end()) return std::nullopt;
  auto text = texts->second.find(std::string(key));
  if (text == texts->second.end() || trim_unicode_white_space(text->second).empty()) return std::nullopt;
  return text->second;
}

std::string localize_in_language(const NativeError& message, const Table& catalog,
                                 std::string_view language) {
  std::optional<std::string> template_text;
  // Values are isolated only inside a sentence of the right-to-left language itself, not inside the
  // English one a missing text falls back to.
  bool right_to_left = false;
  if (message.code && message.code->starts_with(native_prefix)) {
    template_text = catalog_text(catalog, language, *message.code);
    right_to_left = template_text && written_right_to_left(language);
    if (!template_text) template_text = catalog_text(catalog, fallback_language, *message.code);
  }
  if (!template_text) return message.text;
  std::vector<std::pair<std::string, std::string>> filled;
  filled.reserve(message.params.size());
  for (const auto& [name, param] : message.params) {
    filled.emplace_back(name, localize_in_language(param, catalog, language));
  }
  return fill(*template_text, filled, right_to_left);
}

std::string localized_text(const NativeError& message) {
  return localize_in_language(message, native_catalog(), current_ui_language());
}

std::string localize_message(NativeError message) { return localized_text(message); }

std::string native_text(std::string_view key, std::string_view english) {
  if (auto text = catalog_text(native_catalog(), current_ui_language(), key)) return *text;
  return std::string(english);
}

Table load_native_catalog(std::string_view document) {
  if (auto table = read_catalog_table(document)) return std::move(*table);
  return Table{{std::string(fallback_language)}, {}};
}

const Table& native_catalog() {
  if (const Table* injected = catalog_override().load(std::memory_order_acquire)) return *injected;
  static const Table catalog = load_native_catalog(embedded_catalog_document());
  return catalog;
}

void use_native_catalog_for_testing(Table catalog) {
  // Every injected catalog stays alive for the process: readers hold plain references into it.
  static std::mutex kept_lock;
  static std::forward_list<Table> kept;
  std::lock_guard lock(kept_lock);
  kept.push_front(std::move(catalog));
  catalog_override().store(&kept.front(), std::memory_order_release);
}

const Table* native_catalog_in_use_for_testing() { return catalog_override().load(std::memory_order_acquire); }

void restore_native_catalog_for_testing(const Table* catalog) {
  catalog_override().store(catalog, std::memory_order_release);
}

std::optional<fs::path> roaming_config_dir() {
  auto roaming = platform::known_folder_path(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::nullopt;
  return *roaming / std::string(build::app_identifier);
}

namespace {

// The choice the preference file holds, read from the disk.
std::optional<std::string> read_preference_file() {
  auto folder = roaming_config_dir();
  if (!folder) return std::nullopt;
  // A valid preference is a few characters; a file far larger than that is not read whole. Only the
  // account's own choice counts, never a file another account left in its place.
  auto read = platform::read_file_capped(*folder / std::string(ui_language_file), max_preference_file_size,
                                         platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!read) {
    log_refused_read(read.error(), *folder / std::string(ui_language_file));
    return std::nullopt;
  }
  const std::string content = std::move(*read);
  if (!is_valid_utf8(content)) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(content);
  if (!is_valid_preference(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> read_ui_language() {
  {
    std::shared_lock lock(preference_cache().lock);
    if (preference_cache().stored) return preference_cache().stored;
  }
  return read_preference_file();
}

std::expected<void, std::string> set_ui_language(std::string_view value) {
  if (!is_valid_preference(value)) return {};
  // Writers take turns, so the cached copy always names what the file held after the last write;
  // readers only wait for the moment the copy changes.
  static std::mutex writer;
  std::lock_guard turn(writer);
  // Skipped only when the file itself holds the choice: a write that failed late (its folder
  // flush, after the rename) may have left another one there than the cache names.
  if (read_preference_file() == value) {
    std::unique_lock lock(preference_cache().lock);
    preference_cache().stored = std::string(value);
    return {};
  }
  auto folder = roaming_config_dir();
  if (!folder) return {};
  if (std::error_code made = platform::create_folders_with_mode(*folder, 0700))
    return std::unexpected(platform::os_error_from_errno(made.value()).text());
  // Written whole beside the old file and renamed over it: a failing disk keeps the earlier
  // choice, or (a failed folder flush after the rename) the new one; either way the cache then
  // names what the file holds, and the failure is answered.
  auto written = platform::write_file_atomic(*folder / std::string(ui_language_file), value);
  std::optional<std::string> held = written ? std::optional<std::string>(value) : read_preference_file();
  std::unique_lock lock(preference_cache().lock);
  preference_cache().stored = std::move(held);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::optional<std::string> held_ui_language_for_testing() {
  std::shared_lock lock(preference_cache().lock);
  return preference_cache().stored;
}

void restore_held_ui_language_for_testing(std::optional<std::string> held) {
  std::unique_lock lock(preference_cache().lock);
  preference_cache().stored = std::move(held);
}

std::string pick_ui_language(const Table& catalog, const std::optional<std::string>& preference,
                             const std::vector<std::string>& system_languages) {
  if (preference) {
    std::vector<std::string> catalog_languages;
    catalog_languages.reserve(catalog.messages.size());
    for (const auto& entry : catalog.messages) catalog_languages.push_back(entry.first);
    std::sort(catalog_languages.begin(), catalog_languages.end());
    if (auto found = match_language(catalog_languages, normalise_tag(*preference))) return *found;
  }
  for (const auto& system_language : system_languages) {
    if (auto found = match_language(catalog.published, normalise_tag(system_language))) return *found;
  }
  return std::string(fallback_language);
}

std::string current_ui_language() {
  return pick_ui_language(native_catalog(), read_ui_language(), platform::preferred_ui_languages());
}

}  // namespace quelby::foundation
