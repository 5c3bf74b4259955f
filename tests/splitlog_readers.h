#pragma once
// Readers of splitlog's output pipes in the tests of its channels: a reader
// brought to the point where splitlog's writer has taken it, and the drop
// line that splitlog writes on standard error, in its documented form, as
// SIGUSR1 asks for it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/thread_sanitizer.h"
#include "tests/wait_until.h"

namespace SplitlogReaders {

// How many probes went out to a pipe, and how many reached its reader.
struct Probes {
  int sent = 0;
  int arrived = 0;
};

inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Serves the transaction log and starts splitlog in `dir` on it with `args`
// and the changes `env` (as SpawnOptions::env), its standard error kept
// apart; true once splitlog has opened the log.
inline bool StartOnServedLog(Harness::PipeServer& server, Harness::Child& splitlog,
                             const Harness::PipeDir& dir, const std::vector<std::string>& args = {},
                             const std::vector<std::string>& env = {}) {
  if (server.Create("KorvelTransLog") != NO_ERROR) {
    ADD_FAILURE() << "the transaction log cannot be served";
    return false;
  }
  Harness::SpawnOptions options;
  options.captureErrors = true;
  options.env = env;
  splitlog = Harness::Spawn("splitlog", args, dir, options);
  if (!server.WaitForClient()) {
    ADD_FAILURE() << "splitlog did not open the transaction log";
    return false;
  }
  return true;
}

// Opens `pipe` and brings `reader` to the point where splitlog's writer has
// taken it: probe lines with the pipe's tag ('S' or 'P') go out until one
// arrives, then a last one that follows all the others in. The probes before
// that were dropped for want of a reader. The reader's data is cleared.
inline Probes ConnectReader(Harness::PipeServer& server, Harness::PipeClient& reader,
                            const std::string& pipe, char tag) {
  const std::string stamp = std::string("2024-05-01 09:59:59 ") + tag;
  const std::string probe = stamp + " probe\r\n";
  const std::string lastProbe = stamp + " last probe\r\n";
  Probes probes;
  if (reader.OpenWhenThere(pipe) != NO_ERROR) return probes;
  WaitUntil([&] {
    server.Write(probe);
    ++probes.sent;
    return reader.ReadUntil(probe, 0.02);
  });
  server.Write(lastProbe);
  ++probes.sent;
  reader.ReadUntil(lastProbe);
  probes.arrived = static_cast<int>(Occurrences(reader.data, "probe\r\n"));
  reader.data.clear();
  return probes;
}

// The user of this test's own process as splitlog names a reader's.
inline std::string ThisUserName() {
  const passwd* user = getpwuid(getuid());
  return user != nullptr ? user->pw_name : "uid " + std::to_string(getuid());
}

// How the drop line names a reader of this test's own process.
inline std::string ThisProcessAsReader() {
  return "(" + ThisUserName() + ", pid " + std::to_string(getpid()) + ")";
}

// `count` readers of this process as the service status gives them.
inline std::string ReadersInStatus(int count) {
  if (count == 0) return "0";
  std::string one = ThisUserName() + " " + std::to_string(getpid());
  std::string all = std::to_string(count) + " (" + one;
  for (int i = 1; i < count; ++i) all += ", " + one;
  return all + ")";
}

// splitlog's usage lines, as a refused command line shows them.
inline const std::string kUsage =
    "Usage: splitlog [--readers N] [--queue N] [--backlog N] [--mark-drops]\n"
    "                [--stats] [--follow] [ROWS [COLS]]\n";

// splitlog refuses `args` as it refuses every bad option: status 2, splitlog's
// `what` and the usage lines on standard error, nothing on standard output,
// and no pipe made in `dir`.
inline void ExpectRefused(const Harness::PipeDir& dir, const std::vector<std::string>& args,
                          const std::string& what) {
  SCOPED_TRACE(args.back());
  Harness::SpawnOptions options;
  options.captureErrors = true;
  Harness::Child splitlog = Harness::Spawn("splitlog", args, dir, options);
  EXPECT_EQ(Harness::WaitExit(splitlog), 2);
  EXPECT_EQ(Harness::ErrorOutput(splitlog),
            "splitlog: " + what + "\n" + kUsage + "Try 'splitlog --help' for more information.\n");
  EXPECT_EQ(Harness::Output(splitlog), "");
  EXPECT_TRUE(dir.LeftOf({"korvelsmtplog", "korvelpoplog"}).empty());
}

// One pipe's part of the drop line, its lines lost to a reader of this
// process.
inline std::string PipeCounts(const std::string& pipe, int lines, int noReader, int queueFull,
                              int writeFailed) {
  int dropped = noReader + queueFull + writeFailed;
  std::string text = pipe + " " + std::to_string(lines) + (lines == 1 ? " line, " : " lines, ") +
                     std::to_string(dropped) + " dropped";
  if (dropped > 0) {
    text += " (" + std::to_string(noReader) + " no reader, " + std::to_string(queueFull) +
            " queue full, " + std::to_string(writeFailed) + " write failed)";
  }
  if (queueFull + writeFailed > 0) text += ", reader " + ThisProcessAsReader();
  return text;
}

inline std::string DropLine(const std::string& smtp, const std::string& pop) {
  return "splitlog: " + smtp + "; " + pop + "\n";
}

// Sends `signal` to each thread of `pid` but its first.
inline void SignalOtherThreads(pid_t pid, int signal) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid != pid) syscall(SYS_tgkill, pid, tid, signal);
  }
}

// Asks the running splitlog for its counts with SIGUSR1 and gives back the
// line it writes. ThreadSanitizer may lose the signal, so there it is sent
// again each second until the line comes; and since it holds the handler
// back while the main thread waits in a read that the signal restarts (the
// kernel gives a signal for the process to that thread), it is then sent to
// the writer tasks as well, which run it at their next look at their pipe.
inline std::string AskForCounts(Harness::Child& splitlog) {
  std::size_t from = Harness::ErrorOutput(splitlog).size();
  Harness::Kill(splitlog, SIGUSR1);
  int polls = 0;
  bool answered = WaitUntil([&] {
    if (Harness::ErrorOutput(splitlog).find('\n', from) != std::string::npos) return true;
    if (kThreadSanitizer && ++polls % 1000 == 0) {
      Harness::Kill(splitlog, SIGUSR1);
      SignalOtherThreads(splitlog.pid, SIGUSR1);
    }
    return false;
  });
  if (!answered) return "";
  std::size_t end = splitlog.errors.find('\n', from);
  return splitlog.errors.substr(from, end + 1 - from);
}

}  // namespace SplitlogReaders
