#include "host/diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/diagnostics/held_secrets.hpp"
#include "host/foundation/unicode.hpp"
#include "quelby/build_settings.hpp"
#include "testing/encodings.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::diagnostics {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// The text with each plain blank written as a no-break one, but in the host's own line prefixes
// ("[step] ", a log line's time), which the host writes itself.
std::string with_no_break_blanks(std::string_view text) {
  std::string out;
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    // The marker reads as a step's prefix, "[redacted] ", but stands where the text had another.
    const std::string_view whole = text.substr(line, end - line);
    const std::size_t prefix = whole.starts_with(secret_marker) ? 0 : line_prefix_length(whole);
    out.append(text.substr(line, prefix));
    for (char c : text.substr(line + prefix, end - line - prefix)) out += c == ' ' ? "\u00a0" : std::string(1, c);
    if (end < text.size()) out.push_back('\n');
    line = end + 1;
  }
  return out;
}

// Each case's input gives its expected text, and that text, read again (the next pass of a
// report's redaction), stays as it is: no rule takes its own marker for a value. Every rule reads a
// no-break blank as a plain one: the same case with its blanks written so gives the same text.
void expect_secrets(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input, 0).text, c.expected);
    EXPECT_EQ(redact_secrets(c.expected, 0).text, c.expected) << "a second pass changed it";
    const std::string expected = with_no_break_blanks(c.expected);
    EXPECT_EQ(redact_secrets(with_no_break_blanks(c.input), 0).text, expected) << "with no-break blanks";
    EXPECT_EQ(redact_secrets(expected, 0).text, expected) << "a second pass with no-break blanks changed it";
  }
}

// A line of a key's body, as wide as PEM writes them.
constexpr std::string_view kKeyLine = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7PemBodySecre";

