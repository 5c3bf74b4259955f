#pragma once

// splitlog --stats: its counts for a machine to read, on one more pipe,
// \PIPE\KorvelStats, in the Prometheus text format with LF line ends:
//   # HELP korvel_lines_total Lines routed to each output pipe.
//   # TYPE korvel_lines_total counter
//   korvel_lines_total{pipe="KorvelSMTPLog"} 1483
//   korvel_lines_total{pipe="KorvelPOPLog"} 1012
// - A reader that connects gets the counts of that moment in one send that
//   does not wait, then the end of the data; the next reader gets fresh
//   counts.
// - One reader at a time: the next is told busy until this one has hung
//   up, or for a second at most.
// - The pipes' counts are the drop line's (drop_counts.h) as SIGUSR1 asks
//   for it: a line still queued for a connected reader is not yet dropped.
namespace Stats {

// Serve the pipe from Start on; the start time is taken now. Off until set.
void Enable();
// Once the output pipes are open (OutputChannels::OpenOutputPipe): when
// enabled, creates the pipe and starts its writer task. A pipe that cannot
// be created is told in one line, and splitlog goes on without it.
void Start();

}  // namespace Stats
