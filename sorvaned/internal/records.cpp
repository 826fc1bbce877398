/*
 * Turns the node's records into JSON and back, and RFC 3339 times into instants and back. The
 * readers pass each field through take, take_time or take_endpoints, gather the results with
 * all_of and return the first error in listed order, so a caller gets a whole record or none. The
 * writers fill an ordered object, so keys appear in the order of the assignments, and they leave
 * out some fields when these are empty or zero. Times go through parse_zoned_time and
 * zoned_time_text, which gives each accepted time one spelling per zone. json_text makes the final
 * text, with characters that could mislead a reader escaped.
 */
#include "sorvaned/internal/records.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/outside_text.hpp"

namespace quelby::sorvaned {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// An RFC 3339 time: the instant and the zone offset it was written in.
struct ZonedTime {
  // The offset is already taken out: for 12:00:00+02:00 this is 10:00:00 UTC.
  Time time;
  // Positive east of UTC, so +02:00 is 7200. It is kept only so that the time can be written again
  // in its own zone.
  int offset_seconds = 0;
};

using platform::is_ascii_digit;

// The decimal number of `count` digits at `at`, or -1 when one of them is not a digit.
int digits_at(const std::string& text, size_t at, size_t count) {
  // A range that runs past the end gives -1 too, so callers need not check the length first. A
  // minus sign is not a digit, so -1 cannot be mistaken for a value read.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `month` must be 1 to 12, since it indexes the table. February has 29 days in 2000, which 400
// divides, but 28 in 1900, which only 100 divides.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<ZonedTime> parse_zoned_time(const std::string& text) {
  // "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then "Z" or "+hh:mm" / "-hh:mm".
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  // The order matters. A text shorter than 19 characters makes `second` -1 at the latest, so the
  // separators are indexed only once they are known to exist, and days_in_month is called only
  // with a month already found in range. A second of 60 is refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  // The first 19 characters are the date and the time; what follows starts here.
  size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (digits < 9) {
        // Stopping at nine digits keeps the value below 10^9, so a fraction of any length cannot
        // overflow it.
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // A point must be followed by at least one digit. The digits read are then scaled to
    // nanoseconds: ".5" gives 5 after one digit, and eight more factors of ten make 500000000.
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // The zone is required and must end the text: both forms are matched against the exact size, so
  // a missing zone or trailing characters end in the refusal below.
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    const int oh = digits_at(text, pos + 1, 2), om = digits_at(text, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC. mktime would apply the time zone of the process and shift each
  // result by it.
  const std::time_t seconds = timegm(&tm);
  // Wall time minus offset is UTC. The cast drops whatever part of the nanoseconds is finer than
  // the tick of Time.
  return ZonedTime{Time(std::chrono::seconds(seconds - offset)) +
                       std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos)),
                   offset};
}

// The time as it reads in the zone `offset_seconds` east of UTC, with the fractional seconds that
// are not zero and "Z" for a zero offset.
std::string zoned_time_text(Time time, int offset_seconds) {
  // Shifting the instant by the offset lets gmtime_r below produce the wall time of that zone,
  // without any time zone data.
  auto since = time.time_since_epoch() + std::chrono::seconds(offset_seconds);
  // Rounds down, not toward zero, so the fraction is never negative: a quarter second before 1970
  // becomes second -1 plus 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::time_t t = seconds.count();
  std::tm wall{};
  gmtime_r(&t, &wall);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &wall);
  std::string out = stamp;
  if (nanos != 0) {
    char fraction[16];
    // The padding to nine places keeps leading zeros: 5000000 ns becomes ".005000000" and, once
    // the trailing zeros are gone, ".005". As nanos is not zero, the trimming stops at a digit
    // before it reaches the point.
    std::snprintf(fraction, sizeof(fraction), ".%09lld", static_cast<long long>(nanos));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) return out + "Z";
  // The sign is printed on its own, so the division works on a positive number: -19800 gives 19800
  // / 3600 = 5 and 330 % 60 = 30, written "-05:30".
  const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char zone[16];
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                (magnitude / 60) % 60);
  return out + zone;
}

}  // namespace

