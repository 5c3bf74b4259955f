// Another user and our pipes: the programs run as an unprivileged user
// (nobody) against pipes that this test, as root, serves in its private
// directory. None of them may connect to a pipe there or create one; each says
// so through its own failure path, with the access-denied code (5). Acting as
// another user needs root, so the test is skipped otherwise. Run as root, the
// programs refuse a stranger's files planted where a pipe would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pipe_dir.h"
#include "tests/console_text.h"
#include "tests/harness.h"
#include "tests/wait_until.h"

namespace {

using ConsoleText::GettingData;
using ConsoleText::kFinished;
using ConsoleText::kOpening;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The programs, copied where nobody may run them whatever the build
// directory's own modes are, once this test can act as another user: that
// needs root (else the test is skipped) and setpriv (else it fails, as a
// check that root could run). A test returns early only when it was
// skipped: as root, programs that are not ready fail it.
struct Programs {
  Programs() { Prepare(); }
  ~Programs() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  void Prepare() {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_FALSE(Harness::FindProgram("setpriv").empty())
        << "setpriv (util-linux) is not installed";
    char name[] = "/tmp/korvel-bin-XXXXXX";
    if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0) {
      ADD_FAILURE() << "no directory for the programs";
      return;
    }
    dir = name;
    for (const char* program : {"splitlog", "viewlog", "drainlog", "feedlog"}) {
      std::filesystem::copy_file(Harness::FindProgram(program), dir + "/" + program);
      chmod((dir + "/" + program).c_str(), 0755);
    }
    ready = true;
  }
  std::string dir;
  bool ready = false;
};

// Runs `program` as nobody with the test's pipe directory.
Harness::Child AsNobody(const Programs& programs, const std::string& program,
                        const std::vector<std::string>& args, const Harness::PipeDir& dir,
                        Harness::SpawnOptions options = {}) {
  std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  programs.dir + "/" + program};
  all.insert(all.end(), args.begin(), args.end());
  options.captureErrors = true;
  return Harness::Spawn("setpriv", all, dir, options);
}

constexpr uid_t kNobody = 65534;

// The three readers of the transaction log, and what each says when it is
// refused access (5) there.
struct Reader {
  std::string name;
  std::vector<std::string> args;
  std::string output;
  std::string errors;
};
std::vector<Reader> DeniedReaders() {
  const std::string denied = Harness::SystemText(ERROR_ACCESS_DENIED);
  return {
      {"viewlog",
       {"KorvelTransLog"},
       GettingData("KorvelTransLog") + denied + "Failed to open input pipe\r\n" + kFinished,
       ""},
      {"drainlog",
       {},
       "",
       "drainlog: \\PIPE\\KorvelTransLog: Access to the file, pipe or directory is not "
       "allowed.\n"},
      {"splitlog", {}, kOpening + denied + "Failed to open input pipe.\r\n" + kFinished, ""},
  };
}

// The owner and group of a service's directory: no user of this system.
constexpr uid_t kService = 12345;
constexpr gid_t kServiceGroup = 12346;

uid_t OwnerOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// A directory shared on purpose, as KORVEL_PIPE_DIR may name one: anyone may
// make files there, and only remove their own (sticky, mode 1777).
bool Share(const Harness::PipeDir& dir) { return chmod(dir.path.c_str(), 01777) == 0; }

