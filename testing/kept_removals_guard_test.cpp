// Something the host keeps (a release, a runtime, a kept set, a run folder, an instance) is removed
// by a rename aside that the next run finishes (common::remove_kept_path), never deleted in place:
// a deletion cut short would leave part of it under its own name, read later as the whole. This
// test reads the project's own sources and fails when one of them deletes a folder in place
// (remove_all, rmdir, an unlinkat of a folder) outside the short list below. Every single-file
// removal of the shipped sources is known too: a temporary or a rendezvous nobody reads back, or
// something kept whose removal is checked and answered. A removal whose error is never looked at
// (an error code no later line reads, an unlink whose answer is not kept) is listed with why. And no
// step's result is thrown away unsaid: every "(void)" before a write, a store, a removal, a flush
// or a record of the shipped sources is on a list that says why its failure changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::vector<std::string> scanned_folders = {"host",           "platform",  "sorvaned",         "it-helper",
                                                  "consent-prompt", "publisher", "panestream-helper"};

// Each place: a file of the tree, a text the flagged line's code holds, and why it may stay.
using quelby::testing::AllowedPlaces;

// The only places that delete a folder in place, each with why nothing kept is deleted there.
const AllowedPlaces allowed = {
    {{"platform/tree_removal.cpp", "AT_REMOVEDIR"},
     "the one tree walk: behind every removal of a tree, of what was renamed aside or a temporary nobody reads"},
    {{"platform/process.cpp", "rmdir("},
     "job control groups: kernel folders that hold processes, nothing on the disk, removed only when empty"},
    {{"sorvaned/internal/securefile.cpp", "rmdir(fresh"},
     "the empty folder sorvaned just made under a name of its own, when it could not be given its list or renamed in"},
};

// The folders whose single-file removals are each classified below: all that are scanned.
const std::vector<std::string>& single_file_folders = scanned_folders;

