#include "host/diagnostics/redaction.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>

#include "host/clients/poll_guard.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/ascii.hpp"
#include "host/records/cell_record_rules.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::diagnostics {
namespace {

// Names whose value is a secret. "pass" and "pwd" count only where their word ends with them (or
// with "password", "passphrase", "passwd", "passcode", or their plurals), so words such as "passed"
// or "passive" do not, while "passwordConfirmation" does (the next word starts upper case). A name
// a form or a tool shows as words ("Pass Word", "Secret Key", "API key") counts as its joined form.
constexpr std::string_view key_names =
    "authorization|x-host-key|x-agent-key|api(?:[_\\-]|[ \t]{1,3}+)?key|apikey|secret(?:[_\\-]|[ \t]{1,3}+)?(?:access[_\\- ]?)?key|secret|"
    "pass(?:[ \t]{0,3}+(?:words?|phrases?)|codes?|wds?)?(?-i:(?![a-z]))|pwds?(?-i:(?![a-z]))|psk(?-i:(?![a-z]))|token|credential|private[_\\- ]?key|"
    "pre[_-]?shared[_-]?key|shared[_-]?access[_-]?key|recovery|root[_-]?key|data[_-]?home[_-]?key|account[_-]?key|"
    "auth[_-]?key|hmac[_-]?key|session[_-]?(?:id|key)|key[_-]?material";
// What may follow a key name inside the same name ("aws_secret_access_key", "Recovery-Key",
// "secretKey", "access_token_v2"), bounded so a search never backtracks far.
constexpr std::string_view key_name_tail = R"([A-Za-z0-9_.\-]{0,40})";
// The separator after a key name: the bracket closing a form field's name ("user[password]=…"), its
// closing quote (escaped inside quoted JSON), blanks, ":" or
// "=", blanks. The blank runs are long enough for names aligned in columns and values on an
// indented next line, and possessive (neither ":" nor a value starts with a blank), so a search
// never backtracks into them.
constexpr std::string_view key_separator =
    R"(\]?(?:\\{0,8}['"]|&(?:quot|#0{0,4}34|#[xX]0{0,4}22);)?\s{0,256}+[:=]\s{0,256}+)";
// The quoted forms of a value, each the value's group (the fourth) through a branch reset, the
// third holding the backslashes before an escaped opening quote: text in escaped double quotes
// (JSON quoted inside JSON, once or more) up to an escaped quote with exactly the opening's
// backslashes (a quote escaped once more inside it has more), text in double or in single quotes
// up to the closing quote with escaped characters inside. Text without its closing quote runs to
// the line end, and text between HTML-escaped double quotes ("&quot;", "&#34;") as a page shows
// JSON. The runs are possessive, so a search costs one scan of the value.
constexpr std::string_view quoted_values =
    R"re((\\{1,8})"((?:[^\\\r\n]|\\{1,8}[^"\\\r\n]|\3\\{1,16}")*+)|()"((?:[^"\\\r\n]|\\.)*+)|()'((?:[^'\\\r\n]|\\.)*+)|)re"
    R"re(()&(?:quot|#0{0,4}34|#[xX]0{0,4}22);((?:[^&\r\n]|&(?!(?:quot|#0{0,4}34|#[xX]0{0,4}22);))*+))re";
// A bare value: up to white space or a quote, not ending in "," or ";" (which stay as the text's
// own punctuation). The run gives back only its trailing punctuation. Its empty group stands for
// the quoted forms' backslashes.
constexpr std::string_view bare_value = R"(()([^\s'",;\\](?:[^\s'"]*[^\s'",;\\])?))";
// After an authorization name (or one naming its header or value: "authorization_header") the
// whole value goes, scheme word and credential: bare, to the
// line end or the first quote.
constexpr std::string_view authorization_bare_value = R"(()([^\r\n"']+))";
// The same separator kept to its line: an authorization name at a line's end has no value there.
constexpr std::string_view authorization_separator = R"(\\{0,8}['"]?[ \t]{0,256}+[:=][ \t]{0,256}+)";
// A bare value shorter than this stays ("token: true", "password: none").
constexpr std::size_t min_bare_value_bytes = 6;
constexpr std::string_view plist_scalar_types = "string|data|integer|real|date";
constexpr int max_redaction_passes = 5;
// What a search may read again beyond the text's own length before it stops going back (see the
// keyed values).
constexpr std::size_t reread_allowance = 64 * 1024;

// A token form: one expression, or (for private keys) a begin marker and the nearest end marker
// after it. Searching the pair separately gives the same matches as a shortest-body expression;
// a begin marker without an end takes the rest of the text.
struct TokenForm {
  Pattern pattern;
  std::optional<Pattern> end_marker;
};

struct FixedPatterns {
  std::vector<TokenForm> secret_forms;
  Pattern address;
  Pattern plist;
  Pattern plist_container;
  Pattern keyed;
  Pattern authorization;
  Pattern email;
  Pattern one_time_parameter;
  // Values a key name gives without ":" or "=": a command line's option ("--password X",
  // PowerShell's "-NewPassword X": every option's value is read, and kept where the option's name
  // is no credential's), a .netrc line, a header as a pair of quoted texts ("('Cookie', 'sid=…')"),
  // a cookie-jar line, credentials in front of a host without a scheme ("curl -x owner:pw@proxy:3128").
  Pattern option_value;
  Pattern netrc_value;
  Pattern header_pair;
  Pattern cookie_jar;
  Pattern bare_credentials;
  Pattern escaped_address;
  // Passwords Windows tools take as plain arguments: "ConvertTo-SecureString 'X' -AsPlainText",
  // "net use \\server\share X /user:owner" (or after "/user:owner"), "net user owner X", and a
  // registry's "auth" in a container tool's configuration (base64 of "user:password").
  Pattern secure_string_argument;
  Pattern net_use_password;
  Pattern net_use_password_after_user;
  Pattern net_user_password;
  Pattern registry_auth;
  // The "value" member of a JSON object: redacted where the object names it ("name", "domain").
  Pattern json_value_member;
  // An XML element named for a credential ("<Password>", an answer file's
  // "<AdministratorPassword><Value>"), a .NET setting ("<add key=… value=…>"), a scheduled task's
  // password ("schtasks … /RP X"), a NetworkCredential's second argument, PowerShell's encoded
  // command, and a .pgpass line ("host:port:database:user:password").
  Pattern xml_element;
  Pattern add_setting;
  Pattern task_password;
  Pattern network_credential;
  Pattern encoded_command;
  Pattern pgpass_line;
  // A password after a blank alone, in quotes ("passphrase \"X\"", "password 'X'"; without its
  // closing quote, to the line's end, so a search never scans a line twice), and a wireless
  // profile's key as netsh shows it with key=clear ("Key Content            : X").
  Pattern spaced_password;
  Pattern wlan_key_content;
  // Values whose name stands apart from them, kept when the name is no credential's: a YAML
  // entry's "name:" over its "value:" (a container's environment), "setx NAME VALUE", a pair of
  // quoted texts ("SetEnvironmentVariable('NAME', 'VALUE')"), "reg add … /v NAME … /d VALUE", a
  // line of "reg query" ("    NAME    REG_SZ    VALUE"), a tool's "config set NAME VALUE"; and a
  // password SQL sets ("IDENTIFIED BY 'X'", "PASSWORD = N'X'").
  Pattern yaml_named_value;
  Pattern setx_value;
  Pattern quoted_pair;
  Pattern reg_add_value;
  Pattern reg_query_value;
  Pattern config_set_value;
  Pattern sql_password;
};

std::string alternation(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out.push_back('|');
    out += escape_pattern_text(item);
  }
  return out;
}

// The label netsh gives a wireless profile's key shown with key=clear, in the languages Windows
// ships its tools in.
const std::vector<std::string_view>& wlan_key_content_labels() {
  static const std::vector<std::string_view> labels = {
      "Key Content",
      "Schl\u00fcsselinhalt",                                   // German
      "Contenu de la cl\u00e9",                                 // French
      "Contenido de la clave",                                  // Spanish
      "Contenuto chiave",                                       // Italian
      "Conte\u00fado da chave",                                 // Portuguese
      "Sleutelinhoud",                                          // Dutch
      "Zawarto\u015b\u0107 klucza",                             // Polish
      "Obsah kl\u00ed\u010de",                                   // Czech
      "Kulcstartalom",                                          // Hungarian
      "Nyckelinneh\u00e5ll",                                    // Swedish
      "N\u00f8gleindhold",                                      // Danish
      "N\u00f8kkelinnhold",                                     // Norwegian
      "Avaimen sis\u00e4lt\u00f6",                              // Finnish
      "Anahtar \u0130\u00e7eri\u011fi",                         // Turkish
      "\u0421\u043e\u0434\u0435\u0440\u0436\u0438\u043c\u043e\u0435 \u043a\u043b\u044e\u0447\u0430",  // Russian
      "\u0412\u043c\u0456\u0441\u0442 \u043a\u043b\u044e\u0447\u0430",                          // Ukrainian
      "\u4e3b\u8981\u306a\u30b3\u30f3\u30c6\u30f3\u30c4",     // Japanese
      "\u5173\u952e\u5185\u5bb9",                              // Chinese (simplified)
      "\u91d1\u9470\u5167\u5bb9",                              // Chinese (traditional)
      "\ud0a4 \ucf58\ud150\uce20",                             // Korean
  };
  return labels;
}