TEST(Redaction, TokenForms) {
  const std::string host_key = std::string(build::host_key_prefix) + "0123abcd.ABCDEFGH12";
  expect_secrets({
      {"private key block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[redacted]\nb"},
      {"plain private key", "-----BEGIN PRIVATE KEY-----\nQ\n-----END PRIVATE KEY----- tail", "[redacted] tail"},
      // A key cut before its end marker (a log line cut at its limit) takes the rest of the text.
      {"unclosed private key runs to the end", "a\n-----BEGIN PRIVATE KEY-----\nQ\nR", "a\n[redacted]"},
      {"PGP private key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\nb", "[redacted]\nb"},
      {"key's end without its begin (a tail read from inside the key)",
       "log: MIIEvQIBADAN\nBgkqhkiG9w0B+/==\n-----END RSA PRIVATE KEY-----\nx", "log: [redacted]\nx"},
      {"key's end without its begin, written inside a quoted line",
       R"(k="MIIEvQIBADAN\nBgkqhkiG\n-----END PRIVATE KEY-----\n" z)", R"(k="[redacted]\n" z)"},
      {"unclosed PGP block", "x -----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF", "x [redacted]"},
      {"key's body under the setup log's prefixes, its begin marker gone",
       "[step] ordinary line\n[step] MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n[step] BKcwggSjAgEAAoIBAQC7PemBodySecre\n"
       "[step] tLine4471==\n[step] -----END PRIVATE KEY-----\n[step] after",
       "[step] ordinary line\n[step] [redacted]\n[step] after"},
      {"key's body under log times", "2026-01-02T03:04:05Z MIIEvQIBADANBgkqhkiG9w0B\n2026-01-02T03:04:05.123Z AQEFAASC\n"
       "2026-01-02T03:04:06Z -----END RSA PRIVATE KEY-----", "2026-01-02T03:04:05Z [redacted]"},
      {"key's body under another program's prefixes, its begin marker gone",
       "2026-12-29 07:39:27,123 INFO ordinary line\n2026-12-29 07:39:27,124 INFO MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
       "2026-12-29 07:39:27,125 INFO BKcwggSjAgEAAoIBAQC7PemBodySecre\n2026-12-29 07:39:27,125 INFO tLine4471==\n"
       "2026-12-29 07:39:27,126 INFO -----END PRIVATE KEY-----\nafter",
       "2026-12-29 07:39:27,123 INFO ordinary line\n2026-12-29 07:39:27,124 INFO [redacted]\nafter"},
      {"the same inside setup-log entries", "[step] 07:39:27 key: MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
       "[step] 07:39:27 key: BKcwggSjAgEAAoIBAQC7PemBodySecre\n[step] 07:39:28 key: tLine4471==\n"
       "[step] 07:39:28 key: -----END PRIVATE KEY-----",
       "[step] 07:39:27 key: [redacted]"},
      {"a short word above a key's body stays", "[step] done\n[step] MIIEvQIBADANBgkqhkiG9w0B\n[step] MIIEvQIBADANBgkqhkiG9w0B\n"
       "[step] AQEF\n[step] -----END PRIVATE KEY-----", "[step] done\n[step] [redacted]"},
      {"RFC 4716's private key", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key\"\nP2/56wAAAi4AAAA3aWYtbW9kbnxzaWdu\n"
       "ZW5jcnlwdA==\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nafter", "[redacted]\nafter"},
      {"its end without its begin", "P2/56wAAAi4AAAA3aWYtbW9kbnxzaWdu\nZW5jcnlwdA==\n---- END SSH2 ENCRYPTED PRIVATE KEY ----", "[redacted]"},
      // Another program's prefix whose numbers, blanks and capitals change from line to line.
      {"key's body under syslog prefixes of changing widths",
       "Dec  9 07:39:27 host app[99]: MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nDec 10 07:39:27 host app[123]: BKcwggSjAgEAAoIBAQC7PemBodySecre\n"
       "Dec 10 07:39:28 host app[1234]: -----END PRIVATE KEY-----",
       "Dec  9 07:39:27 host app[99]: [redacted]"},
      {"key's body under changing log levels",
       "2026-12-29 07:39:27,124 ERROR [main] MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n2026-12-29 07:39:27,125 ERROR [main] BKcwggSjAgEAAoIBAQC7PemBodySecre\n"
       "2026-12-29 07:39:27,126 INFO  [main] -----END PRIVATE KEY-----",
       "2026-12-29 07:39:27,124 ERROR [main] [redacted]"},
      // A tail read from inside a key whose end came after a rotation: neither marker is there.
      {"key's body with both markers cut off",
       "[step] ok\n[step] BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2\n"
       "[step] Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVm\n"
       "[step] Z2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWW\n[step] l5iZmpucnZ6foA==\n[step] next",
       "[step] ok\n[step] [redacted]\n[step] [redacted]\n[step] [redacted]\n[step] [redacted]\n[step] next"},
      // Prefixes another program writes that change from line to line, and a key in a program's
      // source as pieces joined by "+" or standing side by side.
      {"key's body under changing prefixes", "stderr: -----BEGIN PRIVATE KEY-----\nstdout: " + std::string(kKeyLine) +
       "\nstderr: tLine4471==\nstdout: -----END PRIVATE KEY-----\nafter", "stderr: [redacted]\nafter"},
      {"the same, its begin line cut off", "stdout: " + std::string(kKeyLine) + "\nstderr: " + std::string(kKeyLine) +
       "\nstdout: tLine4471==\nstderr: -----END PRIVATE KEY-----\nafter", "stdout: [redacted]\nafter"},
      {"key's body under changing prefixes, both markers cut off",
       "[step] ok\nstderr: " + std::string(kKeyLine) + "\nstdout: " + std::string(kKeyLine) + "\nstderr: " + std::string(kKeyLine) +
       "\n[step] next",
       "[step] ok\nstderr: [redacted]\nstdout: [redacted]\nstderr: [redacted]\n[step] next"},
      {"a key as JavaScript pieces", "const key = \"-----BEGIN PRIVATE KEY-----\\n\" +\n  \"" + std::string(kKeyLine) +
       "\\n\" +\n  \"tLine4471==\\n\" +\n  \"-----END PRIVATE KEY-----\\n\";\nafter", "const key = \"[redacted]\\n\";\nafter"},
      {"the same, its begin line cut off", "const key = \"" + std::string(kKeyLine) + "\\n\" +\n  \"" + std::string(kKeyLine) +
       "\\n\" +\n  \"-----END PRIVATE KEY-----\\n\";\nafter", "const key = \"[redacted]\\n\";\nafter"},
      {"a key as Python's adjacent pieces", "KEY = (\"-----BEGIN PRIVATE KEY-----\\n\"\n       \"" + std::string(kKeyLine) +
       "\\n\"\n       \"-----END PRIVATE KEY-----\\n\")\nafter", "KEY = (\"[redacted]\\n\")\nafter"},
      {"a base64 word after a message under a program's prefix stays", "stdout: " + std::string(kKeyLine) + " is no key\nstderr: done",
       "stdout: " + std::string(kKeyLine) + " is no key\nstderr: done"},
      {"digests one a line stay",
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\nca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bc\n"
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bd",
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\nca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bc\n"
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bd"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"recovery code", "code QUELBY1-" + std::string(43, 'A') + " end", "code [redacted] end"},
      {"recovery code with base64url characters", "QUELBY1-ab_c-DEF0123456789abcdefghijklmnopqrstuvwxy",
       "[redacted]"},
      {"recovery code prefix alone stays", "must start with QUELBY1-", "must start with QUELBY1-"},
      {"bearer in standard base64", "x Bearer ab+cd/ef+gh/ij+kl== y", "x [redacted] y"},
      {"vendor secret key", "k sk-abcdefghijkl1234 end", "k [redacted] end"},
      {"vendor secret key too short", "k sk-abcdefghijk end", "k sk-abcdefghijk end"},
      {"cloud api key", "AIzaSyA1234567890abcdefghij", "[redacted]"},
      {"cloud access token", "tok ya29.a0AfH6SMBx", "tok [redacted]"},
      {"fine-grained access token", "github_pat_11ABCDEFG0123456789abc", "[redacted]"},
      {"code host token", "ghp_abcdefghijklmnopqrstuv", "[redacted]"},
      {"code host token, other kind letter", "ghx_abcdefghijklmnopqrstuv", "ghx_abcdefghijklmnopqrstuv"},
      {"host key", "x " + host_key + " y", "x [redacted] y"},
      {"service credential", "sess_abcdefgh", "[redacted]"},
      {"service credential with second part", "akey_abcdefgh.ijklmnop!", "[redacted]!"},
      {"web token", "jwt eyJhbGciOiJI.eyJzdWIiOiJ.c2lnbmF0dXJl", "jwt [redacted]"},
      {"signed address parameter", "https://store.example/o?X-Goog-Signature=abc123&x=1",
       "https://store.example/o?[redacted]&x=1"},
      {"bearer", "x Bearer abcdefghijkl y", "x [redacted] y"},
      {"bearer under twelve stays", "x Bearer abcdefghijk y", "x Bearer abcdefghijk y"},
      {"word boundary", "xsk-abcdefghijkl1234", "xsk-abcdefghijkl1234"},
  });
}

TEST(Redaction, AddressRules) {
  expect_secrets({
      {"user and password", "postgres://user:pass@db.example:5432/x", "postgres://[redacted]db.example:5432/x"},
      {"@ inside the password", "https://user:p@ss@host.example/", "https://[redacted]host.example/"},
      {"placeholder in braces", "https://user:{password}@host.example", "https://[redacted]host.example"},
      {"placeholder in angle brackets", "https://user:<password>@host.example", "https://[redacted]host.example"},
      {"port without @", "see http://localhost:8080/path here", "see http://localhost:8080/path here"},
      {"port before a quote", "'http://host.example:8080/x'", "'http://host.example:8080/x'"},
      {"bracketed host", "http://[::1]:8080/ and http://[u:p]@h", "http://[::1]:8080/ and http://[u:p]@h"},
      {"user without password", "ftp://anna@files.example/", "ftp://anna@files.example/"},
  });
  // The e-mail step then takes a user without a password.
  EXPECT_EQ(redact_diagnostics("ftp://anna@files.example/", "", "", {}), "ftp://<email>/");
}

TEST(Redaction, PropertyLists) {
  expect_secrets({
      {"scalar value", "<key>Password</key>\n<string>hunter22</string>",
       "<key>Password</key>\n<string>[redacted]</string>"},
      {"nested containers",
       "<key>api_key</key><dict><key>a</key><dict><key>b</key></dict></dict><key>z</key>",
       "<key>api_key</key><dict>[redacted]</dict><key>z</key>"},
      {"unclosed container", "<key>token</key><array><string>x</string>", "<key>token</key><array>[redacted]"},
      {"empty container", "<key>secret</key><array></array>", "<key>secret</key><array>[redacted]</array>"},
      {"upper-case container tag", "<key>secret</key><ARRAY><string>x</string></ARRAY>",
       "<key>secret</key><ARRAY><string>x</string></ARRAY>"},
      {"other key", "<key>Name</key><string>hunter22</string>", "<key>Name</key><string>hunter22</string>"},
      {"recovery key", "<key>RecoveryKey</key>\n<string>abcdefgh</string>",
       "<key>RecoveryKey</key>\n<string>[redacted]</string>"},
  });
}

TEST(Redaction, ArrowAndKeyedValues) {
  expect_secrets({
      {"arrow", "password => hunter2 and more\nnext", "password => [redacted]\nnext"},
      {"arrow after a longer name", "user_token => abc", "user_token => [redacted]"},
      {"key=value", "password=hunter22", "password=[redacted]"},
      {"quoted json", R"("api_key": "abcdef123")", R"("api_key": "[redacted]")"},
      {"five characters stay", "password=abc12", "password=abc12"},
      {"key at the end of a word", "access_token=abcdefgh", "access_token=[redacted]"},
      {"colon", "Secret: s3cr3t-value;", "Secret: [redacted];"},
      {"quoted value with blanks", R"(password: "correct horse battery staple")", R"(password: "[redacted]")"},
      {"escaped quote inside", R"(password: "ab\"cd efgh" next)", R"(password: "[redacted]" next)"},
      {"single quotes", "secret='two words'", "secret='[redacted]'"},
      {"unclosed quote runs to the line end", "password: \"abc def\nnext", "password: \"[redacted]\nnext"},
      {"short quoted value", R"("token": "abc")", R"("token": "[redacted]")"},
      {"empty quoted value stays", R"("token": "")", R"("token": "")"},
      {"JSON quoted inside JSON", R"({\"password\":\"hunter2hunter2\",\"token\":\"tok_live_ABCDEFGH\"})",
       R"({\"password\":\"[redacted]\",\"token\":\"[redacted]\"})"},
      {"JSON quoted twice", R"(\\\"password\\\":\\\"hunter2hunter2\\\")", R"(\\\"password\\\":\\\"[redacted]\\\")"},
      {"quote inside a value of JSON quoted inside JSON", R"({\"password\":\"ab\\\"cdhunter22\",\"x\":1})",
       R"({\"password\":\"[redacted]\",\"x\":1})"},
      {"comma inside a bare value", "password=abc,defghijkl", "password=[redacted]"},
      {"trailing punctuation stays", "password=hunter22, user=x", "password=[redacted], user=x"},
      {"blanks around =", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key = [redacted]"},
      {"names aligned in columns", "password" + std::string(30, ' ') + "= hunter2hunter2", "password" + std::string(30, ' ') + "= [redacted]"},
      {"value on a deeply indented next line", "\"password\":\n" + std::string(24, ' ') + "\"hunter2hunter2\"",
       "\"password\":\n" + std::string(24, ' ') + "\"[redacted]\""},
      {"block value below its name", "db:\n  password: |\n    hunter2hunter2\n\n    line two\n  user: x",
       "db:\n  password: |\n[redacted]\n  user: x"},
      {"folded block value with a comment", "token: >- # rotated\n  abcdefghijkl\nnext: 1", "token: >- # rotated\n[redacted]\nnext: 1"},
      {"block mark followed by text stays", "password: | not a block\n  next", "password: | not a block\n  next"},
      {"list of secrets", R"("tokens": ["abc", "d]ef"], "x": 1)", R"("tokens": [[redacted]], "x": 1)"},
      {"object under a secret name", "\"password\": {\n  \"value\": \"hunter2\"\n}\nnext",
       "\"password\": {[redacted]}\nnext"},
      {"unclosed list runs to the end", "secret=[\"abc\",\n\"def", "secret=[[redacted]"},
      {"empty list stays", "tokens: [] x", "tokens: [] x"},
      {"camel-case name", R"("secretKey": "abc/def")", R"("secretKey": "[redacted]")"},
      {"passphrase", "passphrase: opensesame1", "passphrase: [redacted]"},
      {"pwd variable", "MYSQL_PWD=s3cretpw", "MYSQL_PWD=[redacted]"},
      {"pass", "db_pass=s3cretpw", "db_pass=[redacted]"},
      {"passed is no key", "tests passed: 1234567", "tests passed: 1234567"},
      {"plural", "passwords: s3cretpw", "passwords: [redacted]"},
      {"recovery key header", "X-Quelby-Recovery-Key: abcdefgh_ijkl", "X-Quelby-Recovery-Key: [redacted]"},
      {"backup root key", R"("backupRootKey":"abcdefgh")", R"("backupRootKey":"[redacted]")"},
  });
}

// Lines support needs whose names hold a key-name word, or that look like credentials: each
// stays as written.
const std::vector<std::string>& lines_that_stay() {
  static const std::vector<std::string> lines = {
      "pulling engine:2.4.1@sha256:0d3f5a7c9e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4",
      "image quelby/engine:2.4.1@sha256:0d3f5a7c9e1b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4 ready",
      "model llama3:8b@q4_k_m.gguf loaded in 4.2 s",
      "tokenizer: /models/llama3/tokenizer.json",
      "\"tokenizer_path\": \"/models/llama3/tokenizer.model\"",
      "runner --tokenizer /models/llama3/tokenizer.model --ctx-size 8192",
      "context_tokens: 131072",
      "max_new_tokens=262144",
      "--max-new-tokens 4096",
      "recovery_phase=restore_cell_data",
      "recovery_phase => restore_cell_data",
      "PWD=/srv/quelby/build",
      "OLDPWD=C:\\Users\\Public\\build",
      "secret_store: /var/lib/quelby/secret_store",
      "--secret-store=/var/lib/quelby/secret_store",
      "<key>SecretStore</key><string>/var/lib/quelby/secret_store</string>",
      "credential_manager: wincred",
      "git config credential_manager=manager-core",
      "Cookies: disabled by policy QH-1042",
      "token_count: 3812 tokens_per_second=41.7",
      // Options beside the password ones of the same tools, and the words without a value.
      "docker run -p 8080:80 engine:2.4.1",
      "docker --context lab run -p 8080:80 engine:2.4.1 login",
      "mysql -h db -P 3306 -u app -p appdb",
      "ssh -p 22 -i ~/.ssh/id_ed25519 -l owner files.example",
      "gcc -pthread -pedantic -O2 main.c",
      "curl -u owner https://api.example/v1",
      "Enter passphrase for key '/srv/keys/id_ed25519':",
      "the passphrase you entered is wrong; try again",
      "password "" is not allowed by policy QH-1042",
      "    Security key           : Present",
      "    Key Index              : 1",
      "unexpected token \"}\" at line 3",
      "Pass Through: enabled",
      "7z a -r -mx9 backup.7z C:\\Data",
      "sqlcmd -S db -E -Q \"select 1\"",
      "redis-cli -h cache -p 6379 ping",
      "curl -sS -o out.json https://api.example/v1",
      // Files named under a credential's name: the file is named, not its content.
      "Private key: /etc/ssl/private/server.key",
      "private_key = C:\\ProgramData\\Quelby\\ssl\\server.key",
      "--private-key ~/.ssh/id_ed25519",
      "token: /var/run/secrets/kubernetes.io/serviceaccount/token",
      "--password-file=/run/secrets/db_password",
      // A message quoting a word of its own sentence after a credential's name.
      "passphrase \"must\" be at least 8 characters",
      "Error: password \"cannot\" be empty",
      // A PowerShell subexpression as a password option's value: its command is read by its own rule.
      "New-LocalUser -Name svc -Password (Read-Host -AsSecureString)",
      "Enter-PSSession -ComputerName srv -Credential (Get-Credential)",
      // The keychain tool printing an item's password is asked for one, and gives none here.
      "security find-generic-password -s quelby -w",
      "nmcli dev wifi connect Lab --ask",
      "autologon",
  };
  return lines;
}

TEST(Redaction, LinesSupportNeedsStay) {
  for (const std::string& line : lines_that_stay()) {
    EXPECT_EQ(redact_secrets(line, 0).text, line);
    EXPECT_EQ(redact_secrets(with_no_break_blanks(line), 0).text, with_no_break_blanks(line));
    EXPECT_EQ(redact_diagnostics(line, "/home/jane", "jane", {"lab-pc"}), line);
  }
  // The same names where a credential stands go on: word by word, not by a part of a word.
  expect_secrets({
      {"a count under a singular token name", "token: 123456789", "token: [redacted]"},
      {"tokens that are no count", "tokens=abc123def456", "tokens=[redacted]"},
      {"a name ending in a credential word", "secret_store_token: abcdef123456", "secret_store_token: [redacted]"},
      {"a non-credential name before a credential in one bare value", "tokenizer=abc,password=hunter22",
       "tokenizer=abc,password=[redacted]"},
      {"PWD that is no folder", "Uid=sa;PWD=Hunter22Pw", "Uid=sa;PWD=[redacted]"},
      {"a real cookie", "Cookies: sid=abc123def", "Cookies: [redacted]"},
      {"credentials before a host", "owner:Hunter22Pw@proxy.example:3128", "[redacted]proxy.example:3128"},
      {"recovery code name", "recovery_code=ABCDEFGH1234", "recovery_code=[redacted]"},
      // What only looks like a path under a credential's name goes on.
      {"base64 starting with a slash", "private_key: /AbC+dEf/GhIjKlMnOp/QrStUvWx=", "private_key: [redacted]"},
      {"a key in a configuration", "PrivateKey = /Ab3dEf9hIjKlMnOpQrStUvWxYz0123456789ABCDEF=", "PrivateKey = [redacted]"},
      {"a password starting with a slash", "--password /Summer2026", "--password [redacted]"},
      {"a quoted password that is no word of the sentence", "passphrase \"mustang\" was wrong", "passphrase \"[redacted]\" was wrong"},
  });
}

// Secret forms real programs and files write, each a line as they write it.
TEST(Redaction, SecretFormsOfWindowsToolsAndFiles) {
  expect_secrets({
      {"XML password element", "<Credentials><Username>svc</Username><Password>XmlPw!4471x</Password></Credentials>",
       "<Credentials><Username>svc</Username><Password>[redacted]</Password></Credentials>"},
      {"unattend administrator password",
       "<AdministratorPassword>\n  <Value>UABhAHMAcwB3AG8AcgBkAA==</Value>\n  <PlainText>false</PlainText>\n</AdministratorPassword>",
       "<AdministratorPassword>\n  <Value>[redacted]</Value>\n  <PlainText>false</PlainText>\n</AdministratorPassword>"},
      {"unattend auto-logon password", "<AutoLogon><Password><Value>AutoLogonPw1</Value></Password></AutoLogon>",
       "<AutoLogon><Password><Value>[redacted]</Value></Password></AutoLogon>"},
      {".NET appSettings key", "<add key=\"ApiKey\" value=\"dotnetKey8812x\" />", "<add key=\"ApiKey\" value=\"[redacted]\" />"},
      {".NET appSettings key with its value first", "<add value=\"dotnetKey8813x\" key=\"ClientSecret\"/>",
       "<add value=\"[redacted]\" key=\"ClientSecret\"/>"},
      {"HTML-escaped JSON", "<pre>{&quot;password&quot;:&quot;HtmlJsonPw77x&quot;}</pre>",
       "<pre>{&quot;password&quot;:&quot;[redacted]&quot;}</pre>"},
      {"HTML-escaped JSON in numeric entities", "{&#34;token&#34;: &#34;HtmlTok88123&#34;}",
       "{&#34;token&#34;: &#34;[redacted]&#34;}"},
      {"schtasks /RP", "schtasks /Create /TN Backup /TR run.cmd /RU CORP\\svc /RP TaskPw!5512x /SC DAILY",
       "schtasks /Create /TN Backup /TR run.cmd /RU CORP\\svc /RP [redacted] /SC DAILY"},
      {"schtasks /P for /U", "schtasks.exe /Query /S files /U CORP\\owner /P \"Task Pw 2\"",
       "schtasks.exe /Query /S files /U CORP\\owner /P \"[redacted]\""},
      {"/RP outside schtasks stays", "robocopy a b /RP:1", "robocopy a b /RP:1"},
      {"NetworkCredential", "new NetworkCredential('svc', 'NetCredPw!6612x')", "new NetworkCredential('svc', '[redacted]')"},
      {"NetworkCredential with a domain", "New-Object System.Net.NetworkCredential(\"svc\", \"NetCred2Pw!\", \"CORP\")",
       "New-Object System.Net.NetworkCredential(\"svc\", \"[redacted]\", \"CORP\")"},
      {"NetworkCredential from an argument list",
       "New-Object System.Net.NetworkCredential -ArgumentList 'svc','NetCred3Pw!'",
       "New-Object System.Net.NetworkCredential -ArgumentList 'svc','[redacted]'"},
      {"X-Amz-Signature", "https://b.s3.example/o?X-Amz-Credential=AKIA1234%2F20261229&X-Amz-Signature=9f8e7d6c5b4a&x=1",
       "https://b.s3.example/o?[redacted]&[redacted]&x=1"},
      {"-EncodedCommand", "powershell.exe -NoProfile -EncodedCommand JABwAD0AJwBQAHcAIQAnAA== -NonInteractive",
       "powershell.exe -NoProfile -EncodedCommand [redacted] -NonInteractive"},
      {"-enc", "pwsh -enc JABwAD0AJwBQAHcAIQAnAA==", "pwsh -enc [redacted]"},
      {".pgpass line", "db.internal:5432:app:svc:PgPassPw!77x", "db.internal:5432:app:svc:[redacted]"},
      {".pgpass line with wildcards under the log's prefix", "[step] *:*:*:postgres:PgPass2Pw\\:88",
       "[step] *:*:*:postgres:[redacted]"},
      {"a time is no .pgpass line", "at 12:30:45:123 done", "at 12:30:45:123 done"},
  });
}

TEST(Redaction, NetrcEntriesOnOneLineOrSeveral) {
  expect_secrets({
      {"one line", "machine proxy.example login owner password Pw!7731xyz", "machine proxy.example login owner password [redacted]"},
      {"one pair a line, indented", "machine api.example.com\n  login owner\n  password Pw!7731xyz\n",
       "machine api.example.com\n  login owner\n  password [redacted]\n"},
      {"one pair a line", "machine api.example.com\nlogin owner\npassword Pw!7731xyz\naccount Acct!99x\n",
       "machine api.example.com\nlogin owner\npassword [redacted]\naccount [redacted]\n"},
      {"one pair a setup-log entry", "[step] machine api.example.com\n[step]   login owner\n[step]   password Pw!7731xyz",
       "[step] machine api.example.com\n[step]   login owner\n[step]   password [redacted]"},
      {"default entry", "default login anonymous password Pw!7731xyz", "default login anonymous password [redacted]"},
      {"ordinary text with machine", "this machine has no account linked yet", "this machine has no account linked yet"},
      {"ordinary text with default", "the default account was locked", "the default account was locked"},
  });
}

TEST(Redaction, PasswordsWindowsToolsTakeAsArguments) {
  expect_secrets({
      {"secure string", "ConvertTo-SecureString 'Pw!7731xyz' -AsPlainText -Force",
       "ConvertTo-SecureString '[redacted]' -AsPlainText -Force"},
      {"secure string after its switches", "ConvertTo-SecureString -AsPlainText -Force -String \"Pw!7731xyz\"",
       "ConvertTo-SecureString -AsPlainText -Force -String \"[redacted]\""},
      {"secure string from a variable: its name goes too", "ConvertTo-SecureString $text -AsPlainText",
       "ConvertTo-SecureString [redacted] -AsPlainText"},
      {"secure string on the line after a PEM in base64",
       "blob LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t\nConvertTo-SecureString 'Pw!7731xyz' -AsPlainText",
       "blob [redacted]\nConvertTo-SecureString '[redacted]' -AsPlainText"},
      {"net use, password first", "net use Z: \\\\files\\share Pw!7731xyz /user:owner",
       "net use Z: \\\\files\\share [redacted] /user:owner"},
      {"net use, password last", "net use \\\\files\\share /user:owner Pw!7731xyz",
       "net use \\\\files\\share /user:owner [redacted]"},
      {"net use asking for the password stays", "net use Z: \\\\files\\share * /user:owner /persistent:no",
       "net use Z: \\\\files\\share * /user:owner /persistent:no"},
      {"net use without a password stays", "net use Z: \\\\files\\share /persistent:no",
       "net use Z: \\\\files\\share /persistent:no"},
      {"net user", "net user svc Pw!7731xyz /add", "net user svc [redacted] /add"},
      {"net user switches stay", "net user svc /active:no", "net user svc /active:no"},
      {"registry auth", R"({"auths":{"r.example":{"auth":"b3duZXI6cHc="}}})", R"({"auths":{"r.example":{"auth":"[redacted]"}}})"},
  });
}

// Passwords command-line tools take glued to their option, after a blank, or under names
// written with a blank inside, each a line as a shell history, a script's echo or the tool shows it.
TEST(Redaction, PasswordsCommandLineToolsTake) {
  expect_secrets({
      {"mysql -pPASS", "mysql -pMyPw!7731x", "mysql -p[redacted]"},
      {"mysql -u root -pPASS db", "mysql -u root -pMyPw!7731x appdb", "mysql -u root -p[redacted] appdb"},
      {"mysqldump with a quoted glued password", "/usr/bin/mysqldump -h db -p'My Pw 7731' app",
       "/usr/bin/mysqldump -h db -p'[redacted]' app"},
      {"mariadb -pPASS", "mariadb.exe --user=app -pMaria!Pw99 shop", "mariadb.exe --user=app -p[redacted] shop"},
      {"sshpass -p PASS", "sshpass -p SshPw!7731x ssh -p 22 owner@files.example",
       "sshpass -p [redacted] ssh -p 22 owner@files.example"},
      {"sshpass -pPASS", "sshpass -pSshPw!7731x scp a b:", "sshpass -p[redacted] scp a b:"},
      {"psexec -p PASS", "PsExec.exe \\\\srv -u CORP\\svc -p PsPw!7731x cmd", "PsExec.exe \\\\srv -u CORP\\svc -p [redacted] cmd"},
      {"sqlcmd -P PASS", "sqlcmd -S db -U sa -P SqlPw!7731x -Q \"select 1\"", "sqlcmd -S db -U sa -P [redacted] -Q \"select 1\""},
      {"docker login -p PASS", "docker login -u owner -p DockPw!7731x registry.example",
       "docker login -u owner -p [redacted] registry.example"},
      {"docker login after a global option", "docker --config /tmp/cfg login -u owner -p DockPw!7731x r.example",
       "docker --config /tmp/cfg login -u owner -p [redacted] r.example"},
      {"redis-cli -a PASS", "redis-cli -h cache -a RedisPw!7731x ping", "redis-cli -h cache -a [redacted] ping"},
      {"ldapsearch -w PASS", "ldapsearch -x -D cn=admin -w LdapPw!7731x -b dc=x", "ldapsearch -x -D cn=admin -w [redacted] -b dc=x"},
      {"7z -pPASS", "7z x -pZipPw!7731x backup.7z", "7z x -p[redacted] backup.7z"},
      {"cmdkey /pass:X", "cmdkey /add:files /user:CORP\\owner /pass:CmdKeyPw!7731x", "cmdkey /add:files /user:CORP\\owner /pass:[redacted]"},
      {"cmdkey /pass:\"X Y\"", "cmdkey /generic:git /user:owner /pass:\"Cmd Key Pw\"", "cmdkey /generic:git /user:owner /pass:\"[redacted]\""},
      {"winrs -p:X", "winrs -r:srv -u:owner -p:WinRsPw!7731x ipconfig", "winrs -r:srv -u:owner -p:[redacted] ipconfig"},
      {"curl -u user:PASS", "curl -u owner:CurlPw!7731x https://api.example/v1", "curl -u owner:[redacted] https://api.example/v1"},
      {"curl --user and --proxy-user", "curl --user owner:CurlPw!7731x --proxy-user p:ProxyPw!88 https://a.example",
       "curl --user owner:[redacted] --proxy-user p:[redacted] https://a.example"},
      {"curl -uuser:PASS", "curl -sSuowner:CurlPw!7731x https://a.example", "curl -sSuowner:[redacted] https://a.example"},
      {"smbclient -U user%PASS", "smbclient //files/share -U owner%SmbPw!7731x", "smbclient //files/share -U owner%[redacted]"},
      {"passphrase \"X\"", "gpg: using passphrase \"Gpg Pass Phrase 1\"", "gpg: using passphrase \"[redacted]\""},
      {"password 'X'", "login with password 'LoginPw!7731x' failed", "login with password '[redacted]' failed"},
      {"Pass Word: X", "Pass Word: SpacedPw!7731x", "Pass Word: [redacted]"},
      {"Pass phrase: X", "Pass phrase: SpacedPhrase77", "Pass phrase: [redacted]"},
      {"Passcode: X", "Passcode: 73314471", "Passcode: [redacted]"},
      {"Secret Key: X", "Secret Key: SpacedSecret7731x", "Secret Key: [redacted]"},
      {"API key = X", "API key = SpacedApiKey7731x", "API key = [redacted]"},
      {"keytool -storepass X -keypass X", "keytool -list -keystore k.jks -storepass KsPw!7731x -keypass KeyPw!7731x",
       "keytool -list -keystore k.jks -storepass [redacted] -keypass [redacted]"},
      {"zip -P X", "zip -r -P ZipPw!7731x out.zip dir", "zip -r -P [redacted] out.zip dir"},
      {"ssh-keygen -N X", "ssh-keygen -t ed25519 -N 'Kg Pw 7731' -f id", "ssh-keygen -t ed25519 -N '[redacted]' -f id"},
      {"az login -p X", "az login -u owner@corp.example -p AzPw!7731x", "az login -u owner@corp.example -p [redacted]"},
      {"a quoted command line", "exec: \"sshpass -p SshPw!7731x ssh host\"", "exec: \"sshpass -p [redacted] ssh host\""},
      // Forms the rules read already, kept here beside their kin.
      {"net use with the password last", "net use \\\\srv\\ipc$ /user:CORP\\owner NetPw!7731x",
       "net use \\\\srv\\ipc$ /user:CORP\\owner [redacted]"},
      {"-password X", "Invoke-Thing -User owner -password OptPw!7731x", "Invoke-Thing -User owner -password [redacted]"},
      {"--password=X", "tool --password=OptPw!7731x --verbose", "tool --password=[redacted] --verbose"},
      {"PGPASSWORD=", "PGPASSWORD=PgEnvPw!7731x psql -h db", "PGPASSWORD=[redacted] psql -h db"},
      {"a URL's user:pass@", "git clone https://owner:GitPw!7731x@git.example/r.git", "git clone https://[redacted]git.example/r.git"},
      {"openssl -passin pass:X", "openssl pkcs12 -in a.p12 -passin pass:OsslPw!7731x", "openssl pkcs12 -in a.p12 -passin pass:[redacted]"},
      {"wmic /password:X", "wmic /node:srv /user:owner /password:WmicPw!7731x os get", "wmic /node:srv /user:owner /password:[redacted] os get"},
      {"sc config password= X", "sc config svc obj= CORP\\svc password= ScPw!7731x", "sc config svc obj= CORP\\svc password= [redacted]"},
      {"mount -o password=", "mount -t cifs //f/s /mnt -o username=owner,password=MntPw!7731x",
       "mount -t cifs //f/s /mnt -o username=owner,password=[redacted]"},
      {"sshpass -p with a password starting with a dash", "sshpass -p -DashPw7731 ssh host", "sshpass -p [redacted] ssh host"},
      {"netsh Key Content in German", "    Schl\u00fcsselinhalt       : WlanPw7731", "    Schl\u00fcsselinhalt       : [redacted]"},
      {"netsh Key Content", "    Key Content            : Wifi Pw 7731x\n    Cost settings", "    Key Content            : [redacted]\n    Cost settings"},
  });
}

// The same tools as a program starts them (an argument list in Python's, JSON's, Go's or
// PowerShell's syntax, behind a wrapper or a variable), the passwords they take as plain
// operands, and the ones a command line writes into a program that reads one from its input.
TEST(Redaction, PasswordsInArgumentListsOperandsAndPipes) {
  expect_secrets({
      {"behind a variable", "FOO=1 mysql -pEnvPw!7731x db", "FOO=1 mysql -p[redacted] db"},
      {"behind sudo", "sudo -u app mysql -uroot -pSudoPw!7731x db", "sudo -u app mysql -uroot -p[redacted] db"},
      {"a quoted program path", "\"C:\\Program Files\\MySQL\\bin\\mysql.exe\" -u root -pQuotedPw!7731x",
       "\"C:\\Program Files\\MySQL\\bin\\mysql.exe\" -u root -p[redacted]"},
      {"PowerShell's call operator", "& 'C:\\Program Files\\7-Zip\\7z.exe' a -pPsPw!7731x out.7z",
       "& 'C:\\Program Files\\7-Zip\\7z.exe' a -p[redacted] out.7z"},
      {"Python's argument list", "Command '['mysql', '-u', 'root', '-pPyListPw!7731x', 'db']' returned non-zero exit status 1.",
       "Command '['mysql', '-u', 'root', '-p[redacted]', 'db']' returned non-zero exit status 1."},
      {"JSON's argument list", "[\"sshpass\",\"-p\",\"JsonArgPw!7731x\",\"ssh\",\"host\"]",
       "[\"sshpass\",\"-p\",\"[redacted]\",\"ssh\",\"host\"]"},
      {"Go's argument list", "exec: [\"mysql\" \"-u\" \"root\" \"-pGoArgPw!7731x\"]", "exec: [\"mysql\" \"-u\" \"root\" \"-p[redacted]\"]"},
      {"Start-Process", "Start-Process mysql -ArgumentList '-pStartPw!7731x'", "Start-Process mysql -ArgumentList '-p[redacted]'"},
      {"tabs between the words", "mysql\t-u\troot\t-pTabPw!7731x", "mysql\t-u\troot\t-p[redacted]"},
      {"ldapsearch -wPASS", "ldapsearch -x -D cn=admin -wLdapGlued!7731x -b dc=x", "ldapsearch -x -D cn=admin -w[redacted] -b dc=x"},
      {"ssh-keygen -P and -N glued", "ssh-keygen -p -PKgOld7731x -NKgNew7731x -f id", "ssh-keygen -p -P[redacted] -N[redacted] -f id"},
      {"rar -hp", "WinRAR.exe a -hpRarHp!7731x out.rar dir", "WinRAR.exe a -hp[redacted] out.rar dir"},
      {"lftp -u USER,PASS", "lftp -u owner,LftpPw!7731x sftp://files.example", "lftp -u owner,[redacted] sftp://files.example"},
      {"unzip -PPASS", "unzip -PUnzipGlued7731x a.zip", "unzip -P[redacted] a.zip"},
      {"mongo -pPASS", "mongo -u admin -pMongoGlued7731x admin", "mongo -u admin -p[redacted] admin"},
      {"keytool -new", "keytool -storepasswd -new KtNew!7731x -keystore k.jks -storepass KtOld!7731x",
       "keytool -storepasswd -new [redacted] -keystore k.jks -storepass [redacted]"},
      {"skopeo --src-creds", "skopeo copy --src-creds owner:SkopeoPw!7731x docker://a docker://b",
       "skopeo copy --src-creds owner:[redacted] docker://a docker://b"},
      {"podman --creds", "podman pull --creds owner:PodmanPw!7731x quay.io/x", "podman pull --creds owner:[redacted] quay.io/x"},
      {"curl --cert FILE:PASS", "curl --cert client.pem:CurlCertPw!7731x https://a.example", "curl --cert client.pem:[redacted] https://a.example"},
      {"curl -E FILE:PASS", "curl -E client.pem:CurlCertPw!7731x https://a.example", "curl -E client.pem:[redacted] https://a.example"},
      {"sqlplus USER/PASS@DB", "sqlplus scott/OraclePw!7731x@orcl", "sqlplus scott/[redacted]@orcl"},
      {"expdp USER/PASS@DB", "expdp system/OraclePw!7731x@db directory=d", "expdp system/[redacted]@db directory=d"},
      {"mysqladmin password X", "mysqladmin -u root password MyAdminNewPw7731", "mysqladmin -u root password [redacted]"},
      {"net ads join -U USER%PASS", "net ads join -U administrator%SambaNetPw!7731x", "net ads join -U administrator%[redacted]"},
      {"wbinfo --authenticate", "wbinfo --authenticate=owner%WbinfoPw!7731x", "wbinfo --authenticate=owner%[redacted]"},
      {"smbclient's password operand", "smbclient //files/share SmbPosPw!7731x -U owner", "smbclient //files/share [redacted] -U owner"},
      {"redis-cli AUTH", "redis-cli -h cache AUTH RedisAuthPw!7731x", "redis-cli -h cache AUTH [redacted]"},
      {"rabbitmqctl add_user", "rabbitmqctl add_user admin RabbitPw!7731x", "rabbitmqctl add_user admin [redacted]"},
      {"openssl enc -k", "openssl enc -aes-256-cbc -k OpensslK!7731x -in a", "openssl enc -aes-256-cbc -k [redacted] -in a"},
      {"htpasswd -b", "htpasswd -b /etc/nginx/.htpasswd admin HtpasswdPw!7731x", "htpasswd -b /etc/nginx/.htpasswd admin [redacted]"},
      {"htpasswd -bc with a cost", "htpasswd -bc -C 10 /etc/nginx/.htpasswd admin HtpasswdPw!7731x",
       "htpasswd -bc -C 10 /etc/nginx/.htpasswd admin [redacted]"},
      {"htpasswd -nb", "htpasswd -nb admin HtpasswdPw!7731x", "htpasswd -nb admin [redacted]"},
      {"sqlcmd /P", "sqlcmd /S db /U sa /P SqlSlashPw!7731x", "sqlcmd /S db /U sa /P [redacted]"},
      {"net use /u:", "net use \\\\srv\\share /u:owner NetUShort!7731x", "net use \\\\srv\\share /u:owner [redacted]"},
      {"gh secret set --body", "gh secret set API_TOKEN --body GhBody7731xyz", "gh secret set API_TOKEN --body [redacted]"},
      {"an option named after a secret", "az ad sp create --client-secret AzCliSec7731x", "az ad sp create --client-secret [redacted]"},
      {"echo into --password-stdin", "echo 'DockStdin!7731x' | docker login -u owner --password-stdin r.example",
       "echo '[redacted]' | docker login -u owner --password-stdin r.example"},
      {"echo into chpasswd", "echo 'root:ChpasswdPw!7731x' | chpasswd", "echo 'root:[redacted]' | chpasswd"},
      {"the same in a setup-log entry", "[step] echo 'root:ChpasswdPw!7731x' | chpasswd", "[step] echo 'root:[redacted]' | chpasswd"},
      {"printf into passwd --stdin", "printf '%s\\n' PrintfPw!7731x | passwd --stdin owner",
       "printf '%s\\n' [redacted] | passwd --stdin owner"},
      // macOS's keychain tool, Autologon, wireless and dial-up tools, and a password's hash.
      {"security add-generic-password -w", "security add-generic-password -a owner -s quelby -w MacKcPw!7731x -U",
       "security add-generic-password -a owner -s quelby -w [redacted] -U"},
      {"security add-internet-password -w", "/usr/bin/security add-internet-password -a owner -s srv.example -w 'Mac Kc 7731'",
       "/usr/bin/security add-internet-password -a owner -s srv.example -w '[redacted]'"},
      {"security unlock-keychain -p", "security unlock-keychain -p MacUnlock!7731x ~/Library/Keychains/login.keychain-db",
       "security unlock-keychain -p [redacted] ~/Library/Keychains/login.keychain-db"},
      {"security create-keychain -p", "security create-keychain -p MacNewKc!7731x build.keychain",
       "security create-keychain -p [redacted] build.keychain"},
      {"security set-keychain-password", "security set-keychain-password -o MacOldKc!7731x -p MacNewKc!7731x",
       "security set-keychain-password -o [redacted] -p [redacted]"},
      {"security export -P", "security export -k login.keychain -t identities -f pkcs12 -P MacExp!7731x -o id.p12",
       "security export -k login.keychain -t identities -f pkcs12 -P [redacted] -o id.p12"},
      {"security import -P", "security import cert.p12 -k login.keychain -P MacP12!7731x -T /usr/bin/codesign",
       "security import cert.p12 -k login.keychain -P [redacted] -T /usr/bin/codesign"},
      {"autologon USER DOMAIN X", "autologon owner CORP AutoLogon!7731x", "autologon owner CORP [redacted]"},
      {"Autologon64 /accepteula", "C:\\Tools\\Autologon64.exe /accepteula owner . AutoLogon!7731x",
       "C:\\Tools\\Autologon64.exe /accepteula owner . [redacted]"},
      {"wpa_passphrase SSID X", "wpa_passphrase LabNet WpaPass!7731x > /etc/wpa.conf", "wpa_passphrase LabNet [redacted] > /etc/wpa.conf"},
      {"rasdial ENTRY USER X", "rasdial \"Lab VPN\" owner RasDial!7731x /domain:CORP", "rasdial \"Lab VPN\" owner [redacted] /domain:CORP"},
      {"nmcli password X", "nmcli dev wifi connect LabNet password NmcliPw!7731x", "nmcli dev wifi connect LabNet password [redacted]"},
      {"nmcli wifi-sec.psk X", "nmcli con modify LabNet wifi-sec.key-mgmt wpa-psk wifi-sec.psk NmcliPsk!7731x",
       "nmcli con modify LabNet wifi-sec.key-mgmt wpa-psk wifi-sec.psk [redacted]"},
      {"useradd -p HASH", "useradd -m -p '$6$salt$HashOfPw7731x' owner", "useradd -m -p '[redacted]' owner"},
      {"a here-string into chpasswd", "chpasswd <<< 'root:HereStrPw!7731x'", "chpasswd <<< 'root:[redacted]'"},
      {"a here-string into kinit", "kinit owner@CORP <<< KinitHere!7731x", "kinit owner@CORP <<< [redacted]"},
      {"an ANSI-C here-string into smbpasswd", "smbpasswd -a -s owner <<< $'SmbHere!7731x\\nSmbHere!7731x'",
       "smbpasswd -a -s owner <<< $'[redacted]'"},
      {"a token's here-string", "gh auth login --with-token <<< GhHereTok7731xyz", "gh auth login --with-token <<< [redacted]"},
      {"aws configure set", "aws configure set aws_secret_access_key AwsCfgSecret7731x", "aws configure set aws_secret_access_key [redacted]"},
      {"schtasks /rp in lower case", "schtasks /create /tn x /tr y /ru owner /rp SchtLower!7731x", "schtasks /create /tn x /tr y /ru owner /rp [redacted]"},
      {"PowerShell's camel-case password option", "Set-LocalUser -Name svc -NewPassword PsNewPw!7731x", "Set-LocalUser -Name svc -NewPassword [redacted]"},
      {"a pre-shared key option", "Add-VpnConnection -Name Lab -ServerAddress vpn -L2tpPsk \"VpnPsk!7731x\" -Force",
       "Add-VpnConnection -Name Lab -ServerAddress vpn -L2tpPsk \"[redacted]\" -Force"},
      {"a HAR header keeps its member's name", "{\"name\":\"X-Api-Key\",\"value\":\"HarKey7731xyz\"}",
       "{\"name\":\"X-Api-Key\",\"value\":\"[redacted]\"}"},
      // Where nothing reads a password, what is written stays.
      {"echo into another program stays", "echo 'build done' | tee -a build.log", "echo 'build done' | tee -a build.log"},
      {"htpasswd asking for the password stays", "htpasswd -c /etc/nginx/.htpasswd admin", "htpasswd -c /etc/nginx/.htpasswd admin"},
      {"smbclient listing stays", "smbclient -L //files -N", "smbclient -L //files -N"},
      {"an option with a value marked already stays", "mysql -p[redacted] db", "mysql -p[redacted] db"},
  });
}

// Values whose name stands apart from them, without "=" or ":" between: each goes where the name
// is a credential's, and stays where it is not.
TEST(Redaction, ValuesNamedApartFromThem) {
  expect_secrets({
      {"a collection's variable", "{\"key\": \"apiKey\", \"value\": \"PostmanVal7731x\"}", "{\"key\": \"apiKey\", \"value\": \"[redacted]\"}"},
      {"a collection's other variable stays", "{\"key\": \"baseUrl\", \"value\": \"https://api.example\"}",
       "{\"key\": \"baseUrl\", \"value\": \"https://api.example\"}"},
      {"a container's environment in YAML", "        - name: DB_PASSWORD\n          value: K8sEnvPw!7731x\n",
       "        - name: DB_PASSWORD\n          value: [redacted]\n"},
      {"the same quoted", "- name: API_TOKEN\n  value: \"K8sTokVal7731x\"\n", "- name: API_TOKEN\n  value: \"[redacted]\"\n"},
      {"another entry of the environment stays", "- name: DB_HOST\n  value: db.internal\n", "- name: DB_HOST\n  value: db.internal\n"},
      {"setx", "setx API_KEY SetxKey7731xyz /M", "setx API_KEY [redacted] /M"},
      {"setx of a folder stays", "setx PATH \"C:\\tools;C:\\bin\"", "setx PATH \"C:\\tools;C:\\bin\""},
      {"SetEnvironmentVariable", "[Environment]::SetEnvironmentVariable(\"DB_PASSWORD\", \"SetEnvPw!7731x\", \"User\")",
       "[Environment]::SetEnvironmentVariable(\"DB_PASSWORD\", \"[redacted]\", \"User\")"},
      {"a quoted pair that is no credential stays", "os.environ.setdefault('LOG_LEVEL', 'debug')",
       "os.environ.setdefault('LOG_LEVEL', 'debug')"},
      {"a JSON member after a credential word stays", "{\"type\":\"password\",\"label\":\"Enter it\"}",
       "{\"type\":\"password\",\"label\":\"Enter it\"}"},
      {"reg add", "reg add \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\" /v DefaultPassword /t REG_SZ /d RegAddPw!7731x /f",
       "reg add \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\" /v DefaultPassword /t REG_SZ /d [redacted] /f"},
      {"reg add of a name stays", "reg add HKCU\\Software\\Lab /v DefaultUserName /t REG_SZ /d owner /f",
       "reg add HKCU\\Software\\Lab /v DefaultUserName /t REG_SZ /d owner /f"},
      {"reg query", "    DefaultPassword    REG_SZ    RegQueryPw!7731x", "    DefaultPassword    REG_SZ    [redacted]"},
      {"reg query of another value stays", "    ProxyServer    REG_SZ    proxy.example:3128", "    ProxyServer    REG_SZ    proxy.example:3128"},
      {"npm config set", "npm config set //registry.example/:_authToken NpmTok7731xyz", "npm config set //registry.example/:_authToken [redacted]"},
      {"npm config set of an address stays", "npm config set registry https://registry.example/", "npm config set registry https://registry.example/"},
      {"IDENTIFIED BY", "ALTER USER 'root'@'localhost' IDENTIFIED BY 'SqlIdentPw!7731x';", "ALTER USER 'root'@'localhost' IDENTIFIED BY '[redacted]';"},
      {"IDENTIFIED WITH … BY", "CREATE USER app IDENTIFIED WITH mysql_native_password BY 'SqlNativePw!7731x';",
       "CREATE USER app IDENTIFIED WITH mysql_native_password BY '[redacted]';"},
      {"PASSWORD = N'…'", "CREATE LOGIN app WITH PASSWORD = N'MsLoginPw!7731x';", "CREATE LOGIN app WITH PASSWORD = N'[redacted]';"},
      {"a wireless profile's key", "<sharedKey><keyType>passPhrase</keyType><keyMaterial>WlanXmlPw7731</keyMaterial></sharedKey>",
       "<sharedKey><keyType>passPhrase</keyType><keyMaterial>[redacted]</keyMaterial></sharedKey>"},
      {"netsh keyMaterial=", "netsh wlan set profileparameter name=Lab keyMaterial=WlanSetPw7731", "netsh wlan set profileparameter name=Lab keyMaterial=[redacted]"},
      {"a password word glued to its owner", "dbpass=DbPassOne7731x rootpwd=RootPwdOne7731x", "dbpass=[redacted] rootpwd=[redacted]"},
      {"the same in capitals", "SSHPASS=SshPassEnv7731x sshpass -e ssh host", "SSHPASS=[redacted] sshpass -e ssh host"},
      {"a word ending in pass that is none stays", "bypass=enabled_for_lan compass_heading=north", "bypass=enabled_for_lan compass_heading=north"},
      {"a name with blanks inside", "API  key: TwoBlank7731x", "API  key: [redacted]"},
      {"a name with a tab inside", "Pass\tWord: TabSpaced7731x", "Pass\tWord: [redacted]"},
      {"pass phrase \"X\"", "pass phrase \"PassPhraseSp7731\"", "pass phrase \"[redacted]\""},
      {"password in typographic quotes", "passphrase \u201cCurlyQuote7731x\u201d", "passphrase \u201c[redacted]\u201d"},
      {"password in backticks", "password `BacktickPw7731x`", "password `[redacted]`"},
      {"netsh Key Content inside JSON", "{\"output\":\"Profile x\\r\\n    Key Content            : WifiJsonPw7731\\r\\n    Cost\"}",
       "{\"output\":\"Profile x\\r\\n    Key Content            : [redacted]\\r\\n    Cost\"}"},
  });
}

// netsh shows a wireless profile's key (key=clear) under a label in the system's language.
TEST(Redaction, WirelessKeyContentInEveryLanguage) {
  const std::vector<std::string> labels = {
      "Key Content", "Schl\u00fcsselinhalt", "Contenu de la cl\u00e9", "Contenido de la clave", "Contenuto chiave",
      "Conte\u00fado da Chave", "Sleutelinhoud", "Zawarto\u015b\u0107 klucza", "Obsah kl\u00ed\u010de", "Kulcstartalom",
      "Nyckelinneh\u00e5ll", "N\u00f8gleindhold", "N\u00f8kkelinnhold", "Avaimen sis\u00e4lt\u00f6",
      "Anahtar \u0130\u00e7eri\u011fi",
      "\u0421\u043e\u0434\u0435\u0440\u0436\u0438\u043c\u043e\u0435 \u043a\u043b\u044e\u0447\u0430",
      "\u0412\u043c\u0456\u0441\u0442 \u043a\u043b\u044e\u0447\u0430", "\u4e3b\u8981\u306a\u30b3\u30f3\u30c6\u30f3\u30c4",
      "\u5173\u952e\u5185\u5bb9", "\u91d1\u9470\u5167\u5bb9", "\ud0a4 \ucf58\ud150\uce20"};
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    EXPECT_EQ(redact_secrets("    " + label + "      : WifiPw7731x\n    Cost", 0).text, "    " + label + "      : [redacted]\n    Cost");
  }
}