// nobody serves the pipe that splitlog, viewlog and drainlog read, by feedlog
// in a shared directory. We can reach its socket (we are root), but a server
// that is neither us, nor root, nor the directory's owner is not one to read
// log lines from: each program reports access denied (5) its own way. (The
// stranger's feedlog takes the refused connection for its reader and holds
// it, so each program meets a stranger of its own.) Our own server there is
// read as usual.
// promise: pipes.stranger-server
TEST(Access, AStrangersServerInASharedDirectoryIsNotTrusted) {
  Programs programs;
  if (IsSkipped()) return;
  ASSERT_TRUE(programs.ready) << "the programs could not be prepared";
  const std::string denied = Harness::SystemText(ERROR_ACCESS_DENIED);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {"viewlog",
       {"KorvelTransLog"},
       GettingData("KorvelTransLog") + denied + "Failed to open input pipe\r\n" + kFinished},
      {"drainlog", {}, ""},
      {"splitlog", {}, kOpening + denied + "Failed to open input pipe.\r\n" + kFinished},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    ASSERT_TRUE(Share(dir));
    Harness::SpawnOptions input;
    input.inputPipe = true;
    Harness::Child stranger = AsNobody(programs, "feedlog", {}, dir, input);
    ASSERT_TRUE(WaitUntil([&] { return OwnerOf(dir.File("korveltranslog")) == kNobody; }));
    ASSERT_TRUE(Harness::WriteInput(stranger, "2024-05-01 10:00:00 - injected\r\n"));
    Harness::Child child = Harness::Spawn(programs.dir + "/" + c.program, c.args, dir);
    EXPECT_EQ(Harness::WaitExit(child), 1) << c.program;
    EXPECT_EQ(child.output, c.output) << c.program;
  }

  Harness::PipeDir dir;
  ASSERT_TRUE(Share(dir));
  Harness::SpawnOptions line;
  line.input = "2024-05-01 10:00:00 S ours\r\n";
  Harness::Child ours = Harness::Spawn(programs.dir + "/feedlog", {"KorvelSMTPLog"}, dir, line);
  Harness::Child viewlog = Harness::Spawn(programs.dir + "/viewlog", {"KorvelSMTPLog"}, dir);
  EXPECT_EQ(Harness::WaitExit(ours), 0);
  EXPECT_EQ(Harness::WaitExit(viewlog), 0);
  EXPECT_NE(viewlog.output.find("S ours"), std::string::npos) << viewlog.output;
}

// A stranger's pipe files left behind in a shared directory (its server was
// killed) are not taken over: the servers report access denied (5), and the
// files stay as they were.
// promise: pipes.stranger-files
TEST(Access, AStrangersLeftoverFilesAreNotTakenOver) {
  Programs programs;
  if (IsSkipped()) return;
  ASSERT_TRUE(programs.ready) << "the programs could not be prepared";
  const std::string denied = Harness::SystemText(ERROR_ACCESS_DENIED);
  struct Case {
    std::string program;
    std::string pipe;  // the stranger's, killed
    std::string output;
    std::string errors;
    int status;
  };
  const Case cases[] = {
      {"feedlog", "KorvelTransLog", "",
       "feedlog: cannot create \\PIPE\\KorvelTransLog: Access to the file, pipe or directory "
       "is not allowed. (error 5)\n",
       1},
      {"splitlog", "KorvelSMTPLog", denied + "Failed to open SMTP output pipe\r\n" + kFinished, "",
       1},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    ASSERT_TRUE(Share(dir));
    Harness::SpawnOptions input;
    input.inputPipe = true;
    Harness::Child stranger = AsNobody(programs, "feedlog", {c.pipe}, dir, input);
    std::string socket = dir.File(c.pipe == "KorvelTransLog" ? "korveltranslog" : "korvelsmtplog");
    ASSERT_TRUE(WaitUntil([&] { return OwnerOf(socket) == kNobody; })) << c.program;
    Harness::Kill(stranger, SIGKILL);
    ASSERT_EQ(Harness::WaitExit(stranger), Harness::Signalled(SIGKILL)) << c.program;
    const std::vector<std::string> left = Entries(dir.path);

    Harness::SpawnOptions options;
    options.captureErrors = true;
    Harness::Child child = Harness::Spawn(programs.dir + "/" + c.program, {}, dir, options);
    EXPECT_EQ(Harness::WaitExit(child), c.status) << c.program;
    EXPECT_EQ(child.output, c.output) << c.program;
    EXPECT_EQ(child.errors, c.errors) << c.program;
    EXPECT_EQ(Entries(dir.path), left) << c.program;
    EXPECT_EQ(OwnerOf(socket), kNobody) << c.program;
    EXPECT_EQ(OwnerOf(socket + ".LCK"), kNobody) << c.program;
  }
}