FixedPatterns compile_fixed_patterns() {
  const TokenPrefixes& p = token_prefixes();
  constexpr std::string_view secret_failure = "valid secret pattern";
  auto form = [&](const std::string& expression) {
    return TokenForm{Pattern::compile_or_abort(expression, secret_failure), std::nullopt};
  };
  std::vector<TokenForm> forms;
  // The label between BEGIN and PRIVATE KEY is short ("RSA ", "ENCRYPTED ", "PGP "); bounding it
  // keeps a text full of hyphen-free "-----BEGIN " lines from costing a scan each.
  forms.push_back(
      // RFC 4716's form ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", as PuTTYgen exports it) too.
      TokenForm{Pattern::compile_or_abort("-----BEGIN [^-]{0,64}PRIVATE KEY(?: BLOCK)?-----|---- BEGIN [^-]{0,64}PRIVATE KEY ----",
                                          secret_failure),
                Pattern::compile_or_abort("-----END [^-]{0,64}PRIVATE KEY(?: BLOCK)?-----|---- END [^-]{0,64}PRIVATE KEY ----",
                                          secret_failure)});
  // The owner's backup recovery code: its prefix and the backup root key in base64url (43
  // characters when whole; a shortened or mistyped one is still most of the key).
  forms.push_back(form("(?i)\\bQUELBY1-[A-Za-z0-9_\\-]{8,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.vendor_secret_key) + "[A-Za-z0-9_\\-]{12,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.cloud_api_key) + "[A-Za-z0-9_\\-]{20,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.cloud_access_token) + "[A-Za-z0-9_\\-]{10,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.code_host_fine_grained) + "[A-Za-z0-9_]{20,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.code_host_letters) + "[" + std::string(p.code_host_kinds) +
                       "]_[A-Za-z0-9._\\-]{20,}"));
  forms.push_back(form("\\b" + escape_pattern_text(p.host_key) + "[0-9a-f]{8,}\\.[A-Za-z0-9_\\-]{8,}"));
  forms.push_back(form("\\b(?:" + alternation(p.service_credentials) +
                       ")_[A-Za-z0-9_\\-]{8,}(?:\\.[A-Za-z0-9_\\-]{8,})?"));
  // A web token, signed or not ("header.payload." with an empty signature).
  forms.push_back(form("\\beyJ[A-Za-z0-9_\\-]{8,}+\\.[A-Za-z0-9_\\-]{8,}+(?:\\.[A-Za-z0-9_\\-]*+)?"));
  // What the host's logs put in front of a continued line (see line_prefix_length).
  const std::string prefix =
      "(?:\\[[a-z0-9_]{1,40}\\] |\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(?:\\.\\d{1,9})?Z? )?";
  // Between a netrc word and its value: blanks, or a line end and the host's line prefix.
  const std::string netrc_gap = "(?:[ \\t]|\\r?\\n" + prefix + ")++";
  // A PEM block written in base64 once more ("-----BEGIN" at each of its three alignments), wrapped
  // or not: the whole run goes. A line below it continues it only when it is base64 to its end, so
  // the first word of a line that follows ("ConvertTo-SecureString 'X'") is not taken for a piece
  // of it (that would also hide the word the next rule looks for).
  forms.push_back(form("(?:LS0tLS1CRUdJTi|0tLS0tQkVHSU4|tLS0tLUJFR0lO)[A-Za-z0-9+/=_\\-]*+"
                       "(?:(?:\\r?\\n" + prefix + "|\\\\r\\\\n|\\\\n)[A-Za-z0-9+/=_\\-]++(?=[\\r\\n\"'\\\\]|$))*+"));
  // A PuTTY key file's private part: the count line and the base64 lines below it, and its MAC.
  forms.push_back(form("(?im)\\bPrivate-Lines:[ \\t]*+\\d{1,4}+(?:\\r?\\n" + prefix +
                       "[ \\t]*+[A-Za-z0-9+/=]++[ \\t]*+(?=\\r?$))*+"));
  forms.push_back(form("(?i)\\bPrivate-MAC:[ \\t]*+[0-9a-f]{16,}+"));
  forms.push_back(form("(?i)\\bX-(?:Goog|Amz)-(?:Signature|Credential|Security-Token)=[^&\\s]+"));
  // Keys the host writes with their encoding named in front ("hex:…", "base64url:…").
  forms.push_back(form("(?i)\\bhex:[0-9a-f]{16,}"));
  forms.push_back(form("(?i)\\bbase64(?:url)?:[A-Za-z0-9_+/\\-]{16,}=*"));
  // Bearer credentials may be standard base64 too, with "+", "/" and "=" padding.
  forms.push_back(form("(?i)\\bbearer[ \\t]+[A-Za-z0-9._~+/\\-]{12,}=*"));

  const std::string k(key_names);
  const std::string t(plist_scalar_types);
  const std::string marker = escape_pattern_text(secret_marker);
  return FixedPatterns{
      std::move(forms),
      Pattern::compile_or_abort("\\b[A-Za-z][A-Za-z0-9+.\\-]*://\\S+", "valid address pattern"),
      // "[^<]*(?:K)[^<]*</key>" written as a look-ahead for the key name and a possessive run to
      // the first "<": the same matches, but each "<key>" costs one scan of its text instead of
      // one per key name inside it.
      Pattern::compile_or_abort("(?i)(<key>(?=[^<]*(?:" + k + "))[^<]*+</key>\\s*<(?:" + t + ")>)[^<]+(</(?:" + t + ")>)",
                                "valid plist pattern"),
      Pattern::compile_or_abort("(?i)<key>(?=[^<]*(?:" + k + "))[^<]*+</key>\\s*(?-i)<(array|dict)>",
                                "valid plist container pattern"),
      Pattern::compile_or_abort("(?i)(" + k + ")" + std::string(key_name_tail) + "(" + std::string(key_separator) +
                                    ")(?|" + std::string(quoted_values) + "|" + std::string(bare_value) + ")",
                                "valid keyed pattern"),
      Pattern::compile_or_abort("(?i)((?:proxy-)?authorization(?:[_.\\-]?(?:header|value)s?)?|(?:set-)?cookies?)(" +
                                    std::string(authorization_separator) + ")(?|" + std::string(quoted_values) + "|" +
                                    std::string(authorization_bare_value) + ")",
                                "valid authorization pattern"),
      Pattern::compile_or_abort("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}", "valid email pattern"),
      Pattern::compile_or_abort("(?i)[?&;#](?:code|auth_?code|otp|one_?time_?code|ticket|nonce|state|sig|signature)=([^&#\\s\"'<>]+)",
                                "valid one-time parameter pattern"),
      Pattern::compile_or_abort("(?<![A-Za-z0-9_\\-])--?[A-Za-z][A-Za-z0-9_.\\-]{0,80}+"
                                    "[ \t]++(?![\\-]|<<|[<>|][ \t])(?|\"((?:[^\"\\\\\\r\\n]|\\\\.)*+)\"|'([^'\\r\\n]*+)'|([^\\s'\"]++))",
                                "valid option pattern"),
      // One ".netrc" pair after another from "machine NAME" (or "default" opening a line), on one
      // line or several: only netrc's own words continue it, so "this machine has no account …"
      // and "the default account was …" are ordinary text.
      Pattern::compile_or_abort("(?im)(?:(?<![\\w.\\-])machine[ \t]++\\S++|^" + prefix +
                                    "[ \t]*+default(?![\\w\\-])|\\G)" + netrc_gap +
                                    "(?:(?:login|port|protocol)" + netrc_gap + "\\S++|(?:password|passwd|account)" +
                                    netrc_gap + "(\\S++))",
                                "valid netrc pattern"),
      Pattern::compile_or_abort("(?i)['\"](?:proxy-)?(?:authorization|set-cookie|cookie|x-api-key|x-host-key|x-agent-key|"
                                "api-key|x-auth-token|x-access-token)['\"][ \t]{0,16}+,[ \t]{0,16}+"
                                "(?|\"((?:[^\"\\\\\\r\\n]|\\\\.)*+)\"|'((?:[^'\\\\\\r\\n]|\\\\.)*+)')(?![ \t]*+:)",
                                "valid header pair pattern"),
      Pattern::compile_or_abort("(?im)^#?(?:HttpOnly_)?[^\\t\\r\\n]++\\t(?:TRUE|FALSE)\\t[^\\t\\r\\n]*+\\t(?:TRUE|FALSE)\\t"
                                "-?\\d++\\t[^\\t\\r\\n]*+\\t([^\\r\\n]++)",
                                "valid cookie jar pattern"),
      Pattern::compile_or_abort("(?<![^\\s\"'=(\\[,;/])([^\\s:@/\"'<>\\\\\\[\\]]{1,64}+:[^\\s@/\"'<>\\\\\\[\\]]{1,256}+@)"
                                "(?=\\[|localhost\\b|[A-Za-z0-9_\\-]++\\.[A-Za-z0-9]|[A-Za-z0-9_\\-]++:\\d)",
                                "valid bare credentials pattern"),
      Pattern::compile_or_abort("\\b[A-Za-z][A-Za-z0-9+.\\-]*+:(?:\\\\{1,8}+/){2}([^\\s@/\"'<>\\\\]{1,256}+@)",
                                "valid escaped address pattern"),
      Pattern::compile_or_abort(R"re((?i)\bConvertTo-SecureString\b(?:[ \t]++-(?:AsPlainText|Force)\b)*+[ \t]++)re"
                                R"re((?:-String[ \t]++)?(?|'((?:[^'\r\n]|'')*+)'|"((?:[^"`\r\n]|`.)*+)"|((?!-)[^\s'"|;)]++)))re",
                                "valid secure string pattern"),
      Pattern::compile_or_abort(R"re((?i)\bnet(?:\.exe)?[ \t]++use(?:[ \t]++(?:[A-Za-z]:|\*))?[ \t]++\\\\\S++)re"
                                R"re([ \t]++((?![/*])\S++))re",
                                "valid net use pattern"),
      Pattern::compile_or_abort(R"re((?i)\bnet(?:\.exe)?[ \t]++use\b[^\r\n]{0,512}?[ \t]/u(?:ser)?+:\S++[ \t]++((?![/*])\S++))re",
                                "valid net use user pattern"),
      Pattern::compile_or_abort(R"re((?i)\bnet(?:\.exe)?[ \t]++user[ \t]++(?![/*])\S++[ \t]++((?![/*])\S++))re",
                                "valid net user pattern"),
      Pattern::compile_or_abort(R"re((?i)"(?:auth|identitytoken|registrytoken)"[ \t]*+:[ \t]*+"([^"\\\r\n]++)")re",
                                "valid registry auth pattern"),
      Pattern::compile_or_abort("(?i)\"value\"[ \t]{0,16}+:[ \t]{0,16}+\"((?:[^\"\\\\\\r\\n]|\\\\.)*+)\"",
                                "valid JSON value pattern"),
      Pattern::compile_or_abort(R"re(<((?:[A-Za-z][\w.\-]{0,64}+:)?[A-Za-z][\w.\-]{0,64}+)(?:\s[^<>]{0,512}+)?>\s{0,256}+(?:<Value>)?([^<]++))re",
                                "valid XML element pattern"),
      Pattern::compile_or_abort(R"re((?i)<add\b[^<>]{0,2048}+)re", "valid setting pattern"),
      Pattern::compile_or_abort(R"re((?i)(?<=[ \t])/R?P[ \t]++(?|"([^"\r\n]*+)"|((?![/"])\S++)))re", "valid task password pattern"),
      Pattern::compile_or_abort(R"re((?i)\bNetworkCredential\b(?:[ \t]*+\(|[ \t]++-ArgumentList\b)[ \t]*+)re"
                                R"re((?:"[^"\r\n]*+"|'[^'\r\n]*+'|[^,()'"\r\n]*+)[ \t]*+,[ \t]*+)re"
                                R"re((?|"((?:[^"\\`\r\n]|[\\`].)*+)"|'((?:[^'\r\n]|'')*+)'))re",
                                "valid network credential pattern"),
      // The option's hyphen, or the marker of a search that took it (a held value's chain through a
      // column of the lines), then the argument: base64, and the markers of what a search took from
      // inside it already.
      Pattern::compile_or_abort("(?i)(?:(?<![\\w\\-])-|" + marker + ")"
                                R"re(e(?:c|n(?:c(?:o(?:d(?:e(?:d(?:c(?:o(?:m(?:m(?:a(?:n(?:d)?)?)?)?)?)?)?)?)?)?)?)?)?)re"
                                R"re([ \t]++["']?+((?:[A-Za-z0-9+/]++|)re" + marker + ")++={0,2}+)",
                                "valid encoded command pattern"),
      Pattern::compile_or_abort("(?m)^" + prefix + "[ \t]*+(?:[A-Za-z0-9_.\\-\\[\\]]++|\\*):(?:\\d{1,5}+|\\*):"
                                "(?:[^:\\s\\\\]|\\\\.)++:(?:[^:\\s\\\\]|\\\\.)++:((?:[^\\r\\n\\\\]|\\\\.)++)",
                                "valid pgpass pattern"),
      Pattern::compile_or_abort(R"re((?i)pass(?:[ \t]?+(?:words?|phrases?)|wds?|codes?)(?-i:(?![a-z]))[ \t]++)re"
                                R"re((?|"((?:[^"\\\r\n]|\\.)++)"?+|'((?:[^'\\\r\n]|\\.)++)'?+|`([^`\r\n]++)`?+|)re"
                                "\u201c([^\u201d\r\n]++)(?:\u201d)?+|\u00ab[ \u00a0]?+([^\u00bb\r\n]++)(?:\u00bb)?+)",
                                "valid spaced password pattern"),
      Pattern::compile_or_abort("(?im)(?|^" + prefix + "[ \t]*+(?:" + alternation(wlan_key_content_labels()) +
                                    ")[ \t]*+:[ \t]*+([^\r\n]++)|\\\\n[ \t]*+(?:" + alternation(wlan_key_content_labels()) +
                                    ")[ \t]*+:[ \t]*+((?:[^\\\\\r\n\"]|\\\\[^rn])++))",
                                "valid key content pattern"),
      Pattern::compile_or_abort("(?im)^" + prefix + "[ \t]*+(?:-[ \t]++)?(?:name|key):[ \t]*+([\"']?+)([A-Za-z0-9_.\\-]{1,128}+)\\1[ \t]*+\r?\n" +
                                    prefix + "[ \t]*+value:[ \t]*+(?|\"((?:[^\"\\\\\r\n]|\\\\.)*+)\"|'((?:[^'\r\n]|'')*+)'|([^\r\n]++))",
                                "valid named value pattern"),
      Pattern::compile_or_abort(R"re((?i)\bsetx(?:\.exe)?+(?:[ \t]++/[SUP][ \t]++\S++)*+[ \t]++("?+)([A-Za-z0-9_.\-]{1,128}+)\1[ \t]++(?|"([^"\r\n]*+)"|((?!/)\S++)))re",
                                "valid setx pattern"),
      Pattern::compile_or_abort(R"re((["'])([A-Za-z_][A-Za-z0-9_.\-]{0,127}+)\1[ \t]*+,[ \t]*+(?|"((?:[^"\\\r\n]|\\.)*+)"|'((?:[^'\\\r\n]|\\.)*+)')(?![ \t]*+:))re",
                                "valid quoted pair pattern"),
      Pattern::compile_or_abort(R"re((?i)\breg(?:\.exe)?+[ \t]++add\b)re", "valid reg add pattern"),
      Pattern::compile_or_abort("(?m)^" + prefix + "[ \t]++([^\t\r\n]{1,256}?)[ \t]++REG_[A-Z_]{2,24}+[ \t]++([^\r\n]++)",
                                "valid reg query pattern"),
      Pattern::compile_or_abort(R"re((?i)\b(?:npm|yarn|pnpm|git|pip|pip3|conda|composer|bundle|aws)(?:\.exe|\.cmd)?+[ \t]++config(?:ure)?+(?:[ \t]++--?[\w\-]++)*+[ \t]++(?:set[ \t]++)?+(?:--?[\w\-]++[ \t]++)*+([^\s=]{1,256}+)[ \t]++(?|"([^"\r\n]*+)"|'([^'\r\n]*+)'|(\S++)))re",
                                "valid config set pattern"),
      Pattern::compile_or_abort(R"re((?i)\b(?:IDENTIFIED(?:[ \t]++WITH[ \t]++\w++)?+[ \t]++BY(?:[ \t]++PASSWORD)?+|PASSWORD[ \t]*+=)[ \t]*+[NE]?+(?|'((?:[^'\r\n]|'')*+)'?+|"([^"\r\n]*+)"?+))re",
                                "valid SQL password pattern"),
  };
}

// Compiled on first use under the once-only guard of a function-local static, then shared.
const FixedPatterns& fixed_patterns() {
  static const FixedPatterns patterns = compile_fixed_patterns();
  return patterns;
}

// The line around `position`, from `position` on (what came before it was searched already).
ByteRange rest_of_line(std::string_view text, std::size_t position) {
  std::size_t end = text.find('\n', position);
  if (end == std::string_view::npos) end = text.size();
  if (end > position && text[end - 1] == '\r') --end;
  return ByteRange{position, std::max(end, position)};
}

std::size_t after_line(std::string_view text, std::size_t position) {
  std::size_t end = text.find('\n', position);
  return end == std::string_view::npos ? text.size() : end + 1;
}

// ---- whether a name is a credential's ---------------------------------------------------------
//
// The patterns find a key-name word anywhere in a name ("token" in "tokenizer", "secret" in
// "secret_store"); a value goes only where the whole name is a credential's: its last word (the
// name split at "_", "-", ".", blanks and lower-to-upper case changes, version and encoding words
// at its end passed over) names a password, token, secret, credential or a key of a kind that is
// secret. So "tokenizer", "recovery_phase", "credential_manager" and "secret_store" keep their
// values, and "access_token", "dbPassword", "aws_secret_access_key" do not.

bool redaction_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A key's lines are runs of base64, but the held-value search runs before the key's forms and leaves
// its marker where it took a value's part from inside one: the run goes on through the marker, so
// the key's other lines are still known as its lines (and what stays of that line goes with them).
bool key_base64_char(char c) { return redaction_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

// Where a run of base64 and markers that ends at `end` starts, no earlier than `from`; with
// `padding_only`, "=" only at the run's end, as base64 writes it.
std::size_t key_run_start_of(std::string_view text, std::size_t from, std::size_t end, bool padding_only) {
  std::size_t start = end;
  while (start > from) {
    const char c = text[start - 1];
    if (key_base64_char(c) && !(padding_only && c == '=' && text.substr(start, end - start).find_first_not_of('=') != std::string_view::npos)) {
      --start;
    } else if (start - from >= secret_marker.size() && text.substr(start - secret_marker.size(), secret_marker.size()) == secret_marker) {
      start -= secret_marker.size();
    } else {
      break;
    }
  }
  return start;
}

// Where a run of base64 and markers that ends at `end` starts, no earlier than `from`. A run that
// goes through a marker keeps "=" only as its padding: a word glued to a value's marker by "="
// ("password=[redacted]") is a setting's name, not a key's line.
std::size_t key_run_start(std::string_view text, std::size_t from, std::size_t end) {
  const std::size_t start = key_run_start_of(text, from, end, false);
  if (text.substr(start, end - start).find(secret_marker) == std::string_view::npos) return start;
  return key_run_start_of(text, from, end, true);
}

// Whether the text is one run of base64 and markers.
bool key_run(std::string_view text) { return key_run_start(text, 0, text.size()) == 0; }

// Whether a run of base64 and markers holds base64 beside its markers (padding aside).
bool base64_beside_markers(std::string_view run) {
  for (std::size_t at = 0; at < run.size();) {
    if (run.substr(at).starts_with(secret_marker)) {
      at += secret_marker.size();
    } else if (run[at] != '=') {
      return true;
    } else {
      ++at;
    }
  }
  return false;
}

// Whether a key's line holds a marker, so its width no longer tells whether it is a whole line.
bool marked_key_line(std::string_view line) { return line.find(secret_marker) != std::string_view::npos; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
using platform::is_ascii_digit;

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char c = name[at];
    if (!redaction_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (!word.empty() && ascii_upper(c) && ascii_lower(name[at - 1])) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Words that say how a value is written or which one it is, not what it is.
bool trailing_noise_word(std::string_view word) {
  static constexpr std::string_view noise[] = {"value", "values", "b64", "base64", "hex", "pem", "enc", "encrypted",
                                               "raw", "plain", "plaintext", "str", "string", "bytes", "data", "txt"};
  if (std::all_of(word.begin(), word.end(), is_ascii_digit)) return true;
  if (word.size() > 1 && word[0] == 'v' && std::all_of(word.begin() + 1, word.end(), is_ascii_digit)) return true;
  return std::find(std::begin(noise), std::end(noise), word) != std::end(noise);
}

// Words after a credential's name that say which one it is or how it is checked, not that it is
// something else: "password_confirmation", "DB_PASSWORD_PROD", "SECRET_KEY_BASE", "password_hash".
bool trailing_qualifier_word(std::string_view word) {
  static constexpr std::string_view qualifiers[] = {
      "confirmation", "confirm", "again", "repeat", "retype", "verify", "new",  "old",     "current",
      "previous",     "prev",    "prod",  "production", "dev", "staging", "test", "base", "hash",
      "hashed",       "digest",  "clear", "cleartext", "text", "input", "admin", "primary", "secondary"};
  return std::find(std::begin(qualifiers), std::end(qualifiers), word) != std::end(qualifiers);
}

bool credential_words(std::vector<std::string> words) {
  while (words.size() > 1 && (trailing_noise_word(words.back()) || trailing_qualifier_word(words.back()))) words.pop_back();
  while (!words.empty() && trailing_noise_word(words.back())) words.pop_back();
  if (words.empty()) return false;
  std::string last = words.back();
  while (!last.empty() && is_ascii_digit(last.back())) last.pop_back();
  // "Pass Word", "Pass phrase": the word split in two.
  if (words.size() > 1 && words[words.size() - 2] == "pass" &&
      (last == "word" || last == "words" || last == "phrase" || last == "phrases"))
    return true;
  static constexpr std::string_view whole[] = {"pass", "pwd", "pwds", "psk", "recovery", "authorization"};
  static constexpr std::string_view endings[] = {"password", "passwords", "passwd", "passwds", "passphrase",
                                                 "passphrases", "passcode", "token", "tokens", "secret", "secrets",
                                                 "credential", "credentials", "apikey", "apikeys", "privatekey",
                                                 "secretkey", "rootkey", "authkey", "accountkey", "sessionid",
                                                 "sessionkey"};
  if (std::find(std::begin(whole), std::end(whole), last) != std::end(whole)) return true;
  // A password word glued to what it is for ("rootpwd", "DBPASS", "smtppass", "SSHPASS").
  if (last.ends_with("pwd") || last.ends_with("pwds")) return true;
  static constexpr std::string_view pass_owners[] = {"db", "root", "admin", "user", "smtp", "mail", "ssh",
                                                     "ftp", "sql", "mysql", "pg", "redis", "proxy", "ldap", "bind",
                                                     "vnc", "rdp", "wifi", "sudo", "my", "app", "api", "svc",
                                                     "service", "master", "store", "key", "trust", "keystore",
                                                     "truststore", "login", "auth", "secret", "http", "basic"};
  if (last.size() > 4 && last.ends_with("pass")) {
    const std::string_view owner = std::string_view(last).substr(0, last.size() - 4);
    if (std::find(std::begin(pass_owners), std::end(pass_owners), owner) != std::end(pass_owners)) return true;
  }
  for (std::string_view ending : endings)
    if (std::string_view(last).ends_with(ending)) return true;
  auto earlier = [&](std::initializer_list<std::string_view> kinds) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (std::find(kinds.begin(), kinds.end(), words[i]) != kinds.end()) return true;
    return false;
  };
  if (last == "key" || last == "keys")
    return earlier({"api", "secret", "private", "root", "shared", "home", "host", "agent", "recovery", "signing",
                    "encryption", "master", "account", "auth", "session", "hmac"});
  if (last == "id") return earlier({"session"});
  // A wireless profile's passphrase ("<keyMaterial>", "keyMaterial=").
  if (last == "material") return earlier({"key"});
  if (last == "code") return earlier({"recovery"});
  return false;
}

// The whole name around a key-name word found at [start, end): on to the characters a name holds
// on both sides, option dashes in front dropped.
std::string_view whole_name(std::string_view text, std::size_t start, std::size_t end) {
  auto in_name = [](char c) { return redaction_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; };
  constexpr std::size_t reach = 128;
  const std::size_t from = start > reach ? start - reach : 0;
  while (start > from && in_name(text[start - 1])) --start;
  while (end < text.size() && end - start < 2 * reach && in_name(text[end])) ++end;
  std::string_view name = text.substr(start, end - start);
  while (!name.empty() && (name.front() == '-' || name.front() == '.')) name.remove_prefix(1);
  return name;
}

bool credential_name(std::string_view name) { return credential_words(name_words(name)); }

// Whether a value names a file: a path from the root, the home folder, the working folder, a
// drive or a share, over at least two folders' separators, each part a file name's characters
// (never "+" or "="), with a "." in one of them or three parts or more in lower case
// ("Private key: /etc/ssl/private/server.key", "token: /var/run/secrets/…/token"). No base64,
// hexadecimal or base32 text holds a "."; a value this long of lower-case parts alone is a folder's.
bool file_path_value(std::string_view value) {
  std::size_t root = 0;
  if (value.starts_with("~/") || value.starts_with("./")) root = 2;
  else if (value.starts_with("../")) root = 3;
  else if (value.starts_with("\\\\")) root = 2;
  else if (value.starts_with('/') && !value.starts_with("//")) root = 1;
  else if (value.size() > 3 && redaction_ascii_alnum(value[0]) && value[1] == ':' && (value[2] == '\\' || value[2] == '/')) root = 3;
  else return false;
  std::size_t parts = 0;
  bool dotted = false, lower = true;
  std::size_t part_start = root;
  for (std::size_t at = root; at <= value.size(); ++at) {
    if (at < value.size() && value[at] != '/' && value[at] != '\\') {
      const char c = value[at];
      if (!(redaction_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '@')) return false;
      lower = lower && !ascii_upper(c);
      continue;
    }
    const std::string_view part = value.substr(part_start, at - part_start);
    if (part.empty()) return false;
    if (part != "." && part != ".." && part.find('.') != std::string_view::npos) dotted = true;
    ++parts;
    part_start = at + 1;
  }
  return (parts >= 2 && dotted) || (parts >= 3 && lower);
}

// Values that stay under a credential's name: a count ("max_new_tokens=262144"), the working
// folder the shell keeps in "PWD", and a file's path (the file is named, not its content).
bool ordinary_value(std::string_view name, std::string_view value) {
  if (file_path_value(value)) return true;
  const std::vector<std::string> words = name_words(name);
  if (!words.empty() && words.back() == "tokens" && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_digit(c) || c == '_' || c == ','; }))
    return true;
  if (name == "PWD" || name == "OLDPWD")
    return value.starts_with('/') || value.starts_with('~') ||
           (value.size() > 2 && redaction_ascii_alnum(value[0]) && value[1] == ':' && (value[2] == '\\' || value[2] == '/'));
  return false;
}

// A word of a message's own grammar that a message quotes after a credential's name
// ("passphrase \"must\" be at least 8 characters"): a modal or auxiliary verb or a negation, never a
// password a tool shows.
bool message_word(std::string_view value) {
  static constexpr std::string_view words[] = {"must", "should", "shall", "cannot", "can", "could", "will", "would",
                                               "may", "might", "is", "are", "was", "were", "be", "been", "has",
                                               "have", "had", "does", "do", "did", "not", "needs", "need"};
  return std::find(std::begin(words), std::end(words), value) != std::end(words);
}

// A PowerShell subexpression as an option's value ("-Password (ConvertTo-SecureString 'X' …)",
// "-Credential (Get-Credential)"): the command inside is read by its own rule, its name is no value.
bool powershell_subexpression(std::string_view value) {
  if (value.starts_with("$(")) value.remove_prefix(2);
  else if (value.starts_with('(')) value.remove_prefix(1);
  else return false;
  while (value.ends_with(')')) value.remove_suffix(1);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 24 || dash + 1 >= value.size()) return false;
  return ascii_upper(value[0]) && ascii_upper(value[dash + 1]) &&
         std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(dash), redaction_ascii_alnum) &&
         std::all_of(value.begin() + static_cast<std::ptrdiff_t>(dash) + 1, value.end(), redaction_ascii_alnum);
}

// Whether the "<key>…</key>" starting at `key_open` names a credential.
bool plist_key_is_credential(std::string_view text, std::size_t key_open) {
  constexpr std::size_t open_tag_bytes = 5;  // "<key>"
  const std::size_t start = key_open + open_tag_bytes;
  const std::size_t end = text.find('<', start);
  return credential_name(text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
}

// "name => value" (Perl, PHP and Ruby hashes, a log's mapping): the value to the line's end goes
// where a credential's name stands before the arrow on its line, with no "=" between them. Each
// arrow looks back only over what lies after the last "=" or line break before it, so the text
// is read once whatever it holds.
void arrow_value_ranges(std::string_view text, std::vector<ByteRange>& ranges) {
  constexpr std::size_t max_name_reach = 128;
  std::size_t window_start = 0;
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    const char c = text[at];
    if (c == '\n' || c == '\r') {
      window_start = at + 1;
      continue;
    }
    if (c != '=') continue;
    if (text[at + 1] != '>') {
      window_start = at + 1;
      continue;
    }
    const std::size_t from = std::max(window_start, at > max_name_reach ? at - max_name_reach : 0);
    window_start = at + 1;
    bool named = false;
    for (std::size_t word = from; word < at && !named;) {
      while (word < at && !redaction_ascii_alnum(text[word])) ++word;
      std::size_t end = word;
      while (end < at && (redaction_ascii_alnum(text[end]) || text[end] == '_' || text[end] == '-' || text[end] == '.')) ++end;
      if (end > word) named = credential_name(text.substr(word, end - word));
      word = end;
    }
    if (!named) continue;
    std::size_t value = at + 2;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    const ByteRange line = rest_of_line(text, value);
    if (line.end > line.start) ranges.push_back(line);
    // The rest of the line is gone already: no later arrow on it can take more.
    at = std::max(at, line.end > 0 ? line.end - 1 : 0);
  }
}

// Every match from left to right, the search going on where `on_match` says (after the match
// when it says nothing; a position at or before the match's start is taken as one past it). A
// search that reaches the match limit fails closed: the rest of its line is handed to `on_limit`
// and the search goes on at the next line.
void for_each_match_resuming(const Pattern& pattern, std::string_view text,
                             const std::function<std::optional<std::size_t>(const PatternMatch&)>& on_match,
                             const std::function<void(ByteRange)>& on_limit) {
  std::size_t position = 0;
  while (position <= text.size()) {
    SearchResult result = pattern.search(text, position);
    if (result.status == SearchStatus::none) return;
    if (result.status == SearchStatus::limit) {
      ByteRange line = rest_of_line(text, position);
      if (line.end > line.start) on_limit(line);
      std::size_t next = after_line(text, position);
      if (next <= position) return;
      position = next;
      continue;
    }
    const ByteRange whole = result.match.whole();
    if (std::optional<std::size_t> resume = on_match(result.match)) {
      position = next_char_boundary(text, std::max(*resume, whole.start + 1));
      continue;
    }
    position = whole.end > whole.start ? whole.end : next_char_boundary(text, whole.end + 1);
    if (whole.end == text.size() && whole.end == whole.start) return;
  }
}

void for_each_match(const Pattern& pattern, std::string_view text, const std::function<void(const PatternMatch&)>& on_match,
                    const std::function<void(ByteRange)>& on_limit) {
  for_each_match_resuming(
      pattern, text,
      [&](const PatternMatch& match) -> std::optional<std::size_t> {
        on_match(match);
        return std::nullopt;
      },
      on_limit);
}

// Matches of a pattern as ranges of the whole match (a limit's line included).
std::vector<ByteRange> match_ranges(const Pattern& pattern, std::string_view text) {
  std::vector<ByteRange> ranges;
  for_each_match(
      pattern, text, [&](const PatternMatch& match) { ranges.push_back(match.whole()); },
      [&](ByteRange line) { ranges.push_back(line); });
  return ranges;
}

// Where the body of a key that ends at `end_marker` starts when its begin marker is not in the
// text: back over the base64 characters and line breaks (real, or written "\n" inside a quoted
// log line) right before the end marker, and on over whole lines above that hold only base64
// under the host's own line prefixes ("[step] MIIE…", a log line's time) or an indent, the way a
// key reads in the setup log once the entry with its begin marker has gone.
constexpr std::size_t max_key_body_lines = 512;
constexpr std::size_t max_key_marker_bytes = 128;
std::size_t line_start(std::string_view text, std::size_t position);
std::optional<std::size_t> prefix_shape_length(std::string_view line, std::string_view prefix);
// Whether a line's prefix is one a program writes in front of what it prints: short, and ending
// in ":" or "]" before its blanks ("stderr: ", "stdout: ", "[main] ", "app[99]: ").
bool program_prefix(std::string_view prefix) {
  if (prefix.size() > max_key_marker_bytes) return false;
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) prefix.remove_suffix(1);
  return !prefix.empty() && (prefix.back() == ':' || prefix.back() == ']');
}

// Where a line of a key's body holds its base64, as programs print one: after the prefix of the
// shape the marker's line has, the host's own, or any prefix another program writes (which may
// change from line to line: "stderr: " then "stdout: "), and an indent; bare, or as a quoted piece
// of a program's text with its escaped line end ("  \"MIIE…\\n\" +" in JavaScript, Java and C#,
// Python's adjacent pieces, a list's item). None for any other line.
std::optional<ByteRange> key_line_body(std::string_view line, std::string_view marker_prefix) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  // A quoted piece: what joins it to the next one, its closing quote, its escaped line end.
  char quote = '\0';
  {
    std::size_t close = end;
    while (close > 0 && std::string_view(" \t;,)+&.").find(line[close - 1]) != std::string_view::npos) --close;
    if (close > 0 && (line[close - 1] == '"' || line[close - 1] == '\'')) {
      quote = line[close - 1];
      end = close - 1;
      if (line.substr(0, end).ends_with("\\n")) end -= 2;
      if (line.substr(0, end).ends_with("\\r")) end -= 2;
    }
  }
  auto body_after = [&](std::size_t at) -> std::optional<ByteRange> {
    while (at < end && (line[at] == ' ' || line[at] == '\t' || line[at] == '(' || line[at] == '[')) ++at;
    if (quote != '\0') {
      if (at >= end || line[at] != quote) return std::nullopt;
      ++at;
    }
    if (at >= end || !key_run(line.substr(at, end - at))) return std::nullopt;
    return ByteRange{at, end};
  };
  if (auto length = prefix_shape_length(line, marker_prefix))
    if (auto body = body_after(*length)) return body;
  if (auto body = body_after(line_prefix_length(line))) return body;
  // Another program's prefix: the run stands after it, alone. A quoted piece with its escaped line
  // end may follow anything short ("const key = \"MIIE…\\n\" +").
  std::size_t run = key_run_start(line, 0, end);
  if (quote != '\0' && run > 0 && line[run - 1] == quote) --run;
  if (run == end) return std::nullopt;
  const bool escaped_end = end + 2 <= line.size() && line.substr(end, 2) == "\\n";
  if (!program_prefix(line.substr(0, run)) && !(quote != '\0' && escaped_end && run <= max_key_marker_bytes)) return std::nullopt;
  return body_after(run);
}

std::size_t key_body_start(std::string_view text, std::size_t end_marker) {
  // A line end between the base64 runs: a real one, or one written as an escape in a quoted line.
  auto line_end_char = [](char c) { return c == '\\' || c == '\r' || c == '\n'; };
  std::size_t start = end_marker;
  for (std::size_t run = start; start > 0; start = run) {
    while (run > 0 && line_end_char(text[run - 1])) --run;
    run = key_run_start(text, 0, run);
    if (run == start) break;
  }
  // Another program's prefix in front of the end marker ("2026-12-29 07:39:27,126 INFO "): the
  // lines of the body it logged carry one of the same shape (see prefix_shape_length).
  const std::size_t end_line = line_start(text, end_marker);
  const std::string_view end_prefix =
      end_marker - end_line <= max_key_marker_bytes ? text.substr(end_line, end_marker - end_line) : std::string_view();
  auto prefix_length = [&](std::string_view line) {
    if (auto length = prefix_shape_length(line, end_prefix)) return *length;
    return line_prefix_length(line);
  };
  // Where the line of `position` holds only a prefix and blanks before it: the body of that line
  // starts there; else none.
  auto after_prefix = [&](std::size_t position) -> std::optional<std::size_t> {
    const std::size_t line = line_start(text, position);
    std::size_t at = line + prefix_length(text.substr(line, position - line));
    while (at < position && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at != position) return std::nullopt;
    return line;
  };
  std::optional<std::size_t> line = after_prefix(start);
  // A key's lines all have one width but its last: the first whole line found sets it, so the
  // ordinary words of the lines above a key's body ("[step] done") are not taken for a part of it.
  std::optional<std::size_t> width;
  for (std::size_t lines = 0; line && *line > 0 && lines < max_key_body_lines; ++lines) {
    std::size_t above = line_start(text, *line - 1);
    const auto body = key_line_body(text.substr(above, *line - 1 - above), end_prefix);
    if (!body) break;
    // A marked line's width is not its line's: it neither sets the width nor is held to it.
    if (!marked_key_line(text.substr(above + body->start, body->end - body->start))) {
      if (lines >= 1 && !width) width = body->end - body->start;
      else if (lines > 1 && body->end - body->start != width) break;
    }
    start = above + body->start;
    line = above;
  }
  return start;
}

// Where a key whose begin marker ends at `after_marker` stops at most: the rest of the marker's
// line, then its header lines ("Proc-Type: …", "DEK-Info: …") and a blank line after them, then
// the lines of base64 alone: the end of the last of these lines (its line break kept) and the
// start of the first line that is none of them.
struct KeyBodyEnd {
  std::size_t last_line_end = 0;
  std::size_t next_line = 0;
};
std::size_t indent_at(std::string_view text, std::size_t start);
// The length of the prefix of `line` that has the shape of `prefix`: the same characters but for
// the numbers, the runs of blanks and of capitals, which may be any and of any width (another
// program's time, process number and level in front of each line it writes: "Dec  9 07:39:27
// host app[99]: " and "Dec 10 07:39:28 host app[1234]: ", "… ERROR [main] " and "… INFO  [main] ");
// none where it has not.
std::optional<std::size_t> prefix_shape_length(std::string_view line, std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  constexpr std::size_t max_run = 64;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t i = 0, j = 0;
  while (i < prefix.size()) {
    for (auto kind : {+digit, +blank, +capital}) {
      if (!kind(prefix[i])) continue;
      if (j >= line.size() || !kind(line[j])) return std::nullopt;
      while (i < prefix.size() && kind(prefix[i])) ++i;
      const std::size_t run = j;
      while (j < line.size() && kind(line[j]) && j - run < max_run) ++j;
      break;
    }
    if (i >= prefix.size()) break;
    if (digit(prefix[i]) || blank(prefix[i]) || capital(prefix[i])) continue;
    if (j >= line.size() || line[j] != prefix[i]) return std::nullopt;
    ++i;
    ++j;
  }
  return j;
}

KeyBodyEnd key_body_end(std::string_view text, std::size_t after_marker, std::string_view marker_prefix) {
  auto trimmed = [&](ByteRange line) {
    std::string_view l = text.substr(line.start, line.end - line.start);
    if (line.start == 0 || text[line.start - 1] == '\n') {
      // The lines of a key another program logged carry the prefix its begin marker's line has.
      if (auto length = prefix_shape_length(l, marker_prefix)) l.remove_prefix(*length);
      else l.remove_prefix(line_prefix_length(l));
    }
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  };
  auto is_header = [](std::string_view l) {
    const std::size_t colon = l.find(": ");
    return colon != std::string_view::npos && colon > 0 && colon <= 32 &&
           std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; });
  };
  std::size_t last_line_end = rest_of_line(text, after_marker).end;
  std::size_t at = after_line(text, after_marker);
  bool body_seen = false;
  bool headers_seen = false;
  bool blank_seen = false;
  while (at < text.size()) {
    const ByteRange whole = rest_of_line(text, at);
    const std::string_view l = trimmed(whole);
    const bool body = key_line_body(text.substr(whole.start, whole.end - whole.start), marker_prefix).has_value();
    if (body) {
      body_seen = true;
    } else if (!body_seen && !blank_seen && is_header(l)) {
      headers_seen = true;
    } else if (!body_seen && headers_seen && !blank_seen && l.empty()) {
      blank_seen = true;
    } else {
      break;
    }
    last_line_end = rest_of_line(text, at).end;
    at = after_line(text, at);
  }
  return KeyBodyEnd{last_line_end, at};
}

std::vector<ByteRange> private_key_ranges(const TokenForm& form, std::string_view text) {
  std::vector<ByteRange> ranges;
  std::size_t position = 0;
  while (position < text.size()) {
    SearchResult begin = form.pattern.search(text, position);
    if (begin.status == SearchStatus::none) break;
    if (begin.status == SearchStatus::limit) {
      ByteRange line = rest_of_line(text, position);
      if (line.end > line.start) ranges.push_back(line);
      position = after_line(text, position);
      continue;
    }
    // The key is its marker's line and the lines of its body below; its end marker belongs to it
    // only where it stands there or on the line right after them. Without one (a log line cut
    // inside the key, a message that only names the marker) the marker and those lines go, and
    // nothing past them: not the next section, not a later key's end.
    const std::size_t marker_line = line_start(text, begin.match.whole().start);
    const std::string_view marker_prefix = text.substr(marker_line, begin.match.whole().start - marker_line);
    const KeyBodyEnd body = key_body_end(text, begin.match.whole().end,
                                         marker_prefix.size() <= max_key_marker_bytes ? marker_prefix : std::string_view());
    // Searched only where it may stand, so a text of many begin markers costs one scan.
    const std::size_t prefix = line_prefix_length(text.substr(body.next_line));
    const std::size_t end_line = body.next_line + prefix + indent_at(text, body.next_line + prefix);
    const std::size_t end_bound = next_char_boundary(text, end_line + max_key_marker_bytes);
    SearchResult end = form.end_marker->search(text.substr(0, end_bound), begin.match.whole().end);
    // The end marker stands at the start of that line, or after another program's prefix or a
    // quote there ("stdout: -----END …", "  \"-----END …\\n\";").
    auto ends_there = [&](std::size_t marker) {
      if (marker <= end_line) return true;
      if (marker < body.next_line || text.substr(body.next_line, marker - body.next_line).find('\n') != std::string_view::npos)
        return false;
      std::string_view before = text.substr(body.next_line, marker - body.next_line);
      if (before.ends_with('"') || before.ends_with('\'')) before.remove_suffix(1);
      return before.find_first_not_of(" \t") == std::string_view::npos || program_prefix(before);
    };
    if (end.status == SearchStatus::found && ends_there(end.match.whole().start)) {
      ranges.push_back(ByteRange{begin.match.whole().start, end.match.whole().end});
      position = end.match.whole().end;
      continue;
    }
    ranges.push_back(ByteRange{begin.match.whole().start, std::max(body.last_line_end, begin.match.whole().end)});
    position = std::max(body.next_line, begin.match.whole().end);
  }
  // An end marker no key above holds: its begin marker was cut off (a file's tail read from the
  // middle of a key, a log's oldest lines dropped, a line cut at its bound). The body above it
  // goes with it. The ranges above come in order, so each end marker is checked once.
  std::vector<ByteRange> orphan_ends;
  std::size_t held = 0;
  for (std::size_t scan = 0; scan < text.size();) {
    SearchResult end = form.end_marker->search(text, scan);
    if (end.status == SearchStatus::none) break;
    if (end.status == SearchStatus::limit) {
      ByteRange line = rest_of_line(text, scan);
      if (line.end > line.start) orphan_ends.push_back(line);
      scan = after_line(text, scan);
      continue;
    }
    const ByteRange marker = end.match.whole();
    while (held < ranges.size() && ranges[held].end < marker.end) ++held;
    if (held == ranges.size() || ranges[held].start > marker.start)
      orphan_ends.push_back(ByteRange{key_body_start(text, marker.start), marker.end});
    scan = marker.end;
  }
  ranges.insert(ranges.end(), orphan_ends.begin(), orphan_ends.end());
  return ranges;
}

// The body of a key whose begin and end markers were both cut off (a log's tail read from inside
// a key, a rotation at its end): three or more lines in a row, each ending in a run of base64 as
// wide as a key's lines are written (64 a line for PEM and armoured PGP, 70 for an OpenSSH key,
// 76 for MIME), after a prefix of the same shape on each (another program's time, the host's own
// prefix, an indent), and the shorter last line below them. A run that is all hexadecimal (a list
// of digests) is no key.
void headless_key_body_ranges(std::string_view text, std::vector<ByteRange>& ranges) {
  constexpr std::size_t min_lines = 3;
  auto hex_char = [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  struct Line {
    std::size_t start, body, end;  // the line, where its base64 run starts, its end (before "\r")
    bool marked;                   // a held value's marker stands in the run: its width tells nothing
  };
  auto line_at = [&](std::size_t start) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start && text[end - 1] == '\r') --end;
    std::size_t body = key_run_start(text, start, end);
    // The run stands alone: at the line's start or after a blank, ":" or "]".
    if (body > start && text[body - 1] != ' ' && text[body - 1] != '\t' && text[body - 1] != ':' && text[body - 1] != ']')
      body = end;
    // A run of markers alone ("INFO [redacted]": a held value that was the whole word) tells
    // nothing of a key: only one with base64 beside its marker is a key's marked line.
    const std::string_view run = text.substr(body, end - body);
    return Line{start, body, end, marked_key_line(run) && base64_beside_markers(run)};
  };
  auto next_start = [&](const Line& line) {
    const std::size_t newline = text.find('\n', line.end);
    return newline == std::string_view::npos ? text.size() : newline + 1;
  };
  auto same_prefix = [&](const Line& a, const Line& b) {
    const std::string_view pa = text.substr(a.start, a.body - a.start), pb = text.substr(b.start, b.body - b.start);
    if (pa.empty() || pb.empty()) return pa.empty() && pb.empty();
    // Prefixes another program writes may change from line to line ("stderr: ", "stdout: ").
    if (pa.size() == pb.size() && program_prefix(pa) && program_prefix(pb)) return true;
    const auto length = prefix_shape_length(pb, pa);
    return length && *length == pb.size();
  };
  auto hex_only = [&](const Line& line) {
    return line.marked || std::all_of(text.begin() + static_cast<std::ptrdiff_t>(line.body),
                                      text.begin() + static_cast<std::ptrdiff_t>(line.end), hex_char);
  };
  // Marked lines right above the line being looked at: a key's first lines, where the value's part
  // stood in them, before the first whole line that tells the key's width.
  std::vector<Line> marked_above;
  for (std::size_t at = 0; at < text.size();) {
    const Line first = line_at(at);
    const std::size_t width = first.end - first.body;
    if (first.marked || (width != 64 && width != 70 && width != 76)) {
      if (!first.marked || width == 0) marked_above.clear();
      else marked_above.push_back(first);
      at = next_start(first);
      continue;
    }
    // Of the marked lines right above, those next to it that carry its prefix.
    std::size_t kept = marked_above.size();
    while (kept > 0 && same_prefix(first, marked_above[kept - 1])) --kept;
    std::vector<Line> run(marked_above.begin() + static_cast<std::ptrdiff_t>(kept), marked_above.end());
    marked_above.clear();
    run.push_back(first);
    bool all_hex = hex_only(first);
    std::size_t next = next_start(first);
    while (next < text.size()) {
      const Line line = line_at(next);
      const std::size_t line_width = line.end - line.body;
      if (line_width == 0 || (!line.marked && line_width > width) || !same_prefix(first, line)) break;
      run.push_back(line);
      all_hex = all_hex && hex_only(line);
      next = next_start(line);
      if (!line.marked && line_width < width) break;  // a key's last line
    }
    std::size_t full = 0;
    while (full < run.size() && (run[full].marked || run[full].end - run[full].body == width)) ++full;
    if (full >= min_lines && !all_hex)
      for (const Line& line : run) ranges.push_back(ByteRange{line.body, line.end});
    at = next;
  }
}

// Replaces each match (or a limit's line) by the marker; everything else stays.
std::string replace_matches(const Pattern& pattern, std::string_view text, std::string_view marker,
                            const std::function<bool(const ByteRange&)>& keep = {}) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  auto replace = [&](ByteRange range, std::string_view with) {
    out.append(text.substr(copied, range.start - copied));
    out.append(with);
    copied = range.end;
    changed = true;
  };
  for_each_match(
      pattern, text,
      [&](const PatternMatch& match) {
        if (keep && keep(match.whole())) return;
        replace(match.whole(), marker);
      },
      [&](ByteRange line) { replace(line, secret_marker); });
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

char32_t scalar_before(std::string_view text, std::size_t position) {
  std::size_t start = position;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  return foundation::decode_utf8_step(text.substr(start, position - start)).scalar;
}

// Letters, numbers, "-" and "_" join a name to what stands beside it.
bool joins_name(char32_t c) {
  if (c == U'-' || c == U'_') return true;
  auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(code);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool stands_alone(std::string_view text, const ByteRange& range) {
  if (range.start > 0 && joins_name(scalar_before(text, range.start))) return false;
  if (range.end < text.size() && joins_name(foundation::decode_utf8_step(text.substr(range.end)).scalar)) return false;
  return true;
}

std::size_t line_start(std::string_view text, std::size_t position) {
  std::size_t newline = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

std::size_t indent_at(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return end - start;
}

// A value given as a block ("password: |", "token: >-") stands on the lines below its name,
// each indented deeper than the name's line: those lines, when `value` is such a block's mark
// alone at its line's end.
std::optional<ByteRange> block_scalar_body(std::string_view text, std::size_t name_start, const ByteRange& value) {
  std::string_view mark = text.substr(value.start, value.end - value.start);
  if (mark.empty() || mark.size() > 3 || (mark[0] != '|' && mark[0] != '>') ||
      mark.substr(1).find_first_not_of("+-123456789") != std::string_view::npos)
    return std::nullopt;
  ByteRange line = rest_of_line(text, value.end);
  std::string_view after = text.substr(line.start, line.end - line.start);
  std::size_t comment = after.find_first_not_of(" \t");
  if (comment != std::string_view::npos && after[comment] != '#') return std::nullopt;
  const std::size_t name_indent = indent_at(text, line_start(text, name_start));
  const std::size_t body_start = after_line(text, value.end);
  std::size_t body_end = body_start;
  for (std::size_t at = body_start; at < text.size();) {
    ByteRange next = rest_of_line(text, at);
    const std::size_t indent = indent_at(text, at);
    const bool blank = at + indent == next.end;
    if (!blank && indent <= name_indent) break;
    if (!blank) body_end = next.end;
    at = after_line(text, at);
  }
  if (body_end == body_start) return std::nullopt;
  return ByteRange{body_start, body_end};
}

// A list or an object given as the value ("tokens": ["a", "b"]): what stands between its opening
// bracket at `open` and the bracket that closes it, quoted text skipped; without its closing
// bracket, the rest of the text. None for anything else, or an empty one.
std::optional<ByteRange> container_body(std::string_view text, std::size_t open) {
  if (open >= text.size() || (text[open] != '[' && text[open] != '{')) return std::nullopt;
  int depth = 0;
  std::size_t at = open;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\') ++at;
      if (at >= text.size()) break;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  const std::size_t end = std::min(at, text.size());
  if (end <= open + 1) return std::nullopt;
  return ByteRange{open + 1, end};
}

// A header value that runs to its line's end goes on over the lines that continue it (folded
// header lines start with a blank).
ByteRange folded_value(std::string_view text, ByteRange value) {
  ByteRange whole = value;
  if (rest_of_line(text, whole.end).end != whole.end) return whole;
  for (std::size_t next = after_line(text, whole.end); next < text.size() && (text[next] == ' ' || text[next] == '\t');
       next = after_line(text, next)) {
    ByteRange line = rest_of_line(text, next);
    if (line.end == next + indent_at(text, next)) break;  // a blank line ends the header
    whole.end = line.end;
  }
  return whole;
}

// Whether the JSON object around a "value" member names what it holds: a header, a cookie, a
// query or form field ("name": …), or a cookie of a browser's export ("domain": …). The object is
// looked for within a bounded distance on each side, so a text of many members costs one scan
// each.
bool object_names_its_value(std::string_view text, const ByteRange& member) {
  constexpr std::size_t reach = 512;
  const std::size_t from = member.start > reach ? member.start - reach : 0;
  std::size_t open = member.start;
  while (open > from && text[open - 1] != '{' && text[open - 1] != '}') --open;
  if (open == 0 || text[open - 1] != '{') return false;
  const std::size_t to = std::min(text.size(), member.end + reach);
  std::size_t close = member.end;
  while (close < to && text[close] != '}' && text[close] != '{') ++close;
  const std::string_view object = text.substr(open, close - open);
  for (std::string_view name : {std::string_view("\"name\""), std::string_view("\"domain\""),
                                std::string_view("\"Name\""), std::string_view("\"Domain\"")})
    if (object.find(name) != std::string_view::npos) return true;
  // A collection's or an environment's variable ({"key": "apiKey", "value": …}): where its key is
  // a credential's name.
  const std::size_t key = object.find("\"key\"");
  if (key == std::string_view::npos) return false;
  std::size_t quote = object.find_first_not_of(" \t:", key + 5);
  if (quote == std::string_view::npos || object[quote] != '"' || object.substr(key + 5, quote - key - 5).find(':') == std::string_view::npos)
    return false;
  const std::size_t close_quote = object.find('"', quote + 1);
  return close_quote != std::string_view::npos && credential_name(object.substr(quote + 1, close_quote - quote - 1));
}

// Percent-escapes of printable characters read as the characters, so "password%3D…" and
// "%22token%22%3A…" meet the same rules as their plain forms. Control characters stay escaped.
std::string percent_decoded(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      const int high = digit(text[at + 1]), low = digit(text[at + 2]);
      const int byte = high * 16 + low;
      if (high >= 0 && low >= 0 && byte >= 0x20 && byte < 0x7F) {
        out.push_back(static_cast<char>(byte));
        at += 2;
        continue;
      }
    }
    out.push_back(text[at]);
  }
  return out;
}

// The escape a log writes for a NUL byte of a program's output (platform::LinesEscaped).
constexpr std::string_view nul_escape = "\\x00";

// Whether `text` is one character of UTF-16LE text below U+0100 as a log wrote its low byte: the
// byte itself, or its escape ("\x0d").
bool one_logged_low_byte(std::string_view text) {
  if (text.size() == 1) return text[0] != '\\';
  auto hex = [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return text.size() == 4 && text.starts_with("\\x") && hex(text[2]) && hex(text[3]);
}

// Where the NUL escapes of UTF-16 text a log escaped stand ("p\x00a\x00s\x00s\x00"): a chain of
// at least four, each one character away from the next. A few "\x00" in a line (a C string a
// program printed, bytes it showed) are left as they are.
std::vector<std::size_t> logged_utf16_nuls(std::string_view text) {
  constexpr std::size_t min_chain = 4;
  std::vector<std::size_t> found;
  for (std::size_t at = text.find(nul_escape); at != std::string_view::npos; at = text.find(nul_escape, at + 1))
    found.push_back(at);
  std::vector<std::size_t> shaped;
  for (std::size_t first = 0; first < found.size();) {
    std::size_t last = first;
    while (last + 1 < found.size()) {
      const std::size_t from = found[last] + nul_escape.size();
      if (found[last + 1] <= from || !one_logged_low_byte(text.substr(from, found[last + 1] - from))) break;
      ++last;
    }
    if (last + 1 - first >= min_chain) shaped.insert(shaped.end(), found.begin() + static_cast<std::ptrdiff_t>(first),
                                                     found.begin() + static_cast<std::ptrdiff_t>(last + 1));
    first = last + 1;
  }
  return shaped;
}

// The text with its NUL bytes dropped, the offset carried: text written in UTF-16 (a PowerShell
// or .NET log, a registry export) then reads as the characters the patterns know, and a NUL never
// means anything in a report. A log that escaped a program's output wrote those NULs as "\x00":
// where they stand as UTF-16 text's, they go as the bytes do.
RedactedText without_nul_bytes(std::string text, std::size_t offset) {
  const std::vector<std::size_t> escaped = logged_utf16_nuls(text);
  if (text.find('\0') == std::string::npos && escaped.empty()) return RedactedText{std::move(text), offset};
  std::string out;
  out.reserve(text.size());
  std::size_t mapped = offset;
  std::size_t next_escaped = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (next_escaped < escaped.size() && escaped[next_escaped] == at) {
      ++next_escaped;
      for (std::size_t i = 0; i < nul_escape.size(); ++i)
        if (at + i < offset) --mapped;
      at += nul_escape.size() - 1;
      continue;
    }
    if (text[at] == '\0') {
      if (at < offset) --mapped;
      continue;
    }
    out.push_back(text[at]);
  }
  return RedactedText{std::move(out), std::min(mapped, out.size())};
}


// A character inside a token's run that a marker may stand beside (base64 of both alphabets,
// hexadecimal, a key's dots; "=" only ends a run, and "key=[redacted]" is a value's own marker).
bool token_character(char c) {
  return redaction_ascii_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-' || c == '.' || c == '~';
}

// The text with each run of secret markers glued to a token's characters written as as many "a"s,
// or nothing where no marker is so glued. A search earlier in the pass (a held value's piece, a
// name) that took a part from inside a token (a key's hexadecimal, an encoded command's base64, a
// web token) left its marker there; no token form's characters include a marker's, so the form
// would end at it, or not start, and the rest of the token would stay. Read so, a form runs through
// the marker and the whole token goes. "a" is a character of every token form's run, and the text
// keeps its length, so what is found there is found in the text. A form is searched in the text as
// it is too: an "a" before a token's own prefix ("[redacted]hex:…") would hide the word's start
// that the form looks for.
std::optional<std::string> markers_inside_tokens(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t at = text.find(secret_marker); at != std::string_view::npos; at = text.find(secret_marker, at)) {
    std::size_t end = at;
    while (text.substr(end).starts_with(secret_marker)) end += secret_marker.size();
    const bool glued = (at > 0 && token_character(text[at - 1])) || (end < text.size() && token_character(text[end]));
    if (glued) {
      if (!out) out.emplace(text);
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(at), out->begin() + static_cast<std::ptrdiff_t>(end), 'a');
    }
    at = end;
  }
  return out;
}

// The value of the attribute `name` inside an element's text (`key="ApiKey"`), quoted either way.
std::optional<ByteRange> attribute_value(std::string_view element, std::size_t offset, std::string_view name) {
  for (std::size_t at = element.find_first_of(" \t\r\n"); at != std::string_view::npos && at < element.size(); ++at) {
    if (!(element[at] == ' ' || element[at] == '\t' || element[at] == '\r' || element[at] == '\n')) continue;
    std::size_t word = at + 1;
    if (element.size() < word + name.size()) return std::nullopt;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = (element[word + i] | 0x20) == name[i];
    if (!same) continue;
    std::size_t eq = word + name.size();
    while (eq < element.size() && (element[eq] == ' ' || element[eq] == '\t')) ++eq;
    if (eq >= element.size() || element[eq] != '=') continue;
    std::size_t quote = eq + 1;
    while (quote < element.size() && (element[quote] == ' ' || element[quote] == '\t')) ++quote;
    if (quote >= element.size() || (element[quote] != '"' && element[quote] != '\'')) continue;
    const std::size_t close = element.find(element[quote], quote + 1);
    const std::size_t end = close == std::string_view::npos ? element.size() : close;
    return ByteRange{offset + quote + 1, offset + end};
  }
  return std::nullopt;
}

// The fewest characters of a script outside Latin-1 that tell an encoded command from a word that
// only happens to decode: eight random code units all of one script (the largest, Han, is a third
// of the plane) come about once in ten thousand words.
constexpr std::size_t min_one_script_characters = 8;

// The scripts a language writes together. Japanese mixes Han with both kana, Chinese may annotate
// Han with Bopomofo, Korean mixes Hangul with Han: a plain Japanese sentence holds three scripts.
// Han and Hangul together are half the plane, so a text of those takes as many characters as one
// of a single script of a third does to come about as seldom by chance.
struct WrittenTogether {
  std::vector<UScriptCode> scripts;
  std::size_t min_characters;
};
const std::array<WrittenTogether, 3>& scripts_written_together() {
  static const std::array<WrittenTogether, 3> languages = {{
      {{USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_KATAKANA_OR_HIRAGANA}, min_one_script_characters},
      {{USCRIPT_HAN, USCRIPT_BOPOMOFO}, min_one_script_characters},
      {{USCRIPT_HAN, USCRIPT_HANGUL}, 14},
  }};
  return languages;
}

// How many characters a text of these scripts needs to be taken for a language's, or none when no
// language writes them together.
std::optional<std::size_t> min_characters_of(const std::vector<UScriptCode>& seen) {
  if (seen.size() <= 1) return min_one_script_characters;
  for (const WrittenTogether& language : scripts_written_together())
    if (std::all_of(seen.begin(), seen.end(), [&](UScriptCode s) {
          return std::find(language.scripts.begin(), language.scripts.end(), s) != language.scripts.end();
        }))
      return language.min_characters;
  return std::nullopt;
}

// Whether UTF-16LE bytes are the text of a script written in one language beyond Latin-1 (Cyrillic,
// Greek, Han, Japanese's Han and kana…): every unit a character, none a control but line ends and
// tabs, no surrogate left unpaired, nothing unassigned or private, and every character from U+0100
// on of one script or of the scripts one language writes together (beside the signs and digits all
// scripts share). Random bytes, a word read as base64 by chance, mix scripts at once.
bool one_script_utf16(const std::vector<std::uint8_t>& bytes) {
  std::vector<UScriptCode> seen;
  std::size_t counted = 0;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    UChar32 c = bytes[at] | (bytes[at + 1] << 8);
    if (U16_IS_SURROGATE(c)) {
      if (!U16_IS_SURROGATE_LEAD(c) || at + 3 >= bytes.size()) return false;
      const UChar32 trail = bytes[at + 2] | (bytes[at + 3] << 8);
      if (!U16_IS_TRAIL(trail)) return false;
      c = U16_GET_SUPPLEMENTARY(c, trail);
      at += 2;
    }
    const std::int8_t type = u_charType(c);
    if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR || (type == U_CONTROL_CHAR && c != '\t' && c != '\n' && c != '\r'))
      return false;
    if (c < 0x100) continue;
    UErrorCode error = U_ZERO_ERROR;
    const UScriptCode own = uscript_getScript(c, &error);
    if (U_FAILURE(error)) return false;
    if (own == USCRIPT_COMMON || own == USCRIPT_INHERITED) continue;
    if (std::find(seen.begin(), seen.end(), own) == seen.end()) {
      seen.push_back(own);
      if (!min_characters_of(seen)) return false;
    }
    ++counted;
  }
  const auto needed = min_characters_of(seen);
  return !seen.empty() && needed && counted >= *needed;
}

