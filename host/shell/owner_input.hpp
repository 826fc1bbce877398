// Telling the owner's own input apart from input a program made, for the shell's windows.
#pragma once

union _GdkEvent;

namespace quelby::shell {

// True when the event is a press of one of the window system's own devices: not an event a
// program sent to a window, and not one made through the server's test extension (XTEST), whose
// presses come from its own "XTEST" devices. An event whose device the toolkit cannot name is no
// owner's input either.
bool is_owner_device_input(const _GdkEvent* event);

}  // namespace quelby::shell