// Every single-file removal there (unlink, unlinkat of a file, std::filesystem::remove, C's
// remove), by what it removes.
const AllowedPlaces single_file_removals = {
    // Temporaries and scratch: made by the same code, nothing reads them back.
    {{"platform/files.cpp", "sibling"}, "the one writer's own temporary: a stale one, or after a failed write"},
    {{"platform/files.cpp", "destination"}, "a copy that failed, removed by the copy that made it"},
    {{"platform/files.cpp", "made_here"}, "a file open_with_mode made this moment and could not give its mode: empty"},
    {{"platform/files.cpp", "unlink(copy_name.c_str())"},
     "a second name a torn file's set-aside made a moment before (not the judged file, or its hidden name after "
     "the copy's rename): whatever it names keeps its own name"},
    {{"platform/files.cpp", "unlink(staged.c_str())"},
     "a hidden name a killed set-aside left that is only a second name of the store's file or of a kept copy: "
     "the file keeps those names"},
    {{"platform/files.cpp", "unlink(temporary.c_str())"},
     "this writer's own name in a write in place of a torn file: its new file after a failed step or once a save "
     "made since kept the name, or the judged file taken out of the name, which its copy keeps"},
    {{"platform/files.cpp", "unlink(staging.c_str())"},
     "this writer's own name of the judged file taken off its name, which its copy keeps"},
    {{"platform/files.cpp", "unlink(from.c_str())"},
     "a move where a file system refuses the no-replace rename: the first name of a file just given its second "
     "(the name moved to), a name of this writer's own or one a gone writer left"},
    {{"platform/files.cpp", "unlink(holding.c_str())"},
     "a replace's hidden name left by a kill or a refused give back, once it is only a second name of the file at "
     "the store's name or of a kept copy: the file keeps those names"},
    {{"platform/files.cpp", "unlink(own.name().c_str())"},
     "this writer's own name of a file that the replace's hidden name holds too (checked the same file): the file "
     "keeps that name"},
    {{"platform/files.cpp", "unlink(to.c_str())"},
     "a second name a move to a replace's hidden name made a moment before, where the file system refuses the "
     "no-replace rename: the judged file never left its name, or another writer took it off under a name of its "
     "own, or a save landed over it"},
    {{"platform/files.cpp", "unlink(taken_to->c_str())"},
     "the file a store read and asked removed, taken off its name and checked to be that file; a refused removal "
     "puts it back and is answered"},
    {{"platform/files.cpp", "if (!written) (void)::unlink(path.c_str());"},
     "a new file this writer made a moment before under its own name, whose write failed: bytes never answered "
     "saved"},
    {{"platform/registry.cpp", "temporary"}, "a hive's new lock file that was not exchanged"},
    {{"platform/data_protection.cpp", "temp"}, "a key's temporary before it is linked into place"},
    {{"publisher/screen_e2ee.cpp", "temp"}, "the screen identity's temporary before it is linked into place"},
    {{"platform/tree_removal.cpp", "unlinkat(parent, name, 0)"},
     "the one tree walk: what was renamed aside, a temporary nobody reads, or what a clean-up chose"},
    {{"host/records/private_files.cpp", "temporary"}, "the private writer's own temporary after a failed or dropped write"},
    {{"host/service/host_config.cpp", "temporary"}, "the host configuration's temporary after a failed write"},
    {{"host/service/host_config.cpp", "remove_own_file(copy)"},
     "at a forget, the kept copy of an earlier torn configuration, which may hold the key being forgotten; a "
     "removal that fails is answered"},
    {{"host/service/owner.cpp", "temporary"}, "the owner record's temporary after a failed write or rename"},
    {{"host/update/update_files.cpp", "remove(temp"}, "the update files' writer's own temporary after a failed write"},
    {{"host/update/update_files.cpp", "remove(path, ec)"},
     "a stale temporary before the update files' writer makes it anew (a folder stays and fails the create; one "
     "that cannot be looked at or removed fails the write with its cause)"},
    {{"host/update/update_schedule.cpp", "remove(temp"}, "the booking request's temporary after a failed write"},
    {{"host/update/app_update.cpp", "unlink(entry.path()"}, "earlier staged installers in the staging folder"},
    {{"host/computers/linux_image_records.cpp", "temporary"}, "the install record's temporary after a failed write"},
    {{"host/computers/linux_image_init.cpp", "key"},
     "the guest host key's files, read into the seed's texts; one that stays goes with the private seed folder"},
    {{"host/packs/runtime_pack.cpp", "(void)platform::remove_own_file(path); }"},
     "a download's own partial file that failed its check (a FIFO or device at its name stays)"},
    {{"host/packs/runtime_pack.cpp", "unlink(entry.path()"},
     "stale partial downloads of no running download (a locked one is in use and stays)"},
    {{"host/packs/runtime_pack.cpp", "remove_own_file(entry.path())"},
     "what is no plain file at a stale partial's name: a link goes; a folder, FIFO, socket or device stays"},
    {{"host/cell/hosted_backup.cpp", "remove(path, ignored)"}, "the staged encrypted backup once its upload ended"},
    {{"host/uninstall/factory_uninstall.cpp", "remove(staged"}, "the staged encrypted backup once its upload ended"},
    {{"host/service/temp_cleanup.cpp", "entry.path()"}, "old files in the service's temporary folders"},
    {{"host/foundation/signal_records.cpp", "unlink(temp"}, "the signals writer's temporary after a failed write"},
    {{"host/foundation/signal_records.cpp", "unlink(untagged"},
     "an earlier build's signals temporary, named without its writer, once older than any write takes"},
    {{"it-helper/state.cpp", "unlinkat(folder.get(), temp"}, "the state writer's own temporary: a stale one, or after a failed write"},
    {{"it-helper/journal.cpp", "locked_temporary_name"}, "temporaries a journal writer killed half-way left"},
    {{"host/shell/test_page.hpp", "remove(file)"}, "a page test's screenshot before it is taken again; built into tests only"},
    // Rendezvous: sockets, FIFOs, lock files and instance marks that hold no kept content.
    {{"platform/pipe.cpp", "unlinkat(folder, name.c_str()"},
     "a socket name judged to go, where no sweep folder could be had to move it aside first; one that fails is "
     "kept for the next sweep"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), aside.c_str()"},
     "a socket name judged to go, once moved aside and found to be the very file judged; one that fails is kept "
     "for the next sweep, and left in the sweep folder for a later process"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), name.c_str()"},
     "a socket name a removal moved aside and could not take from there, once nothing holds it"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), entry->c_str()"},
     "the record of a gone process's note once its sweep is done: an empty file that holds no content"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), record_.c_str()"},
     "the record of a note whose sweep is done: an empty file that holds no content"},
    {{"platform/scheduled_tasks.cpp", "hosted_file("}, "a hosted instance's mark: its lock says what runs"},
    {{"platform/service_manager.cpp", "lock_path(key)"},
     "the service host's lock file, removed only while its lock is held; taken again by the next host"},
    {{"platform/service_manager.cpp", "control_path"}, "the service host's control socket"},
    {{"platform/service_manager.cpp", "unlink(path.c_str());"}, "a stale control socket before the host binds its own"},
    {{"platform/named_event.cpp", "unlink(path_"}, "the event's own file, by the process that made it"},
    {{"publisher/agent_feedback.cpp", "unlink(path"}, "the feedback socket: a stale one, or its own when it stops"},
    {{"platform/power_requests.cpp", "remove(path_"},
     "a power request naming its process and start: read as gone once the process is, whatever the removal did"},
    {{"host/shell/single_instance.cpp", "socket_path"}, "the single instance's socket: a stale one, or its own at the end"},
    // Kept: the removal is checked, and its failure answered (or logged where nothing waits).
    {{"platform/files.cpp", "note_path("}, "the note that an account has no folder, answered"},
    {{"host/shell/single_instance.cpp", "unlinkat(held.fd, lock_name.c_str(), 0)"},
     "another account's file at the shell's lock name, left while the folder was open to it: answered"},
    {{"platform/scheduled_tasks.cpp", "unlink(path.c_str()) != 0 && errno != ENOENT"},
     "a task's own file at one of its names (its records, log, end channel, a lock it holds), answered; what is no "
     "file of the task's stays, answered naming it"},
    {{"platform/service_manager.cpp", "remove_own_file(whole_key_config_path(key))"},
     "an earlier build's record of a service once the shortened one is written, answered"},
    {{"platform/service_manager.cpp", "remove_own_file(read.path)"},
     "a service record read a moment before, once written again under its shortened name, answered"},
    {{"platform/service_manager.cpp", "remove_own_file(earlier_whole)"},
     "an earlier build's record beside a taken one, answered"},
    {{"platform/credentials.cpp", "remove_own_file(file)"}, "a deleted credential, answered"},
    {{"platform/files.cpp", "const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0;"},
     "remove_own_file's removal of a name a setting, an argument or the environment chose, once a device, FIFO or "
     "socket there is refused: its failure is answered to the caller, which answers or logs it"},
    {{"platform/files.cpp", "if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};"},
     "remove_own_file's path that ends in a slash, \".\" or \"..\": a folder's, refused and answered to the caller"},
    {{"sorvaned/cmd/commands.cpp", "grant_path"}, "a spent enrolment grant, answered"},
    {{"publisher/window_fitter.cpp", "s_.path"}, "saved window geometry with nothing left to keep, logged"},
    {{"host/common/daemon_update_status.cpp", "remove_own_file("}, "the restart intent (logged) and a reported file, answered"},
    {{"host/common/launch_agent.cpp", "remove_own_file(path)"}, "a launch agent's file, answered"},
    {{"host/records/cell_private_paths.cpp", "remove_own_file(path)"}, "a file that was not there before a change, answered"},
    {{"host/update/update_runner.cpp", "kept_result"}, "the run's kept result once told and closed, logged"},
    {{"host/update/windows_update.cpp", "kept_result_file"}, "a told run's kept result, logged"},
    {{"host/update/windows_update.cpp", "remove_own_file(note)"}, "the drain note, logged and cleared again at every pass"},
    {{"host/update/windows_update.cpp", "remove_own_file(copy)"},
     "the copy of a runner that did not start, removed before the state is set back so that no later start "
     "resumes the run; a removal that fails is logged with its cause"},
    {{"host/update/update_runner.cpp", "remove_own_file(copy)"},
     "the runner's own copy, once its result after an installer could be neither kept nor told, so that no "
     "runner resumes the run; a removal that fails is logged with its cause"},
    {{"host/update/update_files.cpp", "remove_own_file(update_status_due_path(state_dir))"},
     "the note of a status due, once the status it owed is written or owed no more; a removal that fails is "
     "logged, and the note is judged again (its status written or not) by the next recording"},
    {{"host/update/update_schedule.cpp", "remove_own_file(path)"}, "the owner's update request, answered"},
    {{"host/update/update_schedule_store.cpp", "schedule_file_name"}, "the booking, answered"},
    {{"host/packs/runtime_pack.cpp", "remove_own_file(path)"}, "a link, folder or another account's file at a partial's name, answered"},
    {{"host/packs/training_runtime.cpp", "status_file"}, "a removed runtime's status, logged and tried again"},
    {{"host/packs/voice_installer.cpp", "remove_own_file(path)"}, "the voice rollback record, answered"},
    {{"host/cell/cell_recovery.cpp", "remove_own_file(*path)"}, "the discarded recovery's setup state, answered"},
    {{"host/cell/cell_runtime.cpp", "\"previous\""}, "the previous runtime pointer, answered"},
    {{"host/cell/cell_secrets_store.cpp", "remove_own_file(*path)"}, "a Cell's sealed credential under its lock, answered"},
    {{"host/cell/served_cell_replacement.cpp", "remove_own_file(id)"},
     "a kept copy's Cell id after its rename aside failed; when it stays the copy is marked as given up, or the "
     "drop answers its failure"},
    {{"host/cell/served_cell_replacement.cpp", "given_up_beside"},
     "the mark beside a given-up copy, once the copy is gone or before a new copy takes its name, answered"},
    {{"host/cell/supervisor_install.cpp", "remove_own_file(marker)"}, "the kept set's marker, answered"},
    {{"host/service/daemon_release.cpp", "remove_own_file(pointer)"}, "the trial release pointer, answered"},
    {{"host/service/install_service.cpp", "daemon_root"}, "a release pointer put back to none, answered"},
    {{"host/service/macos_daemon_update.cpp", "marker"}, "the daemon update marker, answered"},
    {{"host/service/macos_host_service.cpp", "remove_own_file(marker)"}, "the release marker once verified, answered"},
    {{"host/service/removal_leftovers.cpp", "remove_own_file(file)"},
     "the list of what an earlier elevated removal left, no word about this run: its failure is answered"},
    {{"host/service/uninstall_service.cpp", "remove(folder, ec)"}, "the emptied private network folder, answered"},
    {{"host/uninstall/elevated_removal.cpp", "remove(parent"},
     "the service folders' parent, only when empty: one that holds anything else stays, as meant"},
    {{"it-helper/state.cpp", "unlinkat(dir->get(), name"}, "a state file, answered"},
    {{"sorvaned/internal/securefile.cpp", "remove_own_file(path)"},
     "a name in a folder the daemon's arguments name (remove_state_file), answered to the caller, which answers it "
     "or, where nothing waits on it (a rollback, a temporary), logs it"},
};