// Whether base64 text is PowerShell's encoded command: UTF-16LE text of at least a few characters,
// half of them plain (Latin) ones or all but those of one script (see one_script_utf16).
bool utf16_base64(std::string_view text) {
  std::string_view body = text;
  while (body.ends_with('=')) body.remove_suffix(1);
  std::string url_safe(body);
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const auto bytes = records::base64url_decode(url_safe);
  if (!bytes || bytes->size() < 8 || bytes->size() % 2 != 0) return false;
  std::size_t wide = 0;
  for (std::size_t i = 1; i < bytes->size(); i += 2) wide += (*bytes)[i] == 0 ? 1 : 0;
  return wide * 4 >= bytes->size() || one_script_utf16(*bytes);
}

// Whether "schtasks" stands on the line of `position` before it. The first one of each line is
// looked for once, so a line of many "/P" costs one scan.
class CommandOnLine {
 public:
  CommandOnLine(std::string_view text, std::string_view command) : text_(text), command_(command) {}
  // Positions come in order, so the line is found again only once the search has left it.
  bool before(std::size_t position) {
    if (line_ == std::string_view::npos || position < line_ || position > line_end_) {
      line_ = line_start(text_, position);
      const ByteRange line = rest_of_line(text_, line_);
      line_end_ = line.end;
      first_ = find_folded(text_.substr(line.start, line.end - line.start));
      if (first_ != std::string_view::npos) first_ += line.start;
    }
    return first_ != std::string_view::npos && first_ < position;
  }

