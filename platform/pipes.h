#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/result_codes.h"

// Named pipes. "\PIPE\name" is the Unix-domain stream socket "name" (ASCII
// letters folded to lower case) in the pipe directory (platform/pipe_dir.h).
// A client handle (HFILE) and a server pipe (HPIPE) share one handle space:
// DosWrite and DosClose take either.
using HFILE = std::uint32_t;
using HPIPE = HFILE;

// DosOpen open flags and modes, as the programs pass them.
constexpr std::uint32_t OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr std::uint32_t OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr std::uint32_t OPEN_ACCESS_READONLY = 0x0000;
constexpr std::uint32_t OPEN_SHARE_DENYNONE = 0x0040;
constexpr std::uint32_t OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr std::uint32_t OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr std::uint32_t OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;
constexpr std::uint32_t FILE_NORMAL = 0;

// How every reader opens a pipe: only one that is there, read only, any
// sharing, not inherited, sequential, with errors given as result codes.
constexpr std::uint32_t kReaderOpenFlag = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr std::uint32_t kReaderOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                                          OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYNONE |
                                          OPEN_ACCESS_READONLY;
static_assert(kReaderOpenFlag == 0x0001 && kReaderOpenMode == 0x21C0);
// How long a reader waits before it tries again to open a pipe that is not
// there yet, in milliseconds.
constexpr std::uint32_t kReaderRetryPauseMs = 200;

// DosCreateNPipe modes.
constexpr std::uint32_t NP_ACCESS_OUTBOUND = 0x0001;
constexpr std::uint32_t NP_WAIT = 0x0000;
constexpr std::uint32_t NP_TYPE_BYTE = 0x0000;
constexpr std::uint32_t NP_READMODE_BYTE = 0x0000;
// The low byte of the pipe mode is the instance count.
constexpr std::uint32_t NP_UNLIMITED_INSTANCES = 0x00FF;
// The mode of every output pipe, a blocking byte stream, to which the
// instance count is added.
constexpr std::uint32_t kOutputPipeMode = NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE;

// Client end. DosOpen: 0 and a readable handle; 3 while the pipe does not
// exist, its server has died, or a server is still setting it up or is
// between two readers; 231 only while its one instance is taken by a reader;
// 5 when access is denied, when the server is neither this user, nor root,
// nor the owner of the pipe directory (a stranger in a shared directory),
// when a link stands at the pipe's name, and when a refused client finds a
// lock file that is no regular file of one of those users; 123 or 206 for a name that cannot be a
// pipe; 4 when no descriptor is left.
APIRET DosOpen(const char* name, HFILE* file, std::uint32_t* action, std::uint32_t size,
               std::uint32_t attribute, std::uint32_t openFlag, std::uint32_t openMode,
               void* extendedAttributes);
// Blocks until at least one byte is there; 0 bytes once the writer has
// closed its end. A read cut short by a break fails with 95, and so does
// every read that would wait once a break has come, on the thread that takes
// the breaks. One system call when the read need not wait for a break.
APIRET DosRead(HFILE file, void* buffer, std::uint32_t length, std::uint32_t* actual);
// A server's pipe goes with its handle: its files are removed, but only
// those this process made (the same device and inode), never what another
// server has put at their paths since. The end of the process, by the error
// stop too, removes them the same way.
APIRET DosClose(HFILE file);

// Server end. The pipe mode's low byte gives the instances a pipe has (0 and
// 1: one; 0xFF: as many as handles allow). Each DosCreateNPipe of the name in
// the serving process makes one more instance, a handle with a client of its
// own, and fails with 231 once there are that many; the first one made holds
// the pipe's files and is closed last. A DosCreateNPipe of a live pipe's name
// by another process fails with 231. Files of
// another user at the pipe's paths, a live server's or a dead one's, are not
// taken over: 5.
APIRET DosCreateNPipe(const char* name, HPIPE* pipe, std::uint32_t openMode, std::uint32_t pipeMode,
                      std::uint32_t outBufferSize, std::uint32_t inBufferSize,
                      std::uint32_t timeout);
// Blocks until a client has opened the pipe: 0; 95 for a break. A client
// that cannot be given the smallest send buffer, on which the writer's
// pacing rests, is let go, and the call fails with the system's code.
APIRET DosConnectNPipe(HPIPE pipe);
// Blocks until the bytes are taken; 109 once the client has gone, never SIGPIPE.
APIRET DosWrite(HFILE file, const void* buffer, std::uint32_t length, std::uint32_t* actual);
// One piece of a gathered write.
struct PipeBuffer {
  const void* bytes;
  std::uint32_t length;
};
constexpr std::uint32_t kPipeBufferLimit = 64;
// Never waits: sends at once as much of `count` buffers (at most 64), in
// order and as one stream, as the pipe takes, with one call. 0 and the bytes
// taken, which may be fewer than given and none when the pipe is full; 109
// once the client has gone, never SIGPIPE; 233 without a client; 87 for a
// handle that is no pipe, or more than 64 buffers.
APIRET DosWriteNoWait(HFILE file, const PipeBuffer* buffers, std::uint32_t count,
                      std::uint32_t* actual);
// Ends the connection so that the next client can open the pipe.
APIRET DosDisConnectNPipe(HPIPE pipe);

// For a server that passes input of its own on to its client (feedlog), so
// that while it waits for input it still lets the next client in: waits for
// the first of these and gives it in `event`. With a client:
constexpr std::uint32_t NP_INPUT_READY = 1;  // the descriptor `input` has bytes or its end to read
constexpr std::uint32_t NP_CLIENT_GONE = 2;  // the client has gone (DosDisConnectNPipe)
// Without one, the pipe listening again:
constexpr std::uint32_t NP_CLIENT_WAITING = 3;  // a client has come (DosConnectNPipe)
constexpr std::uint32_t NP_INPUT_ENDED = 4;     // `input` has ended with nothing left in it
// The input comes first when both are there. 0 and the event; 87 for a
// handle that is no server pipe; 95 for a break.
APIRET WaitForInputOrReader(HPIPE pipe, int input, std::uint32_t* event);

// The writer of a connected server pipe sleeps in WaitPipeWake until another
// thread calls WakePipe for the pipe, or its client hangs up, and makes no
// system call meanwhile. 0 when woken (a wake that came before the wait
// counts, once; the wakes meant for a client end with its connection), 109
// once the client has gone, 233 without a client. WakePipe never waits and
// may be called with or without a sleeper.
APIRET WaitPipeWake(HPIPE pipe);
APIRET WakePipe(HPIPE pipe);