// Every result a shipped source throws away with "(void)" on a call that writes, stores, removes,
// flushes or records, each with why its failure loses nothing (a temporary's removal, by its
// name, and the C library's stream writes of console and log lines are no such result).
const AllowedPlaces dropped_results = {
    // Said already: the call itself logs or answers its failure, and a later run does it again.
    {{"host/packs/runtime_pack.cpp", "(void)platform::remove_own_file(path); }"},
     "a download's partial that failed its check: the failure is the download's answer, and a partial that stays "
     "is resumed only after its digest is taken again, or swept; a FIFO or device at the name stays"},
    {{"host/packs/runtime_pack.cpp", "(void)platform::remove_own_file(entry.path())"},
     "what is no plain file at a stale partial's name: a link goes, a folder, FIFO, socket or device stays, and "
     "the next sweep meets it again"},
    {{"platform/scheduled_tasks.cpp", "(void)remove_own_file(hosted_file(**folder"},
     "root's record of an instance that ended: the instance lock says what runs, and the next start removes a "
     "stale one again before it writes its own, a write that refuses what is no file and answers it"},
    {{"platform/scheduled_tasks.cpp", "(void)remove_own_file(hosted_file(folder"},
     "root's stale record of an ended instance before a start: the start's write of its own record at the name "
     "next refuses what is no file and answers it"},
    {{"platform/service_manager.cpp", "(void)remove_own_file(lock_path(key))"},
     "the service host's lock file, removed only while its lock is held: one that stays is the lock file the next "
     "host locks again"},
    {{"platform/process.cpp", "remove_unheld_pipes_new_since(note, until)"},
     "the count of names a job's end swept: a removal that failed is kept and tried again at the next sweep of "
     "that folder, and the next listen of the name replaces it"},
    {{"platform/pipe.cpp", "remove_judged_name(folder.get(), file, now, sweeps)"},
     "a server's own name at its end: one that stays is a name nobody holds, replaced by the next listen of it"},
    {{"platform/pipe.cpp", "remove_aside(folder, account, *entry, nullptr)"},
     "a name a gone process moved aside: one that stays is met again by the next note or listen of the account"},
    {{"platform/pipe.cpp", "remove_judged_name(folder.get(), name->name, held_stat, sweeps)"},
     "a stopped server's name at its group's end: one that stays is a name nobody holds once the group ended, "
     "swept by the group's end (its note) or replaced by the next listen of the name"},
    {{"host/update/update_runner.cpp", "remove_pipe_names_let_go(names)"},
     "the count of names the ended leftovers held: a removal that failed is kept and tried again at the next "
     "sweep of that folder, and the next listen of the name replaces it"},
    {{"host/update/boot_task.cpp", "remove_pipe_names_let_go(names)"},
     "the count of names the closed programs held: a removal that failed is kept and tried again at the next "
     "sweep of that folder, and the next listen of the name replaces it"},
    {{"platform/files.cpp", "unlink(copy_name.c_str())"},
     "a second name just made that is not the judged file (or the hidden one after the copy's rename): one that "
     "stays is a further name of a file that keeps its own, nothing lost, and the answer is the same either way"},
    {{"platform/files.cpp", "unlink(staged.c_str())"},
     "a hidden second name of the store's file or of a kept copy: one that stays is tried again by the next "
     "set-aside, nothing lost"},
    {{"platform/files.cpp", "unlink(temporary.c_str())"},
     "this writer's own name in a write in place of a torn file: one that stays is a leftover beside the file, "
     "nothing lost (the judged file keeps its copy's name)"},
    {{"platform/files.cpp", "unlink(staging.c_str())"},
     "this writer's own name of the judged file, which keeps its copy's name: one that stays is a leftover"},
    {{"platform/files.cpp", "unlink(holding.c_str())"},
     "a second name of the store's file or of a kept copy at a replace's hidden name: one that stays is given back "
     "or kept by the next read, nothing lost"},
    {{"platform/files.cpp", "unlink(to.c_str())"},
     "a second name just made at a replace's hidden name, where the name no longer held the judged file or the move "
     "off it failed: one that stays is given back or kept by the next read, nothing lost, and the answer is the same"},
    {{"platform/files.cpp", "unlink(own.name().c_str())"},
     "this writer's own name of a file the replace's hidden name holds too: one that stays is a second name the "
     "next sweep drops, nothing lost"},
    {{"platform/files.cpp", "unlink(from.c_str())"},
     "the first name of a file a move gave a second name where the no-replace rename is refused: one that stays "
     "is a further name of it, nothing lost, swept as the leftover of a gone writer it is"},
    {{"platform/files.cpp", "if (!written) (void)::unlink(path.c_str());"},
     "a new file whose write failed, which the write's failure answers: one that stays is a writer's temporary, "
     "swept once its writer is gone"},
    {{"host/cell/cell_supervisor.cpp", "flush_signals"}, "the process is ending: the flush logs its own failure"},
    {{"host/shell/desktop_app.cpp", "close_signal_store"},
     "the program is ending: the close's write says its own failure with its cause and the loss of what it could "
     "not write, this run's since the last write that held"},
    {{"host/cell/cell_supervisor.cpp", "close_signal_store"},
     "the supervisor is ending: the close's write says its own failure with its cause, and the close the loss"},
    {{"host/foundation/signals.cpp", "close_signal_store_at_end()"},
     "a termination signal is ending the process: the close's write says its own failure with its cause, and the "
     "close the loss"},
    {{"host/foundation/signal_records.cpp", "unlink(untagged"},
     "an earlier build's signals temporary, named without its writer: one that stays is only left over, as the "
     "writer no longer writes through that name"},
    {{"host/foundation/signals.cpp", "(void)flush_signals()"},
     "a change after a close that failed: the flush says its own failure, and the next change writes again"},
    {{"host/shell/command_dispatch.cpp", "record_it_care_ownership_if_changed"},
     "answers whether a background record was started, no failure; a change not recorded is met again"},
    {{"host/update/update_schedule_store.cpp", "leave_update_request"},
     "the booking is stored; a request not refreshed is written to standard error and again at the next tick"},
    {{"host/update/update_tick.cpp", "forget_schedule_if_current"},
     "each tick: a booking that cannot go is kept, logged, and tried again at the next tick"},
    {{"host/update/update_tick.cpp", "clear_schedule_if_current"},
     "each tick: a booking that cannot go is kept, logged, and tried again at the next tick"},
    {{"host/update/update_tick.cpp", "leave_request_if_current"}, "each tick: a request not refreshed is logged"},
    {{"host/update/update_tick.cpp", "refresh_request_if_current"}, "each tick: a request not refreshed is logged"},
    {{"host/packs/pack_install.cpp", "restore_interrupted_pack_runtimes"},
     "answers the runtimes put back, no failure: a rollback copy that stays is looked at again at the next install"},
    {{"host/packs/compute_pack_sync.cpp", "restore_interrupted_pack_runtimes"},
     "answers the runtimes put back, no failure: a rollback copy that stays is looked at again at the next sync"},
    {{"host/packs/exo_runtime.cpp", "remove_earlier_exo_releases"},
     "answers the releases removed; one that cannot go is logged and removed again after the next installation"},
    {{"host/packs/compute_pack_sync.cpp", "prune_training_runtimes"},
     "answers the releases removed; one that cannot go is logged and pruned again at the next sync"},
    {{"platform/service_manager.cpp", "remove_read_service_files"},
     "the host is ending: an entry that stays marked is removed by the next look, which answers its failure"},
    {{"platform/scheduled_tasks.cpp", "(void)remove_own_task_file(instance_info_path"},
     "an instance's mark: the instance lock says what runs, and the next run removes a stale one again"},
    {{"platform/scheduled_tasks.cpp", "(void)remove_own_task_file(end_channel_path"},
     "the end channel's FIFO of an instance that ended: the next host removes it before it makes its own, and "
     "answers what it cannot remove"},
    {{"platform/scheduled_tasks.cpp", "(void)remove_task_leftovers"},
     "a deleted task's files as its last instance ends: nobody waits on the host's end, and what stays is no "
     "file of the task's (the principal's own) or a removal the disk refused"},
    {{"it-helper/realsys.cpp", "prune_"},
     "the disk clean-up: each entry that was to go and stayed is counted skipped in the tally it answers"},
    // Removals finished later: what a rename aside left, or a kept copy, goes at the next run.
    {{"host/cell/served_cell_replacement.cpp", "finish_removal"},
     "what a removal cut short left aside; nothing reads it"},
    {{"host/cell/served_cell_replacement.cpp", "drop_given_up_mark_beside"},
     "a mark beside a copy that is gone marks nothing; the next copy removes it, answered, before it takes the name"},
    {{"host/cell/served_cell_replacement.cpp", "remove_kept_path"},
     "a copy without its Cell's id is no copy; the next settlement removes what stays"},
    {{"host/cell/supervisor_install.cpp", "finish_removal"}, "what a removal cut short left aside; nothing reads it"},
    {{"host/cell/supervisor_install.cpp", "drop_kept_set"},
     "nothing changed yet: a kept set that stays matches the files, and putting it back changes nothing"},
    {{"host/computers/linux_image_tasks.cpp", "finish_removal"}, "what a removal cut short left aside; nothing reads it"},
    {{"host/service/uninstall_service.cpp", "finish_removal"},
     "what a removal cut short left aside; the removal that follows answers its own failure"},
    {{"host/packs/voice_installer.cpp", "remove_kept_path"},
     "a replaced runtime goes by a rename aside that the next start or setup finishes"},
    {{"host/packs/voice_installer.cpp", "drop_rollback_record"},
     "a rollback record naming an update never installed, or one put back; a record left behind is dropped later"},
    {{"host/update/app_update.cpp", "::unlink(entry.path()"},
     "earlier staged installers: one that stays makes the new one's exclusive create fail, which is answered"},
    // Rollbacks after the failure that is the answer: what does not go back is put back from the
    // kept set by the caller or the next start.
    {{"host/cell/supervisor_install.cpp", "restore_file"},
     "a task that did not start: the answer is the failure, and the kept set puts the definition back"},
    {{"host/cell/supervisor_install.cpp", "restore_cell_secrets"},
     "a configuration that could not be written: the kept set puts the secrets back"},
    {{"host/cell/supervisor_refresh.cpp", "delete_supervisor_task"},
     "both: a Cell's removal, before anything of the Cell goes (a task neither disabled nor deleted refuses the "
     "removal), and a reset past its point of no return, whose stop disabled the task: a task only its delete leaves "
     "starts nothing and the next installation replaces it; said in the app log by the delete"},
    {{"host/cell/managed_return.cpp", "staged->commit()"},
     "the copy is gone; a state still naming it only has the next run remove nothing and store this"},
    // Read back and said: the caller checks what the step should have done.
    {{"host/uninstall/windows_uninstall.cpp", "clear_stored_credentials"},
     "the credentials are listed again afterwards and each one left is said"},
    {{"host/uninstall/windows_uninstall.cpp", "delete_credential"},
     "the credentials are listed again afterwards and each one left is said"},
    {{"host/uninstall/windows_uninstall.cpp", "write_login_item"},
     "open at login is read again afterwards and said when still on"},
    {{"host/clients/coordinator.cpp", "clear_stored_credentials"},
     "a step-up: the answer asks to sign in again, and a token left is refused the same way"},
    {{"sorvaned/cmd/commands.cpp", "forget_enrollment_answer"},
     "an answer the engine refused: one that stays is refused again and forgotten at the next run"},
    {{"platform/files.cpp", "note_fallback"}, "a note that only saves a listing; the folder is found again without it"},
    {{"platform/files.cpp", "::fsync(file->get())"}, "the note that an account has no folder: a hint, found again"},
    {{"platform/files.cpp", "sync_folder(where->path)"}, "the note that an account has no folder: a hint, found again"},
    {{"platform/registry.cpp", "::unlink(temporary"}, "a hive's new lock file that was not exchanged"},
    {{"platform/registry.cpp", "::fsync(fd)"},
     "a journal line cut off in place, the last way to take back a write already answered failed"},
    // No file: messages on a connection, windows and power requests.
    {{"host/cell/supervisor_pipe.cpp", "write_bounded"}, "an answer on a pipe whose client may be gone"},
    {{"publisher/room_client.cpp", "socket->write"}, "a message on a connection, not a file"},
    {{"publisher/room_client.cpp", "resumed.write"}, "messages on a connection, not a file"},
    {{"publisher/window_fitter.cpp", "restore_locked"}, "a window's geometry put back on the screen, not a file"},
    {{"panestream-helper/cast_session.cpp", "request_->clear"}, "a power request, gone with the process"},
};

