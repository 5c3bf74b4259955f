#pragma once
// Running the programs as a user meets them: a private pipe directory per
// test, the real binaries with their console captured, and pipes served or
// read in the test's own process through the platform calls.
//
//   TEST(Drain, EndsWithItsWriter) {
//     Harness::PipeDir dir;                  // fresh 0700 directory, used by this process too
//     Harness::PipeServer server;
//     ASSERT_EQ(server.Create("KorvelTransLog"), 0u);
//     Harness::Child drain = Harness::Spawn("drainlog", {}, dir);
//     ASSERT_TRUE(server.WaitForClient());   // waits at most Harness::kLimit seconds
//     EXPECT_EQ(server.Write("a line\r\n"), 0u);
//     server.Close();
//     EXPECT_EQ(Harness::WaitExit(drain), 0);
//     EXPECT_EQ(Harness::Output(drain), "");
//   }
//
//   Harness::PipeClient client;              // reading a pipe that a program serves
//   ASSERT_EQ(client.OpenWhenThere("KorvelSMTPLog"), 0u);
//   EXPECT_TRUE(client.ReadUntil("QUIT\r\n"));
//   EXPECT_EQ(client.data, "...");
//
//   ASSERT_TRUE(Harness::WaitUntilCaught(child, SIGINT));  // it is up
//   Harness::Kill(child, SIGINT);            // a real Ctrl+C
//   EXPECT_EQ(Harness::WaitExit(child), 9);
//   EXPECT_EQ(Harness::WaitExit(other), Harness::Signalled(SIGKILL));
//
//   Harness::Terminal terminal;              // a program on a terminal of its own
//   ASSERT_TRUE(terminal.Open(25, 80));
//   ASSERT_TRUE(terminal.Start("viewlog", {}, dir, {"TERM=xterm"}));
//   ASSERT_TRUE(terminal.WaitFor("Getting data from pipe "));
//   terminal.Type("\x03");                   // a typed Ctrl+C
//   EXPECT_EQ(terminal.WaitExit(), 0);       // terminal.bytes: all it showed
//
// Every wait and every write has a time limit (kLimit by default), generous
// for a loaded machine; a limit that runs out fails the wait, it never hangs
// the test. A wait that runs out gives false (or kTimedOut), and the test's
// assertion names what it waited for; a write that runs out fails the test
// itself as well, saying what it was writing to and how much.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipes.h"