// A stranger's files planted in a shared directory where a pipe would be:
// a socket that nobody listens on, beside a FIFO as its lock file or a lock
// file of the stranger's own with the byte of a taken instance held. Neither
// holds a client, nor makes the pipe look busy: each program reports access
// denied (5) its own way, at once.
TEST(Access, AStrangersLockFileIsNotTrusted) {
  Programs programs;
  if (!programs.ready) return;
  const std::vector<Reader> readers = DeniedReaders();
  for (bool fifo : {true, false}) {
    for (const Reader& reader : readers) {
      std::string where = reader.name + (fifo ? ", a FIFO" : ", a held lock of the stranger's");
      Harness::PipeDir dir;
      ASSERT_TRUE(Share(dir));
      std::string socket = dir.File("korveltranslog");
      std::string lock = socket + ".LCK";
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
      int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << where;
      close(dead);
      int held = -1;
      if (fifo) {
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0) << where;
      } else {
        held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0) << where;
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = kPipeConnectedLockByte;
        range.l_len = 1;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &range), 0) << where;
      }
      ASSERT_EQ(lchown(socket.c_str(), kNobody, kNobody), 0) << where;
      ASSERT_EQ(lchown(lock.c_str(), kNobody, kNobody), 0) << where;

      Harness::SpawnOptions options;
      options.captureErrors = true;
      Harness::Child child =
          Harness::Spawn(programs.dir + "/" + reader.name, reader.args, dir, options);
      EXPECT_EQ(Harness::WaitExit(child), 1) << where;
      EXPECT_EQ(child.output, reader.output) << where;
      EXPECT_EQ(child.errors, reader.errors) << where;
      if (held >= 0) close(held);
    }
  }
}

// Whether the main thread of process `pid` sleeps, as the kernel tells: the
// readers sleep only between tries of a pipe that is not there yet.
bool Sleeps(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return file >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
}