// A no-break, narrow or ideographic blank where a plain one stands (a translated message, a
// typesetting program, a page copied from a browser) between a name, an option or a program and
// the password: each goes as it does after a plain blank, and the blank itself stays as written.
TEST(Redaction, PasswordsAfterOtherBlanks) {
  const std::vector<std::string> blanks = {"\u00a0", "\u202f", "\u2007", "\u3000", "\u2009"};
  for (std::size_t i = 0; i < blanks.size(); ++i) {
    SCOPED_TRACE("blank " + std::to_string(i));
    const std::string& b = blanks[i];
    expect_secrets({
        {"an option's value", "tool --password" + b + "NbspOpt!7731x", "tool --password" + b + "[redacted]"},
        {"a quoted password", "gpg: using passphrase" + b + "\"NbspPhrase!7731x\"", "gpg: using passphrase" + b + "\"[redacted]\""},
        {"a name in two words", "Pass" + b + "Word: NbspWord!7731x", "Pass" + b + "Word: [redacted]"},
        {"after the colon", "password:" + b + "NbspColon!7731x", "password:" + b + "[redacted]"},
        {"a tool's option", "mysql" + b + "-u root" + b + "-pNbspMysql!7731x", "mysql" + b + "-u root" + b + "-p[redacted]"},
        {"net user", "net user owner" + b + "NbspNetUser!7731x", "net user owner" + b + "[redacted]"},
        {"a secure string", "ConvertTo-SecureString" + b + "'NbspSecure!7731x' -AsPlainText", "ConvertTo-SecureString" + b + "'[redacted]' -AsPlainText"},
        {"netsh Key Content", "    Key Content" + b + "           : NbspWifi!7731x", "    Key Content" + b + "           : [redacted]"},
    });
  }
}

