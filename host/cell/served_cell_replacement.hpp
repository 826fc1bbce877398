// A recovery over the Vizavuru Dizo that serves on this computer, which the owner confirmed: what
// the served Cell is made of (its setup state, sealed secrets, supervisor configuration and, once
// the new recovery's Cell is about to be installed, its whole instance folder with the data home)
// is kept in `<cells root>/replaced-cell` until the new recovery has restored its backup. A
// replacement that fails before then puts all of it back and starts the served Cell again, so no
// restore is ever half applied over the owner's data. Everything here blocks; the caller holds
// the Cell setup lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::cell {

inline constexpr std::string_view kReplacedCellFolder = "replaced-cell";

// The Cell whose parts are kept; none when no replacement is under way.
std::expected<std::optional<std::string>, foundation::NativeError> kept_served_cell();

// Copies the setup state, the sealed secrets and the supervisor configuration of `cell_id` into
// the kept folder, which appears whole or not at all. Refused while another copy is kept.
std::expected<void, foundation::NativeError> keep_served_cell(std::string_view cell_id);

// Stops the served Cell's supervisor and moves its configuration and instance folder out of the
// way, so that the new recovery's Cell starts on an empty data home as on a computer without one.
// A failure before the configuration goes gives the served Cell's supervisor back; one after leaves
// it stopped and says that the Cell is kept for the next start to put back.
std::expected<void, foundation::NativeError> set_aside_served_cell();

// Stops whatever supervisor runs, removes the replacement's own instance (never one that has
// served, unless `restored_cell_unfinished`: the owner discards a restored Cell whose recovery never
// reached its hold), puts every kept part back and starts the served Cell's supervisor again. False
// when nothing was kept. Once the Cell serves again a copy that cannot be removed is given up and
// left to the next settlement, and the answer is still true; one that cannot even be given up
// fails the answer with a text that copy_left_after_put_back knows (the Cell serves all the same).
// A failure after the stop and before the replacing instance goes gives its supervisor back; one
// after leaves the supervisor stopped and says that the Cell is kept for the next start to put back.
std::expected<bool, foundation::NativeError> put_back_served_cell(platform::Clock& clock,
                                                                  bool restored_cell_unfinished = false);

// What a put-back answers when the Cell serves again but its copy could not be given up.
inline constexpr std::string_view kCopyNotGivenUpKey = "native.cell_supervisor.copy_not_given_up";
foundation::NativeError served_cell_copy_not_given_up(foundation::NativeError failure);
bool copy_left_after_put_back(const foundation::NativeError& failed);
// What a set-aside or put-back cut short past its point of no return leaves, and what finishes it.
foundation::NativeError served_cell_kept_for_next_start();

// The new recovery has taken over, or the served Cell is back: the kept parts go, renamed aside
// first. A copy that cannot be moved aside is given up where it is (its Cell's id removed, or a
// mark written in it), which no start reads as kept, and the next settlement removes it. A failure
// means the copy is still read as kept.
std::expected<void, foundation::NativeError> drop_kept_served_cell();

// Whether a copy kept of `kept_cell_id` stays for `state`: the replacement's Cell has restored the
// backup and is still to be finished, so the copy is all the owner has of what the replaced Cell
// saved since that backup.
bool kept_copy_awaits_restored_cell(const records::CellSetupState& state, std::string_view kept_cell_id);

// What a start does with a copy a replacement left: kept while the restored Cell is still to be
// finished ("backup_restored"); dropped once the setup state of that Cell, no longer the served
// Cell's own, records the replacement's hold ("recovery_hold": the new Cell took over); kept as it
// is beside any other phase of that Cell that is no recovery phase; put back otherwise (the
// replacement had restored nothing, never began, or was being put back). A removal of the copy
// cut short, and a copy without its Cell's id or given up, are finished first; a link in its place
// is no copy.
std::expected<void, foundation::NativeError> settle_kept_served_cell(platform::Clock& clock);

// The refresh of the supervisor for an entry that holds no move of its own (the application's
// start, a voice pack install): under the Cell setup lock a replacement cut short is settled first,
// so the Cell that served comes back without waiting for the owner; a settlement that fails starts
// nothing. Then as refresh_cell_supervisor.
std::expected<std::optional<records::CellSupervisorStatus>, foundation::NativeError> refresh_settled_cell_supervisor(
    platform::Clock& clock = platform::default_clock());

}  // namespace quelby::cell