// Every removal whose error nobody looks at: an error code that no later line of its block reads
// (or that the next call sets again), or an unlink, unlinkat or C remove standing alone as a
// statement. Each says why a removal that fails loses nothing and strands nothing anyone reads.
const AllowedPlaces unread_removal_errors = {
    // A writer's own temporary after its write failed: the write's failure is the answer, and a
    // temporary that stays is swept by the next write of the same file or of its folder.
    {{"host/computers/linux_image_records.cpp", "temporary"}, "the install record's temporary after a failed write"},
    {{"host/records/private_files.cpp", "temporary"}, "the private writer's temporary after a failed or dropped write"},
    {{"host/service/host_config.cpp", "temporary"}, "the host configuration's temporary after a failed write"},
    {{"host/service/owner.cpp", "temporary"}, "the owner record's temporary after a failed write or rename"},
    {{"host/update/update_files.cpp", "remove(temp"}, "the update files' temporary after a failed write"},
    {{"host/update/update_schedule.cpp", "remove(temp"}, "the update request's temporary after a failed write"},
    {{"host/foundation/signal_records.cpp", "unlink(temp"}, "the signals writer's temporary after a failed write"},
    {{"platform/files.cpp", "sibling"}, "the one writer's temporary after a failed write"},
    {{"platform/files.cpp", "destination"}, "a copy that failed, removed by the copy that made it"},
    {{"platform/files.cpp", "made_here"}, "a file open_with_mode made this moment and could not give its mode: empty"},
    {{"platform/data_protection.cpp", "unlink(temp"}, "a key's temporary: a killed creator's, or after a failed link"},
    {{"publisher/screen_e2ee.cpp", "unlink(temp"}, "the screen identity's temporary after a failed link"},
    {{"it-helper/state.cpp", "unlinkat(folder.get(), temp"}, "the state writer's temporary: a stale one, or after a failed write"},
    // Staged or scratch files whose work ended either way; nothing reads them back.
    {{"host/computers/linux_image_init.cpp", "key"},
     "the guest host key's files, read into the seed's texts; one that stays goes with the private seed folder"},
    {{"host/cell/hosted_backup.cpp", "remove(path, ignored)"}, "the staged encrypted backup once its upload ended"},
    {{"host/uninstall/factory_uninstall.cpp", "remove(staged"}, "the staged encrypted backup once its upload ended"},
    // Sweeps of what writers that are gone left: one that stays is met again by the next sweep.
    {{"host/packs/runtime_pack.cpp", "unlink(entry.path()"}, "stale partial downloads of no running download"},
    {{"host/service/temp_cleanup.cpp", "entry.path()"}, "old files in the service's temporary folders"},
    {{"it-helper/journal.cpp", "locked_temporary_name"}, "temporaries a journal writer killed half-way left"},
    // Rendezvous: a stale one that stays makes the next bind or create fail, which is answered.
    {{"host/shell/single_instance.cpp", "socket_path"}, "the single instance's socket: a stale one, or its own at the end"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), entry->c_str()"},
     "the record of a gone process's note once its sweep is done; one that stays has the next look sweep again"},
    {{"platform/pipe.cpp", "unlinkat(sweeps.get(), record_.c_str()"},
     "the record of a note whose sweep is done; one that stays has a later process sweep again once this one is "
     "gone, which removes nothing held"},
    {{"platform/named_event.cpp", "unlink(path_"}, "the event's own file, by the process that made it"},
    {{"platform/power_requests.cpp", "remove(path_"}, "a power request: read as gone once its process is"},
    {{"platform/service_manager.cpp", "control_path"}, "the service host's control socket"},
    {{"platform/service_manager.cpp", "unlink(path.c_str());"}, "a stale control socket before the host binds its own"},
    {{"publisher/agent_feedback.cpp", "unlink(path"}, "the feedback socket, its own, when it stops"},
    // An empty folder, and only when empty: what stays holds something else.
    {{"host/uninstall/elevated_removal.cpp", "remove(parent"},
     "the service folders' parent, only when empty: one that holds anything else stays, as meant"},
};

