#pragma once

// splitlog's main procedure: creates the two output channels and their
// writer tasks, waits for the transaction-log pipe, reads it to its end or
// to a break, and writes the closing lines. Called once, on the main thread.
void RunSplitter();