 private:
  std::size_t find_folded(std::string_view line) const {
    for (std::size_t at = 0; at + command_.size() <= line.size(); ++at) {
      std::size_t i = 0;
      while (i < command_.size() && (line[at + i] | 0x20) == command_[i]) ++i;
      if (i == command_.size()) return at;
    }
    return std::string_view::npos;
  }
  std::string_view text_;
  std::string_view command_;
  std::size_t line_ = std::string_view::npos;
  std::size_t line_end_ = 0;
  std::size_t first_ = std::string_view::npos;
};

void windows_form_ranges(const FixedPatterns& patterns, std::string_view text, std::vector<ByteRange>& ranges,
                         const std::function<void(ByteRange)>& on_limit) {
  for_each_match(
      patterns.xml_element, text,
      [&](const PatternMatch& match) {
        const ByteRange& tag = *match.groups[1];
        const ByteRange& value = *match.groups[2];
        std::string_view name = text.substr(tag.start, tag.end - tag.start);
        if (std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        const std::string_view body = text.substr(value.start, value.end - value.start);
        if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
        if (credential_name(name)) ranges.push_back(value);
      },
      on_limit);
  for_each_match(
      patterns.add_setting, text,
      [&](const PatternMatch& match) {
        const ByteRange& whole = match.whole();
        const std::string_view element = text.substr(whole.start, whole.end - whole.start);
        const auto key = attribute_value(element, whole.start, "key");
        const auto value = attribute_value(element, whole.start, "value");
        if (key && value && value->end > value->start && credential_name(text.substr(key->start, key->end - key->start)))
          ranges.push_back(*value);
      },
      on_limit);
  CommandOnLine schtasks(text, "schtasks");
  for_each_match(
      patterns.task_password, text,
      [&](const PatternMatch& match) {
        const ByteRange& value = *match.groups[1];
        if (value.end > value.start && schtasks.before(match.whole().start)) ranges.push_back(value);
      },
      on_limit);
  // An argument a search took a part of already decodes to nothing, and goes whole for what was
  // found in it; one without a marker is base64 of eight characters or more that decodes to UTF-16.
  constexpr std::size_t min_encoded_command_chars = 8;
  for_each_match(
      patterns.encoded_command, text,
      [&](const PatternMatch& match) {
        const ByteRange& value = *match.groups[1];
        const std::string_view argument = text.substr(value.start, value.end - value.start);
        if (argument.find(secret_marker) != std::string_view::npos ||
            (argument.find('=') >= min_encoded_command_chars && utf16_base64(argument)))
          ranges.push_back(value);
      },
      on_limit);
  for (const Pattern* pattern : {&patterns.network_credential, &patterns.pgpass_line})
    for_each_match(
        *pattern, text,
        [&](const PatternMatch& match) {
          if (match.groups[1] && match.groups[1]->end > match.groups[1]->start) ranges.push_back(*match.groups[1]);
        },
        on_limit);
}

// ---- passwords command-line tools take as their options' values ------------------------------
//
// "mysql -pX", "sshpass -p X", "sqlcmd -P X", "curl -u owner:X": the option letter means a
// password only for its own program, so each line is read once for the programs of the table
// below, and only the options after one of them (up to a shell's separator) are looked at.

struct ToolOption {
  std::string_view flag;
  bool glued = false;   // the value follows the flag in the same word ("-pX", "-p:X")
  bool spaced = false;  // the value is the next word ("-p X")
  char after = '\0';    // the password is what follows this character in the value ("owner:X")
  bool before_subcommand = false;  // taken also where no subcommand came yet ("skopeo copy --src-creds u:X")
};

// A password a tool takes as a plain word: the words `first` to `last` after the word `after`
// ("mysqladmin password X", "redis-cli AUTH X", "rabbitmqctl add_user owner X").
struct OperandPassword {
  std::string_view after;
  int first = 1;
  int last = 1;
};

struct ToolRule {
  std::vector<std::string_view> names;
  std::string_view subcommand;  // the word that must follow the program's name ("login"), or none
  std::vector<ToolOption> options = {};
  bool options_end_at_operand = false;  // a wrapper: its options stop at the command it runs
  bool bundled_short_options = false;   // "-sSuowner:X": short flags joined, the last one taking the value
  bool pass_suffix_options = false;     // every "-…pass" option takes a password ("-storepass X")
  std::vector<OperandPassword> operand_passwords = {};
  bool slash_credentials = false;  // the first operand is "user/password[@database]" (Oracle's tools)
  // With a short option holding "b" (batch), the password is this operand, one earlier with "n"
  // (no file): "htpasswd -b FILE USER X", "htpasswd -nb USER X". Numbers (a cost's value) are
  // no operands.
  int batch_password_operand = 0;
  bool password_after_share = false;  // "smbclient //server/share X"
  // The password is this operand whatever the options ("autologon USER DOMAIN X",
  // "wpa_passphrase SSID X", "rasdial ENTRY USER X").
  int password_operand = 0;
  // An operand after a property that names a credential is its value ("nmcli … wifi-sec.psk X",
  // "nmcli dev wifi connect SSID password X").
  bool named_properties = false;
};

// The subcommand word alternatives of a rule ("add-generic-password|add-internet-password").
bool subcommand_matches(std::string_view alternatives, std::string_view word) {
  while (!alternatives.empty()) {
    const std::size_t bar = alternatives.find('|');
    if (alternatives.substr(0, bar) == word) return true;
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
  return false;
}

const std::vector<ToolRule>& tool_rules() {
  static const std::vector<ToolRule> rules = {
      // A blank after "-p" makes these ask for the password: the next word is the database.
      {{"mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlcheck", "mysqlshow", "mysqlpump", "mysqlsh", "mariadb",
        "mariadb-dump", "mariadb-admin", "mariadb-import", "mariadb-check"},
       "", {{"-p", true, false}}, false, false, false, {{"password", 1, 1}}},
      {{"sshpass"}, "", {{"-p", true, true}}, true},
      {{"psexec", "psexec64", "paexec"}, "", {{"-p", false, true}}},
      {{"sqlcmd", "bcp", "osql", "isql"}, "", {{"-P", true, true}, {"/P", false, true}}},
      // Registry credentials of copying and pulling commands go with any subcommand.
      {{"docker", "podman", "nerdctl", "buildah", "skopeo", "helm", "oras"}, "login",
       {{"-p", true, true},
        {"--creds", false, true, ':', true}, {"--creds=", true, false, ':', true},
        {"--src-creds", false, true, ':', true}, {"--src-creds=", true, false, ':', true},
        {"--dest-creds", false, true, ':', true}, {"--dest-creds=", true, false, ':', true}}},
      {{"az"}, "login", {{"-p", true, true}}},
      {{"redis-cli", "valkey-cli", "keydb-cli"}, "", {{"-a", false, true}}, false, false, false, {{"auth", 1, 2}}},
      {{"mongo", "mongosh", "mongodump", "mongorestore", "mongoexport", "mongoimport"}, "", {{"-p", true, true}}},
      {{"ldapsearch", "ldapmodify", "ldapadd", "ldapdelete", "ldapwhoami", "ldappasswd", "ldapcompare", "ldapmodrdn"},
       "", {{"-w", true, true}}},
      // rar's "-hp" also encrypts the names.
      {{"7z", "7za", "7zr", "7zz", "rar", "unrar", "winrar"}, "", {{"-p", true, false}, {"-hp", true, false}}},
      {{"zip", "unzip", "zipcloak"}, "", {{"-P", true, true}}},
      {{"winrs"}, "", {{"-p:", true, false}, {"/p:", true, false}}},
      {{"ssh-keygen"}, "", {{"-P", true, true}, {"-N", true, true}}},
      {{"curl"}, "", {{"-u", true, true, ':'}, {"-U", true, true, ':'}, {"--user", false, true, ':'},
                     {"--user=", true, false, ':'}, {"--proxy-user", false, true, ':'}, {"--proxy-user=", true, false, ':'},
                     // A client certificate's file and its password: "-E client.pem:X".
                     {"-E", true, true, ':'}, {"--cert", false, true, ':'}, {"--cert=", true, false, ':'}},
       false, true},
      {{"smbclient"}, "", {{"-U", true, true, '%'}, {"--user", false, true, '%'}, {"--user=", true, false, '%'}},
       false, false, false, {}, false, 0, true},
      {{"rpcclient", "smbcacls", "smbget", "smbmap", "net", "samba-tool"}, "",
       {{"-U", true, true, '%'}, {"--user", false, true, '%'}, {"--user=", true, false, '%'}}},
      {{"wbinfo"}, "", {{"-a", true, true, '%'}, {"--authenticate", false, true, '%'}, {"--authenticate=", true, false, '%'}}},
      {{"lftp"}, "", {{"-u", true, true, ','}}},
      // keytool's "-new" is the new password of -storepasswd and -keypasswd.
      {{"keytool", "jarsigner"}, "", {{"-new", false, true}}, false, false, true},
      {{"openssl"}, "", {{"-k", false, true}}},
      {{"rabbitmqctl"}, "", {}, false, false, false, {{"add_user", 2, 2}, {"change_password", 2, 2}, {"authenticate_user", 2, 2}}},
      {{"sqlplus", "sqlldr", "expdp", "impdp", "exp", "imp", "rman", "dgmgrl"}, "", {}, false, false, false, {}, true},
      {{"htpasswd"}, "", {}, false, false, false, {}, false, 3},
      {{"gh"}, "secret", {{"--body", false, true}, {"--body=", true, false}, {"-b", true, true}}},
      // macOS's keychain tool: "-w" (and "-X" in hexadecimal) is the password an item is added
      // with, "-p" a keychain's, "-P" an imported file's; "find-generic-password -w" only prints one.
      {{"security"}, "add-generic-password|add-internet-password", {{"-w", true, true}, {"-X", true, true}}},
      {{"security"}, "unlock-keychain|create-keychain|set-keychain-password", {{"-p", true, true}, {"-o", true, true}}},
      {{"security"}, "import|export", {{"-P", true, true}}},
      {{"autologon", "autologon64", "autologon64a"}, "", {}, false, false, false, {}, false, 0, false, 3},
      {{"wpa_passphrase"}, "", {}, false, false, false, {}, false, 0, false, 2},
      {{"rasdial"}, "", {}, false, false, false, {}, false, 0, false, 3},
      {{"nmcli"}, "", {}, false, false, false, {}, false, 0, false, 0, true},
      // "-p" is the password's hash, which opens it to a guess as well as the password would.
      {{"useradd", "usermod"}, "", {{"-p", true, true}}},
  };
  return rules;
}

// The rule of the same program for the subcommand `word` ("security unlock-keychain"), if any.
const ToolRule* rule_for_subcommand(const ToolRule& rule, std::string_view word) {
  for (const ToolRule& other : tool_rules())
    if (other.names.front() == rule.names.front() && !other.subcommand.empty() && subcommand_matches(other.subcommand, word))
      return &other;
  return nullptr;
}

bool shell_separator(std::string_view word) {
  return word == "|" || word == "||" || word == "&&" || word == "&" || word == ";" || word.ends_with(';');
}

bool quote_char(char c) { return c == '"' || c == '\''; }

// A word without what an argument list puts around it ("['mysql',", "\"-pX\"]", "('-u'"): the
// brackets it does not close itself, one pair of quotes and the comma after them. A bracket the
// word holds both halves of stays ("-p[x]").
ByteRange word_core(std::string_view text, ByteRange word) {
  std::ptrdiff_t squares = 0, rounds = 0;  // opening minus closing brackets in the word
  for (std::size_t i = word.start; i < word.end; ++i) {
    squares += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
    rounds += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
  }
  while (word.end > word.start) {
    const char c = text[word.end - 1];
    if (c == ']' && squares < 0) ++squares;
    else if (c == ')' && rounds < 0) ++rounds;
    else if (c != ',') break;
    --word.end;
  }
  while (word.start < word.end) {
    const char c = text[word.start];
    if (c == '[' && squares > 0) --squares;
    else if (c == '(' && rounds > 0) --rounds;
    else break;
    ++word.start;
  }
  if (word.end - word.start >= 2 && quote_char(text[word.start]) && text[word.end - 1] == text[word.start]) {
    ++word.start;
    --word.end;
  } else if (word.start < word.end && quote_char(text[word.start]) &&
             std::string_view(text).substr(word.start + 1, word.end - word.start - 1).find(text[word.start]) ==
                 std::string_view::npos) {
    // An opening quote whose closing one comes after a blank ("-ArgumentList \"-u root -pX\"").
    ++word.start;
  }
  return word;
}

// The program a word names: its last path part, lower case, without ".exe", quotes or a
// parenthesis around it.
std::string program_name(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '(' || word.front() == '`' ||
                           word.front() == '['))
    word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'' || word.back() == ')' || word.back() == '`' ||
                           word.back() == ']' || word.back() == ','))
    word.remove_suffix(1);
  if (const std::size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (word.size() > 64) return {};
  std::string name;
  for (char c : word) name.push_back(ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

const ToolRule* tool_rule_for(std::string_view word) {
  if (word.empty() || !(redaction_ascii_alnum(word.back()) || word.back() == '"' || word.back() == '\'')) return nullptr;
  const std::string name = program_name(word);
  if (name.empty()) return nullptr;
  for (const ToolRule& rule : tool_rules())
    if (std::find(rule.names.begin(), rule.names.end(), name) != rule.names.end()) return &rule;
  return nullptr;
}

// The value that starts at `at` on the line ending at `line_end`: between its quotes when it opens
// with one (the closing one on the same line), else up to a blank or `word_end`, without the quotes
// or punctuation a quoted command line ends it with. The password in it starts after `after`.
std::optional<ByteRange> option_value(std::string_view text, std::size_t at, std::size_t line_end, char after,
                                      std::size_t& resume, std::size_t word_end = std::string_view::npos) {
  if (at >= line_end) return std::nullopt;
  ByteRange value{at, at};
  if (text[at] == '"' || text[at] == '\'') {
    const std::size_t close = text.substr(0, line_end).find(text[at], at + 1);
    value = ByteRange{at + 1, close == std::string_view::npos ? line_end : close};
    resume = close == std::string_view::npos ? line_end : close + 1;
  } else {
    std::size_t end = at;
    const std::size_t stop = std::min(line_end, word_end);
    while (end < stop && text[end] != ' ' && text[end] != '\t') ++end;
    resume = end;
    while (end > at && (text[end - 1] == '"' || text[end - 1] == '\'' || text[end - 1] == ')' || text[end - 1] == ';' ||
                        text[end - 1] == '`'))
      --end;
    value = ByteRange{at, end};
  }
  if (after != '\0') {
    const std::size_t mark = text.substr(value.start, value.end - value.start).find(after);
    if (mark == std::string_view::npos) return std::nullopt;
    value.start += mark + 1;
  }
  if (value.end <= value.start) return std::nullopt;
  return value;
}

// The words of a line are split at blanks, and after the closing quote of an argument list's
// item ("['mysql', '-pX']", "[\"sshpass\",\"-p\",\"X\"]", PowerShell's "'-u','-pX'").
void tool_option_ranges(std::string_view text, std::vector<ByteRange>& ranges) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // A value redacted already (this text's second pass) is the marker, and stays as it is.
  auto push_value = [&](ByteRange value) {
    if (!text.substr(value.start).starts_with(secret_marker)) ranges.push_back(value);
  };
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t line_end = std::min(text.find_first_of("\r\n", line), text.size());
    auto separator_at = [&](std::size_t at) {
      return blank(text[at]) || (text[at] == ',' && at > line && quote_char(text[at - 1]));
    };
    constexpr int max_words_before_subcommand = 2;
    const ToolRule* rule = nullptr;
    bool awaiting_subcommand = false;
    int words_before_subcommand = 0;
    const OperandPassword* operand = nullptr;
    int operand_words = 0;
    bool first_operand = true;
    int operands = 0;
    bool batch = false, no_file = false, after_share = false, after_property = false;
    char open_quote = '\0';
    int plain_operands = 0;
    std::size_t at = line;
    while (at < line_end) {
      while (at < line_end && separator_at(at)) ++at;
      if (at >= line_end) break;
      std::size_t end = at;
      while (end < line_end && !separator_at(end)) ++end;
      const std::string_view word = text.substr(at, end - at);
      const ByteRange core_range = word_core(text, ByteRange{at, end});
      const std::string_view core = text.substr(core_range.start, core_range.end - core_range.start);
      if (shell_separator(word)) {
        rule = nullptr;
        at = end;
        continue;
      }
      if (const ToolRule* named = tool_rule_for(core); named && (!rule || named != rule)) {
        rule = named;
        awaiting_subcommand = !named->subcommand.empty();
        words_before_subcommand = 0;
        operand = nullptr;
        first_operand = true;
        operands = plain_operands = 0;
        batch = no_file = after_share = after_property = false;
        open_quote = '\0';
        at = end;
        continue;
      }
      if (!rule) {
        at = end;
        continue;
      }
      if (open_quote) {
        // The rest of an operand quoted with blanks inside ("rasdial \"Lab VPN\" owner X").
        if (word.back() == open_quote) open_quote = '\0';
        at = end;
        continue;
      }
      if (rule->password_operand && quote_char(word.front()) && (word.size() == 1 || word.back() != word.front()))
        open_quote = word.front();
      const bool option_word = core.starts_with('-') || (core.starts_with('/') && !core.starts_with("//"));
      if (option_word) after_share = after_property = false;
      if (option_word && rule->batch_password_operand && !core.starts_with("--")) {
        batch = batch || core.find('b') != std::string_view::npos;
        no_file = no_file || core.find('n') != std::string_view::npos;
      }
      if (!option_word) {
        if (operand) {
          // The words before the password ("add_user NAME X") are passed, the password taken.
          ++operand_words;
          if (operand_words >= operand->first && core_range.end > core_range.start) push_value(core_range);
          if (operand_words >= operand->last) operand = nullptr;
          at = end;
          continue;
        }
        if (rule->slash_credentials && first_operand) {
          // "scott/tiger@orcl": the password between the first "/" and the "@" after it.
          const std::size_t slash = core.find('/');
          if (slash != std::string_view::npos && slash > 0 && core.substr(0, slash).find_first_of("@=:\\") == std::string_view::npos) {
            const std::size_t at_sign = core.find('@', slash);
            const std::size_t value_end = at_sign == std::string_view::npos ? core.size() : at_sign;
            if (value_end > slash + 1) push_value(ByteRange{core_range.start + slash + 1, core_range.start + value_end});
          }
        }
        first_operand = false;
        if (rule->batch_password_operand && !std::all_of(core.begin(), core.end(), is_ascii_digit) &&
            ++operands == rule->batch_password_operand - (no_file ? 1 : 0) && batch)
          push_value(core_range);
        if (rule->password_after_share && after_share) push_value(core_range);
        if (!awaiting_subcommand && rule->password_operand && ++plain_operands == rule->password_operand)
          push_value(core_range);
        if (rule->named_properties && after_property) push_value(core_range);
        after_property = rule->named_properties && (core == "password" || (core.find('.') != std::string_view::npos && credential_name(core)));
        after_share = rule->password_after_share && (core.starts_with("//") || core.starts_with("\\\\"));
        const std::string lowered = program_name(core);
        for (const OperandPassword& candidate : rule->operand_passwords)
          if (lowered == candidate.after) {
            operand = &candidate;
            operand_words = 0;
          }
      }
      if (awaiting_subcommand && !option_word) {
        // The subcommand may stand after global options and their values ("docker --config d login").
        if (const ToolRule* sub = rule_for_subcommand(*rule, program_name(core))) {
          rule = sub;
          awaiting_subcommand = false;
        } else if (++words_before_subcommand > max_words_before_subcommand) {
          rule = nullptr;
        }
        at = end;
        continue;
      }
      if (!option_word) {
        if (rule->options_end_at_operand) rule = nullptr;
        at = end;
        continue;
      }
      // The option's value: glued to it, or the next word.
      std::optional<std::size_t> glued_at;
      std::optional<char> after;
      bool spaced = false;
      for (const ToolOption& option : rule->options) {
        if (awaiting_subcommand && !option.before_subcommand) continue;
        if (core == option.flag && option.spaced) {
          spaced = true;
          after = option.after;
          break;
        }
        if (option.glued && core.size() > option.flag.size() && core.starts_with(option.flag)) {
          glued_at = core_range.start + option.flag.size();
          after = option.after;
          break;
        }
      }
      if (!after && !awaiting_subcommand && rule->bundled_short_options && core.size() > 1 && core[1] != '-') {
        // Short flags joined in one word: the first letter that takes a value takes the rest.
        for (std::size_t i = 1; i < core.size() && redaction_ascii_alnum(core[i]); ++i) {
          const char flag[] = {'-', core[i], '\0'};
          const auto option = std::find_if(rule->options.begin(), rule->options.end(),
                                           [&](const ToolOption& o) { return o.flag == flag; });
          if (option == rule->options.end()) continue;
          after = option->after;
          if (i + 1 < core.size()) glued_at = core_range.start + i + 1;
          else spaced = true;
          break;
        }
      }
      if (!after && !awaiting_subcommand && rule->pass_suffix_options && core.size() > 5 && core.ends_with("pass")) {
        spaced = true;
        after = '\0';
      }
      std::size_t resume = end;
      if (glued_at) {
        // Unquoted, the value ends with its word (an argument list's item ends before its quote).
        const std::size_t word_end = quote_char(text[*glued_at]) ? std::string_view::npos : core_range.end;
        if (auto value = option_value(text, *glued_at, line_end, *after, resume, word_end)) push_value(*value);
      } else if (spaced) {
        std::size_t next = end;
        while (next < line_end && separator_at(next)) ++next;
        // A password may start with "-": the word after an option that always takes one is it.
        if (next < line_end) {
          resume = next;
          if (text.substr(next).starts_with(secret_marker)) {
            resume = next + secret_marker.size();
          } else {
            if (text[next] == '[' || text[next] == '(') ++next;
            if (auto value = option_value(text, next, line_end, *after, resume)) push_value(*value);
          }
          if (resume <= next) resume = next + 1;
        }
      }
      at = std::max(resume, end);
    }
    line = line_end < text.size() ? line_end + 1 : text.size();
  }
}