TEST(Redaction, AuthorizationValues) {
  expect_secrets({
      {"basic", "Authorization: Basic dXNlcjpodW50ZXIyMjIyMg==", "Authorization: [redacted]"},
      {"bearer in base64", "Authorization: Bearer ab+cd/ef+gh/ij+kl==", "Authorization: [redacted]"},
      {"any scheme to the line end", "authorization: Token abc def\nnext", "authorization: [redacted]\nnext"},
      {"quoted", R"("Authorization": "Basic dXNlcjpw", "x": 1)", R"("Authorization": "[redacted]", "x": 1)"},
      {"to the closing quote", "curl -H 'Authorization: Negotiate YII' -v", "curl -H 'Authorization: [redacted]' -v"},
      {"blanks aligned in columns", "Authorization" + std::string(20, ' ') + ": Basic dXNlcjpw", "Authorization" + std::string(20, ' ') + ": [redacted]"},
      {"name of the header", "authorization_header: Basic dXNlcjpwYXNzd29yZA==", "authorization_header: [redacted]"},
      {"camel-case name of the value", "authorizationValue = Basic dXNlcjpw", "authorizationValue = [redacted]"},
      {"proxy", "Proxy-Authorization: Digest a=b", "Proxy-Authorization: [redacted]"},
      {"name at a line's end", "authorization:\nnext line", "authorization:\nnext line"},
  });
}

