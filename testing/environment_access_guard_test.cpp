// The C library's table of the environment is not safe to walk while another thread changes it:
// setenv may move the table to new memory and free the old one, and a getenv or a walk of `environ`
// on another thread then reads freed memory (a list of the publisher's tools' environment on a pool
// thread did, beside a test's change of PATH). The product reads and changes its environment only
// through platform/environment.hpp, whose calls hold one lock of the process and hand back copies.
// This test reads the shipped sources and fails on any other read or change of the environment,
// unless it is named below with why it may stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// Reads or changes the environment without the platform's lock: the C library's and GLib's calls,
// the table itself, and the calls that read a variable themselves where the caller could have named
// its value (a search of PATH, the temporary folder, Xlib's default display, GLib's folders).
bool touches_the_environment(const std::string& line) {
  static constexpr std::string_view hints[] = {"env", "exec", "spawnp", "popen", "system", "temp_directory_path",
                                               "XOpenDisplay", "g_get_"};
  if (std::ranges::none_of(hints, [&](std::string_view hint) { return line.find(hint) != std::string::npos; }))
    return false;
  static const std::regex touch(
      R"((\b(secure_)?getenv|\b(g_)?(setenv|unsetenv|getenv)|\bputenv|\bclearenv|\bg_listenv)\s*\(|\b(__)?environ\b|)"
      R"(\bg_get_environ\b|\bg_environ_|\b(execvp|execvpe|execlp|posix_spawnp|popen)\s*\(|(::|std::)system\s*\(|)"
      R"(\btemp_directory_path\s*\(|\bXOpenDisplay\s*\(\s*(nullptr|NULL|0)\s*\)|)"
      R"(\bg_get_(home_dir|tmp_dir|user_name|real_name|user_\w+_dir|system_\w+_dirs)\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), touch);
}

const AllowedPlaces allowed = {
    {{"platform/environment.cpp", ""}, "the lock's own calls"},
    {{"publisher/test_helper/fake_helper.cpp", "std::getenv("},
     "the tests' stand-in window-sharing helper, a program of its own that reads its mode at its start, before any "
     "thread"},
    {{"publisher/fuzz/viewer_message_fuzz.cpp", "const fs::path staging ="},
     "a fuzz driver, a program of its own with no thread of its own, that names its staging folder"},
    {{"host/computers/fuzz/archive_fuzz.cpp", "std::string name = (fs::"},
     "a fuzz driver, a program of its own with no thread of its own, that names its scratch file"},
    {{"publisher/test_client/fit_probe.cpp", "std::getenv("},
     "the tests' fit probe, a program of its own that reads its limit at its start, before any thread"},
};

TEST(EnvironmentAccess, TheReadingFindsEveryReadAndChangeOfTheEnvironment) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  const char* value = std::getenv(\"PATH\");", true},
      {"  if (const char* v = getenv(name)) {", true},
      {"  ::setenv(\"HOME\", home.c_str(), 1);", true},
      {"  ::unsetenv(name.c_str());", true},
      {"  g_setenv(\"GDK_BACKEND\", \"x11\", TRUE);", true},
      {"  for (char** entry = environ; *entry; ++entry) {", true},
      {"  ::clearenv();", true},
      {"  putenv(text);", true},
      {"  for (char** entry = __environ; *entry; ++entry) {", true},
      {"  ::execvp(argv[0], argv.data());", true},
      {"  posix_spawnp(&pid, \"tar\", nullptr, nullptr, argv, envp);", true},
      {"  FILE* out = popen(command.c_str(), \"r\");", true},
      {"  std::system(\"true\");", true},
      // Split, so that the guard of paths under /tmp does not take this row for one.
      {"  auto folder = std::filesystem::temp_" "directory_path(error);", true},
      {"  display = XOpenDisplay(nullptr);", true},
      {"  gchar** names = g_listenv();", true},
      {"  const gchar* home = g_get_home_dir();", true},
      {"  const gchar* config = g_get_user_config_dir();", true},
      {"  display = XOpenDisplay(named->c_str());", false},
      {"  RealSystem system(state_dir);", false},
      {"  ::execve(program, argv, envp);", false},
      {"  auto value = platform::environment_value(\"PATH\");", false},
      {"  platform::set_environment_value(\"HOME\", home);", false},
      {"  // getenv(\"PATH\") would read the table unlocked", false},
      {"  log(\"the environ of the child\");", false},
      {"  options.environment = child_environment(set);", false},
  };
  for (const auto& [line, touches] : rows) EXPECT_EQ(touches_the_environment(line), touches) << line;
}