// The same refusal, whatever user the tests run as: no second user is
// needed for a lock file that is not the reader's. Each reader runs as root
// of a user namespace of its own, where the file mounted over the lock file
// (root's own for an ordinary user, nobody's for root) has an owner that is
// none of the reader, root and the directory's owner. Beside a dead socket,
// such a lock file is refused at once (5), not taken for the lock file of a
// dead server, whose pipe the reader would wait for.
// promise: pipes.stranger-server
// promise: pipes.stranger-fifo
TEST(Access, AStrangersLockFileIsNotTrustedWhateverUserTheTestsRunAs) {
  if (Harness::FindProgram("unshare").empty() || Harness::FindProgram("mount").empty())
    GTEST_SKIP() << "unshare and mount (util-linux) are not installed";
  {
    Harness::PipeDir probe;
    Harness::Child tried =
        Harness::Spawn("unshare", {"--user", "--map-root-user", "--mount", "true"}, probe);
    if (Harness::WaitExit(tried) != 0) GTEST_SKIP() << "user namespaces are not allowed here";
  }
  const std::vector<Reader> readers = DeniedReaders();
  for (const Reader& reader : readers) {
    Harness::PipeDir dir;
    std::string socket = dir.File("korveltranslog");
    std::string lock = socket + ".LCK";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(dead);
    std::ofstream(lock).flush();
    std::string strangers = "/etc/passwd";
    if (geteuid() == 0) {
      strangers = dir.File("strangers");
      std::ofstream(strangers).flush();
      ASSERT_EQ(chown(strangers.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_NE(OwnerOf(strangers), geteuid()) << strangers;

    Harness::SpawnOptions options;
    options.captureErrors = true;
    std::vector<std::string> args = {
        "--user",  "--map-root-user",
        "--mount", "sh",
        "-c",      "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
        "sh",      strangers,
        lock,      Harness::FindProgram(reader.name)};
    args.insert(args.end(), reader.args.begin(), reader.args.end());
    Harness::Child child = Harness::Spawn("unshare", args, dir, options);
    bool waits = false;
    ASSERT_TRUE(WaitUntil([&] {
      waits = Sleeps(child.pid);
      return waits || Harness::WaitExit(child, 0) != Harness::kTimedOut;
    }));
    EXPECT_FALSE(waits) << reader.name
                        << " waits for the pipe: it took the stranger's lock file for the "
                           "lock file of a dead server";
    if (waits) Harness::Kill(child, SIGKILL);
    EXPECT_EQ(Harness::WaitExit(child), waits ? Harness::Signalled(SIGKILL) : 1) << reader.name;
    EXPECT_EQ(child.output, reader.output) << reader.name;
    EXPECT_EQ(child.errors, reader.errors) << reader.name;
  }
}

// A stranger's FIFO or regular file planted in a shared directory at a
// pipe's name, with no lock file beside it: no server that a reader trusts
// takes it over, so the readers report access denied (5) at once, run as
// root too, as administrators run them with sudo. One of our own there is a
// pipe not there yet, which our next server replaces.
TEST(Access, AStrangersFileAtAPipesNameIsRefusedEvenToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const std::vector<Reader> readers = DeniedReaders();
  struct Plant {
    const char* name;
    bool (*make)(const std::string& path);
  };
  const Plant plants[] = {
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }},
      {"a regular file",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
         return fd >= 0 && close(fd) == 0;
       }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    Harness::PipeDir dir;
    ASSERT_TRUE(Share(dir));
    const std::string name = dir.File("korveltranslog");
    ASSERT_TRUE(plant.make(name));
    ASSERT_EQ(lchown(name.c_str(), kNobody, kNobody), 0);
    for (const Reader& reader : readers) {
      Harness::SpawnOptions options;
      options.captureErrors = true;
      Harness::Child child = Harness::Spawn(reader.name, reader.args, dir, options);
      EXPECT_EQ(Harness::WaitExit(child), 1) << reader.name;
      EXPECT_EQ(child.output, reader.output) << reader.name;
      EXPECT_EQ(child.errors, reader.errors) << reader.name;
    }
    EXPECT_EQ(OwnerOf(name), kNobody) << "the stranger's file was touched";

    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_TRUE(plant.make(name));
    Harness::PipeClient client;
    EXPECT_EQ(client.Open("KorvelTransLog"), ERROR_PATH_NOT_FOUND) << "one of our own";
    Harness::PipeServer server;
    ASSERT_EQ(server.Create("KorvelTransLog"), NO_ERROR);
    EXPECT_EQ(client.Open("KorvelTransLog"), NO_ERROR);
  }
}

// A service's directory, as its owner makes it: only the owner may write
// there, and its group may read and pass through (0750). The owner serves;
// a member of the group reads, but cannot serve there; a stranger (outside
// the group) can do neither.
TEST(Access, AMemberOfTheDirectorysGroupReadsItsPipesAndAStrangerCannot) {
  Programs programs;
  if (!programs.ready) return;
  const std::string denied = Harness::SystemText(ERROR_ACCESS_DENIED);
  const std::string line = "2024-05-01 10:00:00 - a line\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> groups;  // setpriv's, after nobody's own
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string errors;
  };
  const std::string member = std::to_string(kServiceGroup);
  const Case cases[] = {
      {"a member reads",
       {"--groups=" + member},
       "viewlog",
       {"KorvelTransLog"},
       0,
       GettingData("KorvelTransLog") + "2024-05-01 10:00:00 - a line\r\r\n" +
           "*** END OF DATA FROM PIPE ***\r\n" + kFinished,
       ""},
      {"a member drains", {"--groups=" + member}, "drainlog", {}, 0, "", ""},
      {"a member cannot serve",
       {"--groups=" + member},
       "feedlog",
       {"KorvelPOPLog"},
       1,
       "",
       "feedlog: cannot create \\PIPE\\KorvelPOPLog: Access to the file, pipe or directory is "
       "not allowed. (error 5)\n"},
      {"a stranger cannot read",
       {"--clear-groups"},
       "viewlog",
       {"KorvelTransLog"},
       1,
       GettingData("KorvelTransLog") + denied + "Failed to open input pipe\r\n" + kFinished,
       ""},
      {"a stranger cannot drain",
       {"--clear-groups"},
       "drainlog",
       {},
       1,
       "",
       "drainlog: \\PIPE\\KorvelTransLog: Access to the file, pipe or directory is not "
       "allowed.\n"},
  };
  for (const Case& c : cases) {
    Harness::PipeDir dir;
    ASSERT_EQ(chown(dir.path.c_str(), kService, kServiceGroup), 0) << c.name;
    ASSERT_EQ(chmod(dir.path.c_str(), 0750), 0) << c.name;
    Harness::SpawnOptions input;
    input.inputPipe = true;
    input.captureErrors = true;
    std::vector<std::string> owner = {"--reuid=" + std::to_string(kService), "--regid=" + member,
                                      "--clear-groups", programs.dir + "/feedlog"};
    Harness::Child server = Harness::Spawn("setpriv", owner, dir, input);
    ASSERT_TRUE(WaitUntil([&] { return OwnerOf(dir.File("korveltranslog")) == kService; }))
        << c.name;
    ASSERT_TRUE(Harness::WriteInput(server, line)) << c.name;
    Harness::CloseInput(server);

    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup"};
    all.insert(all.end(), c.groups.begin(), c.groups.end());
    all.push_back(programs.dir + "/" + c.program);
    all.insert(all.end(), c.args.begin(), c.args.end());
    Harness::SpawnOptions options;
    options.captureErrors = true;
    Harness::Child child = Harness::Spawn("setpriv", all, dir, options);
    EXPECT_EQ(Harness::WaitExit(child), c.status) << c.name;
    EXPECT_EQ(child.output, c.output) << c.name;
    EXPECT_EQ(child.errors, c.errors) << c.name;
    // The server ends once a reader has taken its line. Where the program
    // did not, the line is still there for root, who reads as any user.
    if (c.status != 0) {
      Harness::PipeClient root;
      EXPECT_EQ(root.OpenWhenThere("KorvelTransLog"), NO_ERROR) << c.name;
      EXPECT_TRUE(root.ReadUntil(line)) << c.name << ": " << root.data;
    }
    EXPECT_EQ(Harness::WaitExit(server), 0) << c.name;
  }
}

