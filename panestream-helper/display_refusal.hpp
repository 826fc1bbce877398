// What the helper says in its log when the X display gives one of its parts no connection of its
// own: another program on the display may hold every connection the server allows, and the part
// then does nothing, which otherwise nobody would hear of.
#pragma once

namespace quelby::panestream {

// `part` names what is off, as "the clipboard".
void say_display_gave_no_connection(const char* part);

}  // namespace quelby::panestream
