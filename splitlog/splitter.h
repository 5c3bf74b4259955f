#pragma once

// splitlog's main procedure, called once on the main thread: creates the
// output channels and their writers, waits for the transaction log's pipe,
// reads it to its end or a break (following, waits for it again after each
// end, until a break), and writes the closing lines. True after a
// failure it reported (an output pipe not created, the input refused), for
// the exit status; a break is no failure.
bool RunSplitter();
// --follow: the end of the transaction log is not the end of the run. Off
// until set.
void SetFollow(bool follow);
