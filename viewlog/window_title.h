#pragma once
#include "platform/window.h"

// The title of the window that shows VIEWLOG's console. Every step is best
// effort: nothing is tested or reported, and where the process has no window
// the title is simply not set.
namespace WindowTitle {

// Once: connects to the window system, finds the window of the process's own
// window-list entry and registers the disconnection for the end of the program.
void Initialize();

// Makes `text` (up to kTitleLength characters, cut there) the window's title.
void SetWindowTitle(const char* text);

}  // namespace WindowTitle