TEST(Redaction, CookiesFoldedHeadersAndOneTimeParameters) {
  expect_secrets({
      {"cookie header", "Cookie: session=abc123; theme=dark\nnext", "Cookie: [redacted]\nnext"},
      {"set-cookie header", "Set-Cookie: sid=s3cr3tvalue; Path=/; HttpOnly", "Set-Cookie: [redacted]"},
      {"folded authorization header", "Authorization: Basic dXNlcjpw\n  YXNzd29yZA==\nHost: x",
       "Authorization: [redacted]\nHost: x"},
      {"one-time code in an address", "https://app.example/cb?code=4f9c2b7a&next=/home", "https://app.example/cb?code=[redacted]&next=/home"},
      {"state and signature parameters", "GET /x?a=1&state=zz9yy8&sig=abcdef", "GET /x?a=1&state=[redacted]&sig=[redacted]"},
      // A code returned in the fragment, as a sign-in answering in the fragment gives it.
      {"one-time code in an address's fragment", "https://app.example/cb#code=4f9c2b7a&state=zz9yy8",
       "https://app.example/cb#code=[redacted]&state=[redacted]"},
      {"data-home key names", "dataHomeKey: hex:00ff00ff00ff00ff00ff00ff00ff00ff tail", "dataHomeKey: [redacted] tail"},
      {"data-home key in the environment", "CELL_DATA_HOME_KEY=whatever-it-holds", "CELL_DATA_HOME_KEY=[redacted]"},
      {"hex form alone", "key hex:" + std::string(64, 'a') + " end", "key [redacted] end"},
      {"base64url form alone", "key base64url:AbCdEfGhIjKlMnOpQrStUvWxYz012345 end", "key [redacted] end"},
  });
}

