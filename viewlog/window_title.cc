#include "viewlog/window_title.h"

#include <cstddef>
#include <cstdint>

#include "platform/process.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace WindowTitle {
namespace {

HWND frameWindow = 0;
std::uint32_t savedProcessType = 0;
HSWITCH switchHandle = 0;
SWCNTRL switchEntry = {};
HAB anchorBlock = 0;
HMQ messageQueue = 0;
PIB* processBlock = nullptr;
TIB* threadBlock = nullptr;
bool initialised = false;

void Finalize() {
  savedProcessType = processBlock->pib_ultype;
  processBlock->pib_ultype = PT_PM;
  WinDestroyMsgQueue(messageQueue);
  WinTerminate(anchorBlock);
  processBlock->pib_ultype = savedProcessType;
}

}  // namespace

void Initialize() {
  if (initialised) return;
  initialised = true;
  Process::AddExitProcedure(Finalize);
  DosGetInfoBlocks(&threadBlock, &processBlock);
  // The process poses as a Presentation Manager one for the calls that follow.
  savedProcessType = processBlock->pib_ultype;
  processBlock->pib_ultype = PT_PM;
  anchorBlock = WinInitialize(0);
  messageQueue = WinCreateMsgQueue(anchorBlock, 0);
  WinCancelShutdown(messageQueue, true);
  switchHandle = WinQuerySwitchHandle(0, processBlock->pib_ulpid);
  WinQuerySwitchEntry(switchHandle, &switchEntry);
  frameWindow = switchEntry.hwnd;
  processBlock->pib_ultype = savedProcessType;
}

// The caller's text is copied, so that the title never depends on a buffer
// the caller goes on to change.
void SetWindowTitle(const char* text) {
  char title[kTitleLength + 1];
  std::size_t length = 0;
  while (length < kTitleLength && text[length] != '\0') {
    title[length] = text[length];
    ++length;
  }
  title[length] = '\0';
  WinSetWindowText(frameWindow, title);
}

}  // namespace WindowTitle
