// What a test asks of the environment's lock.
#pragma once

namespace quelby::platform {

// Whether the calling thread holds the environment now (inside with_environment_unchanged or a
// read of a value): a test that watches a library's reads of variables tells held from unheld.
bool environment_held_on_this_thread();

// Whether a change of the environment made now would wait for a hold on some thread (tried without
// waiting): a test tells that a library's call on another thread runs held.
bool environment_change_would_wait();

}  // namespace quelby::platform
