// Fuzz target for what viewers send: each line of the input is one data message from a viewer,
// routed as the publisher routes them to input, capabilities, clipboard and file transfers (the
// real services over a private staging folder and desktops that refuse); a line that starts with
// byte 1 is a file stream from a viewer instead: its attributes (a JSON object) up to a NUL, then
// its bytes. Every line is also read as an agent's feedback datagram.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/viewer_message.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/abandoned_files.hpp"
#include "publisher/agent_feedback.hpp"
#include "publisher/clipboard_controller.hpp"
#include "publisher/file_transfers.hpp"
#include "publisher/viewer_caps.hpp"
#include "publisher/viewer_input.hpp"
#include "publisher/viewer_routing.hpp"

namespace {

using namespace quelby::publisher;
namespace fs = std::filesystem;

// File backend of a desktop that takes nothing: deliver and probe_drag fail with a fixed error
// code, so a transfer that reaches them goes down its refusal path without a real drag or drop.
class RefusingFiles final : public FileBackend {
 public:
  void cancel_drag() override {}
  std::expected<std::string, std::string> deliver(const std::vector<fs::path>&, double, double) override {
    return std::unexpected("no_drop_target");
  }
  std::string kind() override { return "fuzz"; }
  std::expected<std::vector<fs::path>, std::string> probe_drag() override { return std::unexpected("no_drag"); }
};

// Clipboard that accepts every call but keeps nothing: a read gives "text" even after a set of
// something else, and a watch never calls its callback.
class EmptyClipboard final : public ClipboardBackend {
 public:
  ClipboardCaps caps() override { return {true, true, true, {"clipboard"}}; }
  void close() override {}
  std::expected<std::string, ClipboardFailure> read(const std::string&, std::chrono::milliseconds) override {
    return std::string("text");
  }
  std::expected<void, ClipboardFailure> set(const std::string&, std::chrono::milliseconds) override { return {}; }
  std::expected<void, ClipboardFailure> set_watch(bool, std::function<void()>, std::chrono::milliseconds) override {
    return {};
  }
};

// Serves the bytes of data piece by piece and then 0 for the end: 5000 bytes read through a
// 4096-byte buffer come as 4096, 904, 0. The position sits behind a shared_ptr because the lambda
// is not mutable; copies of the source therefore advance one common position.
ByteSource bytes_source(std::string data) {
  auto offset = std::make_shared<std::size_t>(0);
  return [data = std::move(data), offset](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    // The position never passes the size, so the subtraction cannot wrap, and at the end n is 0.
    std::size_t n = std::min(buffer.size(), data.size() - *offset);
    std::memcpy(buffer.data(), data.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// Reads a source to its end, which is a read of 0 bytes, or to its first error, which is passed
// on. As stream_to it makes outgoing files really get read, though their bytes go nowhere.
std::expected<void, std::string> drain(ByteSource& source) {
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = source(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
  }
}

// Takes a line whose leading byte 1 is already removed. Only the first NUL separates, so the body
// may hold further NULs, but no newline, since run_one has split the input there.
void take_stream(FileTransfers& files, const std::string& identity, std::string_view line) {
  auto end = line.find('\0');
  // Parsing without exceptions gives a discarded value for bad JSON. That is not an object, so the
  // stream is still received, just with no attributes; values that are not strings are left out.
  auto attributes_json = nlohmann::json::parse(line.substr(0, end), nullptr, false);
  std::map<std::string, std::string> attributes;
  if (attributes_json.is_object()) {
    for (const auto& [key, value] : attributes_json.items()) {
      if (value.is_string()) attributes[key] = value.get<std::string>();
    }
  }
  // Without a NUL the whole line was read as attributes and the body is empty; the check also
  // keeps npos + 1 from wrapping to 0 and sending the attributes as the body.
  files.receive(identity, attributes,
                bytes_source(end == std::string_view::npos ? std::string() : std::string(line.substr(end + 1))));
}

void run_one(std::string_view input) {
  const fs::path staging = fs::temp_directory_path() / ("quelby-viewer-fuzz-" + quelby::platform::temporary_writer_tag());
  auto lease = std::make_shared<ControlLease>();
  // One instant serves as the clock of the lease, the files, the clipboard and the router, so no
  // time passes during a run and its outcome does not depend on speed.
  const auto now = ControlLease::Clock::now();
  FileSink file_sink;
  // Every identity is said to have the same attributes, whoever is asked about.
  file_sink.attributes = [](const std::string&) -> std::optional<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"quelby.files", "v1"}, {"quelby.control", "v1"}};
  };
  file_sink.send_to = [](const std::string&, const std::string&) -> std::expected<void, std::string> { return {}; };
  file_sink.stream_to = [](const std::string&, const std::map<std::string, std::string>&, const std::string&,
                           std::int64_t, ByteSource source) { return drain(source); };
  FileTransfers::Options file_options;
  file_options.now = [now] { return now; };
  // A fixed 2^40 bytes, so that the disk of the machine does not decide which transfers are
  // accepted.
  file_options.free_space = [](const fs::path&) { return std::optional<std::int64_t>(std::int64_t(1) << 40); };
  // Jobs run inside the call that spawns them, so their work is done before the next line is read
  // and a failing input can be replayed.
  file_options.spawn = [](std::function<void()> fn) { fn(); };
  file_options.background = false;
  auto made = FileTransfers::create(staging, lease, file_sink, std::make_shared<RefusingFiles>(), file_options);
  if (!made) std::abort();
  std::shared_ptr<FileTransfers> files = *made;

  ClipboardSink clipboard_sink;
  clipboard_sink.attributes = file_sink.attributes;
  clipboard_sink.send_to = file_sink.send_to;
  ClipboardController::Options clipboard_options;
  clipboard_options.now = [now] { return now; };
  // Timers are dropped, and the cancel function handed back does nothing.
  clipboard_options.after = [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
  auto clipboard = ClipboardController::create(std::make_shared<EmptyClipboard>(), lease, clipboard_sink, clipboard_options);

  // Lives for the whole run, so a press on one line can meet its release on a later one. The
  // callbacks below hold this, the clipboard and the files by reference, so all three are declared
  // before the router and outlive it.
  InputState held;
  ViewerServices services;
  services.lease = lease;
  services.caps = std::make_shared<ViewerCaps>();
  services.now = [now] { return now; };
  // Stands in for the desktop: the payload is classified, parsed, applied to the held state, and
  // the events that come out are encoded again. The results are discarded.
  services.source_data = [&held](const std::string& payload) {
    (void)data_kind(payload);
    (void)allow_view_only_data(payload);
    if (auto event = parse_input_event(payload)) {
      (void)valid_clipboard_text(event->text);
      for (const auto& out : held.apply(*event)) (void)encode_input_event(out);
    }
  };
  services.send = [](const std::string&, const std::string&, bool) {};
  services.clipboard_ready = [] { return true; };
  services.clipboard_permitted = [&clipboard](const std::string& identity) { return clipboard->permitted(identity); };
  services.clipboard_handle = [&clipboard](const std::string& identity, const std::string& payload) {
    clipboard->handle(identity, payload);
  };
  services.clipboard_stop_watch = [&clipboard](const std::string& identity) { clipboard->stop_watch(identity); };
  services.clipboard_forget = [&clipboard](const std::string& identity) { clipboard->forget(identity); };
  services.files_on = [] { return true; };
  services.files_handle = [&files](const std::string& identity, const std::string& payload) { files->handle(identity, payload); };
  services.files_observe = [&files](const std::string& identity, const std::string& payload) {
    files->observe_input(identity, data_kind(payload), payload);
  };
  services.driving_set = [](const std::string&, bool on) { return on; };
  services.fit_enqueue = [](const std::string&, const std::string&) { return true; };
  ViewerRouter router(std::move(services));

  const std::string viewer = "viewer-1-a";
  (void)lease->allow(viewer, "mouse", now);
  // Splits at newlines: "a\n\nb" gives "a", an empty line and "b". A last line without a newline
  // is still taken, and a final newline adds no empty line. Only lines without the leading byte 1
  // are also read as agent feedback.
  for (std::string_view rest = input; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line[0] == '\x01') {
      take_stream(*files, viewer, line.substr(1));
    } else {
      router.route(viewer, std::string(line));
      (void)parse_agent_feedback(std::string(line));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The router's callbacks reach into the clipboard and the files, so the viewer leaves while both
  // are still open. The staging folder goes last, after the file service has stopped; the
  // error_code overload keeps a failed removal from throwing.
  router.viewer_gone(viewer);
  clipboard->close();
  files->stop();
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
