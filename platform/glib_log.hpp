// GLib's messages without GLib reading the environment. GLib's own writer reads G_MESSAGES_DEBUG
// with getenv at every debug or informational message, on whichever thread logs it, and its first
// message on a thread reads the character set's variables: a variable added on another thread
// meanwhile may move the table under it. A program that starts the desktop toolkit installs the
// writer below first.
#pragma once

namespace quelby::platform {

// Installs, once for the process, a writer that drops debug and informational messages as GLib's
// own does (G_MESSAGES_DEBUG "all", or naming the message's domain, lets them through), from the
// value read once here, and hands every other message to GLib's writer, which then reads no
// variable for it. What GLib reads at its first message of the process (the zone, the character
// set and its converters' folder) and of a thread (the character set) is read here and in the
// writer, with the environment held unchanged.
void install_glib_log_writer();

}  // namespace quelby::platform