namespace Harness {

constexpr double kLimit = 20;  // seconds

// WaitExit's results besides an exit status.
constexpr int kTimedOut = -1;
constexpr int Signalled(int signal) { return 1000 + signal; }

// A fresh private directory (mode 0700) for the pipes of one test, removed
// with everything in it at the end. Its constructor also points this process's
// own pipe calls at it (KORVEL_PIPE_DIR); children get it through Spawn.
struct PipeDir {
  PipeDir();
  ~PipeDir();
  PipeDir(const PipeDir&) = delete;
  PipeDir& operator=(const PipeDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
  // Those of `files` that are still there, a link or a socket included.
  std::vector<std::string> LeftOf(const std::vector<std::string>& files) const;
  std::string path;
};

struct SpawnOptions {
  // Standard input: this text and then its end; or, with inputPipe, a pipe
  // the test writes through Child::in (WriteInput, CloseInput); or inputFd;
  // otherwise /dev/null.
  std::optional<std::string> input;
  bool inputPipe = false;
  int inputFd = -1;
  // Standard output goes to outputFd (a pseudo-terminal, say) instead of
  // being captured.
  int outputFd = -1;
  // Standard error is captured (ErrorOutput) instead of shared with the
  // test's, where sanitizer reports then show; or goes to errorFd (the same
  // pipe as outputFd, say).
  bool captureErrors = false;
  int errorFd = -1;
  // "NAME=value" sets a variable, "NAME" removes it; applied after
  // KORVEL_PIPE_DIR=dir.path, so either can replace it.
  std::vector<std::string> env;
};

// A running program. Moving it hands it on; a child still running when its
// Child goes is killed (SIGKILL) and reaped.
struct Child {
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  std::string program;  // as Spawn was given it, for messages
  pid_t pid = -1;
  int in = -1;   // with SpawnOptions::inputPipe
  int out = -1;  // captured standard output, -1 once at its end
  int err = -1;  // with SpawnOptions::captureErrors
  std::string output;
  std::string errors;
  bool ended = false;
  int status = kTimedOut;  // WaitExit's result once ended
};

// The path of a program: KORVEL_BIN_DIR/name when there, else found on PATH
// (socat, for one), "" when neither. A name with a "/" is taken as it is.
std::string FindProgram(const std::string& name);

// Starts `program` (FindProgram) with `args`, KORVEL_PIPE_DIR=dir.path, the
// default handling of every signal and none blocked. A program that cannot be
// started fails the test and gives a Child with pid -1. This process ignores
// SIGPIPE from then on, so that writing to a child that has gone is an error.
Child Spawn(const std::string& program, const std::vector<std::string>& args, const PipeDir& dir,
            const SpawnOptions& options = {});

// Collects standard output until it holds `text`; false when the limit runs
// out or the output ends first.
bool WaitForOutput(Child& child, const std::string& text, double seconds = kLimit);
// All standard output (or standard error) so far, taking in what is waiting.
std::string Output(Child& child);
std::string ErrorOutput(Child& child);
// The exit status, Signalled(n) for a child ended by signal n, or kTimedOut
// (the child is left running). Collects all the output it wrote.
int WaitExit(Child& child, double seconds = kLimit);
void Kill(Child& child, int signal);
// A break (SIGINT or SIGQUIT) that should end the child. ThreadSanitizer can
// lose a signal that arrives inside one of its interceptors, so under it the
// break is sent again until the child ends (a second break changes nothing
// in these programs); elsewhere it is sent once.
void Break(Child& child, int signal = SIGINT);
// Waits until the child has a handler for `signal` (as Process::Start
// installs for the breaks), so that a signal sent then meets the program and
// not the default action; false when the limit runs out first.
bool WaitUntilCaught(Child& child, int signal, double seconds = kLimit);
// The times each thread of process `pid` has blocked of its own accord so
// far (its voluntary context switches: one for each sleep or wait that
// blocked), by thread id; empty once the process has gone.
std::map<pid_t, std::uint64_t> ThreadWakeUps(pid_t pid);
// Writes all of `text` to the child's standard input (SpawnOptions::inputPipe),
// taking in its output meanwhile. False once the child has closed its input,
// or when the limit runs out first, which also fails the test.
bool WriteInput(Child& child, const std::string& text, double seconds = kLimit);
void CloseInput(Child& child);

// "\PIPE\" followed by the name.
std::string PipePath(const std::string& name);

// The system's text for a result code as the programs show it on their
// console: DosGetMessage's line, its LF as CR LF. A code without a text fails
// the test.
std::string SystemText(APIRET code);

// A pseudo-terminal that this process drives as a terminal would: it takes in
// all that is shown there, answers each cursor position query with `answer`,
// and types keys. Only the programs on it open its program side (the slave),
// unless the test opens it here too (OpenSlave), to be a program's standard
// output or to have the terminal's modes read; that one stays open until
// CloseSlave. Once no one holds the slave any more the terminal hangs up,
// which is how WaitExit knows that everything shown is in.
constexpr bool kExactOutput = true;  // for Terminal::OpenSlave

struct Terminal {
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();  // kills (SIGKILL) and reaps a program still running on it

  // A new terminal of `rows` by `cols`, in line mode with echo as a shell
  // leaves it.
  bool Open(unsigned short rows, unsigned short cols);
  // Opens the slave here, in line mode with echo. With exactOutput, what a
  // program writes reaches the test as it was written (no LF turned into
  // CR LF).
  bool OpenSlave(bool exactOutput);
  // Starts `program` (FindProgram) with `args` the way a shell starts it: in
  // a new session whose controlling terminal this is, with standard input,
  // output and error on it, the breaks and SIGPIPE at their defaults and no
  // signal blocked. Its environment is ours with KORVEL_PIPE_DIR=dir.path
  // and then the changes in `env`, as for SpawnOptions::env.
  bool Start(const std::string& program, const std::vector<std::string>& args, const PipeDir& dir,
             const std::vector<std::string>& env = {});
  void CloseSlave();
  // Takes in what is shown, waiting at most `milliseconds` for it.
  void Pump(int milliseconds);
  // Takes in what is shown until it holds `text`; false when the limit runs
  // out or the terminal hangs up first.
  bool WaitFor(const std::string& text, double seconds = kLimit);
  // Fails the test when they cannot be typed, or not within the limit.
  void Type(const std::string& keys);
  void Kill(int signal);
  // The program's exit status, Signalled(n) or kTimedOut (it is left
  // running), as WaitExit(Child&) gives it. Once it has ended, takes in the
  // rest of what it showed: until the hang-up, or what is waiting while the
  // slave is open here.
  int WaitExit(double seconds = kLimit);

