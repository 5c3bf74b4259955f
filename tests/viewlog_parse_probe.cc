// viewlog's start-up up to and including ParseCommandLine, with recording
// stand-ins in place of the terminal (the video and window calls), so that a
// test sees what the command line asked for. It prints, one per line:
//   path=<pipe path>
//   size=<rows>x<cols>   or   size=unchanged
//   title=<title>        or   title=none
//   type=<process type once the window title module is initialised>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/threads.h"
#include "platform/video.h"
#include "platform/window.h"
#include "support/word_ops.h"
#include "viewlog/viewer.h"
#include "viewlog/window_title.h"

namespace {

// The stand-in terminal is 24 by 80, so every size the table asks for is a
// change and reaches VioSetMode.
constexpr std::uint16_t kTerminalRows = 24;
constexpr std::uint16_t kTerminalCols = 80;
constexpr HWND kWindow = 7;

bool sizeSet = false;
unsigned setRows = 0;
unsigned setCols = 0;
bool titleSet = false;
char title[512];

}  // namespace

APIRET VioGetMode(VIOMODEINFO* mode, HVIO) {
  std::uint16_t length = mode->cb;
  std::memset(mode, 0, sizeof *mode);
  mode->cb = length;
  mode->row = kTerminalRows;
  mode->col = kTerminalCols;
  return NO_ERROR;
}

APIRET VioSetMode(VIOMODEINFO* mode, HVIO) {
  sizeSet = true;
  setRows = mode->row;
  setCols = mode->col;
  return NO_ERROR;
}

APIRET VioGetCurPos(std::uint16_t* row, std::uint16_t* column, HVIO) {
  *row = 0;
  *column = 0;
  return NO_ERROR;
}

APIRET VioSetCurPos(std::uint16_t, std::uint16_t, HVIO) { return NO_ERROR; }

APIRET VioScrollUp(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                   const std::uint8_t*, HVIO) {
  return NO_ERROR;
}

HAB WinInitialize(std::uint32_t) { return 1; }
HMQ WinCreateMsgQueue(HAB, std::int32_t) { return 1; }
bool WinCancelShutdown(HMQ, bool) { return true; }
HSWITCH WinQuerySwitchHandle(HWND, PID) { return 1; }

std::uint32_t WinQuerySwitchEntry(HSWITCH, SWCNTRL* control) {
  control->hwnd = kWindow;
  return 0;
}

bool WinSetWindowText(HWND window, const char* text) {
  if (window != kWindow) return false;
  titleSet = true;
  std::snprintf(title, sizeof title, "%s", text);
  return true;
}

bool WinDestroyMsgQueue(HMQ) { return true; }
bool WinTerminate(HAB) { return true; }

int main(int argc, char** argv) {
  Process::Start(argc, argv);
  WordOps::Initialize();
  WindowTitle::Initialize();
  char pipePath[Viewer::kPipePathSize];
  Viewer::ParseCommandLine(pipePath);
  std::printf("path=%s\n", pipePath);
  if (sizeSet) {
    std::printf("size=%ux%u\n", setRows, setCols);
  } else {
    std::printf("size=unchanged\n");
  }
  std::printf("title=%s\n", titleSet ? title : "none");
  TIB* threadBlock = nullptr;
  PIB* processBlock = nullptr;
  DosGetInfoBlocks(&threadBlock, &processBlock);
  std::printf("type=%u\n", static_cast<unsigned>(processBlock->pib_ultype));
  Process::End();
}