// "echo X | docker login --password-stdin", "echo 'root:X' | chpasswd": a password a command line
// writes into another program that reads one from its input. The words echo or printf write go
// (for chpasswd, what follows the ":" in each), where the program after the "|" is one of these.
bool reads_password_from_input(std::string_view command) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < command.size();) {
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    if (end > at) words.push_back(clients::unicode_lower(std::string(command.substr(at, end - at))));
    at = end;
  }
  if (words.empty()) return false;
  std::string program = program_name(words[0]);
  std::size_t first = 1;
  if (program == "sudo" && words.size() > 1 && words[1] != "-s" && words[1] != "--stdin") {
    program = program_name(words[1]);
    first = 2;
  }
  for (const std::string_view reader : {"chpasswd", "kinit", "runas", "smbpasswd"})
    if (program == reader) return true;
  for (std::size_t i = first - 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--password-stdin" || word == "--pass-stdin" || word == "--password-from-stdin" || word == "--with-token")
      return true;
    if ((program == "passwd" || program == "sudo") && (word == "--stdin" || word == "-s")) return true;
    if (program == "htpasswd" && (word == "-i" || (word.size() > 1 && word[0] == '-' && word.find('i') != std::string::npos)))
      return true;
    if (program == "openssl" && (word == "stdin" || word == "fd:0")) return true;
  }
  return false;
}

