#include "consent-prompt/consent_main.hpp"

#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "consent-prompt/consent_request.hpp"
#include "consent-prompt/prompt_state.hpp"
#include "consent-prompt/prompt_window.hpp"
#include "platform/bounded_log.hpp"
#include "platform/environment.hpp"
#include "platform/glib_log.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_reply_bound.hpp"

namespace quelby::consent_prompt {
namespace {

void report_fault(const std::string& what) {
  std::string line = "quelby-consent-prompt: " + platform::outside_text(what) + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

int write_answer(int out_fd, Answer answer) {
  const std::string line = std::string(answer_word(answer)) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report_fault(std::string("cannot write the answer: ") + (n < 0 ? std::strerror(errno) : "nothing written"));
      return internal_fault_status;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Where the answer goes, for the display's end, which comes in the middle of any call to it, and
// for the bound on the display's answers, which comes on a thread of its own.
int g_answer_fd = -1;

// The answer is written once, by whichever comes first: the prompt's own end, the display's end,
// or the bound. What was written stands; a later one only ends the process with its status.
struct AnswerOnce {
  std::mutex mutex;
  bool written = false;
  int status = 0;
};
AnswerOnce g_answer;

int answer_once(Answer answer) {
  std::lock_guard lock(g_answer.mutex);
  if (!g_answer.written) {
    g_answer.written = true;
    g_answer.status = write_answer(g_answer_fd, answer);
  }
  return g_answer.status;
}

// Ends the process with Don't allow and says why, unless the prompt had answered already.
[[noreturn]] void refuse_and_end(const std::string& why) {
  {
    std::lock_guard lock(g_answer.mutex);
    if (g_answer.written) _exit(g_answer.status);
  }
  report_fault(why);
  _exit(answer_once(Answer::deny));
}

// The display went away (its server ended or dropped this program) while the prompt waited:
// nothing was answered, and an unanswered prompt is a refusal. The toolkit's own handler would
// end the process without an answer and without saying why; this one never returns either.
constexpr const char* display_lost_text =
    "the display went away while the prompt waited, so nothing was answered and it was taken as Don't allow";

int on_display_lost(Display*) { refuse_and_end(display_lost_text); }

// Another program holds the display's server, so that the question the prompt waits on (any call
// to the display, the toolkit's too) would never be answered, and the person's question would
// stay on the screen unanswerable; or the bound cannot be kept. Nothing more is asked of the
// display: the prompt refuses and ends. The bound's connection closed is the display's end as
// the prompt's own connections meet it (whichever of them hears it first).
void on_display_unanswering(const platform::X11ReplyBoundEnd& end) {
  using Kind = platform::X11ReplyBoundEnd::Kind;
  switch (end.kind) {
    case Kind::held:
      refuse_and_end("another program held the display (" + end.why +
                     "), so nothing was answered and it was taken as Don't allow");
    case Kind::closed: refuse_and_end(display_lost_text);
    case Kind::not_opened:
      refuse_and_end("cannot time the display's answers (" + end.why + "), so it was taken as Don't allow");
  }
}

// The toolkit in physical pixels: the prompt is the same size on every monitor.
bool start_toolkit() {
  platform::set_environment_value("GDK_BACKEND", "x11");
  platform::set_environment_value("GDK_SCALE", "1");
  platform::set_environment_value("GDK_DPI_SCALE", "1");
  // The window takes its button events as the core protocol gives them: the prompt holds the
  // button grabs of its own window, and the server reports a grab's events to the window's core
  // selection, not to the input extension's.
  platform::set_environment_value("GDK_CORE_DEVICE_EVENTS", "1");
  // The prompt picks its texts itself; the C library's locale would only add a warning on standard
  // error where the person's locale is not installed, and standard error is for faults.
  gtk_disable_setlocale();
  // The toolkit would send the display's handshake, with the person's cookie, to whoever holds
  // the display's name.
  if (!quelby::platform::x11_display_is_own(nullptr)) return false;
  // The toolkit reads its variables (and its display's, and GLib's) with getenv as it starts: the
  // environment is held unchanged meanwhile. Its waits for the display are bounded by the prompt's
  // bound on its display, which is running by now.
  platform::install_glib_log_writer();
  gboolean started = FALSE;
  platform::with_environment_unchanged([&] { started = gtk_init_check(nullptr, nullptr); });
  return started != FALSE;
}

Answer ask(const Request& request) {
  const LanguageRow& row = interface_language_row();
  if (!start_toolkit()) return Answer::deny;
  auto desktop = platform::open_x11_desktop();
  if (!desktop) return Answer::deny;
  // After the toolkit opened its display, which sets a handler of its own.
  XSetIOErrorHandler(on_display_lost);
  PromptState state;
  state.heading = fit_heading(row, request.control, request.agent, heading_fits);
  state.allow_label = std::string(row.allow_label);
  state.deny_label = std::string(row.deny_label);
  state.notice_texts = notice_texts_of(row);
  state.request = request;
  auto answer = run_prompt_window(std::move(state), **desktop);
  return answer.value_or(Answer::deny);
}

}  // namespace

int consent_main(int in_fd, int out_fd) {
  // A reader that went away makes the write fail with a status instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  g_answer_fd = out_fd;
  auto line = read_request_line(in_fd);
  if (!line) return write_answer(out_fd, Answer::deny);
  auto request = parse_request(*line);
  if (!request) return write_answer(out_fd, Answer::deny);
  auto cleaned = clean_request(std::move(*request));
  if (!cleaned) return write_answer(out_fd, Answer::deny);
  // From before the first connection to the display to the answer's end: no wait of the prompt
  // for the display (the toolkit's, the desktop's, their openings and closings) outlasts it.
  platform::X11ReplyBound bound("", platform::x11_reply_limit, on_display_unanswering);
  return answer_once(ask(*cleaned));
}

}  // namespace quelby::consent_prompt
