#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/threads.h"

// The window that shows the console: standard output's terminal (TERM set
// and not "dumb"), else every call does nothing and writes nothing.
// Connecting saves the title, disconnecting restores it. The title goes out
// without control characters or bytes outside well-formed UTF-8, so a text
// cannot carry a sequence to the terminal.
using HAB = std::uintptr_t;
using HMQ = std::uintptr_t;
using HWND = std::uintptr_t;
using HSWITCH = std::uintptr_t;

struct SWCNTRL {
  HWND hwnd;
  HWND hwndIcon;
  std::uint32_t hprog;
  PID idProcess;
  std::uint32_t idSession;
  std::uint32_t uchVisibility;
  std::uint32_t fbJump;
  char szSwtitle[64];
  std::uint32_t bProgType;
};

HAB WinInitialize(std::uint32_t options);
HMQ WinCreateMsgQueue(HAB anchor, std::int32_t queueSize);
bool WinCancelShutdown(HMQ queue, bool cancelAlways);
// The entry of the process `process` (only this process has one).
HSWITCH WinQuerySwitchHandle(HWND window, PID process);
std::uint32_t WinQuerySwitchEntry(HSWITCH entry, SWCNTRL* control);
// The title is cut at kTitleLength characters.
constexpr std::size_t kTitleLength = 255;
bool WinSetWindowText(HWND window, const char* text);
bool WinDestroyMsgQueue(HMQ queue);
bool WinTerminate(HAB anchor);