bool shipped_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cpp" && path.extension() != ".hpp" && path.extension() != ".h") return false;
  if (name.ends_with("_test.cpp") || name.find("_for_tests.") != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == "fuzz" || part == "node_modules" || part == "build" || part == "test_service" ||
        part == "test_helper")
      return false;
  }
  return true;
}

using quelby::testing::code_of;
using quelby::testing::has_word;

// What on the line deletes a folder in place, or empty. Comments are not code; a text naming the
// call counts, kept strict.
std::string in_place_removal(const std::string& line) {
  const std::string code = code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return {};
  if (has_word(code, "remove_all")) return "remove_all";
  if (has_word(code, "rmdir")) return "rmdir";
  if (has_word(code, "AT_REMOVEDIR")) return "unlinkat of a folder";
  return {};
}

// What on the line removes one file, or empty: unlink, unlinkat of a file, the filesystem
// library's remove and C's remove. Comments are not code.
std::string single_file_removal(const std::string& line) {
  const std::string code = code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return {};
  if (has_word(code, "AT_REMOVEDIR")) return {};
  if (has_word(code, "unlink")) return "unlink";
  if (has_word(code, "unlinkat")) return "unlinkat";
  // The platform's removal at a chosen name, called (its definition and declaration remove nothing).
  if (const auto at = code.find("remove_own_file("); at != std::string::npos && quelby::testing::word_at(code, at, 15) &&
                                                     code.find("OsStatus remove_own_file(") == std::string::npos)
    return "remove_own_file";
  for (std::size_t at = code.find("remove("); at != std::string::npos; at = code.find("remove(", at + 1)) {
    if (!quelby::testing::word_at(code, at, 6)) continue;
    // A member's remove, or the algorithm, removes no file.
    if (at >= 1 && code[at - 1] == '.') continue;
    if (at >= 2 && code.compare(at - 2, 2, "->") == 0) continue;
    if (at >= 5 && code.compare(at - 5, 5, "std::") == 0) continue;
    return "remove";
  }
  return {};
}

// The name of the call whose result the line throws away with "(void)", when that name says it
// writes, stores, removes, flushes or records something; or empty.
std::string dropped_result(const std::string& line) {
  static const std::vector<std::string> verbs = {"write", "save",   "store",  "remov", "drop",  "commit", "flush",
                                                 "sync",  "unlink", "restor", "forget", "clear", "leave",  "delete",
                                                 "prune", "note",   "record", "rename", "phase", "refresh"};
  const std::string code = code_of(line);
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = code.find("(void)"); at != std::string::npos; at = code.find("(void)", at + 1)) {
    // The call: names joined by "::", "." or "->", up to its "(".
    std::size_t i = at + 6;
    std::string name;
    while (i < code.size()) {
      if (code[i] == ' ') {
        ++i;
      } else if (code.compare(i, 2, "::") == 0 || code.compare(i, 2, "->") == 0) {
        i += 2;
      } else if (code[i] == '.') {
        ++i;
      } else if (name_char(code[i])) {
        name.clear();
        while (i < code.size() && name_char(code[i])) name += code[i++];
      } else {
        break;
      }
    }
    if (i >= code.size() || code[i] != '(' || name.empty()) continue;
    if (name.find("temporar") != std::string::npos || name == "fwrite" || name == "fflush") continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& verb : verbs)
      if (lower.find(verb) != std::string::npos) return name;
  }
  return {};
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_identifier(const std::string& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The arguments of the call whose "(" stands at `open` of line `at` (a call may run over a few
// lines), and where its ")" is.
struct CallArguments {
  std::vector<std::string> arguments;
  std::size_t line = 0;
  std::size_t after = 0;  // the column after the ")"
  bool closed = false;
};

CallArguments arguments_of(const std::vector<std::string>& lines, std::size_t at, std::size_t open) {
  CallArguments call;
  std::string current;
  int depth = 0;
  std::size_t line = at;
  std::string code = code_of(lines[at]);
  for (std::size_t i = open;; ++i) {
    if (i >= code.size()) {
      if (++line >= lines.size() || line > at + 3) return call;
      code = code_of(lines[line]);
      i = static_cast<std::size_t>(-1);
      current += ' ';
      continue;
    }
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        call.arguments.push_back(trimmed(current));
        call.line = line;
        call.after = i + 1;
        call.closed = true;
        return call;
      }
    } else if (c == ',' && depth == 1) {
      call.arguments.push_back(trimmed(current));
      current.clear();
      continue;
    }
    current += c;
  }
}

// Whether the error code `name` a call set is looked at before its block ends: the first later
// mention reads it, rather than handing it to another call to set again or declaring it anew.
bool error_code_read_later(const std::vector<std::string>& lines, std::size_t line, std::size_t from,
                           const std::string& name) {
  int depth = 0;
  for (std::size_t l = line; l < lines.size(); ++l) {
    const std::string code = code_of(lines[l]);
    for (std::size_t i = l == line ? from : 0; i < code.size(); ++i) {
      if (code[i] == '{') {
        ++depth;
      } else if (code[i] == '}') {
        if (--depth < 0) return false;
      } else if (code.compare(i, name.size(), name) == 0 && quelby::testing::word_at(code, i, name.size())) {
        const std::string before = trimmed(code.substr(0, i));
        const std::string after = trimmed(code.substr(i + name.size()));
        if (before.ends_with("error_code")) return false;
        return !(before.ends_with(",") && after.starts_with(")"));
      }
    }
  }
  return false;
}

// What on the line removes something without looking at the removal's error, or empty: a
// filesystem removal whose error code no later line reads, or an unlink, unlinkat or C remove
// that stands alone as a statement. A "(void)" is the dropped results' list's; the filesystem
// library's removals without an error code throw theirs.
std::string unread_removal_error(const std::vector<std::string>& lines, std::size_t at) {
  const std::string code = code_of(lines[at]);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return {};
  for (const std::string name : {"remove_all", "remove", "unlinkat", "unlink"}) {
    for (std::size_t pos = code.find(name); pos != std::string::npos; pos = code.find(name, pos + 1)) {
      const std::size_t open = pos + name.size();
      if (!quelby::testing::word_at(code, pos, name.size()) || open >= code.size() || code[open] != '(') continue;
      if ((pos >= 1 && code[pos - 1] == '.') || (pos >= 2 && code.compare(pos - 2, 2, "->") == 0)) continue;
      const CallArguments call = arguments_of(lines, at, open);
      if (!call.closed) continue;
      if ((name == "remove" || name == "remove_all") && call.arguments.size() == 2) {
        const std::string error = call.arguments[1];
        if (is_identifier(error) && !error_code_read_later(lines, call.line, call.after, error))
          return name + ": the error code " + error + " is never read";
        continue;
      }
      if (name == "remove_all") continue;
      std::string before = trimmed(code.substr(0, pos));
      if (before.ends_with("::")) before = trimmed(before.substr(0, before.size() - 2));
      if (before.ends_with("(void)")) continue;
      const bool statement = before.empty() || before.ends_with(")") || before.ends_with("{") ||
                             before.ends_with(";") || before == "else" || before.ends_with(" else");
      // A name in front is a namespace's removal (which throws) or a use of the answer ("return").
      if (!statement) continue;
      if (trimmed(code_of(lines[call.line]).substr(call.after)).starts_with(";"))
        return name + ": its answer is never looked at";
    }
  }
  return {};
}

