#include "support/termination.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// The break probe as a child process, its standard output in a pipe.
class Probe {
 public:
  explicit Probe(const char* mode) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(BREAK_PROBE, BREAK_PROBE, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Probe() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  void Send(int signal) { kill(pid_, signal); }

  // Reads until `text` ends what has arrived, or until the probe closes its
  // output, or 20 s pass; returns all read so far.
  const std::string& ReadThrough(const std::string& text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!EndsWith(text)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_;
  }

  // The exit status, -1 when it ended otherwise (a signal), or -2 when it
  // has not ended within 20 s (it is killed at the end of the test).
  int ExitStatus() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > limit) return -2;
      poll(nullptr, 0, 5);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool EndsWith(const std::string& text) const {
    return seen_.size() >= text.size() &&
           seen_.compare(seen_.size() - text.size(), text.size(), text) == 0;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

TEST(BreakHandler, SetsTheFlagAndHandlesTheBreak) {
  EXPECT_TRUE(BreakHandler());
  EXPECT_TRUE(terminationRequested.load());
}

TEST(BreakHandler, TheFirstBreakSetsTheFlagAndTheSecondChangesNothing) {
  struct Case {
    int first;
    int second;
  };
  const Case cases[] = {{SIGINT, SIGINT}, {SIGQUIT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}};
  for (const Case& c : cases) {
    Probe probe("handler");
    ASSERT_EQ(probe.ReadThrough("ready, flag clear\r\n"), "ready, flag clear\r\n");
    probe.Send(c.first);
    ASSERT_EQ(probe.ReadThrough("break, flag set\r\n"), "ready, flag clear\r\nbreak, flag set\r\n");
    probe.Send(c.second);
    EXPECT_EQ(probe.ReadThrough("break, flag set\r\nbreak, flag set\r\n"),
              "ready, flag clear\r\nbreak, flag set\r\nbreak, flag set\r\n");
    EXPECT_EQ(probe.ExitStatus(), 0) << c.first << " then " << c.second;
  }
}

TEST(BreakHandler, ABreakBeforeTheHandlerIsInstalledIsTheErrorStop) {
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    Probe probe("none");
    ASSERT_EQ(probe.ReadThrough("ready, flag clear\r\n"), "ready, flag clear\r\n");
    probe.Send(signal);
    std::string output = probe.ReadThrough("\r\n\r\n");  // all, until the probe has gone
    EXPECT_EQ(probe.ExitStatus(), 9) << signal;
    std::string report = output.substr(std::string("ready, flag clear\r\n").size());
    EXPECT_NE(report.find("error 21"), std::string::npos) << report;
    EXPECT_EQ(report.find("break,"), std::string::npos) << report;
    EXPECT_EQ(report.find("\r\n"), report.size() - 2) << report;  // one line
  }
}

}  // namespace
