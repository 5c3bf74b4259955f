#pragma once
#include <regex.h>

#include <cstddef>

// viewlog's run: shows one log pipe live on the console.
namespace Viewer {

constexpr std::size_t kPipePathSize = 256;

// VIEWLOG [pipe-name [rows [columns]]], by default "KorvelSMTPLog 25 80".
// Fills `pipePath` with "\PIPE\" and the name (the name alone when it
// begins with "\PIPE\" in any case), sizes the console and puts "Reading
// from " and the path into the window title.
void ParseCommandLine(char (&pipePath)[kPipePathSize]);

// From now on RunViewer follows the pipe: at the end of its data it says so
// and waits for the pipe again, until a break; its title tells whether it
// reads or waits. Off until set.
void SetFollow(bool follow);

// From now on RunViewer shows only the lines that `grep` matches, and
// splitlog's markers (viewlog/line_filter.h); all lines with nullptr.
void SetGrep(const regex_t* grep);
// On a terminal, RunViewer shows what `highlight` matches, and splitlog's
// markers, in reverse video; redirected nothing is added. None with nullptr.
void SetHighlight(const regex_t* highlight);

// From now on RunViewer asks on each connect for up to `lines` earlier
// lines (0 to 1000; -1, the default, asks nothing).
void SetLines(int lines);
// From now on RunViewer, following, asks each new connection for the lines
// after the last one it got, once a live-stream line has told it where that
// was (viewlog/catch_up.h). Off until set.
void SetCatchUp(bool catchUp);

// Waits for the pipe, copies everything read from it to the console until
// the writer closes it or the user breaks, and reports how it ended. True
// when the pipe could not be opened for a reason other than a break, so
// that the exit status tells a script so.
bool RunViewer();

}  // namespace Viewer