TEST(KeptRemovals, TheClassifierTellsInPlaceRemovalsFromOthers) {
  struct Case {
    std::string line;
    bool removal;
  };
  const std::vector<Case> cases = {
      {R"(  std::filesystem::remove_all(folder, ec);)", true},
      {R"(  fs::remove_all(path);)", true},
      {R"(  if (::rmdir(folder.c_str()) != 0) return;)", true},
      {R"(  ::unlinkat(dir, name, AT_REMOVEDIR);)", true},
      {R"(  void remove_all_quietly(const fs::path& path);)", false},  // another word
      {R"(  if (auto left = common::remove_kept_path(folder)) return left;)", false},
      {R"(  fs::remove(folder / "marker", ec);)", false},
      {R"(  // remove_all would leave half a release under its name)", false},
      {R"(#include <cstdio> // rmdir)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!in_place_removal(c.line).empty(), c.removal) << c.line;
}

// A flag that reads the line at `at` of a file's `lines` (and, when it needs to, the lines after).
using LineFlag = std::function<std::string(const std::vector<std::string>& lines, std::size_t at)>;

LineFlag of_line(std::string (*flag)(const std::string&)) {
  return [flag](const std::vector<std::string>& lines, std::size_t at) { return flag(lines[at]); };
}

// The shipped sources under `folders` of `tree`, through the guards' shared reader: the lines
// `flag` takes that no entry of `listed` allows, an entry allowing a line whose code (never its
// comment) holds the entry's text.
quelby::testing::GuardReading read_removals(const fs::path& tree, const std::vector<std::string>& folders,
                                            const LineFlag& flag, const AllowedPlaces& listed) {
  for (const auto& folder : folders) EXPECT_TRUE(fs::is_directory(tree / folder)) << tree / folder;
  const auto wanted = [&](const fs::path& relative) {
    return !relative.empty() && std::find(folders.begin(), folders.end(), relative.begin()->string()) != folders.end() &&
           shipped_source(relative);
  };
  return quelby::testing::read_sources(
      tree, wanted, listed,
      [&](const fs::path&, const std::vector<std::string>& lines) {
        std::vector<std::size_t> numbers;
        for (std::size_t at = 0; at < lines.size(); ++at)
          if (!flag(lines, at).empty()) numbers.push_back(at + 1);
        return numbers;
      },
      quelby::testing::MatchIn::code);
}

quelby::testing::GuardReading read_removals(const std::vector<std::string>& folders, const LineFlag& flag,
                                            const AllowedPlaces& listed) {
  return read_removals(fs::path(QUELBY_TREE), folders, flag, listed);
}

// The list stays short and true: every entry still names a place that needs it.
void expect_every_entry_needed(const quelby::testing::GuardReading& reading, const AllowedPlaces& listed) {
  for (const auto& [place, why] : listed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

std::string listing_of(const std::vector<std::string>& found) {
  std::ostringstream listing;
  for (const auto& place : found) listing << "  " << place << "\n";
  return listing.str();
}

TEST(KeptRemovals, NoSourceOutsideTheShortListDeletesAFolderInPlace) {
  const auto reading = read_removals(scanned_folders, of_line(in_place_removal), allowed);
  EXPECT_GT(reading.files, 100u);
  EXPECT_TRUE(reading.found.empty()) << "something kept goes by a rename aside (common::remove_kept_path), finished "
                                        "by the next run; these delete a folder in place:\n"
                                     << listing_of(reading.found);
  expect_every_entry_needed(reading, allowed);
}

// The reading itself, over a planted tree: a removal in a file no entry names is reported, and so
// is one whose listed text stands only in its comment; a listed place is not, and an entry whose
// place is gone needs none.
TEST(KeptRemovals, TheReadingReportsEveryRemovalNoEntryAllows) {
  const fs::path tree = fs::temp_directory_path() / ("kept-removals-" + std::to_string(::getpid()));
  fs::remove_all(tree);
  fs::create_directories(tree / "host" / "common");
  fs::create_directories(tree / "host" / "fuzz");
  std::ofstream(tree / "host" / "common" / "small_helpers.cpp")
      << "  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return errno;\n"
      << "  fs::remove_all(kept);  // not AT_REMOVEDIR\n";
  std::ofstream(tree / "host" / "new_place.cpp") << "  std::filesystem::remove_all(release, ec);\n";
  std::ofstream(tree / "host" / "fuzz" / "driver.cpp") << "  fs::remove_all(scratch);\n";
  const AllowedPlaces listed = {{{"host/common/small_helpers.cpp", "AT_REMOVEDIR"}, "the helper"},
                                {{"host/gone.cpp", "remove_all("}, "a place no longer there"}};
  const auto reading = read_removals(tree, {"host"}, of_line(in_place_removal), listed);
  fs::remove_all(tree);
  EXPECT_EQ(reading.files, 2u);
  ASSERT_EQ(reading.found.size(), 2u) << listing_of(reading.found);
  EXPECT_EQ(reading.found[0].rfind("host/", 0), 0u);
  const std::string all = listing_of(reading.found);
  EXPECT_NE(all.find("host/common/small_helpers.cpp:2: "), std::string::npos) << all;
  EXPECT_NE(all.find("host/new_place.cpp:1: "), std::string::npos) << all;
  EXPECT_EQ(reading.allowed_hits.count({"host/common/small_helpers.cpp", "AT_REMOVEDIR"}), 1u);
  EXPECT_EQ(reading.allowed_hits.count({"host/gone.cpp", "remove_all("}), 0u);
}

TEST(KeptRemovals, TheClassifierFindsSingleFileRemovals) {
  struct Case {
    std::string line;
    bool removal;
  };
  const std::vector<Case> cases = {
      {R"(  if (::unlink(path.c_str()) != 0) return;)", true},
      {R"(  ::unlinkat(dir, name.c_str(), 0);)", true},
      {R"(  fs::remove(path, ec);)", true},
      {R"(  std::filesystem::remove(path_, ignored);)", true},
      {R"(  if (::remove(path.c_str()) != 0) return;)", true},
      {R"(  ::unlinkat(dir, name, AT_REMOVEDIR);)", false},  // a folder: the other guard's
      {R"(  names.remove(entry);)", false},
      {R"(  list->remove(entry);)", false},
      {R"(  auto end = std::remove(v.begin(), v.end(), 0);)", false},
      {R"(  if (auto left = common::remove_kept_path(folder)) return left;)", false},
      {R"(  if (auto removed = platform::remove_own_file(path); !removed) return removed;)", true},
      {R"(OsStatus remove_own_file(const std::filesystem::path& path);)", false},
      {R"(  // fs::remove(path) would leave it)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!single_file_removal(c.line).empty(), c.removal) << c.line;
}

TEST(KeptRemovals, EverySingleFileRemovalIsKnown) {
  const auto reading = read_removals(single_file_folders, of_line(single_file_removal), single_file_removals);
  EXPECT_TRUE(reading.found.empty()) << "say what each of these removes: a temporary or rendezvous nobody reads back, "
                                        "or something kept whose removal is checked and answered (or renamed aside "
                                        "through common::remove_kept_path):\n"
                                     << listing_of(reading.found);
  expect_every_entry_needed(reading, single_file_removals);
}

TEST(KeptRemovals, TheClassifierFindsRemovalsWhoseErrorIsNeverRead) {
  struct Case {
    std::vector<std::string> lines;
    bool unread;
  };
  const std::vector<Case> cases = {
      {{"  std::error_code ignored;", "  fs::remove(temporary, ignored);", "  return failed;"}, true},
      {{"  fs::remove_all(folder, ec);", "}"}, true},
      {{"  fs::remove(path, ec);", "  fs::rename(other, path, ec);", "  if (ec) return;"}, true},  // set again
      {{"  ::unlink(temp.c_str());", "  return failed;"}, true},
      {{"  if (!done) ::unlink(sibling.c_str());"}, true},
      {{"  for (const auto& n : names) ::unlinkat(dir, n.c_str(), 0);"}, true},
      {{"  fs::remove(path, ec);", "  if (ec) return std::unexpected(text(ec));"}, false},
      {{"  if (!fs::remove(marker, ec) && ec) {"}, false},
      {{"  std::filesystem::remove(", "      folder / name, ec);", "  if (ec) return;"}, false},
      {{"  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed;"}, false},
      {{"  return ::unlink(path.c_str()) == 0;"}, false},
      {{"  (void)::unlink(path.c_str());"}, false},  // the dropped results' list says why
      {{"  std::filesystem::remove(file);"}, false},  // throws its error
      {{"  names.remove(entry, ec);"}, false},
      {{"  // fs::remove(path, ec);"}, false},
  };
  for (const auto& c : cases) {
    bool unread = false;
    for (std::size_t at = 0; at < c.lines.size(); ++at) unread = unread || !unread_removal_error(c.lines, at).empty();
    EXPECT_EQ(unread, c.unread) << c.lines.front();
  }
}

TEST(KeptRemovals, EveryRemovalWhoseErrorIsNeverReadIsKnown) {
  const auto reading = read_removals(scanned_folders, unread_removal_error, unread_removal_errors);
  EXPECT_GT(reading.files, 100u);
  EXPECT_TRUE(reading.found.empty()) << "a removal that fails reaches its caller or is logged; say why each of these "
                                        "loses nothing when it fails (a temporary, a rendezvous, a sweep), or look at "
                                        "its error:\n"
                                     << listing_of(reading.found);
  expect_every_entry_needed(reading, unread_removal_errors);
}

}  // namespace

namespace QUELBY_FILE_SCOPE {

TEST(DroppedResults, TheClassifierFindsResultsThrownAway) {
  struct Case {
    std::string line;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {R"(  (void)records::write_private_file(path, text);)", true},
      {R"(  (void)common::remove_kept_path(folder);)", true},
      {R"(  if (auto staged = stage(done)) (void)staged->commit();)", true},
      {R"(  (void)::unlink(path.c_str());)", true},
      {R"(  (void)local.save_state(state);)", true},
      {R"(  (void)common::finish_removal(folder);)", true},
      {R"(  (void)common::remove_temporary_path(staging);)", false},  // a temporary, by its name
      {R"(  (void)std::fflush(stdout);)", false},
      {R"(  (void)app.emit("tray://check-update", "null");)", false},
      {R"(  (void)argc;)", false},
      {R"(  auto written = records::write_private_file(path, text);)", false},
      {R"(  // (void)store(x) would drop it)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!dropped_result(c.line).empty(), c.dropped) << c.line;
}

TEST(DroppedResults, NoShippedSourceThrowsAStepsResultAwayOutsideTheList) {
  const auto reading = read_removals(scanned_folders, of_line(dropped_result), dropped_results);
  EXPECT_GT(reading.files, 100u);
  EXPECT_TRUE(reading.found.empty()) << "a write, store, removal or flush that fails reaches the caller, or is logged "
                                        "where nothing waits; these throw its result away:\n"
                                     << listing_of(reading.found);
  expect_every_entry_needed(reading, dropped_results);
}

}  // namespace

// A tree is deleted through one walk only (platform::remove_tree_at, behind remove_tree,
// common::remove_temporary_path, remove_kept_path and the sweeps, and platform::prune_folder for
// the clean-ups that choose what goes): it never enters a mount, never follows a link, and answers
// what it could not remove. A library's or a shell's recursive removal does none of that, so none
// appears in a shipped source: std::filesystem::remove_all, nftw or fts over a tree that a file
// removes from, a recursive_directory_iterator whose loop removes, and "rm -r" from product code.
// The hand-written walks (an rmdir or unlinkat of a folder) are the in-place guard's above.
namespace QUELBY_FILE_SCOPE {

// The one walk is written by hand (an unlinkat of each entry), which the in-place guard above
// knows; beside it only the job control groups, which the kernel removes only when empty.
const AllowedPlaces tree_walks = {
    {{"platform/process.cpp", "::readdir(folder_entries)"},
     "job control groups: kernel folders removed deepest first and only when empty, nothing on the disk"},
};

// Whether the code of a line removes something (a file or a folder, by any call).
bool removes(const std::string& code) {
  for (const char* word : {"unlink", "unlinkat", "rmdir", "remove_all", "remove_tree", "remove_tree_at",
                           "remove_temporary_path", "remove_kept_path"})
    if (has_word(code, word)) return true;
  for (std::size_t at = code.find("remove("); at != std::string::npos; at = code.find("remove(", at + 1)) {
    if (!quelby::testing::word_at(code, at, 6)) continue;
    if ((at >= 1 && code[at - 1] == '.') || (at >= 2 && code.compare(at - 2, 2, "->") == 0) ||
        (at >= 5 && code.compare(at - 5, 5, "std::") == 0))
      continue;
    return true;
  }
  return false;
}

// The texts ("…") of a line's code.
std::vector<std::string> texts_of(const std::string& code) {
  std::vector<std::string> texts;
  std::string current;
  bool in_text = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (in_text && code[i] == '\\' && i + 1 < code.size()) {
      current += code[++i];
    } else if (code[i] == '"') {
      if (in_text) texts.push_back(current);
      current.clear();
      in_text = !in_text;
    } else if (in_text) {
      current += code[i];
    }
  }
  return texts;
}

// Whether a flag argument of rm ("-rf", "-R", "--recursive") asks for a recursive removal.
bool recursive_flag(std::string_view flag) {
  if (flag == "--recursive") return true;
  if (flag.size() < 2 || flag[0] != '-' || flag[1] == '-') return false;
  return flag.find_first_of("rR") != std::string_view::npos;
}

// Whether a text is a shell command that removes recursively: "rm -rf …", "rm -r …", Windows' "rd /s"
// or "rmdir /s".
bool recursive_shell_removal(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> all;
  for (std::string word; words >> word;) all.push_back(word);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    std::string command = all[i];
    if (auto slash = command.rfind('/'); slash != std::string::npos) command = command.substr(slash + 1);
    if (command == "rm") {
      for (std::size_t j = i + 1; j < all.size() && all[j].starts_with("-"); ++j)
        if (recursive_flag(all[j])) return true;
    }
    if ((command == "rd" || command == "rmdir") && (all[i + 1] == "/s" || all[i + 1] == "/S")) return true;
    if (command == "find" && std::find(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(), "-delete") != all.end())
      return true;
  }
  return false;
}

// The end (exclusive) of the block or statement that starts at or after line `at`: the loop body of
// an iterator declared there.
std::size_t end_of_block(const std::vector<std::string>& lines, std::size_t at) {
  int depth = 0;
  bool opened = false;
  for (std::size_t l = at; l < lines.size(); ++l) {
    const std::string code = code_of(lines[l]);
    for (char c : code) {
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}') {
        --depth;
      }
    }
    if (opened && depth <= 0) return l + 1;
    // A loop without braces: its one statement ends at the first ";" after the header's line.
    if (!opened && l > at && code.find(';') != std::string::npos) return l + 1;
  }
  return lines.size();
}

// The texts of the statement that starts on line `at`, up to its ";" (an argument list may go on
// over several lines).
std::vector<std::string> statement_texts(const std::vector<std::string>& lines, std::size_t at) {
  std::vector<std::string> texts;
  for (std::size_t l = at; l < lines.size() && l < at + 8; ++l) {
    const std::string code = code_of(lines[l]);
    for (auto& text : texts_of(code)) texts.push_back(std::move(text));
    if (code.find(';') != std::string::npos) break;
  }
  return texts;
}

// Whether the texts run a recursive removal as arguments: {"rm", "-rf", path} or
// {"find", path, "-delete"}.
bool recursive_removal_arguments(const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == "rm" || texts[i].ends_with("/rm"))
      for (std::size_t j = i + 1; j < texts.size(); ++j)
        if (recursive_flag(texts[j])) return true;
    if (texts[i] == "find" || texts[i].ends_with("/find"))
      for (std::size_t j = i + 1; j < texts.size(); ++j)
        if (texts[j] == "-delete") return true;
  }
  return false;
}

// The name of the function whose definition holds line `at` (its header starts at the line's first
// column, as every definition of the tree does), and the line it starts on.
std::pair<std::string, std::size_t> enclosing_function(const std::vector<std::string>& lines, std::size_t at) {
  for (std::size_t l = at + 1; l-- > 0;) {
    const std::string code = code_of(lines[l]);
    if (code.empty() || code[0] == ' ' || code[0] == '\t' || code[0] == '#' || code[0] == '}') continue;
    const auto open = code.find('(');
    if (open == std::string::npos) continue;
    std::size_t begin = open;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(code[begin - 1])) || code[begin - 1] == '_')) --begin;
    if (begin == open) return {};
    return {code.substr(begin, open - begin), l};
  }
  return {};
}

