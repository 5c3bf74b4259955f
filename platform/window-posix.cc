#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/internal.h"
#include "platform/utf8.h"
#include "platform/window.h"

// The window is standard output's terminal. Its title is set with OSC 2;
// connecting pushes the old title on the xterm title stack, disconnecting
// pops it. The writes are async-signal-safe, for the error stop's end.

namespace {

// The one anchor block, message queue, switch entry and window there are.
constexpr HAB kAnchorBlock = 1;
constexpr HMQ kMessageQueue = 1;
constexpr HSWITCH kSwitchHandle = 1;
constexpr HWND kTerminalWindow = 1;

// WinQuerySwitchEntry's result: 0 when the entry was filled.
constexpr std::uint32_t kNoSuchEntry = 1;

constexpr char kTitleStart[] = "\x1b]2;";
constexpr char kTitleEnd[] = "\a";
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kPopTitle[] = "\x1b[23;0t";

bool titleSaved = false;

// A failed write has no remedy here: the title is best effort. It waits as
// console text does, so that a console nobody reads cannot hold the end.
void WriteAll(const char* bytes, std::size_t count) { Console::WriteUnfiltered(bytes, count); }

// Copies `text` into `out` without what a terminal might obey, so that a
// pipe name cannot end the title or carry a sequence: C0 controls, DEL, C1
// controls as UTF-8, and every byte from 0x80 up outside a well-formed
// character are dropped. Other UTF-8 is kept whole.
std::size_t CopyPrintable(const char* text, char* out, std::size_t room) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t left = std::strlen(text);
  std::size_t used = 0;
  while (left > 0) {
    std::uint32_t codePoint = 0;
    std::size_t length = Utf8::Decode(in, left, codePoint);
    if (length == 0) {
      bool printable = *in >= 0x20 && *in < 0x7F;
      if (printable && used < room) out[used++] = static_cast<char>(*in);
      ++in;
      --left;
      continue;
    }
    if (!Utf8::IsC1Control(codePoint) && used + length <= room) {
      std::memcpy(out + used, in, length);
      used += length;
    }
    in += length;
    left -= length;
  }
  return used;
}

}  // namespace

HAB WinInitialize(std::uint32_t) {
  if (Console::IsTerminal() && !titleSaved) {
    WriteAll(kPushTitle, sizeof kPushTitle - 1);
    titleSaved = true;
  }
  return kAnchorBlock;
}

HMQ WinCreateMsgQueue(HAB anchor, std::int32_t) {
  return anchor == kAnchorBlock ? kMessageQueue : 0;
}

// A terminal sends no shutdown request to the program.
bool WinCancelShutdown(HMQ queue, bool) { return queue == kMessageQueue; }

// Only the process itself has an entry, and only while there is a terminal
// to stand for its window.
HSWITCH WinQuerySwitchHandle(HWND, PID process) {
  if (process != static_cast<PID>(getpid()) || !Console::IsTerminal()) return 0;
  return kSwitchHandle;
}

std::uint32_t WinQuerySwitchEntry(HSWITCH entry, SWCNTRL* control) {
  if (entry != kSwitchHandle || control == nullptr) return kNoSuchEntry;
  std::memset(control, 0, sizeof *control);
  control->hwnd = kTerminalWindow;
  control->idProcess = static_cast<PID>(getpid());
  return 0;
}

bool WinSetWindowText(HWND window, const char* text) {
  if (window != kTerminalWindow || text == nullptr || !Console::IsTerminal()) return false;
  char sequence[sizeof kTitleStart - 1 + kTitleLength + sizeof kTitleEnd - 1];
  std::size_t used = sizeof kTitleStart - 1;
  std::memcpy(sequence, kTitleStart, used);
  used += CopyPrintable(text, sequence + used, kTitleLength);
  std::memcpy(sequence + used, kTitleEnd, sizeof kTitleEnd - 1);
  used += sizeof kTitleEnd - 1;
  WriteAll(sequence, used);
  return true;
}

bool WinDestroyMsgQueue(HMQ queue) { return queue == kMessageQueue; }

bool WinTerminate(HAB anchor) {
  if (anchor != kAnchorBlock) return false;
  if (titleSaved) {
    WriteAll(kPopTitle, sizeof kPopTitle - 1);
    titleSaved = false;
  }
  return true;
}
