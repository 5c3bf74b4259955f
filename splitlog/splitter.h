#pragma once

// splitlog's main procedure: creates the two output channels and their
// writer tasks, waits for the transaction-log pipe, reads it to its end or
// to a break, and writes the closing lines. Called once, on the main thread.
// True when it ended on a failure that it reported (an output pipe not
// created, an input pipe refused), so that the exit status can tell a script
// so; a break is no failure, even while it waits for the pipe.
bool RunSplitter();