// Gives the instant alone; the offset the text was written in is dropped.
std::optional<Time> time_from_text(const std::string& text) {
  auto parsed = parse_zoned_time(text);
  if (!parsed) return std::nullopt;
  return parsed->time;
}

// Keeps the zone of the text and changes only the spelling: a time ending in 10:00:00.500+02:00
// comes back ending in 10:00:00.5+02:00, not moved to UTC.
std::optional<std::string> normalized_time_text(const std::string& text) {
  auto parsed = parse_zoned_time(text);
  if (!parsed) return std::nullopt;
  return zoned_time_text(parsed->time, parsed->offset_seconds);
}

std::string time_text(Time time) { return zoned_time_text(time, 0); }

namespace {

// An unset list is written as null and an empty one as []. take_endpoints reads them back the same
// way, so the difference survives a round trip.
ojson endpoints_json(const std::optional<std::vector<Endpoint>>& list) {
  if (!list) return nullptr;
  ojson out = ojson::array();
  for (const auto& e : *list) out.push_back(endpoint_to_json(e));
  return out;
}

// Reads one field when present and not null; a value of another type is refused.
template <typename T>
Status take(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  // Absent and null both leave `out` as it was, so the record keeps its default and a missing
  // field is no error here. A caller that needs a field must check for it afterwards.
  if (it == object.end() || it->is_null()) return {};
  try {
    // The kinds are checked by hand because get<T> converts between numbers and booleans: it would
    // turn 1.5 or true into the integer 1. A negative number is refused for an unsigned field.
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (!it->is_number_unsigned()) return fail(std::string("field ") + key + " must be an unsigned integer");
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
      if (!it->is_number_integer()) return fail(std::string("field ") + key + " must be an integer");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return fail(std::string("field ") + key + " must be a boolean");
    } else if constexpr (std::is_same_v<T, double>) {
      if (!it->is_number()) return fail(std::string("field ") + key + " must be a number");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return fail(std::string("field ") + key + " must be a string");
    }
    // For a type without a branch above, the exception thrown here is the type check; it becomes
    // an error like the others.
    out = it->get<T>();
  } catch (const json::exception& e) {
    return fail(std::string("field ") + key + ": " + e.what());
  }
  return {};
}

// A time is kept in its one written form, whatever the sender wrote: "…00.000Z" and "…00+00:00"
// both become "…00Z", so what the node records and prints never depends on the sender's spelling.
Status take_time(const json& object, const char* key, std::string& out) {
  if (auto r = take(object, key, out); !r) return r;
  // An absent, null or empty time stays empty and counts as no time. Only a text that holds
  // something must parse.
  if (out.empty()) return {};
  auto normalized = normalized_time_text(out);
  if (!normalized) return fail(std::string("field ") + key + " is not an RFC 3339 time");
  out = std::move(*normalized);
  return {};
}

Result<Endpoint> endpoint_from_json(const json& v) {
  if (!v.is_object()) return fail("endpoint must be an object");
  Endpoint e;
  // All five fields are read before the loop looks at any result; the first failure in the written
  // order is the one reported.
  for (auto r : {take(v, "node_name", e.node_name), take(v, "overlay_ip", e.overlay_ip), take(v, "host", e.host),
                 take(v, "port", e.port), take(v, "scope", e.scope)}) {
    if (!r) return fail(r.error());
  }
  return e;
}

Status take_endpoints(const json& object, const char* key, std::optional<std::vector<Endpoint>>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    // Unlike take, this clears the target, so absent and null always end as an unset list.
    out.reset();
    return {};
  }
  if (!it->is_array()) return fail(std::string("field ") + key + " must be a list");
  // Sets the list before the first entry is read, so [] ends as a list that is present and empty.
  // On a bad entry the ones already read stay in `out`; the callers here then drop the whole
  // record.
  out.emplace();
  for (const auto& item : *it) {
    auto e = endpoint_from_json(item);
    if (!e) return fail(e.error());
    out->push_back(*e);
  }
  return {};
}