TEST(EnvironmentAccess, ShippedCodeReadsAndChangesTheEnvironmentOnlyUnderItsLock) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(touches_the_environment), 400,
      "read the environment with platform::environment_value or current_environment and change it with "
      "platform::set_environment_value (platform/environment.hpp), or say on the list in this test why a place "
      "may stay",
      quelby::testing::MatchIn::code);
}

// Library calls that read variables with getenv themselves, each seen doing so under a debugger on
// this system: the X authority library (XAUTHORITY, HOME) inside every display opening, Xlib's
// own settings, the toolkit's and GLib's at the toolkit's start and GLib's writer at each debug
// message, expat's debug variables at each parser made, the C library's TZ (once at the first
// local time, at every mktime), OpenSSL's configuration at its set-up and its certificates' paths,
// libcurl's set-up, the media library's start. Each runs with the environment held unchanged (the
// call inside with_environment_unchanged, on its line or the two before), or is named below with
// why. The C library's resolver reads LOCALDOMAIN, RES_OPTIONS and HOSTALIASES at lookups of names
// on whichever thread makes them (libcurl's own lookup threads among them): getaddrinfo holds the
// environment itself in every program that links the platform's environment (its own definition
// there), so it is not read here; the resolver's other calls, which do not, are.
const std::regex& library_call_reading_the_environment() {
  static const std::regex call(
      R"(\b(XOpenDisplay|xcb_connect|XauGetBestAuthByAddr|XauFileName|gtk_init|gtk_init_check|gst_init|)"
      R"(XML_ParserCreate|XML_ParserCreateNS|XML_ParserCreate_MM|localtime|localtime_r|mktime|tzset|)"
      R"(OPENSSL_init_ssl|OPENSSL_init_crypto|OPENSSL_config|set_default_verify_paths|)"
      R"(SSL_CTX_set_default_verify_paths|X509_STORE_set_default_paths|curl_global_init|g_log_writer_default|)"
      R"(g_log_writer_standard_streams|g_log_writer_format_fields|gst_init_check|gtk_init_with_args|)"
      R"(getnameinfo|gethostbyname|gethostbyname_r|gethostbyname2|gethostbyname2_r|gethostbyaddr|)"
      R"(gethostbyaddr_r|getaddrinfo_a|res_init|res_ninit|res_query|res_nquery|res_search|res_nsearch)\s*\()");
  return call;
}

std::vector<std::size_t> library_calls_outside_a_hold(const fs::path&, const std::vector<std::string>& lines) {
  std::vector<std::size_t> numbers;
  // Each call's name holds one of these: a line with none is passed over before the expression,
  // which over every line of the tree took most of the guard's limit under the sanitizers.
  static const char* const words[] = {"XOpenDisplay", "xcb_connect", "Xau", "gtk_init", "gst_init", "XML_ParserCreate",
                                      "localtime", "mktime", "tzset", "OPENSSL_", "set_default_verify_paths",
                                      "X509_STORE_set_default_paths", "curl_global_init", "g_log_writer_",
                                      "getnameinfo", "gethostby", "getaddrinfo_a", "res_"};
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (std::none_of(std::begin(words), std::end(words),
                     [&](const char* word) { return lines[n].find(word) != std::string::npos; }))
      continue;
    if (!std::regex_search(quelby::testing::code_outside_texts(lines[n]), library_call_reading_the_environment()))
      continue;
    // Held: the call follows the hold's start on its line, or a hold started on one of the two
    // lines before and not closed on it.
    constexpr std::string_view hold = "with_environment_unchanged(";
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    std::smatch call;
    std::regex_search(code, call, library_call_reading_the_environment());
    const auto start = code.find(hold);
    bool held = start != std::string::npos && start < static_cast<std::size_t>(call.position(0));
    for (std::size_t back = 1; back <= 2 && back <= n && !held; ++back) {
      const std::string before = quelby::testing::code_outside_texts(lines[n - back]);
      const auto opened = before.find(hold);
      held = opened != std::string::npos && before.find("});", opened) == std::string::npos;
    }
    if (!held) numbers.push_back(n + 1);
  }
  return numbers;
}

