// What a file's or folder's time says of when the change it stamps was made.
#pragma once

#include <chrono>
#include <ctime>

namespace quelby::platform {

// The longest step the stamps of the file system that stamped `stamp` (a file's or folder's time) may
// have, read off the stamp: a tick of a few milliseconds on most, a whole second on an ext4 with
// small inodes, two on FAT. What was stamped `stamp` happened at it or after, within that step.
std::chrono::nanoseconds longest_stamp_step(const timespec& stamp);

}  // namespace quelby::platform