void piped_password_ranges(std::string_view text, std::vector<ByteRange>& ranges) {
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t line_end = std::min(text.find_first_of("\r\n", line), text.size());
    // The commands of the line between "|", ";", "&&" and "||".
    struct Command {
      std::size_t start, end;
      bool piped_on;  // its output goes into the next command
    };
    std::vector<Command> commands;
    // The host's own prefix ("[step] ") stands before the line's first command.
    std::size_t start = line + line_prefix_length(text.substr(line, line_end - line));
    for (std::size_t at = start; at <= line_end; ++at) {
      const bool end = at == line_end;
      const char c = end ? '\0' : text[at];
      if (!end && c != '|' && c != ';' && c != '&') continue;
      const bool pipe = c == '|' && !(at + 1 < line_end && text[at + 1] == '|') && !(at > line && text[at - 1] == '|');
      commands.push_back(Command{start, at, pipe});
      if (!end && at + 1 < line_end && (text[at + 1] == '|' || text[at + 1] == '&') && c != ';') ++at;
      start = at + 1;
    }
    // "chpasswd <<< 'root:X'", "kinit owner <<< X": a here-string is the reader's input too.
    for (const Command& command : commands) {
      const std::string_view whole = text.substr(command.start, command.end - command.start);
      const std::size_t here = whole.find("<<<");
      if (here == std::string_view::npos || !reads_password_from_input(whole.substr(0, here))) continue;
      std::size_t at = command.start + here + 3;
      while (at < command.end && (text[at] == ' ' || text[at] == '\t')) ++at;
      if (at < command.end && text[at] == '$' && at + 1 < command.end && quote_char(text[at + 1])) ++at;  // $'…'
      std::size_t end = at;
      if (at < command.end && quote_char(text[at])) {
        const std::size_t close = text.find(text[at], at + 1);
        end = close == std::string_view::npos || close >= command.end ? command.end : close + 1;
      } else {
        while (end < command.end && text[end] != ' ' && text[end] != '\t') ++end;
      }
      ByteRange value = word_core(text, ByteRange{at, end});
      const std::string_view reader = whole.substr(0, here);
      const std::size_t first = reader.find_first_not_of(" \t");
      if (first != std::string_view::npos && program_name(reader.substr(first, reader.find_first_of(" \t", first) - first)) == "chpasswd") {
        const std::size_t colon = text.substr(value.start, value.end - value.start).find(':');
        value.start = colon == std::string_view::npos ? value.end : value.start + colon + 1;
      }
      if (value.end > value.start && !text.substr(value.start).starts_with(secret_marker)) ranges.push_back(value);
    }
    for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
      if (!commands[i].piped_on) continue;
      const Command& writer = commands[i];
      const Command& reader = commands[i + 1];
      if (!reads_password_from_input(text.substr(reader.start, reader.end - reader.start))) continue;
      const bool after_colon = [&] {
        const std::string_view r = text.substr(reader.start, reader.end - reader.start);
        const std::size_t word = r.find_first_not_of(" \t");
        return word != std::string_view::npos && program_name(r.substr(word, r.find_first_of(" \t", word) - word)) == "chpasswd";
      }();
      // The writer's words after "echo" or "printf" and their options; printf's format stays.
      std::size_t at = writer.start;
      bool named = false;
      while (at < writer.end) {
        while (at < writer.end && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at >= writer.end) break;
        std::size_t end = at;
        if (quote_char(text[at])) {
          const std::size_t close = text.find(text[at], at + 1);
          end = close == std::string_view::npos || close >= writer.end ? writer.end : close + 1;
        } else {
          while (end < writer.end && text[end] != ' ' && text[end] != '\t') ++end;
        }
        const std::string_view word = text.substr(at, end - at);
        if (!named) {
          const std::string program = program_name(word);
          named = program == "echo" || program == "printf" || program == "write-output" || program == "write-host";
          if (!named && program != "sudo" && program != "builtin" && program != "command") break;
        } else if (!word.starts_with('-') && word.find('%') == std::string_view::npos) {
          ByteRange value = word_core(text, ByteRange{at, end});
          if (after_colon) {
            const std::size_t colon = text.substr(value.start, value.end - value.start).find(':');
            value.start = colon == std::string_view::npos ? value.end : value.start + colon + 1;
          }
          if (value.end > value.start && !text.substr(value.start).starts_with(secret_marker)) ranges.push_back(value);
        }
        at = end;
      }
    }
    line = line_end < text.size() ? line_end + 1 : text.size();
  }
}