const AllowedPlaces library_calls_allowed = {
    {{"platform/environment.cpp", "::localtime_r(&when, &local)"},
     "a local time after the zone was read once with the environment held: it reads nothing then"},
    {{"panestream-helper/test_client/xcb_test_client.cpp", "xcb_connect("},
     "the tests' client, a program of its own with no thread of its own, that changes no variable"},
    {{"publisher/test_client/x11_input_recorder.cpp", "xcb_connect("},
     "the tests' input recorder, a program of its own that changes no variable"},
    {{"publisher/test_client/x11_drop_target.cpp", "xcb_connect("},
     "the tests' drop target, a program of its own that changes no variable"},
    {{"publisher/room_webrtc.cpp", "OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT"},
     "runs before main, before any thread"},
};

TEST(EnvironmentAccess, TheReadingFindsLibraryCallsOutsideAHoldOfTheEnvironment) {
  const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
      {{"  Display* d = XOpenDisplay(name.c_str());"}, true},
      {{"  auto* c = xcb_connect(name, &screen);"}, true},
      {{"  XML_Parser p = XML_ParserCreateNS(nullptr, '|');"}, true},
      {{"  gtk_init_check(nullptr, nullptr);"}, true},
      {{"  ::localtime_r(&now, &local);"}, true},
      {{"  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);"}, true},
      {{"  tls.set_default_verify_paths();"}, true},
      {{"  with_environment_unchanged([&] { display = XOpenDisplay(name.c_str()); });"}, false},
      {{"  with_environment_unchanged([&] {", "    found = XauGetBestAuthByAddr(FamilyLocal, length, host,"}, false},
      {{"  with_environment_unchanged([&] {", "    one();", "    two();", "    xcb_connect(name, nullptr);"}, true},
      {{"  with_environment_unchanged([] { (void)g_get_charset(nullptr); });", "  return g_log_writer_default(l, f, n, nullptr);"},
       true},
      {{"  auto* c = xcb_connect(name, &screen); with_environment_unchanged([] {});"}, true},
      {{"  gst_init_check(nullptr, nullptr, &error);"}, true},
      {{"  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return {};"}, true},
      {{"  hostent* found = gethostbyname(name.c_str());"}, true},
      {{"  res_init();"}, true},
      {{"  with_environment_unchanged([] { gst_init(nullptr, nullptr); });"}, false},
      {{"  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {"}, false},
      {{"  return xcb_connect_to_fd(fd, &auth);"}, false},
      {{"  auto local = platform::local_time(now);"}, false},
      {{"  // XOpenDisplay(name) reads XLIBBUFFERSIZE"}, false},
  };
  for (const auto& [lines, flagged] : rows) {
    const auto found = library_calls_outside_a_hold({}, lines);
    EXPECT_EQ(!found.empty() && found.back() == lines.size(), flagged) << lines.back();
  }
}

TEST(EnvironmentAccess, LibraryCallsThatReadTheEnvironmentRunWithItHeldUnchanged) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, library_calls_allowed,
      library_calls_outside_a_hold, 400,
      "run the call inside platform::with_environment_unchanged (keep the hold short: never across a wait on "
      "another process without a bound), read the value with platform::environment_value and hand it over, or say "
      "on the list in this test why a place may stay",
      quelby::testing::MatchIn::code);
}

