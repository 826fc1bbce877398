// Private files of the owner's Cell folder: whether a path is private to the signed-in account,
// making a folder private, capped reads that refuse links, and whole-file replacement through a
// fresh temporary sibling whose every step names itself in the failure.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quelby::records {

// No private file of the Cell folder comes near this; a bigger one is refused, never read whole.
inline constexpr std::size_t max_private_cell_file_bytes = 4u << 20;

// True when the access list of the path itself (a link is not followed) can be read and lets in no
// account other than the signed-in account, SYSTEM and Administrators.
bool is_private_to_current_user(const std::filesystem::path& path);
// The same for an opened file: what was checked is then read from this descriptor, so a file
// swapped in at the name between the check and the read is never taken for the checked one.
bool is_private_to_current_user(int fd);

// Unless the path is not a link and already carries a protected list granting access only to the
// signed-in account, SYSTEM and Administrators, sets such a list (full access for the three,
// passed on to everything inside a folder).
platform::OsStatus restrict_to_current_user(const std::filesystem::path& path);

// Creates the folder with its missing ancestors and makes it private to the signed-in account;
// failures read "create <what>: <cause>" or "protect <what>: <cause>".
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder, std::string_view what);

// The texts that precede the cause when a step of a replacement fails ("stage Cell setup state: ").
struct PrivateFileSteps {
  std::string stage;
  std::string write;
  std::string sync;
  std::string commit;
};
// "stage <what>: ", "write <what>: ", "sync <what>: ", "commit <what>: ".
PrivateFileSteps private_file_steps(std::string_view what);

// "." + the file's name + "." + process id + "." + nanoseconds since 1970 + ".tmp", beside the file.
std::filesystem::path private_temporary_sibling(const std::filesystem::path& path);

// Replaces the file whole: a new owner-only temporary sibling is created (refused if anything is
// there), written, flushed to disk, closed and moved over the file, and the folder is flushed so
// that the move survives a power loss. A step before the move that fails removes the temporary
// file and leaves the previous file as it was; the failure is the step's text and the system's
// error text. A failing flush of the folder after the move is reported the same way, but the new
// file is in place by then (the move is the point of no return). The parent folder must exist.
std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                      const PrivateFileSteps& steps);

// A replacement whose bytes are already written and flushed beside the file: only the move (which
// takes no new space) and the folder's flush are left. Until committed it changes nothing, and a
// staged file that is dropped uncommitted is removed.
class StagedPrivateFile {
 public:
  StagedPrivateFile(StagedPrivateFile&& other) noexcept;
  StagedPrivateFile& operator=(StagedPrivateFile&& other) noexcept;
  ~StagedPrivateFile();
  // Moves the staged bytes over the file, then flushes the folder. A failed move leaves the
  // previous file (and removes the staged one); a failed flush after it leaves the new file in
  // place, not yet known to survive a power loss, and `committed()` tells the two apart.
  std::expected<void, std::string> commit();
  // The move took place: the file holds the staged bytes, whatever commit() answered.
  bool committed() const noexcept { return committed_; }

 private:
  StagedPrivateFile(std::filesystem::path path, std::filesystem::path temporary, std::string commit_step);
  void discard() noexcept;
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  std::string commit_step_;
  bool committed_ = false;
  friend std::expected<StagedPrivateFile, std::string> stage_private_file(const std::filesystem::path& path,
                                                                         std::string_view bytes,
                                                                         const PrivateFileSteps& steps);
};

// The first steps of `replace_private_file`: the temporary sibling written, flushed and closed.
std::expected<StagedPrivateFile, std::string> stage_private_file(const std::filesystem::path& path,
                                                                std::string_view bytes, const PrivateFileSteps& steps);

// Flushes a file already in place and the folder that holds its name, so that what a reader sees
// now is what a power loss leaves: the step that follows a commit whose folder flush failed.
// Failures read "<step><cause>".
std::expected<void, std::string> flush_private_file(const std::filesystem::path& path, std::string_view step);

// The whole file, never through a link, refused above max_bytes; access denied (5) for a file that
// is not the signed-in account's or root's, or that another account, a group or every account may
// write (through its mode or its access list).
platform::OsResult<std::string> read_private_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = max_private_cell_file_bytes);

// read_private_file of a file that must also be private to the signed-in account (its access list
// lets in no one else), checked on the descriptor the bytes are read from: access denied (5) for a
// file that is not, a folder or a FIFO; the link error for a link; too large (223) past max_bytes.
platform::OsResult<std::string> read_file_private_to_current_user(
    const std::filesystem::path& path, std::size_t max_bytes = max_private_cell_file_bytes);

}  // namespace quelby::records
