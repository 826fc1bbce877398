#include "host/foundation/managed_policy.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/registry.hpp"

namespace quelby::foundation {
namespace {

namespace reg = platform::reg_type;

constexpr std::string_view slot_capacity_name = "SlotCapacity";
constexpr std::string_view locked_settings_name = "LockedSettings";

// The order in which the values are read from the key.
constexpr std::array<std::string_view, 13> value_names = {
    "AgentsTakeTurns", "AllowApprentice",        "AllowDenseSeats",       "AllowHostAgent",
    "AllowLocalTraining", "AllowOversight",      "AllowRemoteControl",    "AllowRemoteView",
    "AllowSecureHostAccess", "AllowUninstall",   "DedicatedAgentComputer", "LockedSettings",
    "SlotCapacity",
};

// The eight feature switches and the features they turn off, in the order they are applied.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> feature_switches = {{
    {"AllowHostAgent", "host_agent"},
    {"AllowRemoteView", "remote_view"},
    {"AllowRemoteControl", "remote_control"},
    {"AllowSecureHostAccess", "secure_host_access"},
    {"AllowOversight", "oversight"},
    {"AllowApprentice", "apprentice"},
    {"AllowDenseSeats", "dense_seats"},
    {"AllowLocalTraining", "local_training"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> lockable_settings = {{
    {"slotcapacity", "slotCapacity"},
    {"trainingmemorylimitbytes", "trainingMemoryLimitBytes"},
    {"trainingdisklimitbytes", "trainingDiskLimitBytes"},
    {"modelcachelimitbytes", "modelCacheLimitBytes"},
    {"modelcacheminfreebytes", "modelCacheMinFreeBytes"},
    {"trainingwindow", "trainingWindow"},
}};

// Settings every person may always turn off on their own computer; a company turns them off
// with the matching Allow value, never by locking them.
constexpr std::array<std::string_view, 10> consent_words = {
    "hostagent", "remoteview", "remotecontrol", "remotesemantic", "securehostaccess",
    "oversight", "apprentice", "localtraining", "privateinference", "allow",
};

enum class Kind { boolean, number, text, list, wrong_type };

struct PolicyValue {
  Kind kind = Kind::wrong_type;
  bool flag = false;
  std::uint64_t number = 0;
  std::vector<std::string> names;
};

std::uint64_t little_endian(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

std::vector<std::string> split_setting_names(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    auto cut = text.find_first_of(",;");
    auto item = trim_unicode_white_space(text.substr(0, cut));
    if (!item.empty()) names.emplace_back(item);
    if (cut == std::string_view::npos) return names;
    text.remove_prefix(cut + 1);
  }
}

// Every entry of a multi-string, those after an empty entry included: a list edited by hand may
// hold blank entries in its middle, and the names after them are still the company's. None when
// an entry is not valid text.
std::optional<std::vector<std::string>> multi_string_entries(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::size_t end = bytes.size();
  while (end >= 2 && bytes[end - 2] == 0 && bytes[end - 1] == 0) end -= 2;
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= end; i += 2) {
    if (i < end && !(bytes[i] == 0 && bytes[i + 1] == 0)) continue;
    auto text = platform::decode_reg_string(bytes.subspan(start, i - start));
    if (!text) return std::nullopt;
    entries.push_back(std::move(*text));
    start = i + 2;
  }
  return entries;
}

// Errors that mean the policy is simply not there (or was removed while it was read); any other
// failure leaves the company's policy unknown.
bool means_absent(const platform::OsError& error) {
  return error.code == platform::win_error::file_not_found || error.code == platform::win_error::path_not_found ||
         error.code == platform::reg_error::key_deleted;
}

// One value as a policy value of its kind; none when it is absent or cannot be read. `unreadable`
// is set when the value may be there but the registry could not be read.
// Registry value names match without regard to ASCII case.
bool same_value_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The value `name` among the key's values read once (a failure to read them is every value's).
platform::OsResult<platform::RegistryValue> value_named(
    const platform::OsResult<std::vector<platform::NamedRegistryValue>>& all, std::string_view name) {
  if (!all) return std::unexpected(all.error());
  for (const auto& value : *all) {
    if (same_value_name(value.name, name)) return value.value;
  }
  return std::unexpected(platform::os_error_from_code(platform::win_error::file_not_found));
}

std::optional<PolicyValue> read_policy_value(const platform::OsResult<platform::RegistryValue>& raw,
                                             std::string_view name, bool& unreadable) {
  if (!raw) {
    unreadable = !means_absent(raw.error());
    return std::nullopt;
  }
  const bool slot = name == slot_capacity_name;
  const bool locked = name == locked_settings_name;
  PolicyValue value;
  switch (raw->type) {
    case reg::dword: {
      if (raw->data.size() != 4) return std::nullopt;
      const std::uint64_t number = little_endian(raw->data);
      if (locked) {
        value.kind = Kind::wrong_type;
      } else if (!slot && number <= 1) {
        value.kind = Kind::boolean;
        value.flag = number == 1;
      } else {
        value.kind = Kind::number;
        value.number = number;
      }
      return value;
    }
    case reg::qword: {
      if (raw->data.size() != 8) return std::nullopt;
      value.kind = slot ? Kind::number : Kind::wrong_type;
      value.number = little_endian(raw->data);
      return value;
    }
    case reg::sz:
    case reg::expand_sz: {
      auto text = platform::decode_reg_string(raw->data);
      if (!text) return std::nullopt;
      if (locked) {
        value.kind = Kind::list;
        value.names = split_setting_names(*text);
      } else {
        value.kind = Kind::text;
      }
      return value;
    }
    case reg::multi_sz: {
      if (!locked) return value;
      auto entries = multi_string_entries(raw->data);
      if (!entries) return std::nullopt;
      value.kind = Kind::list;
      for (auto& entry : *entries)
        if (!trim_unicode_white_space(entry).empty()) value.names.push_back(std::move(entry));
      return value;
    }
    default:
      return value;
  }
}

class Problems {
 public:
  void add(NativeError message) {
    if (texts_.size() == managed_problems_max) return;
    std::string text = localized_text(message);
    texts_.emplace_back(first_scalars(text, managed_problem_max_chars));
  }
  std::vector<std::string> take() { return std::move(texts_); }

