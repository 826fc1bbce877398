// The order in which a program's toolkit loop serves what is ready. The loop serves only the most
// urgent of the sources that are ready, and the toolkit draws below the window system's events:
// another program that sends a window made-up events without pause (the server hands them to the
// program that made the window, whatever it asked for), or makes the server send real ones (a
// property of the window changed without pause), keeps the toolkit's connection readable all the
// time, and a window's face (a question's first picture, a notice's new face) would never be drawn
// while the person clicks on what was there before, or on nothing drawn at all.
#pragma once

namespace quelby::platform {

// Just below the toolkit's drawing: a drawing asked for comes first, then what the window system
// and the program's own watches of the desktop have ready, served together.
int toolkit_priority_below_drawing();

// Puts the toolkit's own source of the window system's events just below drawing; call it once the
// toolkit has opened its display. False when no such source was found (the toolkit names it but
// keeps no handle to it), so that the caller can say that a flood could keep its faces undrawn.
bool put_toolkit_events_below_drawing();

}  // namespace quelby::platform
