// The checks that a fault a test armed failed a step: the test's side of the library, linked into
// test programs (never into the preloaded copy, which carries no test framework).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/fired_log.hpp"
#include "testing/file_faults/file_faults.hpp"

namespace quelby::testing {
namespace {

// At most this many of the steps seen go into the message of a fault that never fired.
constexpr std::size_t steps_shown = 12;

// Names the fault by its text, its step number and whichever filters are set: text "a.json", nth 2
// and reads gives: the fault on "a.json" (step 2, reads).
std::string what_was_armed(const FileFault& fault) {
  std::string what = "the fault on \"" + fault.text + "\" (step " + std::to_string(fault.nth);
  if (fault.kind) what += std::string(", only ") + file_step_kind_name(*fault.kind);
  if (fault.reads) what += ", reads";
  if (fault.removals) what += ", removals";
  if (fault.modes) what += ", access changes";
  return what + ")";
}

std::string steps_text(const std::vector<FileStep>& steps) {
  if (steps.empty()) return "no step matched its text";
  std::string text = std::to_string(steps.size()) + " matching steps:";
  // The count above is of all the steps, while the list stops at the cap: 15 steps give "15
  // matching steps:", twelve lines and "...", and exactly 12 give no "...".
  for (std::size_t i = 0; i < steps.size() && i < steps_shown; ++i) text += "\n  " + describe(steps[i]);
  if (steps.size() > steps_shown) text += "\n  ...";
  return text;
}

// `seen` is empty for a child, whose matching steps only its own step log holds.
void fail_unfired(const FileFault& fault, const std::optional<std::vector<FileStep>>& seen,
                  const std::source_location& where) {
  // Reported at the place the test armed the fault, not here. The failure is non-fatal, so it can
  // be raised from a destructor.
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << what_was_armed(fault)
      << " never fired, so the test checked an operation that met no fault; aim it at the step it means (by "
         "its kind and the name the step names: a writer's temporary is not the final name), or say why it may "
         "not fire (may_not_fire). "
      << (seen ? "It saw " + steps_text(*seen) : std::string("It was a child's: give it a step log to see its steps"));
}

// Whether `fault` should have fired and did not: reports it, or counts it in `walk`.
void settle(const FileFault& fault, bool fired, const std::optional<std::vector<FileStep>>& seen, FileFaultWalk* walk,
            const std::source_location& where) {
  // A step number of zero or less names no step to fail, so it is neither a failure nor a round of
  // a walk.
  if (fault.nth <= 0) return;
  // In a walk a single unfired round is only counted, whatever may_not_fire says; the walk judges
  // them together when it ends.
  if (walk != nullptr) {
    walk->count_round(fired, what_was_armed(fault));
    return;
  }
  if (!fired && !fault.may_not_fire) fail_unfired(fault, seen, where);
}

}  // namespace

FileFaultScope::FileFaultScope(FileFault fault, std::source_location where)
    : fault_(std::move(fault)), where_(where) {
  // Armed from the member, since the parameter has been moved from.
  arm_file_fault(fault_);
}

// The walk is kept by pointer and told the result in the destructor, so it must outlive this
// scope.
FileFaultScope::FileFaultScope(FileFault fault, FileFaultWalk& walk, std::source_location where)
    : fault_(std::move(fault)), walk_(&walk), where_(where) {
  arm_file_fault(fault_);
}

FileFaultScope::~FileFaultScope() {
  // Disarmed before settling, so nothing after this line meets the fault. The fired count and the
  // steps are read afterwards and so must outlast the disarming.
  disarm_file_fault();
  settle(fault_, file_faults_fired() > 0, file_steps_seen(), walk_, where_);
}

ChildFileFault::ChildFileFault(FileFault fault, std::source_location where)
    : fired_log_(std::make_unique<FiredLog>("file-fault-fired")), fault_(std::move(fault)), where_(where) {
  // environment() and fired_steps() both work from fault_, so the log's path has to be in it
  // before either is called.
  fault_.fired_log = fired_log_->path();
}

ChildFileFault::ChildFileFault(FileFault fault, FileFaultWalk& walk, std::source_location where)
    : ChildFileFault(std::move(fault), where) {
  // Set in the body because a delegating constructor may initialize no member itself.
  walk_ = &walk;
}

ChildFileFault::~ChildFileFault() {
  // What the child logs after this read is not counted, so its work must be over before this
  // object goes. The log object is still alive here, as members are destroyed after the body.
  const auto fired = fired_steps();
  settle(fault_, !fired.empty(), std::nullopt, walk_, where_);
}

std::string ChildFileFault::environment() const { return file_fault_environment(fault_); }

std::string ChildFileFault::value() const {
  const std::string entry = environment();
  // Cuts at the first '=', so a value holding another one stays whole: "N=a=b" gives "a=b".
  return entry.substr(entry.find('=') + 1);
}

std::vector<FileStep> ChildFileFault::fired_steps() const { return read_file_step_log(fault_.fired_log); }

FileFaultWalk::~FileFaultWalk() {
  if (rounds_ == 0) return;
  std::string unfired;
  for (const auto& what : unfired_) unfired += "\n  " + what;
  ::testing::Test::RecordProperty("fault_rounds_unfired", static_cast<int>(unfired_.size()));
  // A walk where nothing fired fails whatever the environment says.
  if (fired_ == 0)
    ADD_FAILURE_AT(where_.file_name(), static_cast<int>(where_.line()))
        << "none of the " << rounds_
        << " faults of this walk fired: the walk failed no step of the operation it walks";
  // Some unfired rounds are tolerated unless this variable is exactly "1": with 4 of 5 fired, the
  // walk passes by default and fails under it.
  const char* strict = std::getenv("QUELBY_STRICT_FAULT_WALKS");
  if (fired_ > 0 && !unfired_.empty() && strict != nullptr && std::string(strict) == "1")
    ADD_FAILURE_AT(where_.file_name(), static_cast<int>(where_.line()))
        << unfired_.size() << " of the " << rounds_ << " faults of this walk did not fire:" << unfired;
}

std::vector<FileStep> run_with_file_fault(const FileFault& fault, const std::function<void()>& work,
                                          std::source_location where) {
  FileFaultScope scope(fault, where);
  work();
  // The steps are read before the scope's destructor disarms and settles the fault. That
  // destructor also runs if work throws.
  return file_steps_seen();
}

void expect_file_fault_fired(std::source_location where) {
  if (file_faults_fired() > 0) return;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "the armed fault never fired; it saw " << steps_text(file_steps_seen());
}

}  // namespace quelby::testing