TEST(Access, AnotherUserCanNeitherConnectToOurPipesNorCreateOne) {
  Programs programs;
  if (IsSkipped()) return;
  ASSERT_TRUE(programs.ready) << "the programs could not be prepared";
  const std::string denied = Harness::SystemText(ERROR_ACCESS_DENIED);

  // Our directory as it is made (0700), and one that others may pass
  // through (0711), where only the sockets' own modes keep them out.
  for (mode_t mode : {0700, 0711}) {
    Harness::PipeDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), mode), 0);
    Harness::PipeServer smtp;
    ASSERT_EQ(smtp.Create("KorvelSMTPLog"), NO_ERROR);
    Harness::PipeServer trans;
    ASSERT_EQ(trans.Create("KorvelTransLog"), NO_ERROR);
    const std::vector<std::string> served = Entries(dir.path);
    std::string where = "mode " + std::to_string(mode);

    Harness::Child viewlog = AsNobody(programs, "viewlog", {"KorvelSMTPLog"}, dir);
    EXPECT_EQ(Harness::WaitExit(viewlog), 1) << where;
    EXPECT_EQ(viewlog.output,
              GettingData("KorvelSMTPLog") + denied + "Failed to open input pipe\r\n" + kFinished)
        << where;

    Harness::Child drainlog = AsNobody(programs, "drainlog", {}, dir);
    EXPECT_EQ(Harness::WaitExit(drainlog), 1) << where;
    EXPECT_EQ(drainlog.output, "") << where;
    EXPECT_EQ(drainlog.errors,
              "drainlog: \\PIPE\\KorvelTransLog: Access to the file, pipe or directory is not "
              "allowed.\n")
        << where;

    // splitlog cannot create its own pipes, so it never reaches ours.
    Harness::Child splitlog = AsNobody(programs, "splitlog", {}, dir);
    EXPECT_EQ(Harness::WaitExit(splitlog), 1) << where;
    EXPECT_EQ(splitlog.output, denied + "Failed to open SMTP output pipe\r\n" + kFinished) << where;

    Harness::Child feedlog = AsNobody(programs, "feedlog", {"KorvelPOPLog"}, dir);
    EXPECT_EQ(Harness::WaitExit(feedlog), 1) << where;
    EXPECT_EQ(feedlog.errors,
              "feedlog: cannot create \\PIPE\\KorvelPOPLog: Access to the file, pipe or "
              "directory is not allowed. (error 5)\n")
        << where;

    // Nobody got through: our pipes have had no client, and nothing was
    // added to the directory.
    EXPECT_FALSE(smtp.WaitForClient(0.2)) << where;
    EXPECT_FALSE(trans.WaitForClient(0.2)) << where;
    EXPECT_EQ(Entries(dir.path), served) << where;

    // The same programs as ourselves do get through, so the refusals above
    // are the other user's.
    Harness::Child ours = Harness::Spawn(programs.dir + "/drainlog", {}, dir);
    EXPECT_TRUE(trans.WaitForClient()) << where;
    trans.Close();
    EXPECT_EQ(Harness::WaitExit(ours), 0) << where;
  }
}

}  // namespace