// Whether the folder listing on line `at` (a directory_iterator or readdir) is a walk by hand: its
// loop calls the function it lies in, and that function removes.
bool hand_made_tree_walk(const std::vector<std::string>& lines, std::size_t at) {
  const std::string code = code_of(lines[at]);
  if (!has_word(code, "directory_iterator") && !has_word(code, "readdir")) return false;
  const auto [function, start] = enclosing_function(lines, at);
  if (function.empty()) return false;
  bool calls_itself = false;
  for (std::size_t l = at, end = end_of_block(lines, at); l < end && !calls_itself; ++l)
    calls_itself = code_of(lines[l]).find(function + "(") != std::string::npos &&
                   has_word(code_of(lines[l]), function);
  if (!calls_itself) return false;
  for (std::size_t l = start, end = end_of_block(lines, start); l < end; ++l)
    if (removes(code_of(lines[l]))) return true;
  return false;
}

// What on the line is a recursive removal outside the one walk, or empty.
std::string recursive_removal(const std::vector<std::string>& lines, std::size_t at) {
  const std::string code = code_of(lines[at]);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return {};
  if (has_word(code, "remove_all")) return "remove_all";
  for (const char* walker : {"nftw", "ftw", "fts_open"}) {
    if (!has_word(code, walker)) continue;
    for (const auto& line : lines)
      if (removes(code_of(line))) return std::string(walker) + " in a file that removes";
  }
  if (has_word(code, "recursive_directory_iterator")) {
    const std::size_t end = end_of_block(lines, at);
    for (std::size_t l = at; l < end; ++l)
      if (removes(code_of(lines[l]))) return "a recursive_directory_iterator whose loop removes";
  }
  if (hand_made_tree_walk(lines, at)) return "a folder listing whose loop calls its own function, which removes";
  const auto own = texts_of(code);
  // A command may be put together from several texts ("find " + dir + " -delete").
  std::string joined;
  for (const auto& text : own) joined += text + " ";
  if (recursive_shell_removal(joined)) return "a shell's recursive removal";
  // The argument form, whose list may start on this line and go on below it.
  const bool names_a_remover = std::any_of(own.begin(), own.end(), [](const std::string& text) {
    return text == "rm" || text.ends_with("/rm") || text == "find" || text.ends_with("/find");
  });
  if (names_a_remover && recursive_removal_arguments(statement_texts(lines, at)))
    return "rm -r or find -delete as a program's arguments";
  return {};
}

