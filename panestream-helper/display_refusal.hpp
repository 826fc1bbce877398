// What the helper says in its log when the X display gives one of its parts no connection of its
// own: another program on the display may hold every connection the server allows, and the part
// then does nothing, which otherwise nobody would hear of.
#pragma once

namespace quelby::panestream {

// `part` names what is off, as "the watch for a person's input".
void say_display_gave_no_connection(const char* part);

// `part`'s connection was closed by the display after it was opened (another program killed the
// helper's client, or the display is ending).
void say_display_closed_connection(const char* part);

}  // namespace quelby::panestream