thread_local int passes_run = 0;

std::string valid_text(std::string_view text) { return foundation::utf8_lossy(text); }

}  // namespace

void replace_all_literal(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    out.append(text, copied, at - copied);
    out.append(with);
    copied = at + needle.size();
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

std::size_t next_char_boundary(std::string_view text, std::size_t position) {
  if (position >= text.size()) return text.size();
  while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) ++position;
  return position;
}

std::size_t line_prefix_length(std::string_view line) {
  auto digits = [&](std::size_t at, std::size_t count) {
    if (line.size() < at + count) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (line[at + i] < '0' || line[at + i] > '9') return false;
    return true;
  };
  if (line.starts_with('[')) {
    std::size_t end = 1;
    while (end < line.size() && end <= 41 &&
           ((line[end] >= 'a' && line[end] <= 'z') || (line[end] >= '0' && line[end] <= '9') || line[end] == '_'))
      ++end;
    if (end > 1 && end + 1 < line.size() && line[end] == ']' && line[end + 1] == ' ') return end + 2;
    return 0;
  }
  if (digits(0, 4) && line.size() > 19 && line[4] == '-' && digits(5, 2) && line[7] == '-' && digits(8, 2) &&
      line[10] == 'T' && digits(11, 2) && line[13] == ':' && digits(14, 2) && line[16] == ':' && digits(17, 2)) {
    std::size_t end = 19;
    if (end < line.size() && line[end] == '.') {
      ++end;
      while (end < line.size() && end < 30 && line[end] >= '0' && line[end] <= '9') ++end;
    }
    if (end < line.size() && line[end] == 'Z') ++end;
    if (end < line.size() && line[end] == ' ') return end + 1;
  }
  return 0;
}

RedactedText replace_spans(std::string_view text, std::vector<ByteRange> ranges, std::size_t offset) {
  if (ranges.empty()) return RedactedText{std::string(text), offset};
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> marker_at;
  std::size_t copied = 0;
  for (const ByteRange& range : merged) {
    out.append(text.substr(copied, range.start - copied));
    marker_at.push_back(out.size());
    out.append(secret_marker);
    copied = range.end;
  }
  out.append(text.substr(std::min(copied, text.size())));

  std::size_t mapped = 0;
  auto hit = std::find_if(merged.begin(), merged.end(), [&](const ByteRange& r) { return r.end > offset; });
  if (hit != merged.end()) {
    std::size_t marker = marker_at[static_cast<std::size_t>(hit - merged.begin())];
    mapped = hit->start < offset ? marker : marker - (hit->start - offset);
  } else if (offset > text.size()) {
    mapped = out.size();
  } else {
    mapped = out.size() - (text.size() - offset);
  }
  return RedactedText{std::move(out), mapped};
}

std::vector<ByteRange> url_credential_spans(std::string_view input) {
  const std::string text = valid_text(input);
  std::vector<ByteRange> spans;
  constexpr std::string_view stop_characters = "<>\"',`{}";
  auto consider = [&](const ByteRange& whole) {
    std::string_view m = std::string_view(text).substr(whole.start, whole.end - whole.start);
    std::size_t scheme_end = m.find("://");
    if (scheme_end == std::string_view::npos) return;
    const std::size_t r_start = whole.start + scheme_end + 3;
    std::string_view r = m.substr(scheme_end + 3);
    if (r.starts_with('[')) return;
    std::size_t stop = r.find_first_of(stop_characters);
    std::string_view c = r.substr(0, stop == std::string_view::npos ? r.size() : stop);
    std::size_t colon = c.find(':');
    if (colon == std::string_view::npos) return;
    if (r.substr(0, colon).find_first_of("/?#@") != std::string_view::npos) return;
    if (std::size_t at = c.rfind('@'); at != std::string_view::npos) {
      spans.push_back(ByteRange{r_start, r_start + at + 1});
      return;
    }
    std::string_view after_colon = c.substr(colon + 1);
    std::string_view port = after_colon.substr(0, after_colon.find_first_of("/?#"));
    bool is_port = colon != 0 && !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (stop == std::string_view::npos) return;
    if (r[stop] == '>' || r[stop] == '}' || !is_port) {
      if (std::size_t at = r.find('@', stop); at != std::string_view::npos)
        spans.push_back(ByteRange{r_start, r_start + at + 1});
    }
  };
  for_each_match(
      fixed_patterns().address, text, [&](const PatternMatch& match) { consider(match.whole()); },
      [&](ByteRange line) { spans.push_back(line); });
  return spans;
}

namespace {
// The text with every blank other than the plain one (no-break, narrow, em and ideographic spaces,
// the thin and hair ones a typesetting program or a translated message puts between a name and
// its value) written as one plain blank, so every rule reads "password\u00a0X" as "password X";
// and where each of its bytes stands in the text as written, so what the rules find is removed
// from that text.
struct PlainBlanks {
  std::string text;
  // Empty where the text held no other blank: the offsets are the same.
  std::vector<std::uint32_t> original;

  std::size_t to_original(std::size_t at, std::size_t original_size) const {
    if (original.empty()) return at;
    return at >= original.size() ? original_size : original[at];
  }
};

PlainBlanks plain_blanks(std::string_view text) {
  auto other_blank = [&](std::size_t at) -> std::size_t {
    if (static_cast<unsigned char>(text[at]) < 0xC2) return 0;
    const foundation::Utf8Step step = foundation::decode_utf8_step(text.substr(at));
    const char32_t c = step.scalar;
    const bool blank = step.valid && (c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
                                      c == 0x205F || c == 0x3000);
    return blank ? step.length : 0;
  };
  std::size_t first = 0;
  while (first < text.size() && other_blank(first) == 0) ++first;
  if (first == text.size() || text.size() >= std::numeric_limits<std::uint32_t>::max()) return PlainBlanks{std::string(text), {}};
  PlainBlanks out;
  out.text.reserve(text.size());
  out.original.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t blank = at < first ? 0 : other_blank(at);
    out.text.push_back(blank ? ' ' : text[at]);
    out.original.push_back(static_cast<std::uint32_t>(at));
    at += blank ? blank : 1;
  }
  return out;
}

// Whether a value is what an earlier pass left of one: markers, and the brackets, quotes and
// commas of the list or object they stood in ("[[redacted]]").
bool marker_only(std::string_view value) {
  bool marker = false;
  for (std::size_t at = 0; at < value.size();) {
    if (value.substr(at).starts_with(secret_marker)) {
      marker = true;
      at += secret_marker.size();
    } else if (std::string_view("[]{}(),;\"' \t").find(value[at]) != std::string_view::npos) {
      ++at;
    } else {
      return false;
    }
  }
  return marker;
}
}  // namespace