TEST(Redaction, PercentEncodedSecretsAreMatchedDecoded) {
  const std::string out = redact_diagnostics("GET /login?password%3Dhunter2222 and %22token%22%3A%22abcdefghijkl%22", "", "", {});
  EXPECT_EQ(out.find("hunter2222"), std::string::npos) << out;
  EXPECT_EQ(out.find("abcdefghijkl"), std::string::npos) << out;
}

// An escaped blank, quote or comma inside a value ends the value once decoded: the value is still
// taken whole, as it stood before the escapes were read.
TEST(Redaction, AnEscapedSeparatorInsideAValueKeepsNoPartOfIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user=jane&password=correct%20horse%20battery%20staple&next=1", "horse battery staple"},
      {"password=abc%22defghijklmnop", "defghijklmnop"},
      {"token=ab%2Ccdefghijklmn", "cdefghijklmn"},
      {"secret=x%27zyxwvutsrqpo end", "zyxwvutsrqpo"},
  };
  for (const auto& [input, kept] : cases) {
    const std::string out = redact_diagnostics(input, "", "", {});
    EXPECT_EQ(out.find(kept), std::string::npos) << input << " -> " << out;
  }
}

TEST(Redaction, HeldSecretsGoInEveryEncoding) {
  const std::string token = "mgmt-Tok3n_0123456789-abcdefghij";
  const std::string data_home = "hex:" + std::string("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::string report = "management call failed for " + token + " (401)\n";
  for (const std::string& text : held_secret_texts({token, data_home})) report += "seen: " + text + "\n";
  const std::string out = redact_diagnostics(report, "", "", {}, {token, data_home});
  for (const std::string& text : held_secret_texts({token, data_home})) EXPECT_EQ(out.find(text), std::string::npos) << text;
  EXPECT_NE(out.find("management call failed for [redacted] (401)"), std::string::npos) << out;
  // A value too short to tell from ordinary words is not searched for.
  EXPECT_EQ(redact_diagnostics("code abc", "", "", {}, {"abc"}), "code abc");
}

// A token that holds a held value, in the value's own form or in an encoding the held-value search
// reads (its UTF-16LE base64 inside an encoded command's script, its hexadecimal inside a key's):
// the search takes the value's part first and leaves its marker inside the token, and the token's
// form still takes the whole token, the marker and both sides of it.
TEST(Redaction, ATokenAHeldValueStandsInsideGoesWholeThroughItsMarker) {
  const std::string held = "HeldPiece7Kq2Zx9Wm4Rt";
  auto b64 = [](std::string_view bytes, bool url) { return quelby::testing::test_base64(bytes, url, !url); };
  auto wide = [](std::string_view text) {
    std::string out;
    for (char c : text) out += std::string(1, c) + '\0';
    return out;
  };
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    return out;
  };
  struct Row {
    std::string name, before, token, after;
  };
  const std::vector<Row> rows = {
      {"an encoded command whose script holds it", "powershell.exe -NoProfile -EncodedCommand ",
       b64(wide("$t='" + held + "'; Invoke-RestMethod -Uri $u -Headers @{k=$t}"), false), " -NonInteractive"},
      {"an encoded command whose script starts with it", "pwsh -enc ", b64(wide(held + "; Start-Sleep 1"), false), ""},
      {"an encoded command whose script ends with it", "pwsh -ec ", b64(wide("$a=1; $k='" + held), false), " done"},
      {"a bearer credential", "curl said: ", "Bearer abcdefghijkl" + held + "mnopqrstuv", " was refused"},
      {"a signed web token", "token ",
       "eyJhbGciOiJIUzI1NiJ9." + b64(R"({"sub":"owner","k":")" + held + R"("})", true) + ".c2lnbmF0dXJlU2lnbmF0dXJlMDEyMzQ1Njc4OQ",
       " expired"},
      {"a key in hexadecimal", "key ", "hex:00112233445566778899" + hex(held) + "aabbccddeeff00112233", " loaded"},
      {"a key in base64url", "key ", "base64url:QUJDREVGR0hJSktMTU5P" + held + "UFFSU1RVVldYWVo", " loaded"},
      {"a host key", "key ", std::string(build::host_key_prefix) + "0a1b2c3d4e.abcdefgh" + held + "ijklmnop", " refused"},
      {"a recovery code", "code ", "QUELBY1-abcdefgh" + held + "ijklmnop", " typed"},
      {"a vendor's secret key", "key ", "sk-abcdefgh" + held + "ijklmnop", " refused"},
      {"a key file's MAC", "", "Private-MAC: 5f1c0a9e8d7b6a5f" + hex(held) + "4e3d2c1b0a998877", "\nnext"},
      {"a PEM block in base64", "blob ",
       b64("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + held + "BKcwggSjAgEAAoIBAQC7\n-----END PRIVATE KEY-----\n",
           false),
       "\nthe next line"},
      // The fuzzy part of the search took the option's hyphen (a held value's chain through a column
      // of the lines around it).
      {"an encoded command whose option's hyphen a search took", "powershell.exe [redacted]EncodedCommand ",
       b64(wide("$t='" + held + "'; Invoke-RestMethod -Uri $u"), false), " -NonInteractive"},
      {"a proxy's credentials without a scheme", "curl -x ", "owner:Ab12" + held + "Xy89@", "proxy.example:3128 https://api.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = redact_diagnostics(row.before + row.token + row.after, "", "", {}, {held});
    EXPECT_EQ(out, row.before + std::string(secret_marker) + row.after) << row.token;
  }
}

// An encoded command is base64 of its script's UTF-16LE text, in whatever language the script is
// written: a script of Cyrillic, Greek, Chinese, Japanese or Korean names and texts goes as a Latin
// one does, a language that writes several scripts together among them. A word
// after "-e" that only happens to decode (a grep or sed expression) stays.
TEST(Redaction, AnEncodedCommandOfAScriptInAnyLanguageGoes) {
  auto encoded = [](std::string_view script) {
    const std::u16string units = quelby::foundation::utf8_to_utf16(script).value();
    std::string bytes;
    for (const char16_t unit : units) bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return quelby::testing::test_base64(bytes, false, true);
  };
  const std::vector<std::pair<const char*, std::string>> scripts = {
      {"Cyrillic", "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87\xD0\xA1\xD0\xB5\xD1\x80"
                   "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB0"},
      {"Greek", "\xCE\xBA\xCF\x89\xCE\xB4\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82\xCE\xBA\xCE\xBB\xCE\xB5\xCE\xB9\xCE\xB4\xCE\xAF"},
      {"Chinese", "\xE5\xAF\x86\xE7\xA0\x81\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE8\xB4\xA6\xE6\x88\xB7\xE7\x99\xBB\xE5\xBD\x95"},
      // Japanese writes Han, Hiragana and Katakana in one sentence, Korean Hangul with Han.
      {"Japanese", "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE\xE5\xA4\xA9\xE6\xB0\x97\xE4\xBA\x88\xE5\xA0\xB1\xE3\x82\x92\xE3\x81\x8A"
                   "\xE7\x9F\xA5\xE3\x82\x89\xE3\x81\x9B\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x99"},
      {"Japanese with Katakana", "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89\xE3\x82\x92\xE5\xA4\x89\xE6\x9B\xB4\xE3\x81\x97"
                                 "\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"},
      {"Korean with Han", "\xE5\xA4\xA7\xE9\x9F\x93\xE6\xB0\x91\xE5\x9C\x8B \xEC\x84\x9C\xEC\x9A\xB8\xED\x8A\xB9\xEB\xB3\x84\xEC\x8B\x9C "
                          "\xEB\x82\xA0\xEC\x94\xA8 \xEC\x98\x88\xEB\xB3\xB4\xEB\xA5\xBC \xEC\x95\x8C\xEB\xA0\xA4\xEB\x93\x9C\xEB\xA6\xBD\xEB\x8B\x88\xEB\x8B\xA4"},
      {"Cyrillic with Latin signs", "$\xD0\xBF='\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB0\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87'; "
                                    "\xD0\x97\xD0\xB0\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA $\xD0\xBF"},
  };
  for (const auto& [language, script] : scripts) {
    SCOPED_TRACE(language);
    const std::string argument = encoded(script);
    EXPECT_EQ(redact_diagnostics("powershell.exe -NoProfile -EncodedCommand " + argument + " -NonInteractive", "", "", {}),
              "powershell.exe -NoProfile -EncodedCommand [redacted] -NonInteractive");
    EXPECT_EQ(redact_diagnostics("pwsh -enc " + argument, "", "", {}), "pwsh -enc [redacted]");
  }
  for (const char* kept : {"grep -e SomethingLongEnough1234 file.txt", "sed -e s/abcdefgh/ijklmnop/g notes.txt",
                           "tool -e PleaseKeepThisWordWhole00 now"})
    EXPECT_EQ(redact_diagnostics(kept, "", "", {}), kept);
}

// A key's body with a held value's part inside one of its lines: the held-value search runs first
// and leaves its marker there, so that line is no longer a run of base64 as wide as the others.
// The marker stands inside the run, and the whole key goes: with its begin and end markers, with
// only one of them (a log's tail or head), and with neither (known by its lines' widths alone);
// the value on the first line, on a middle one, and on the last (the shorter one).
TEST(Redaction, AKeyBodyWithAHeldValueInsideALineGoesWhole) {
  const std::string held = "HeldPiece7Kq2Zx9Wm4Rt";
  const std::string prefix = "2026-12-29 07:41:00,001 INFO ";
  const std::vector<std::string> lines = {
      "Qm90aE1hcmtlcnNDdXRPZmZMaW5lT25lLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+",
      "Qm90aE1hcmtlcnNDdXRPZmZMaW5lVHdvLSgpKissLS4vMDEyMzQ1Njc4OTo7PD0+",
      "Qm90aE1hcmtlcnNDdXRPZmZMaW5lVGhyZWUtKCkqKywtLi8wMTIzNDU2Nzg5Ojs8",
      "Qm90aExhc3Q=",
  };
  // What stays of each line once the value's part is in it: its first and last twelve characters.
  auto parts = [](const std::string& line) { return std::vector<std::string>{line.substr(0, 12), line.substr(line.size() - 12)}; };
  struct Shape {
    const char* name;
    bool begin, end;
  };
  for (const Shape& shape : {Shape{"both markers", true, true}, Shape{"begin marker only", true, false},
                             Shape{"end marker only", false, true}, Shape{"neither marker", false, false}})
    for (std::size_t inside = 0; inside < lines.size(); ++inside) {
      SCOPED_TRACE(std::string(shape.name) + ", the value inside line " + std::to_string(inside));
      std::string report = "before the key\n";
      if (shape.begin) report += prefix + "-----BEGIN PRIVATE KEY-----\n";
      for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        if (n == inside) line.insert(line.size() / 2, held);
        report += prefix + line + "\n";
      }
      if (shape.end) report += prefix + "-----END PRIVATE KEY-----\n";
      report += "after the key\n";
      const std::string out = redact_diagnostics(report, "", "", {}, {held});
      for (const std::string& line : lines)
        for (const std::string& part : parts(line)) EXPECT_EQ(out.find(part), std::string::npos) << part << "\n" << out;
      EXPECT_NE(out.find("before the key\n"), std::string::npos) << out;
      EXPECT_NE(out.find("after the key\n"), std::string::npos) << out;
    }
  // A key's tail logged as one quoted line, its line ends written as escapes, below its cut-off
  // begin marker.
  for (std::size_t inside = 0; inside < lines.size(); ++inside) {
    SCOPED_TRACE("one quoted line, the value inside line " + std::to_string(inside));
    std::string report = prefix + "key=\"";
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::string line = lines[n];
      if (n == inside) line.insert(line.size() / 2, held);
      report += line + "\\n";
    }
    report += "-----END PRIVATE KEY-----\\n\" after the key\n";
    const std::string out = redact_diagnostics(report, "", "", {}, {held});
    for (const std::string& line : lines)
      for (const std::string& part : parts(line)) EXPECT_EQ(out.find(part), std::string::npos) << part << "\n" << out;
    EXPECT_NE(out.find("after the key\n"), std::string::npos) << out;
  }
}