 private:
  std::vector<std::string> texts_;
};

NativeError policy_unreadable() {
  return NativeError::coded("native.managed.unreadable",
                            "Your company's policy for this computer could not be read, so what it can turn off "
                            "stays off until it can be read again.");
}

NativeError not_boolean(std::string_view name) {
  return NativeError::coded("native.managed.not_boolean", "{key} must be true or false, so it was ignored.",
                            {{"key", NativeError::plain(std::string(name))}});
}

NativeError slot_capacity_invalid() {
  return NativeError::coded("native.managed.slot_capacity_invalid",
                            "SlotCapacity must be a whole number from 0 to {maximum}, so it was ignored.",
                            {{"maximum", NativeError::plain(std::to_string(managed_slot_capacity_max))}});
}

NativeError locked_settings_invalid() {
  return NativeError::coded("native.managed.locked_settings_invalid",
                            "LockedSettings must be a short list of setting names, so it was ignored.");
}

NativeError not_lockable(const std::string& item) {
  return NativeError::coded("native.managed.not_lockable",
                            "LockedSettings names \u201C{item}\u201D, which is not a setting your company can lock.",
                            {{"item", NativeError::plain(item)}});
}

NativeError consent_not_lockable(const std::string& item) {
  return NativeError::coded("native.managed.consent_not_lockable",
                            "LockedSettings cannot lock \u201C{item}\u201D: people can always turn that off on their "
                            "own computer. Use the matching Allow setting to turn it off instead.",
                            {{"item", NativeError::plain(item)}});
}

}  // namespace