// The arguments are evaluated before the call, so every field is read even after one has failed.
// Their order of evaluation is not fixed, which does no harm because each writes its own field;
// the error returned still follows the order of the arguments.
template <typename... R>
Status all_of(R... results) {
  for (const Status& r : {results...}) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

namespace {

// nlohmann's text with what it leaves standing and a reader or a terminal acts on written as \u
// escapes. Those characters stand only inside the texts of a written value (its own layout is
// ASCII blanks and line feeds, which stay), so escaping them in the whole text changes no other.
std::string escaped_for_readers(std::string written) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(written.size());
  // The view stays valid because `written` is not changed while the loop runs.
  const std::string_view text = written;
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t sequence = platform::utf8_sequence(text.substr(at), code);
    // Where no sequence is recognised, one byte is copied as it stands, so the loop always moves
    // on.
    const std::size_t length = std::max<std::size_t>(sequence, 1);
    // Characters below 0x7F are left alone: the dump has already escaped control characters inside
    // texts, and the line feeds that remain are its own layout.
    if (sequence != 0 && code >= 0x7F && platform::escaped_in_a_line(code)) {
      out += "\\u";
      // Four hex digits, highest first: for 0x7F the shifts 12, 8, 4 and 0 give 007f.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// default handler would throw. With ascii_only the dump itself escapes everything from 0x7F up,
// which leaves nothing for the second pass.
std::string json_text(const json& value, int indent, bool ascii_only) {
  return escaped_for_readers(value.dump(indent, ' ', ascii_only, json::error_handler_t::replace));
}

// The same for the ordered type, which keeps keys in insertion order where plain json sorts them
// by name.
std::string json_text(const ojson& value, int indent, bool ascii_only) {
  return escaped_for_readers(value.dump(indent, ' ', ascii_only, ojson::error_handler_t::replace));
}

// An empty host and a zero port are left out, and endpoint_from_json then keeps the defaults of
// Endpoint. The other three keys are written even when empty.
ojson endpoint_to_json(const Endpoint& e) {
  ojson out;
  out["node_name"] = e.node_name;
  out["overlay_ip"] = e.overlay_ip;
  if (!e.host.empty()) out["host"] = e.host;
  if (e.port != 0) out["port"] = e.port;
  out["scope"] = e.scope;
  return out;
}

ojson peer_path_to_json(const PeerPath& p) {
  ojson out;
  out["peer_address"] = p.peer_address;
  out["path"] = p.path;
  if (!p.relay_ids.empty()) out["relay_ids"] = p.relay_ids;
  return out;
}

// Empty texts, zero measurements and an empty list of peer paths are left out; the flags,
// versions, hashes and generations are always written, so false and 0 do appear for those.
ojson runtime_status_to_json(const RuntimeStatus& s) {
  ojson out;
  out["schema_version"] = s.schema_version;
  out["sorvane_version"] = s.sorvane_version;
  out["nebula_version"] = s.nebula_version;
  out["boot_id"] = s.boot_id;
  out["connected"] = s.connected;
  out["controller_ready"] = s.controller_ready;
  out["path"] = s.path;
  if (!s.relay_id.empty()) out["relay_id"] = s.relay_id;
  out["lighthouse_ready"] = s.lighthouse_ready;
  out["profile_hash"] = s.profile_hash;
  out["profile_generation"] = s.profile_generation;
  out["ca_generation"] = s.ca_generation;
  if (!s.last_handshake_at.empty()) out["last_handshake_at"] = s.last_handshake_at;
  if (s.rtt_ms != 0) out["rtt_ms"] = s.rtt_ms;
  if (s.packet_loss_percent != 0) out["packet_loss_percent"] = s.packet_loss_percent;
  if (!s.sanitized_error.empty()) out["sanitized_error"] = s.sanitized_error;
  if (!s.peer_paths.empty()) {
    out["peer_paths"] = ojson::array();
    for (const auto& p : s.peer_paths) out["peer_paths"].push_back(peer_path_to_json(p));
  }
  out["reported_at"] = s.reported_at;
  return out;
}

// The runtime status is nested only when the node has one, so its absence differs from a status
// full of defaults.
ojson node_status_to_json(const NodeStatus& s) {
  ojson out;
  out["node_id"] = s.node_id;
  out["realm_id"] = s.realm_id;
  out["mode"] = s.mode;
  out["address"] = s.address;
  out["role"] = s.role;
  out["lighthouses"] = endpoints_json(s.lighthouses);
  out["relays"] = endpoints_json(s.relays);
  out["certificate_expires_at"] = s.certificate_expires_at;
  if (!s.profile.empty()) out["profile"] = s.profile;
  out["profile_hash"] = s.profile_hash;
  out["profile_generation"] = s.profile_generation;
  out["ca_generation"] = s.ca_generation;
  if (!s.ca_trust_bundle_pem.empty()) out["ca_trust_bundle_pem"] = s.ca_trust_bundle_pem;
  out["revoked"] = s.revoked;
  if (s.runtime_status) out["runtime_status"] = runtime_status_to_json(*s.runtime_status);
  return out;
}

ojson bundle_to_json(const Bundle& b) {
  ojson out;
  out["realm_id"] = b.realm_id;
  out["node_id"] = b.node_id;
  // When a token is set, the object carries it as plain text, so a text made from a bundle has to
  // be handled like the token itself.
  if (!b.node_token.empty()) out["node_token"] = b.node_token;
  out["mode"] = b.mode;
  out["role"] = b.role;
  out["address"] = b.address;
  out["lighthouses"] = endpoints_json(b.lighthouses);
  out["relays"] = endpoints_json(b.relays);
  out["ca_certificate_pem"] = b.ca_certificate_pem;
  out["certificate_pem"] = b.certificate_pem;
  out["certificate_expires_at"] = b.certificate_expires_at;
  out["fingerprint"] = b.fingerprint;
  out["profile"] = b.profile;
  out["profile_hash"] = b.profile_hash;
  out["profile_generation"] = b.profile_generation;
  out["ca_generation"] = b.ca_generation;
  return out;
}

// Writes no node_token, certificate_pem or profile key: the fingerprint and the profile hash stand
// in for the last two.
ojson metadata_to_json(const Metadata& m) {
  ojson out;
  out["version"] = m.version;
  out["controller_url"] = m.controller_url;
  if (!m.controller_ca.empty()) out["controller_ca"] = m.controller_ca;
  out["realm_id"] = m.realm_id;
  out["node_id"] = m.node_id;
  out["mode"] = m.mode;
  out["role"] = m.role;
  out["address"] = m.address;
  out["lighthouses"] = endpoints_json(m.lighthouses);
  out["relays"] = endpoints_json(m.relays);
  out["fingerprint"] = m.fingerprint;
  out["profile_hash"] = m.profile_hash;
  out["profile_generation"] = m.profile_generation;
  out["ca_generation"] = m.ca_generation;
  out["certificate_expires_at"] = m.certificate_expires_at;
  out["installed_at"] = m.installed_at;
  out["updated_at"] = m.updated_at;
  return out;
}

// Judges only the kinds of the values and the form of the time. An empty object gives a Bundle of
// defaults and unknown keys are ignored, so whether the contents are complete is for the caller to
// check.
Result<Bundle> bundle_from_json(const json& v) {
  if (!v.is_object()) return fail("bundle must be an object");
  Bundle b;
  auto r = all_of(take(v, "realm_id", b.realm_id), take(v, "node_id", b.node_id), take(v, "node_token", b.node_token),
                  take(v, "mode", b.mode), take(v, "role", b.role), take(v, "address", b.address),
                  take_endpoints(v, "lighthouses", b.lighthouses), take_endpoints(v, "relays", b.relays),
                  take(v, "ca_certificate_pem", b.ca_certificate_pem), take(v, "certificate_pem", b.certificate_pem),
                  take_time(v, "certificate_expires_at", b.certificate_expires_at),
                  take(v, "fingerprint", b.fingerprint), take(v, "profile", b.profile),
                  take(v, "profile_hash", b.profile_hash), take(v, "profile_generation", b.profile_generation),
                  take(v, "ca_generation", b.ca_generation));
  if (!r) return fail(r.error());
  return b;
}

Result<RuntimeStatus> runtime_status_from_json(const json& v) {
  if (!v.is_object()) return fail("runtime status must be an object");
  RuntimeStatus s;
  auto r = all_of(take(v, "schema_version", s.schema_version), take(v, "sorvane_version", s.sorvane_version),
                  take(v, "nebula_version", s.nebula_version), take(v, "boot_id", s.boot_id),
                  take(v, "connected", s.connected), take(v, "controller_ready", s.controller_ready),
                  take(v, "path", s.path), take(v, "relay_id", s.relay_id), take(v, "lighthouse_ready", s.lighthouse_ready),
                  take(v, "profile_hash", s.profile_hash), take(v, "profile_generation", s.profile_generation),
                  take(v, "ca_generation", s.ca_generation), take_time(v, "last_handshake_at", s.last_handshake_at),
                  take(v, "rtt_ms", s.rtt_ms), take(v, "packet_loss_percent", s.packet_loss_percent),
                  take(v, "sanitized_error", s.sanitized_error), take_time(v, "reported_at", s.reported_at));
  if (!r) return fail(r.error());
  // The nested lists are read after the plain fields, so a fault in a plain field is reported
  // first. One bad peer path refuses the whole status.
  if (auto it = v.find("peer_paths"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail("field peer_paths must be a list");
    for (const auto& item : *it) {
      if (!item.is_object()) return fail("peer path must be an object");
      PeerPath p;
      auto pr = all_of(take(item, "peer_address", p.peer_address), take(item, "path", p.path));
      if (!pr) return fail(pr.error());
      if (auto ids = item.find("relay_ids"); ids != item.end() && !ids->is_null()) {
        if (!ids->is_array()) return fail("field relay_ids must be a list");
        for (const auto& id : *ids) {
          // Checked before get, which would throw on another type; no handler stands around this
          // loop as it does in take.
          if (!id.is_string()) return fail("field relay_ids must hold strings");
          p.relay_ids.push_back(id.get<std::string>());
        }
      }
      s.peer_paths.push_back(p);
    }
  }
  return s;
}

Result<NodeStatus> node_status_from_json(const json& v) {
  if (!v.is_object()) return fail("node status must be an object");
  NodeStatus s;
  auto r = all_of(take(v, "node_id", s.node_id), take(v, "realm_id", s.realm_id), take(v, "mode", s.mode),
                  take(v, "address", s.address), take(v, "role", s.role), take_endpoints(v, "lighthouses", s.lighthouses),
                  take_endpoints(v, "relays", s.relays), take_time(v, "certificate_expires_at", s.certificate_expires_at),
                  take(v, "profile", s.profile), take(v, "profile_hash", s.profile_hash),
                  take(v, "profile_generation", s.profile_generation), take(v, "ca_generation", s.ca_generation),
                  take(v, "ca_trust_bundle_pem", s.ca_trust_bundle_pem), take(v, "revoked", s.revoked));
  if (!r) return fail(r.error());
  // Absent and null leave runtime_status unset. A fault inside it refuses the whole node status.
  if (auto it = v.find("runtime_status"); it != v.end() && !it->is_null()) {
    auto runtime = runtime_status_from_json(*it);
    if (!runtime) return fail(runtime.error());
    s.runtime_status = *runtime;
  }
  return s;
}

Result<Metadata> metadata_from_json(const json& v) {
  if (!v.is_object()) return fail("node metadata must be an object");
  Metadata m;
  // Set before reading, so that metadata without a version reads as 0, whatever default the type
  // brings, and can be told from metadata that states one.
  m.version = 0;
  auto r = all_of(take(v, "version", m.version), take(v, "controller_url", m.controller_url),
                  take(v, "controller_ca", m.controller_ca), take(v, "realm_id", m.realm_id),
                  take(v, "node_id", m.node_id), take(v, "mode", m.mode), take(v, "role", m.role),
                  take(v, "address", m.address), take_endpoints(v, "lighthouses", m.lighthouses),
                  take_endpoints(v, "relays", m.relays), take(v, "fingerprint", m.fingerprint),
                  take(v, "profile_hash", m.profile_hash), take(v, "profile_generation", m.profile_generation),
                  take(v, "ca_generation", m.ca_generation), take_time(v, "certificate_expires_at", m.certificate_expires_at),
                  take_time(v, "installed_at", m.installed_at), take_time(v, "updated_at", m.updated_at));
  if (!r) return fail(r.error());
  return m;
}

}  // namespace quelby::sorvaned