// A hold of the environment (a library's start, a lookup of a name) may last as long as the library
// waits: a change of the environment waits as long. The product changes its environment only as a
// program starts, before anything it starts holds the environment long: each change is listed
// below with when it is made, so a change made later is seen here first.
bool changes_the_environment(const std::string& line) {
  if (line.find("_environment") == std::string::npos) return false;
  static const std::regex change(R"(\b(set_environment_value|replace_environment|remove_environment_values)\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), change);
}

const AllowedPlaces changes_allowed = {
    {{"platform/environment.cpp", ""}, "the calls themselves"},
    {{"platform/environment.hpp", ""}, "their declarations"},
    {{"platform/scheduled_tasks.cpp", "set_environment_value(\"HOME\""},
     "a task's action takes its account's variables as it starts, in its own process, before its program runs"},
    {{"platform/scheduled_tasks.cpp", "set_environment_value(\"USER\""}, "the same"},
    {{"platform/scheduled_tasks.cpp", "set_environment_value(\"LOGNAME\""}, "the same"},
    {{"platform/scheduled_tasks.cpp", "replace_environment(kept)"},
     "a task's action takes its principal's environment as it starts, before its program runs"},
    {{"platform/scheduled_tasks.cpp", "set_environment_value(\"PATH\""},
     "a task's action takes a trusted search path as it starts, before its program runs"},
    {{"platform/service_manager.cpp", "set_environment_value(control_fd_env"},
     "a service's start, before the service's main runs"},
    {{"platform/service_manager.cpp", "set_environment_value(service_name_env"}, "the same"},
    {{"publisher/child_environment.cpp", "remove_environment_values("},
     "the publisher's secrets leave its environment as its main starts, before any thread"},
    {{"consent-prompt/consent_main.cpp", "set_environment_value(\"GDK_"},
     "the prompt's toolkit settings, made before the toolkit starts and before any lookup of a name"},
    {{"platform/fuzz/power_request_name_fuzz.cpp", "set_environment_value(quelby::platform::machine_root_env"},
     "a fuzz driver, a program of its own with no thread of its own, that points the platform at a machine root "
     "of its own before its first input is read"},
};

TEST(EnvironmentAccess, TheReadingFindsEveryChangeOfTheEnvironment) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  set_environment_value(\"HOME\", identity.home);", true},
      {"  platform::set_environment_value(name, std::nullopt);", true},
      {"  replace_environment(kept);", true},
      {"  platform::remove_environment_values([](std::string_view name) { return secret(name); });", true},
      {"  auto value = platform::environment_value(\"PATH\");", false},
      {"  platform::with_environment_unchanged([] { gst_init(nullptr, nullptr); });", false},
      {"  // set_environment_value(\"PATH\", path) would move the table", false},
  };
  for (const auto& [line, changes] : rows) EXPECT_EQ(changes_the_environment(line), changes) << line;
}

TEST(EnvironmentAccess, ShippedCodeChangesTheEnvironmentOnlyAsAProgramStarts) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, changes_allowed,
      quelby::testing::lines_taken_by(changes_the_environment), 400,
      "change the environment only as a program starts, before it starts threads that hold it (a library's start, "
      "a lookup of a name: a change waits for each), and say on the list in this test when the change is made",
      quelby::testing::MatchIn::code);
}

// A child forked while another thread holds the environment (a lookup of a name) or changes it has
// the lock as the fork found it, without the thread that would let it go. The environment's fork
// handlers give a child of fork() the lock free (a fork waits out a change under way); _Fork runs no
// handlers, so its child must neither read nor change the environment. Each fork of the product is
// listed below with what its child does with the environment, so a new one is judged here first.
const AllowedPlaces forks_allowed = {
    {{"platform/process.cpp", "pid_t pid = ::fork();"},
     "every start of a program and a job's group leader: the handlers run, and the child reads nothing of the "
     "environment (the program's is built before the fork) and execs, or leads the group with system calls"},
    {{"platform/process.cpp", "const pid_t pid = ::_Fork();"},
     "the program of a job's keeper or of a detached start's middle process: no handler runs, and the child makes "
     "system calls only and execs with the environment built before the fork"},
    {{"platform/scheduled_tasks.cpp", "const pid_t pid = ::fork();"},
     "the task host's output pump, in a host that holds nothing on another thread: it reads no variable"},
    {{"platform/scheduled_tasks.cpp", "pid_t first = ::fork();"},
     "the task host's detached half, its environment taken before the fork; the handlers run, and its start of "
     "the action reads the environment under a free lock"},
    {{"platform/service_manager.cpp", "pid_t child = ::fork();"},
     "the service host's serving half: the handlers run, and it reads the environment only to start the service"},
    {{"it-helper/realsys.cpp", "pid_t pid = ::fork();"},
     "the cleaning child that becomes the user: the handlers run, and it reads no variable"},
};

TEST(EnvironmentAccess, EveryForkOfShippedCodeIsListedWithWhatItsChildDoesWithTheEnvironment) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, forks_allowed,
      quelby::testing::lines_taken_by([](const std::string& line) {
        return quelby::testing::forks_a_child(quelby::testing::code_outside_texts(line));
      }),
      400,
      "fork with fork() (the environment's handlers give the child a free lock) or make the child only system calls "
      "until it execs, and say on the list in this test what the child does with the environment",
      quelby::testing::MatchIn::code);
}

}  // namespace