std::string normalize_setting_name(std::string_view name) {
  // ASCII letters and digits are single bytes in UTF-8 and never part of a longer sequence.
  std::string normal;
  for (char unit : unicode_lower(name))
    if ((unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9')) normal.push_back(unit);
  return normal;
}

// What a company policy that cannot be read amounts to: it may turn off any feature and forbid
// removal, so all of that stays off, and the owner is told why. Nothing is locked or capped, as
// those only narrow choices the owner makes.
ManagedPolicy unreadable_policy() {
  ManagedPolicy policy;
  policy.is_managed = true;
  for (auto [name, feature] : feature_switches) policy.turned_off.emplace(feature);
  policy.allow_uninstall = false;
  Problems problems;
  problems.add(policy_unreadable());
  policy.problems = problems.take();
  return policy;
}

ManagedPolicy read_managed_policy() {
  auto key = platform::open_key(platform::RegistryHive::local_machine, managed_policy_key);
  if (!key) {
    // A missing key is a computer without policy; a hive that cannot be read is not, since
    // treating it so would silently lift everything the company turned off.
    if (means_absent(key.error())) return {};
    return unreadable_policy();
  }
  std::map<std::string_view, PolicyValue> values;
  std::set<std::string_view> unreadable;
  // One read of the key's values for all the names: each read of the registry costs a look at the
  // hive, whatever it holds.
  const auto all = key->values();
  for (auto name : value_names) {
    bool failed = false;
    if (auto value = read_policy_value(value_named(all, name), name, failed)) values.emplace(name, std::move(*value));
    if (failed) unreadable.insert(name);
  }

  ManagedPolicy policy;
  Problems problems;
  bool managed = false;
  if (!unreadable.empty()) {
    problems.add(policy_unreadable());
    managed = true;
    // The switches that could not be read keep what they may have turned off turned off.
    for (auto [name, feature] : feature_switches)
      if (unreadable.contains(name)) policy.turned_off.emplace(feature);
    if (unreadable.contains("AllowUninstall")) policy.allow_uninstall = false;
  }

  auto take_switch = [&](std::string_view name) -> std::optional<bool> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    if (found->second.kind != Kind::boolean) {
      problems.add(not_boolean(name));
      return std::nullopt;
    }
    managed = true;
    return found->second.flag;
  };
  for (auto [name, feature] : feature_switches)
    if (auto on = take_switch(name); on && !*on) policy.turned_off.emplace(feature);
  if (auto allowed = take_switch("AllowUninstall")) policy.allow_uninstall = *allowed;
  if (auto dedicated = take_switch("DedicatedAgentComputer")) policy.dedicated_agent_computer = *dedicated;
  if (auto take_turns = take_switch("AgentsTakeTurns")) policy.agents_take_turns = *take_turns;

  if (auto found = values.find(slot_capacity_name); found != values.end()) {
    if (found->second.kind == Kind::number && found->second.number <= managed_slot_capacity_max) {
      policy.slot_limit = static_cast<std::uint8_t>(found->second.number);
      managed = true;
    } else {
      problems.add(slot_capacity_invalid());
    }
  }

  if (auto found = values.find(locked_settings_name); found != values.end()) {
    const PolicyValue& locked = found->second;
    if (locked.kind != Kind::list || locked.names.size() > managed_locked_settings_max) {
      problems.add(locked_settings_invalid());
    } else {
      managed = true;
      for (const auto& item : locked.names) {
        const std::string normal = normalize_setting_name(item);
        auto lockable = std::find_if(lockable_settings.begin(), lockable_settings.end(),
                                     [&](const auto& entry) { return entry.first == normal; });
        if (lockable != lockable_settings.end()) {
          if (std::find(policy.locked_keys.begin(), policy.locked_keys.end(), lockable->second) ==
              policy.locked_keys.end())
            policy.locked_keys.emplace_back(lockable->second);
        } else if (std::any_of(consent_words.begin(), consent_words.end(),
                               [&](std::string_view word) { return normal.find(word) != std::string::npos; })) {
          problems.add(consent_not_lockable(item));
        } else {
          problems.add(not_lockable(item));
        }
      }
    }
  }

  if (!managed) {
    ManagedPolicy unmanaged;
    unmanaged.problems = problems.take();
    return unmanaged;
  }
  // Dense seats turned off means Agents cannot take turns, whatever the company chose for that.
  if (policy.turned_off.contains("dense_seats") && policy.agents_take_turns) policy.agents_take_turns = false;
  policy.problems = problems.take();
  policy.is_managed = true;
  return policy;
}

}  // namespace quelby::foundation