// A line whose held value or setting went is no key's line for its marker alone: lines of a
// setting's name glued to its marker ("password=[redacted]") or of the marker alone, above one
// line as wide as a key's (a digest, a nonce), keep their names, and that line stays.
TEST(Redaction, MarkedSettingLinesAboveAWideLineAreNoKey) {
  const std::string held = "HeldPiece7Kq2Zx9Wm4Rt";
  const std::string wide = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJCrze8SNFZ4kKvN7xI0Vnia";
  const std::string prefix = "2026-12-29 07:41:00,001 INFO ";
  const struct {
    const char* what;
    std::string above;
    std::string kept;
  } cases[] = {
      {"settings", prefix + "password=hunter2secret\n" + prefix + "secret=" + held + "\n",
       prefix + "password=[redacted]\n" + prefix + "secret=[redacted]\n"},
      {"held values alone", prefix + held + "\n" + prefix + held + "\n", prefix + "[redacted]\n" + prefix + "[redacted]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(redact_diagnostics(c.above + prefix + wide + "\n", "", "", {}, {held}), c.kept + prefix + wide + "\n");
  }
}

// A report as the builder assembles it, with the secrets of every form scattered through its
// sections: none of them may survive the full redaction.
TEST(Redaction, NoSecretSurvivesARealisticReport) {
  const std::string recovery_key = "Zm9vYmFyYmF6cXV4X3JlY292ZXJ5X2tleV8zMmJ5dGU";
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  std::string cut_key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 29; ++i) cut_key += pem_body + std::to_string(i) + "\n";
  const std::vector<std::string> secrets = {
      recovery_key,
      "hunter2hunter2",
      "tok_live_ABCDEFGH",
      "dXNlcjpodW50ZXIyMjIyMg",
      "ab+cd/ef+gh/ij+kl",
      pem_body,
      "lQOYBGPGPBODY",
      "correct horse battery staple",
      "wJalrXUtnFEMI/K7MDENG",
      "sk-abcdefghijkl1234",
      "Sup3rS3cret",
      "my5qlpassw0rd",
      "open-sesame-42",
      "plistRecovery99",
      "c2VjcmV0LWtleQ",
      "jane.doe@example.com",
  };
  const std::string report =
      "Quelby Host setup diagnostics\n"
      "generated_at_unix: 1700000000\n"
      "\n===== Error shown in setup =====\n"
      "Hosted Cell backup restore returned 400: {\"error\":\"bad key QUELBY1-" + recovery_key + "\"}\n"
      "request body: \"{\\\"password\\\":\\\"hunter2hunter2\\\",\\\"token\\\":\\\"tok_live_ABCDEFGH\\\"}\"\n"
      "\n===== Setup log =====\n"
      "[install] > GET /v1/x Authorization: Basic dXNlcjpodW50ZXIyMjIyMg==\n"
      "[install] > Authorization: Bearer ab+cd/ef+gh/ij+kl==\n"
      "[install] > X-Quelby-Recovery-Key: " + recovery_key + "\n"
      "[install] config password: \"correct horse battery staple\"\n"
      "[install] aws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n"
      "[install] using sk-abcdefghijkl1234 for the model\n"
      "[install] db postgres://admin:Sup3rS3cret@db.internal:5432/cell\n"
      "[install] env MYSQL_PWD=my5qlpassw0rd passphrase: open-sesame-42\n"
      "[install] \"secretKey\": \"c2VjcmV0LWtleQ\"\n"
      "[install] contact jane.doe@example.com\n"
      "\n===== Host service log host-daemon.log =====\n"
      "<dict><key>RecoveryKey</key><string>plistRecovery99</string></dict>\n"
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBGPGPBODY\n-----END PGP PRIVATE KEY BLOCK-----\n"
      "\n===== Host app log =====\n" + cut_key;
  const std::string out = redact_diagnostics(report, "/home/jane", "jane", {"lab-pc"});
  for (const std::string& secret : secrets) EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  // What is not secret stays readable.
  EXPECT_NE(out.find("===== Setup log ====="), std::string::npos);
  EXPECT_NE(out.find("db.internal:5432/cell"), std::string::npos);
}

