// Harness::PipeDir, PipeServer and PipeClient: the private pipe directory,
// and pipes served or read in the test's own process.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/messages.h"
#include "platform/pipe_dir.h"
#include "platform/pipes_testing.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/harness_detail.h"

namespace Harness {

using namespace Detail;

PipeDir::PipeDir() {
  char name[] = "/tmp/korvel-test-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  chmod(name, 0700);
  path = name;
  setenv("KORVEL_PIPE_DIR", name, 1);
}

PipeDir::~PipeDir() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> PipeDir::LeftOf(const std::vector<std::string>& files) const {
  std::vector<std::string> there;
  for (const std::string& file : files)
    if (std::filesystem::exists(std::filesystem::symlink_status(File(file)))) there.push_back(file);
  return there;
}

std::string PipePath(const std::string& name) { return kPipePrefix + name; }

std::string SystemText(APIRET code) {
  char buffer[256];
  std::uint32_t length = 0;
  EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length), NO_ERROR)
      << "no text for " << code;
  return ConsoleText::OnConsole(std::string(buffer, length));
}

namespace {

// True while a write that outlived its limit still waits for its reader.
bool StillHeld(PipeServer& server) {
  if (!server.heldWrite.valid()) return false;
  if (server.heldWrite.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  server.heldWrite.get();
  return false;
}

}  // namespace

APIRET PipeServer::Create(const std::string& name) {
  Close();
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  path = PipePath(name);
  APIRET rc = DosCreateNPipe(path.c_str(), &pipe, NP_ACCESS_OUTBOUND,
                             NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | 1, 0, 4096, 0);
  created = rc == NO_ERROR;
  return rc;
}

bool PipeServer::WaitForClient(double seconds) {
  if (!created || StillHeld(*this)) return false;
  auto milliseconds = static_cast<std::uint32_t>(seconds * 1000);
  if (PipesTesting::WaitReady(pipe, milliseconds) != NO_ERROR) return false;
  fromClient.clear();
  clientEnded = false;
  return DosConnectNPipe(pipe) == NO_ERROR;
}

bool PipeServer::ReadFromClient(double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (fromClient.find('\n') == std::string::npos && !clientEnded) {
    if (!created || StillHeld(*this)) return false;
    APIRET rc =
        PipesTesting::WaitReady(pipe, static_cast<std::uint32_t>(MillisecondsLeft(deadline)));
    if (rc == ERROR_TIMEOUT) return false;
    char buffer[256];
    std::uint32_t actual = 0;
    rc = rc != NO_ERROR ? rc : DosRead(pipe, buffer, sizeof buffer, &actual);
    if (rc != NO_ERROR || actual == 0) {
      clientEnded = true;
    } else {
      fromClient.append(buffer, actual);
    }
  }
  return true;
}

// DosWrite waits for as long as the reader takes nothing, so it runs on a
// thread of its own while this one waits with the limit. A write that
// outlives it is left to end with its reader (a child killed at the end of
// the test, say); the pipe is not touched again until it has.
APIRET PipeServer::Write(const std::string& text, double seconds) {
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  std::packaged_task<APIRET()> write([handle = pipe, text] {
    std::uint32_t actual = 0;
    return DosWrite(handle, text.data(), static_cast<std::uint32_t>(text.size()), &actual);
  });
  std::future<APIRET> result = write.get_future();
  std::thread(std::move(write)).detach();
  if (result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready)
    return result.get();
  ADD_FAILURE() << "the reader of " << path << " did not take a write of " << text.size()
                << " bytes within " << seconds << " s";
  heldWrite = std::move(result);
  return ERROR_TIMEOUT;
}

APIRET PipeServer::Disconnect() {
  if (StillHeld(*this)) return ERROR_TIMEOUT;
  return DosDisConnectNPipe(pipe);
}

// A write still held by its reader keeps the pipe open until the process
// ends: closing it under the write could hand its descriptor to another.
void PipeServer::Close() {
  if (created && !StillHeld(*this)) DosClose(pipe);
  created = false;
}

APIRET PipeClient::Open(const std::string& name) {
  Close();
  std::uint32_t action = 0;
  APIRET rc = DosOpen(PipePath(name).c_str(), &file, &action, 0, FILE_NORMAL, kReaderOpenFlag,
                      kReaderOpenMode, nullptr);
  open = rc == NO_ERROR;
  ended = false;
  readResult = NO_ERROR;
  data.clear();
  return rc;
}

APIRET PipeClient::OpenWhenThere(const std::string& name, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    APIRET rc = Open(name);
    if (rc != ERROR_PATH_NOT_FOUND || MillisecondsLeft(deadline) == 0) return rc;
    poll(nullptr, 0, 20);
  }
}

