#pragma once
// For tests only, never the programs. The console looks at standard output
// and standard error once per run, at their first write, since what they are
// cannot change in a run of a program. A test that puts another file in
// their place within its own process (dup2) says so here, before the next
// console write, with no other thread writing meanwhile.
namespace ConsoleTesting {

void StreamsReplaced();

}  // namespace ConsoleTesting