TEST(Redaction, PersonalData) {
  struct PersonalCase {
    std::string name, input, home, user;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<PersonalCase> cases = {
      {"e-mail", "contact jane.doe@example.com now", "", "", {}, "contact <email> now"},
      {"home folder", "/home/jane/logs/a.log", "/home/jane", "", {}, "~/logs/a.log"},
      {"home folder with trailing slash", "/home/jane/x", "/home/jane/", "", {}, "~/x"},
      {"home of one byte", "/x/y", "/", "", {}, "/x/y"},
      {"home of slashes only", "//x", "//", "", {}, "//x"},
      {"home matches case-sensitively", "/HOME/JANE/x", "/home/jane", "", {}, "/HOME/JANE/x"},
      {"computer name variants", "host Lab\xE2\x80\x99s MacBook Pro.local up; Lab's MacBook Pro", "", "",
       {"Lab\xE2\x80\x99s MacBook Pro.local"}, "host <computer> up; <computer>"},
      {"boundary rule", "lab-pc2 my-lab-pc lab-pc.local (lab-pc) lab-pc: LAB-PC", "", "", {"lab-pc"},
       "lab-pc2 my-lab-pc <computer>.local (<computer>) <computer>: <computer>"},
      {"trimmed name", "at WORKSTATION-7.", "", "", {"  WORKSTATION-7 \t"}, "at <computer>."},
      {"user word", "jane's file /x/jane jane2 Jane", "", "jane", {}, "<user>'s file /x/<user> jane2 Jane"},
      {"user of two bytes", "ab ab", "", "ab", {}, "ab ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_diagnostics(c.input, c.home, c.user, c.names), c.expected);
  }
  for (std::string user : {"user", "email", "other", "computer", "redacted"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(redact_diagnostics(user + " x", "", user, {}), user + " x");
  }
}

TEST(Redaction, CandidateNames) {
  EXPECT_TRUE(candidate_computer_names({"localhost.localdomain", "MacBook-Pro", "Ubuntu", "User", "Redacted", "ab", "",
                                        "   "})
                  .empty());
  EXPECT_EQ(candidate_computer_names({"Lab\xE2\x80\x99s MacBook Pro.local"}),
            (std::vector<std::string>{"Lab\xE2\x80\x99s MacBook Pro.local", "Lab\xE2\x80\x99s MacBook Pro",
                                      "Lab's MacBook Pro"}));
  EXPECT_EQ(candidate_computer_names({"Box.LOCAL", "box.local", "BOX"}), (std::vector<std::string>{"Box.LOCAL", "box"}));
}

TEST(Redaction, NothingToRedactIsByteForByte) {
  const std::string text = "Quelby Host setup diagnostics\nstep: install\n\xC3\xA9t\xC3\xA9 \xF0\x9F\x99\x82 ok\n";
  EXPECT_EQ(redact_secrets(text, 7), (RedactedText{text, 7}));
  EXPECT_EQ(redact_pass(text, "/home/nobody", std::nullopt, {}), text);
  EXPECT_EQ(redact_diagnostics(text, "/home/nobody", "nobody", {"far-away"}), text);
  // A pass that changed nothing is its own next pass.
  EXPECT_EQ(last_redaction_passes(), 1);
  // Running again on its own output gives the same text.
  const std::string once = redact_diagnostics("password=hunter22 at lab-pc", "", "", {"lab-pc"});
  EXPECT_EQ(redact_diagnostics(once, "", "", {"lab-pc"}), once);
}

TEST(Redaction, ReplaceSpansMergesAndMapsOffsets) {
  const std::string text = "abcdefghij";
  struct SpanCase {
    std::vector<ByteRange> ranges;
    std::size_t offset;
    RedactedText expected;
  };
  const std::vector<SpanCase> cases = {
      {{{4, 6}, {2, 4}}, 3, {"ab[redacted]ghij", 2}},   // touching ranges merge; offset inside
      {{{1, 5}, {3, 4}}, 0, {"a[redacted]fghij", 0}},   // overlap; offset before
      {{{2, 6}}, 2, {"ab[redacted]ghij", 2}},           // offset at a range's start
      {{{2, 6}}, 8, {"ab[redacted]ghij", 14}},          // after every range: same distance from the end
      {{{2, 6}}, 6, {"ab[redacted]ghij", 12}},
      {{{2, 6}}, 20, {"ab[redacted]ghij", 16}},         // beyond the input
      {{{2, 3}, {7, 8}}, 5, {"ab[redacted]defg[redacted]ij", 14}},
      {{{3, 3}}, 0, {"abc[redacted]defghij", 0}},       // an empty range still gets a marker
      {{}, 4, {"abcdefghij", 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_spans(text, c.ranges, c.offset), c.expected);
}

TEST(Redaction, TailCuts) {
  EXPECT_EQ(redact_tail("abcdefghij", 10), "abcdefghij");
  // The kept end starts at a line's start where a whole line follows the cut; a text of one line
  // keeps its end without the run the cut split, which could be the end of a secret.
  EXPECT_EQ(redact_tail("abcdefghijk", 10), "\xE2\x80\xA6");
  EXPECT_EQ(redact_tail("abc\ndefghijkl", 10), "\xE2\x80\xA6" "defghijkl");
  EXPECT_EQ(redact_tail("abc\ndefghijkl", 11), "\xE2\x80\xA6" "defghijkl");
  EXPECT_EQ(redact_tail("abc\ndefghijk\nlmn", 11), "\xE2\x80\xA6" "lmn");
  EXPECT_EQ(redact_tail("abc def ghijk", 8), "\xE2\x80\xA6" " ghijk");
  // Twelve bytes of two-byte characters and blanks: the cut at byte 1 moves forward to byte 2.
  const std::string accents = "\xC3\xA9 \xC3\xA9 \xC3\xA9 \xC3\xA9 ";
  EXPECT_EQ(redact_tail(accents, 11), "\xE2\x80\xA6" + accents.substr(2));
  EXPECT_EQ(redact_tail(accents, 10), "\xE2\x80\xA6" + accents.substr(2));
  // Short texts are not redacted here; the whole report is.
  EXPECT_EQ(redact_tail("password=hunter22", 40), "password=hunter22");
  // The secret pass shortens the text below the limit: no marker in front.
  EXPECT_EQ(redact_tail("password=abcdefghijklmnopqrstuvwxyz", 30), "password=[redacted]");
  // A secret across the cut leaves nothing readable.
  EXPECT_EQ(redact_tail("xx password=abcdefghijklmnopqrstuvwxyz0123456789 tail", 16), "\xE2\x80\xA6" "[redacted] tail");
}

TEST(Redaction, OffsetsThroughTheSecretPass) {
  const std::string text = "left password=hunter2222 right";
  // Inside the value: the marker's start. Before: unchanged. After: same distance from the end.
  EXPECT_EQ(redact_secrets(text, 16).offset, 14u);
  EXPECT_EQ(redact_secrets(text, 2).offset, 2u);
  RedactedText after = redact_secrets(text, 25);
  EXPECT_EQ(after.text.substr(after.offset), "right");
}

TEST(Redaction, LongKeyTextStaysLinear) {
  // A key text with thousands of key names costs one scan, and is still recognised.
  std::string key = "<key>";
  for (int i = 0; i < 20000; ++i) key += "password ";
  const std::string text = key + "</key><string>hunter22</string>";
  EXPECT_EQ(redact_secrets(text, 0).text, key + "</key><string>[redacted]</string>");
}

TEST(Redaction, NestedBlockValues) {
  // Block values each inside the one before go with the outermost body, deepest line included.
  std::string text;
  for (int i = 0; i < 600; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "password: |\n";
  text += std::string(600, ' ') + "hunter2hunter2\nnext: 1\n";
  EXPECT_EQ(redact_secrets(text, 0).text, "password: |\n[redacted]\nnext: 1\n");
}

TEST(Redaction, FailsClosedAtTheMatchLimit) {
  // A search that gives up drops the rest of its line instead of passing it on unread.
  set_pattern_match_limit_for_testing(1);
  const std::string out = redact_secrets("first password=hunter22\nsecond line\n", 0).text;
  set_pattern_match_limit_for_testing(0);
  EXPECT_TRUE(out.starts_with("[redacted]\n")) << out;
  EXPECT_EQ(out.find("hunter22"), std::string::npos);
  EXPECT_EQ(redact_secrets("first password=hunter22\n", 0).text, "first password=[redacted]\n");
}

TEST(Redaction, CurrentUserName) {
  const testing::ScopedEnv user("USER", "");
  const testing::ScopedEnv windows_user("USERNAME", "");
  EXPECT_EQ(current_user_name(), "");
  windows_user.set("winuser");
  EXPECT_EQ(current_user_name(), "winuser");
  user.set("posix");
  EXPECT_EQ(current_user_name(), "posix");
  user.set("\xFF");
  EXPECT_EQ(current_user_name(), "winuser");
}

}  // namespace
}  // namespace quelby::diagnostics