// A short pause: the tests that wait so measure how soon the next reader
// gets in.
APIRET PipeClient::OpenWhenFree(const std::string& name, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    APIRET rc = Open(name);
    if ((rc != ERROR_PATH_NOT_FOUND && rc != ERROR_PIPE_BUSY) || MillisecondsLeft(deadline) == 0)
      return rc;
    poll(nullptr, 0, 1);
  }
}

namespace {

// Waits until the deadline for the open pipe to have data or to end, and
// takes in one read; false when the time ran out first.
bool ReadOnce(PipeClient& client, Clock::time_point deadline) {
  APIRET rc =
      PipesTesting::WaitReady(client.file, static_cast<std::uint32_t>(MillisecondsLeft(deadline)));
  if (rc == ERROR_TIMEOUT) return false;
  char buffer[4096];
  std::uint32_t actual = 0;
  rc = rc != NO_ERROR ? rc : DosRead(client.file, buffer, sizeof buffer, &actual);
  if (rc != NO_ERROR || actual == 0) {
    client.ended = true;
    client.readResult = rc;
  } else {
    client.data.append(buffer, actual);
  }
  return true;
}

}  // namespace

bool PipeClient::ReadUntil(const std::string& text, double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  for (;;) {
    if (data.find(text) != std::string::npos) return true;
    if (!open || ended || !ReadOnce(*this, deadline)) return false;
  }
}

bool PipeClient::ReadToEnd(double seconds) {
  Clock::time_point deadline = Deadline(seconds);
  while (open && !ended)
    if (!ReadOnce(*this, deadline)) return false;
  return ended;
}

void PipeClient::Close() {
  if (open) DosClose(file);
  open = false;
}

bool SocketReader::Connect(const std::string& name) {
  Close();
  data.clear();
  char path[sizeof(sockaddr_un::sun_path)];
  if (PipeSocketPath(PipePath(name).c_str(), path, sizeof path) != NO_ERROR) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  // The server lets one client wait to be taken; one that comes meanwhile is
  // refused and, like the programs' clients, tries again.
  Clock::time_point deadline = Deadline(kLimit);
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    int error = errno;
    Close();
    if ((error != ECONNREFUSED && error != EAGAIN) || MillisecondsLeft(deadline) <= 0) return false;
    poll(nullptr, 0, 5);
  }
}

std::size_t SocketReader::Unread() const {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

namespace {

// Reads until `enough` holds of the data; false when the deadline passes or
// the pipe ends first.
template <typename Enough>
bool ReadSocketUntil(SocketReader& reader, double seconds, Enough enough) {
  Clock::time_point deadline = Deadline(seconds);
  while (!enough()) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
    pollfd ready{reader.fd, POLLIN, 0};
    if (poll(&ready, 1, left < 10 ? left : 10) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(reader.fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    reader.data.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool SocketReader::ReadUntil(const std::string& text, double seconds) {
  return ReadSocketUntil(*this, seconds, [&] { return data.find(text) != std::string::npos; });
}

bool SocketReader::ReadBytes(std::size_t size, double seconds) {
  return ReadSocketUntil(*this, seconds, [&] { return data.size() >= size; });
}

void SocketReader::Close() { CloseFd(fd); }

}  // namespace Harness
