// Files on the X11 desktop: dropped into the window under the drop point through the X
// drag-and-drop protocol (XDND), or moved into the user's desktop folder when no window there
// takes them; a drag in progress on the display read and cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "publisher/file_transfers.hpp"

namespace quelby::publisher {

class X11Source;

// Each path as a "file" URL followed by CR LF.
std::string uri_list(const std::vector<std::filesystem::path>& paths);
// The local absolute paths of a URI list, cleaned; comments, other schemes and hosts are skipped.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);

// The name with a number before its extension: "report 3.pdf", "archive 2", " 2.profile".
std::string numbered_name(std::string_view name, std::uint64_t number);
// The user's desktop folder as xdg-user-dir names it, else the home folder's "Desktop".
std::expected<std::filesystem::path, std::string> desktop_dir();
// Moves each path, in order, into the folder (made with its parents when missing) under its own
// name, or the first free numbered one; nothing there is ever replaced. Stops at the first failure.
struct MoveOutcome {
  std::size_t moved = 0;
  std::string error;  // empty when every path was moved
};
MoveOutcome move_into(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths);

// How long a drop and a probe wait for the other side.
struct XdndLimits {
  std::chrono::milliseconds stamp{1000};
  std::chrono::milliseconds status{2000};
  std::chrono::milliseconds finish{20000};
  std::chrono::milliseconds probe{400};
};

// Drops the paths at root position (x, y) of the display: the name of the window that took them,
// or "no_drop_target" / "drop_refused" / another error.
std::expected<std::string, std::string> xdnd_drop(const std::string& display,
                                                  const std::vector<std::filesystem::path>& paths, int x, int y,
                                                  const XdndLimits& limits = {});
// The files of a drag in progress on the display; none when no drag is going on.
std::expected<std::vector<std::filesystem::path>, std::string> xdnd_probe(const std::string& display,
                                                                          const XdndLimits& limits = {});

// The file back end of the X11 source.
class X11Files final : public FileBackend {
 public:
  // The source holds file transfers only through the run, so only a weak reference here.
  explicit X11Files(std::weak_ptr<X11Source> source, XdndLimits limits = {})
      : source_(std::move(source)), limits_(limits) {}
  void cancel_drag() override;
  std::expected<std::string, std::string> deliver(const std::vector<std::filesystem::path>& paths, double nx,
                                                  double ny) override;
  std::string kind() override { return "x11"; }
  std::expected<std::vector<std::filesystem::path>, std::string> probe_drag() override;

 private:
  std::weak_ptr<X11Source> source_;
  XdndLimits limits_;
};

}  // namespace quelby::publisher