  std::string answer = "\x1b[1;1R";  // to a position query; "" never answers
  // Whether it takes the size that a program asks for (CSI 8;rows;cols t),
  // as xterm does, before it answers the queries that follow the request;
  // otherwise it keeps its own, as tmux does.
  bool resizes = false;
  std::size_t resizeRequests = 0;  // size requests seen so far
  int answerDelayMs = 0;           // how long each answer comes after its query
  int master = -1;
  int slave = -1;
  pid_t pid = -1;
  bool ended = false;
  bool hungUp = false;  // nobody holds the program side any more
  int status = kTimedOut;
  std::size_t answered = 0;                                  // position queries answered so far
  std::vector<std::chrono::steady_clock::time_point> asked;  // when each query was seen
  std::string bytes;                                         // all that was shown
};

// A pipe served in this process, made as splitlog makes its pipes.
struct PipeServer {
  PipeServer() = default;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() { Close(); }
  APIRET Create(const std::string& name);  // DosCreateNPipe of PipePath(name)
  // DosConnectNPipe once a client has come; false when none came in time.
  bool WaitForClient(double seconds = kLimit);
  // DosWrite of all of it. When the reader has not taken it all within the
  // limit, 640 and a failure of the test; the write is then left to end
  // with its reader, and until it has, the pipe is not touched: every call
  // gives 640 (false), and Close leaves it open.
  APIRET Write(const std::string& text, double seconds = kLimit);
  APIRET Disconnect();  // DosDisConnectNPipe
  void Close();         // DosClose, when created
  // Reads what the client sent, with DosRead on the server's handle, into
  // `fromClient` until it holds a LF or the client has shut its sending side
  // or gone (then `clientEnded` is set); false when the limit runs out
  // first. A new client begins both afresh.
  bool ReadFromClient(double seconds = kLimit);
  HPIPE pipe = 0;
  bool created = false;
  std::string fromClient;
  bool clientEnded = false;
  std::string path;               // PipePath of the name, for messages
  std::future<APIRET> heldWrite;  // a write that outlived its limit
};

// A pipe read in this process, opened as drainlog and viewlog open theirs.
struct PipeClient {
  PipeClient() = default;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  ~PipeClient() { Close(); }
  APIRET Open(const std::string& name);  // one DosOpen of PipePath(name)
  // DosOpen again while it gives 3 and time is left; the last result.
  APIRET OpenWhenThere(const std::string& name, double seconds = kLimit);
  // DosOpen again while it gives 3 or 231, that is until the pipe is there
  // and free (a writer takes a moment to learn that its reader went).
  APIRET OpenWhenFree(const std::string& name, double seconds = kLimit);
  // Reads into `data` until it holds `text`; false when the limit runs out
  // or the pipe ends first (then `ended` is set and readResult says how).
  bool ReadUntil(const std::string& text, double seconds = kLimit);
  // Reads into `data` until the pipe ends; false when the limit runs out.
  bool ReadToEnd(double seconds = kLimit);
  void Close();  // DosClose, when open
  HFILE file = 0;
  bool open = false;
  bool ended = false;
  APIRET readResult = 0;  // of the DosRead that ended the pipe
  std::string data;
};

// A reader that connects to a pipe's socket itself, as any client may, so
// that the test can ask the kernel how much waits for it unread.
struct SocketReader {
  SocketReader() = default;
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;
  ~SocketReader() { Close(); }
  bool Connect(const std::string& name);  // to the socket of PipePath(name)
  // The bytes that wait unread; 0 when the kernel cannot say.
  std::size_t Unread() const;
  // Reads into `data` until it holds `text`, or `size` bytes; false when
  // the limit runs out or the pipe ends first.
  bool ReadUntil(const std::string& text, double seconds = kLimit);
  bool ReadBytes(std::size_t size, double seconds = kLimit);
  void Close();
  int fd = -1;
  std::string data;
};

}  // namespace Harness
