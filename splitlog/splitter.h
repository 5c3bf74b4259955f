#pragma once

// splitlog's main procedure, called once on the main thread: creates the
// output channels and their writers, waits for the transaction log's pipe,
// reads it to its end or a break, and writes the closing lines. True after a
// failure it reported (an output pipe not created, the input refused), for
// the exit status; a break is no failure.
bool RunSplitter();
