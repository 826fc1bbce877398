/*
 * Turns a failed POSIX call's errno into an error that carries a Windows error code and an English
 * sentence for it. Control runs one way: errno is mapped to a code, the code is looked up for its
 * sentence, and the two are stored together in an OsError, whose text joins them for display. An
 * errno without a mapping travels inside the code under a marker bit, which the mapping sets and
 * the lookup strips, so both must agree on that bit. Nothing is cached or shared here; the only
 * outside state read is errno and what strerror answers.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace quelby::platform {

// The code is printed in decimal, so an errno carried under the marker bit shows as a large
// number: on Linux EXDEV (18) becomes 0x20000012 and ends the text with "(os error 536870930)".
std::string OsError::text() const {
  return message + " (os error " + std::to_string(code) + ")";
}

// Several errnos may share one code, so the mapping cannot be undone: after EROFS a caller sees
// only access_denied, the same as after EACCES or EPERM. Code that must tell them apart has to
// look at errno itself.
uint32_t win_code_from_errno(int err) {
  switch (err) {
    case 0: return win_error::success;
    case ENOENT: return win_error::file_not_found;
    case ENOTDIR: return win_error::path_not_found;
    case EACCES:
    case EPERM:
    case EROFS: return win_error::access_denied;
    case EBADF: return win_error::invalid_handle;
    case ENOMEM: return win_error::not_enough_memory;
    case EMFILE:
    case ENFILE: return win_error::too_many_open_files;
    // Both mean that something else is using the file, so they answer sharing_violation and not
    // win_error::busy, which this mapping never gives.
    case EBUSY:
    case ETXTBSY: return win_error::sharing_violation;
    // On Linux EAGAIN is the same number and lands here too; a separate case for it would not
    // compile.
    case EWOULDBLOCK: return win_error::lock_violation;
    // An existing file is reported as already_exists, never as file_exists, so a caller testing
    // for a name collision must compare with the former.
    case EEXIST: return win_error::already_exists;
    case EINVAL: return win_error::invalid_parameter;
    case EPIPE: return win_error::broken_pipe;
    case ENOSPC:
    case EDQUOT: return win_error::disk_full;
    case ENAMETOOLONG: return win_error::filename_exceed_range;
    case ENOTEMPTY: return win_error::dir_not_empty;
    case EISDIR: return win_error::directory;
    case ELOOP: return win_error::cant_resolve_filename;
    case ENOTSUP: return win_error::not_supported;
    // Socket timeouts come here as well, so wsa_timed_out is never the result of an errno.
    case ETIMEDOUT: return win_error::timeout;
    case ECONNREFUSED: return win_error::wsa_connection_refused;
    case ECONNRESET: return win_error::wsa_connection_reset;
    case ECONNABORTED: return win_error::wsa_connection_aborted;
    case ENOTCONN: return win_error::pipe_not_connected;
    case EHOSTUNREACH:
    case ENETUNREACH: return win_error::wsa_host_unreachable;
    case ECANCELED: return win_error::operation_aborted;
    case ENOEXEC: return win_error::bad_exe_format;
    default: return 0x20000000u | static_cast<uint32_t>(err);  // customer bit: an errno without a Windows twin
  }
}

// Any code gets a sentence, zero and unlisted ones included, so a caller need not check for an
// empty text.
std::string system_message(uint32_t code) {
  switch (code) {
    case win_error::success: return "The operation completed successfully.";
    case win_error::invalid_function: return "Incorrect function.";
    case win_error::file_not_found: return "The system cannot find the file specified.";
    case win_error::path_not_found: return "The system cannot find the path specified.";
    case win_error::too_many_open_files: return "The system cannot open the file.";
    case win_error::access_denied: return "Access is denied.";
    case win_error::invalid_handle: return "The handle is invalid.";
    case win_error::not_enough_memory: return "Not enough memory resources are available to process this command.";
    case win_error::invalid_drive: return "The system cannot find the drive specified.";
    case win_error::sharing_violation:
      return "The process cannot access the file because it is being used by another process.";
    case win_error::lock_violation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case win_error::handle_eof: return "Reached the end of the file.";
    case win_error::not_supported: return "The request is not supported.";
    case win_error::bad_netpath: return "The network path was not found.";
    case win_error::bad_net_name: return "The network name cannot be found.";
    case win_error::file_exists: return "The file exists.";
    case win_error::invalid_parameter: return "The parameter is incorrect.";
    case win_error::broken_pipe: return "The pipe has been ended.";
    case win_error::disk_full: return "There is not enough space on the disk.";
    case win_error::invalid_name: return "The filename, directory name, or volume label syntax is incorrect.";
    case win_error::dir_not_empty: return "The directory is not empty.";
    case win_error::busy: return "The requested resource is in use.";
    case win_error::bad_exe_format: return "The file is not a valid application.";
    case win_error::already_exists: return "Cannot create a file when that file already exists.";
    case win_error::filename_exceed_range: return "The filename or extension is too long.";
    case win_error::file_too_large: return "The file size exceeds the limit allowed and cannot be saved.";
    case win_error::bad_pipe: return "The pipe state is invalid.";
    case win_error::pipe_busy: return "All pipe instances are busy.";
    case win_error::no_data: return "The pipe is being closed.";
    case win_error::pipe_not_connected: return "No process is on the other end of the pipe.";
    case win_error::directory: return "The directory name is invalid.";
    case win_error::operation_aborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case win_error::io_pending: return "Overlapped I/O operation is in progress.";
    case win_error::not_found: return "Element not found.";
    case win_error::cancelled: return "The operation was canceled by the user.";
    case win_error::timeout: return "This operation returned because the timeout period expired.";
    case win_error::invalid_acl: return "The access control list (ACL) structure is invalid.";
    case win_error::invalid_sid: return "The security ID structure is invalid.";
    case win_error::reparse_point_encountered:
      return "The object manager encountered a reparse point while retrieving an object.";
    case win_error::cant_resolve_filename: return "The name of the file cannot be resolved by the system.";
    case win_error::wsa_connection_aborted:
      return "An established connection was aborted by the software in your host machine.";
    case win_error::wsa_connection_reset: return "An existing connection was forcibly closed by the remote host.";
    case win_error::wsa_shutdown:
      return "A request to send or receive data was disallowed because the socket had already been shut down in that "
             "direction with a previous shutdown call.";
    case win_error::wsa_timed_out:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time, or established connection failed because connected host has failed to respond.";
    case win_error::wsa_connection_refused:
      return "No connection could be made because the target machine actively refused it.";
    case win_error::wsa_host_unreachable: return "A socket operation was attempted to an unreachable host.";
    // The registry's own codes (registry.hpp names them).
    case 1009: return "The configuration registry database is corrupt.";
    case 1018: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case 1630: return "Data of this type is not supported.";
    default:
      // Reached only by codes not listed above. Taking the bit off 0x20000012 leaves 18, which
      // strerror describes; its text is copied into the returned string at once, since a later
      // strerror call may overwrite it. Any other unlisted code with this bit set is read as an
      // errno too.
      if ((code & 0x20000000u) != 0) return std::strerror(static_cast<int>(code & ~0x20000000u));
      // For example, 12345 gives "Unknown error 12345."
      return "Unknown error " + std::to_string(code) + ".";
  }
}

OsError os_error_from_code(uint32_t code) { return OsError{code, system_message(code)}; }

OsError os_error_from_errno(int err) { return os_error_from_code(win_code_from_errno(err)); }

// Call it directly after the failed call, before anything that may change errno, such as a close
// or a log write. errno is passed on by value, so the string building that follows cannot disturb
// the result.
OsError last_os_error() { return os_error_from_errno(errno); }

}  // namespace quelby::platform