TEST(TreeRemovals, TheClassifierFindsEveryRecursiveRemoval) {
  struct Case {
    std::vector<std::string> lines;
    bool found;
  };
  const std::vector<Case> cases = {
      {{"  std::filesystem::remove_all(folder, ec);"}, true},
      {{"  boost::filesystem::remove_all(folder);"}, true},
      {{"  if (::nftw(path, unlink_one, 16, FTW_DEPTH | FTW_PHYS) != 0) return;", "int unlink_one() { ::remove(p); }"},
       true},
      {{"  FTS* walk = ::fts_open(paths, FTS_PHYSICAL, nullptr);", "  ::unlinkat(fd, name, 0);"}, true},
      {{"  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {", "    if (old(*it))",
        "      fs::remove(it->path(), ec);", "  }"},
       true},
      {{"  for (const auto& e : fs::recursive_directory_iterator(root))", "    ::unlink(e.path().c_str());"}, true},
      {{"  run({\"/bin/sh\", \"-c\", \"rm -rf \" + folder});"}, true},
      {{"  const char* argv[] = {\"rm\", \"-fr\", path, nullptr};"}, true},
      {{"  run_tool({\"/usr/bin/rm\", \"--recursive\", dir});"}, true},
      {{"  run({\"cmd.exe\", \"/c\", \"rd /s /q \" + folder});"}, true},
      {{"  run_tool({\"/bin/rm\",", "            \"-rf\", p.string()});"}, true},
      {{"  run_tool({\"find\", p.string(), \"-mindepth\", \"1\", \"-delete\"});"}, true},
      {{"  run({\"sh\", \"-c\", \"find \" + dir + \" -depth -delete\"});"}, true},
      // A walk by hand: a listing whose loop calls the function it is in, which removes.
      {{"void wipe(const fs::path& p) {", "  for (const auto& e : fs::directory_iterator(p, ec)) {",
        "    if (e.is_directory()) wipe(e.path());", "  }", "  fs::remove(p, ec);", "}"},
       true},
      {{"int wipe_at(int dir) {", "  while (dirent* d = ::readdir(listing)) {", "    wipe_at(child(d));",
        "    ::unlinkat(dir, d->d_name, AT_REMOVEDIR);", "  }", "}"},
       true},
      // Not one: a listing that calls itself only to read, a find that only lists.
      {{"std::uintmax_t size_of(const fs::path& p) {", "  for (const auto& e : fs::directory_iterator(p, ec)) {",
        "    total += e.is_directory() ? size_of(e.path()) : e.file_size();", "  }", "}"},
       false},
      {{"  run_tool({\"find\", dir, \"-name\", \"*.tmp\"});"}, false},
      // Not one: a walk that only reads, a single file, the one walk's callers, a comment.
      {{"  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {", "    size += it->file_size();",
        "  }", "  fs::remove(marker, ec);"},
       false},
      {{"  run({\"rm\", \"-f\", file});"}, false},
      {{"  if (int err = platform::remove_tree(folder); err != 0) return err;"}, false},
      {{"  void remove_all_quietly(const fs::path& path);"}, false},
      {{"  // fs::remove_all(folder) would walk into a mount"}, false},
      {{"  log(\"couldn't remove the folder\");"}, false},
  };
  for (const auto& c : cases) {
    bool found = false;
    for (std::size_t at = 0; at < c.lines.size(); ++at) found = found || !recursive_removal(c.lines, at).empty();
    EXPECT_EQ(found, c.found) << c.lines.front();
  }
}

TEST(TreeRemovals, NoShippedSourceDeletesATreeOutsideTheOneWalk) {
  const auto reading = read_removals(scanned_folders, recursive_removal, tree_walks);
  EXPECT_GT(reading.files, 100u);
  EXPECT_TRUE(reading.found.empty()) << "a tree goes through the one walk (platform::remove_tree, or "
                                        "common::remove_temporary_path / remove_kept_path, or platform::prune_folder "
                                        "for a clean-up that chooses), which never enters a mount and answers what "
                                        "stayed; these walk a tree to delete it otherwise:\n"
                                     << listing_of(reading.found);
  expect_every_entry_needed(reading, tree_walks);
}

}  // namespace
