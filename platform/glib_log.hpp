// GLib's messages without GLib reading the environment unheld. GLib's own writer reads
// G_MESSAGES_DEBUG with getenv at every debug or informational message, on whichever thread logs
// it, TZ at every message it shows and the character set's variables at a thread's first: a
// variable added on another thread meanwhile may move the table under it. A program that starts the desktop toolkit installs the
// writer below first.
#pragma once

namespace quelby::platform {

// Installs, once for the process, a writer that drops debug and informational messages as GLib's
// own does (G_MESSAGES_DEBUG "all", or naming the message's domain, lets them through), from the
// value read once here, and writes every other message as GLib's writer does, its text (which
// reads TZ and the character set) formatted with the environment held unchanged. What GLib reads
// at its first message of the process (the character set's converters' folder) is read here.
void install_glib_log_writer();

}  // namespace quelby::platform