RedactedText redact_secrets(std::string_view input, std::size_t offset) {
  const FixedPatterns& patterns = fixed_patterns();
  RedactedText current = without_nul_bytes(valid_text(input), offset);
  // The rules read the text with its other blanks as plain ones (see PlainBlanks); what they find
  // is removed from the text as written.
  PlainBlanks plain = plain_blanks(current.text);
  auto apply = [&](std::vector<ByteRange> ranges) {
    if (ranges.empty()) return;
    for (ByteRange& range : ranges) {
      range.start = plain.to_original(range.start, current.text.size());
      range.end = plain.to_original(range.end, current.text.size());
    }
    current = replace_spans(current.text, std::move(ranges), current.offset);
    plain = plain_blanks(current.text);
  };
  // Always the current text's view: `plain` is assigned, never replaced.
  const std::string& view = plain.text;

  {
    // Read again only once a form changed the text.
    std::optional<std::string> through_markers = markers_inside_tokens(view);
    for (const TokenForm& form : patterns.secret_forms) {
      std::vector<ByteRange> ranges = form.end_marker ? private_key_ranges(form, view) : match_ranges(form.pattern, view);
      if (!form.end_marker && through_markers)
        for (const ByteRange& range : match_ranges(form.pattern, *through_markers)) ranges.push_back(range);
      if (ranges.empty()) continue;
      apply(std::move(ranges));
      through_markers = markers_inside_tokens(view);
    }
  }

  {
    std::vector<ByteRange> ranges;
    headless_key_body_ranges(view, ranges);
    apply(std::move(ranges));
  }

  apply(url_credential_spans(view));

  {
    const std::string& text = view;
    std::vector<ByteRange> ranges;
    for_each_match(
        patterns.plist, text,
        [&](const PatternMatch& match) {
          if (plist_key_is_credential(text, match.whole().start))
            ranges.push_back(ByteRange{match.groups[1]->end, match.groups[2]->start});
        },
        [&](ByteRange line) { ranges.push_back(line); });
    std::size_t position = 0;
    while (position <= text.size()) {
      SearchResult found = patterns.plist_container.search(text, position);
      if (found.status == SearchStatus::none) break;
      if (found.status == SearchStatus::limit) {
        ByteRange line = rest_of_line(text, position);
        if (line.end > line.start) ranges.push_back(line);
        std::size_t next = after_line(text, position);
        if (next <= position) break;
        position = next;
        continue;
      }
      if (!plist_key_is_credential(text, found.match.whole().start)) {
        position = found.match.whole().end;
        continue;
      }
      const ByteRange& name = *found.match.groups[1];
      const std::string element = text.substr(name.start, name.end - name.start);
      const std::string open_tag = "<" + element + ">";
      const std::string close_tag = "</" + element + ">";
      const std::size_t body_start = found.match.whole().end;
      std::size_t scan = body_start;
      std::size_t body_end = text.size();
      int depth = 1;
      while (true) {
        std::size_t close = text.find(close_tag, scan);
        if (close == std::string::npos) break;
        std::size_t open = text.find(open_tag, scan);
        if (open != std::string::npos && open < close) {
          ++depth;
          scan = open + open_tag.size();
          continue;
        }
        --depth;
        scan = close + close_tag.size();
        if (depth == 0) {
          body_end = close;
          break;
        }
      }
      ranges.push_back(ByteRange{body_start, body_end});
      if (body_end == text.size()) break;
      position = body_end;
    }
    apply(std::move(ranges));
  }

  {
    const std::string& text = view;
    std::vector<ByteRange> ranges;
    auto on_limit = [&](ByteRange line) { ranges.push_back(line); };
    arrow_value_ranges(text, ranges);
    // A value in quotes goes whatever its length; a bare one from six characters on. The value
    // group starts right after the separator exactly when it has no opening quote. A block value
    // or a list or object inside another one's body goes with that body, so no line is scanned
    // for two of them.
    std::size_t blocks_end = 0;
    // A name that is no credential's keeps its value, and the search goes on inside that value (a
    // bare one may hold "tokenizer=x,password=y"). Going back costs a second read of such values:
    // past a budget of one more read of the text, every name found is taken for a credential's, so
    // the cost stays linear and nothing is kept that an adversarial text hid.
    std::size_t reread_budget = text.size() + reread_allowance;
    for_each_match_resuming(
        patterns.keyed, text,
        [&](const PatternMatch& match) -> std::optional<std::size_t> {
          ByteRange value = *match.groups[4];
          const bool bare = value.start == match.groups[2]->end;
          // A value on the next line of a log that puts its prefix in front of each line
          // ("[step] password:" then "[step]   value"): the value is what follows the prefix.
          if (bare && value.start > match.groups[2]->start && text[value.start - 1] == '\n') {
            const std::size_t line_end = std::min(text.find_first_of("\r\n", value.start), text.size());
            const std::size_t prefix = line_prefix_length(std::string_view(text).substr(value.start, line_end - value.start));
            if (prefix > 0) {
              std::size_t start = value.start + prefix;
              while (start < line_end && (text[start] == ' ' || text[start] == '\t')) ++start;
              value = ByteRange{start, std::min(text.find_first_of(" \t\r\n'\"", start), line_end)};
            }
          }
          const std::string_view name = whole_name(text, match.groups[1]->start, match.groups[2]->start);
          const std::string_view value_text = std::string_view(text).substr(value.start, value.end - value.start);
          if ((!credential_name(name) || ordinary_value(name, value_text)) && reread_budget >= value.end - value.start) {
            reread_budget -= value.end - value.start;
            return match.groups[2]->end;
          }
          if (bare && marker_only(value_text)) return std::nullopt;
          if (value.end > value.start && (!bare || value.end - value.start >= min_bare_value_bytes)) {
            ranges.push_back(value);
          } else if (bare && value.start >= blocks_end) {
            auto body = block_scalar_body(text, match.groups[1]->start, value);
            if (!body) body = container_body(text, value.start);
            if (body) {
              ranges.push_back(*body);
              blocks_end = body->end;
            }
          }
          return std::nullopt;
        },
        on_limit);
    for_each_match(
        patterns.authorization, text,
        [&](const PatternMatch& match) {
          const ByteRange& value = *match.groups[4];
          if (value.end <= value.start) return;
          // Cookies are "name=value" pairs: a bare sentence after a cookie word ("Cookies: disabled
          // by policy") is a message.
          const std::string_view all(text);
          const std::string_view name = all.substr(match.groups[1]->start, match.groups[1]->end - match.groups[1]->start);
          const std::string_view body = all.substr(value.start, value.end - value.start);
          const bool bare = value.start == match.groups[2]->end;
          const bool cookie_word = clients::unicode_lower(std::string(name)).find("cookie") != std::string::npos;
          if (cookie_word && bare && body.find('=') == std::string_view::npos && body.find(' ') != std::string_view::npos)
            return;
          ranges.push_back(folded_value(text, value));
        },
        on_limit);
    for_each_match(
        patterns.one_time_parameter, text,
        [&](const PatternMatch& match) { ranges.push_back(*match.groups[1]); }, on_limit);
    for_each_match(
        patterns.option_value, text,
        [&](const PatternMatch& match) {
          const ByteRange& value = *match.groups[1];
          const std::string_view name = whole_name(text, match.whole().start, match.whole().start);
          const std::string_view value_text = std::string_view(text).substr(value.start, value.end - value.start);
          if (value.end > value.start && credential_name(name) && !ordinary_value(name, value_text) &&
              !powershell_subexpression(value_text))
            ranges.push_back(value);
        },
        on_limit);
    // Credentials a search took a part of are read through its marker too (see markers_inside_tokens).
    const std::optional<std::string> through_markers = markers_inside_tokens(text);
    for (const std::string_view credentials_text : {std::string_view(text), through_markers ? std::string_view(*through_markers) : std::string_view()})
      for_each_match(
          patterns.bare_credentials, credentials_text,
          [&](const PatternMatch& match) {
            const ByteRange& credentials = *match.groups[1];
            if (!foundation::names_a_file_or_digest(std::string_view(text).substr(credentials.end))) ranges.push_back(credentials);
          },
          on_limit);
    for (const Pattern* pattern : {&patterns.netrc_value, &patterns.header_pair,
                                   &patterns.cookie_jar, &patterns.escaped_address,
                                   &patterns.secure_string_argument, &patterns.net_use_password,
                                   &patterns.net_use_password_after_user, &patterns.net_user_password,
                                   &patterns.registry_auth}) {
      for_each_match(
          *pattern, text,
          [&](const PatternMatch& match) {
            if (match.groups.size() > 1 && match.groups[1] && match.groups[1]->end > match.groups[1]->start)
              ranges.push_back(*match.groups[1]);
          },
          on_limit);
    }
    for_each_match(
        patterns.json_value_member, text,
        [&](const PatternMatch& match) {
          if (match.groups[1]->end > match.groups[1]->start && object_names_its_value(text, match.whole()))
            ranges.push_back(*match.groups[1]);
        },
        on_limit);
    windows_form_ranges(patterns, text, ranges, on_limit);
    tool_option_ranges(text, ranges);
    for_each_match(
        patterns.spaced_password, text,
        [&](const PatternMatch& match) {
          const ByteRange& value = *match.groups[1];
          if (message_word(std::string_view(text).substr(value.start, value.end - value.start))) return;
          if (credential_name(whole_name(text, match.whole().start, match.whole().start))) ranges.push_back(value);
        },
        on_limit);
    for_each_match(
        patterns.wlan_key_content, text,
        [&](const PatternMatch& match) {
          ByteRange value = *match.groups[1];
          while (value.end > value.start && (text[value.end - 1] == ' ' || text[value.end - 1] == '\t')) --value.end;
          if (value.end > value.start) ranges.push_back(value);
        },
        on_limit);
    for (const auto& [pattern, name_group, value_group] :
         {std::tuple{&patterns.yaml_named_value, 2, 3}, std::tuple{&patterns.setx_value, 2, 3},
          std::tuple{&patterns.quoted_pair, 2, 3}, std::tuple{&patterns.reg_query_value, 1, 2},
          std::tuple{&patterns.config_set_value, 1, 2}})
      for_each_match(
          *pattern, text,
          [&](const PatternMatch& match) {
            const auto& name = match.groups[static_cast<std::size_t>(name_group)];
            const auto& value = match.groups[static_cast<std::size_t>(value_group)];
            if (!name || !value || value->end <= value->start) return;
            const std::string_view name_text = std::string_view(text).substr(name->start, name->end - name->start);
            const std::string_view value_text = std::string_view(text).substr(value->start, value->end - value->start);
            // In an argument list the word after a program's name may be an option ('sshpass', '-p').
            if (pattern == &patterns.quoted_pair && value_text.starts_with('-')) return;
            if (credential_name(name_text) && !ordinary_value(name_text, value_text)) ranges.push_back(*value);
          },
          on_limit);
    for_each_match(
        patterns.sql_password, text,
        [&](const PatternMatch& match) {
          if (match.groups[1] && match.groups[1]->end > match.groups[1]->start) ranges.push_back(*match.groups[1]);
        },
        on_limit);
    piped_password_ranges(text, ranges);
    // "reg add KEY /v NAME /t REG_SZ /d VALUE": the words of the command up to a shell's separator,
    // each read once; the search goes on after them.
    for_each_match_resuming(
        patterns.reg_add_value, text,
        [&](const PatternMatch& match) -> std::optional<std::size_t> {
          const std::size_t line_end = std::min(text.find_first_of("\r\n", match.whole().end), text.size());
          std::optional<ByteRange> name, value;
          std::string_view wanted;  // the switch whose value the next word is
          std::size_t at = match.whole().end;
          while (at < line_end) {
            while (at < line_end && (text[at] == ' ' || text[at] == '\t')) ++at;
            if (at >= line_end) break;
            std::size_t end = at;
            if (text[at] == '"') {
              const std::size_t close = text.find('"', at + 1);
              end = close == std::string::npos || close >= line_end ? line_end : close + 1;
            } else {
              while (end < line_end && text[end] != ' ' && text[end] != '\t') ++end;
            }
            const std::string_view word = std::string_view(text).substr(at, end - at);
            if (shell_separator(word)) break;
            const ByteRange core = word_core(text, ByteRange{at, end});
            if (wanted == "/v") name = core;
            else if (wanted == "/d") value = core;
            wanted = {};
            if (word.size() == 2 && word[0] == '/' && (word[1] == 'v' || word[1] == 'V')) wanted = "/v";
            if (word.size() == 2 && word[0] == '/' && (word[1] == 'd' || word[1] == 'D')) wanted = "/d";
            at = end;
          }
          if (name && value && value->end > value->start &&
              credential_name(std::string_view(text).substr(name->start, name->end - name->start)))
            ranges.push_back(*value);
          return std::max(at, match.whole().end);
        },
        on_limit);
    apply(std::move(ranges));
  }
  return current;
}

std::vector<Pattern> computer_name_patterns(const std::vector<std::string>& names) {
  std::vector<Pattern> patterns;
  for (const std::string& name : names)
    if (auto pattern = Pattern::compile("(?i)" + escape_pattern_text(name))) patterns.push_back(std::move(*pattern));
  return patterns;
}

namespace {

struct PassResult {
  std::string text;
  // Another pass over the text would give it back as it is: the held-value search left a text it
  // finds nothing in, and no later step of the pass changed that text. Each step is a function of
  // its input alone, so the next pass's steps would each see the input they saw in this one.
  bool at_rest = false;
};

PassResult redact_pass_at_rest(std::string_view input, std::string_view home, const std::optional<Pattern>& user_pattern,
                               const std::vector<Pattern>& name_patterns, const std::vector<std::string>& held_texts) {
  std::string held(input);
  const bool held_settled = redact_held_secret_texts(held, held_texts);
  // The secret pass runs on the text as written before its escapes are read too: a decoded blank,
  // quote or comma inside a value would end the value early and leave the rest of it behind.
  std::string secrets = redact_secrets(held, 0).text;
  std::string decoded = percent_decoded(secrets);
  std::string text;
  if (held_settled && secrets == held && decoded == held) {
    // Neither the secret pass nor the decoding changed the text the held-value search settled:
    // both searches again would see the same text and find nothing in it.
    text = std::move(decoded);
  } else {
    redact_held_secret_texts(decoded, held_texts);
    text = redact_secrets(decoded, 0).text;
  }
  text = replace_matches(fixed_patterns().email, text, email_marker);
  if (home.size() > 1) {
    std::string_view trimmed = home;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    replace_all_literal(text, trimmed, home_marker);
  }
  for (const Pattern& name : name_patterns) {
    const std::string current = text;
    text = replace_matches(name, current, computer_marker,
                           [&](const ByteRange& range) { return !stands_alone(current, range); });
  }
  if (user_pattern) text = replace_matches(*user_pattern, text, user_marker);
  const bool at_rest = held_settled && text == held;
  return PassResult{std::move(text), at_rest};
}

}  // namespace

std::string redact_pass(std::string_view input, std::string_view home, const std::optional<Pattern>& user_pattern,
                        const std::vector<Pattern>& name_patterns, const std::vector<std::string>& held_texts) {
  return redact_pass_at_rest(input, home, user_pattern, name_patterns, held_texts).text;
}

std::vector<std::string> candidate_computer_names(const std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 14> common_names = {
      "mac",  "host",     "imac",     "linux",      "ubuntu",      "debian",     "fedora",
      "macbook", "mac-pro", "computer", "mac-mini", "mac-studio", "macbook-air", "macbook-pro"};
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  auto consider = [&](const std::string& variant) {
    std::string lower = clients::unicode_lower(variant);
    if (std::find(common_names.begin(), common_names.end(), lower) != common_names.end()) return;
    if (lower.starts_with("localhost")) return;
    for (std::string_view marker : marker_texts)
      if (marker.find(lower) != std::string_view::npos) return;
    if (foundation::scalar_count(variant) < 3) return;
    if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) return;
    kept.push_back(variant);
    kept_lower.push_back(std::move(lower));
  };
  for (const std::string& given : names) {
    std::string trimmed(foundation::trim_unicode_white_space(foundation::utf8_lossy(given)));
    std::string without_local = trimmed;
    while (without_local.ends_with(".local")) without_local.resize(without_local.size() - 6);
    std::string plain_apostrophe = without_local;
    replace_all_literal(plain_apostrophe, "\xE2\x80\x99", "'");
    consider(trimmed);
    consider(without_local);
    consider(plain_apostrophe);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return kept;
}

std::string redact_diagnostics(std::string_view input, std::string_view home, std::string_view user_name,
                               const std::vector<std::string>& computer_names) {
  return redact_diagnostics(input, home, user_name, computer_names, {});
}

std::string redact_diagnostics(std::string_view input, std::string_view home, std::string_view user_name,
                               const std::vector<std::string>& computer_names,
                               const std::vector<std::string>& held_secrets) {
  const std::vector<std::string> held_texts = held_secret_texts(held_secrets);
  const std::vector<Pattern> name_patterns = computer_name_patterns(candidate_computer_names(computer_names));
  std::optional<Pattern> user_pattern;
  if (user_name.size() >= 3) {
    user_pattern = Pattern::compile("\\b" + escape_pattern_text(foundation::utf8_lossy(user_name)) + "\\b");
    if (user_pattern)
      for (std::string_view marker : marker_texts)
        if (user_pattern->matches_in(marker)) {
          user_pattern.reset();
          break;
        }
  }
  const std::string home_text = foundation::utf8_lossy(home);
  // Passes run on their own output until one changes nothing, or until one whose only change was
  // the held-value search's, settled: the pass after it would change nothing either.
  PassResult pass = redact_pass_at_rest(held_searched_valid_text(input, held_texts), home_text, user_pattern, name_patterns, held_texts);
  passes_run = 1;
  while (!pass.at_rest && passes_run < max_redaction_passes) {
    PassResult next = redact_pass_at_rest(pass.text, home_text, user_pattern, name_patterns, held_texts);
    ++passes_run;
    if (next.text == pass.text) break;
    pass = std::move(next);
  }
  return pass.text;
}

int last_redaction_passes() { return passes_run; }

std::string redact_tail(std::string_view input, std::size_t limit, const std::vector<std::string>& held_texts) {
  if (input.size() <= limit) return std::string(input);
  std::string redacted = redact_secrets(redact_held_secret_texts(held_searched_valid_text(input, held_texts), held_texts, 0).text, 0).text;
  if (redacted.size() <= limit) return redacted;
  std::string out(cut_marker);
  out.append(kept_from_cut(redacted, next_char_boundary(redacted, redacted.size() - limit)));
  return out;
}

std::string_view kept_from_cut(std::string_view redacted, std::size_t cut) {
  cut = std::min(cut, redacted.size());
  const std::string_view kept = redacted.substr(cut);
  if (cut == 0 || kept.starts_with(secret_marker)) return kept;
  const std::string_view lines = foundation::from_first_whole_line(kept, redacted[cut - 1] == '\n');
  if (!lines.empty()) return lines;
  return foundation::is_run_char(redacted[cut - 1]) ? foundation::without_first_run(kept) : kept;
}

std::string current_user_name() {
  if (auto user = common::lookup_env_var("USER"); user && !user->empty()) return *user;
  if (auto name = common::lookup_env_var("USERNAME")) return *name;
  return {};
}

}  // namespace quelby::diagnostics
