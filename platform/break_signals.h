#pragma once
// Within the OS layer only: the signals that are breaks. Ctrl+C (SIGINT) and
// Ctrl+\ (SIGQUIT, our Ctrl+Break) are typed ones; SIGTERM and SIGHUP, sent by
// kill, service managers, container stops and a closed terminal, take the
// Ctrl+Break path too, so that every way of asking a program to stop lets it
// end in its orderly way.
#include <signal.h>

inline void AddBreakSignals(sigset_t& set) {
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
}

constexpr int kBreakSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
