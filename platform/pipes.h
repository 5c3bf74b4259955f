#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/result_codes.h"

// Named pipes. "\PIPE\name" is the Unix-domain stream socket "name", ASCII
// folded to lower case, in the pipe directory (platform/pipe_dir.h). Client
// handles (HFILE) and server pipes (HPIPE) share one handle space.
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
// How long a reader waits to open again a pipe not there yet.
constexpr std::uint32_t kReaderRetryPauseMs = 200;  // milliseconds

// DosCreateNPipe modes.
constexpr std::uint32_t NP_ACCESS_OUTBOUND = 0x0001;
constexpr std::uint32_t NP_WAIT = 0x0000;
constexpr std::uint32_t NP_TYPE_BYTE = 0x0000;
constexpr std::uint32_t NP_READMODE_BYTE = 0x0000;
// The low byte of the pipe mode is the instance count.
constexpr std::uint32_t NP_UNLIMITED_INSTANCES = 0x00FF;
// Every output pipe's mode, a blocking byte stream; the instance count is added.
constexpr std::uint32_t kOutputPipeMode = NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE;

// Client end. DosOpen gives:
// - 0 and a readable handle;
// - 3 while there is no pipe, its server has died, or a server is setting it
//   up or is between two readers;
// - 231 only while every instance is taken;
// - 5 when access is denied: a server that is not this user, root or the
//   pipe directory's owner, a link at the pipe's name, or a lock file that is
//   no regular file of one of those users;
// - 123 or 206 for a name that cannot be a pipe; 4 when no descriptor is left.
APIRET DosOpen(const char* name, HFILE* file, std::uint32_t* action, std::uint32_t size,
               std::uint32_t attribute, std::uint32_t openFlag, std::uint32_t openMode,
               void* extendedAttributes);
// Blocks until at least one byte is there; 0 bytes once the writer has
// closed. On the thread that takes the breaks, a read cut short by a break,
// and every read that would wait after one, fails with 95; after a break the
// pipe takes nothing more from its server, and what it sent before is still
// read. One system call
// when the read need not wait for a break.
APIRET DosRead(HFILE file, void* buffer, std::uint32_t length, std::uint32_t* actual);
// A server's files go with its handle, or at the end of the process (the
// error stop's too), but only those it made: the same device and inode.
APIRET DosClose(HFILE file);
// A client's one request line to its server, written right after DosOpen
// (splitlog's backlog); the server may read it or never look. Never waits:
// 0 when all `length` bytes were sent; 109 once the server has gone, never
// SIGPIPE; 232 when the socket cannot take them all at once, which a fresh
// connection's always can; 87 for a handle that is no client pipe or a
// length over kPipeRequestLimit.
constexpr std::uint32_t kPipeRequestLimit = 64;
APIRET SendPipeRequest(HFILE file, const void* bytes, std::uint32_t length);

// Server end. The pipe mode's low byte is the instance count (0 or 1: one;
// 0xFF: as many as handles allow). Each DosCreateNPipe of the name in the
// serving process makes one more instance, with a client of its own; 231
// past the count, or for a live pipe of another process; 5 for another
// user's files at the pipe's paths; 112 when the pipe directory has no room
// for its lock file or socket. The first instance holds the files and is
// closed last. The first creation of a name also sets, with
// `outBufferSize`, the send buffer of every client of the pipe:
// - 0: the smallest there is, so that a stalled reader holds the writer
//   back after a few lines (the log pipes);
// - more: one that holds at least that many bytes unread, so that a write
//   of that many to a new client takes them all at once (a text given
//   whole to each client).
// The other sizes and the time-out are not used.
APIRET DosCreateNPipe(const char* name, HPIPE* pipe, std::uint32_t openMode, std::uint32_t pipeMode,
                      std::uint32_t outBufferSize, std::uint32_t inBufferSize,
                      std::uint32_t timeout);
// Blocks until a client has opened the pipe: 0; 95 for a break. A client
// that cannot have the pipe's send buffer is let go with the system's code
// (8 for one that the system makes smaller than asked).
APIRET DosConnectNPipe(HPIPE pipe);
// Blocks until the bytes are taken; 109 once the client has gone, never SIGPIPE.
APIRET DosWrite(HFILE file, const void* buffer, std::uint32_t length, std::uint32_t* actual);
// One piece of a gathered write.
struct PipeBuffer {
  const void* bytes;
  std::uint32_t length;
};
constexpr std::uint32_t kPipeBufferLimit = 64;
// Never waits: one call sends, in order, as much of the `count` buffers as
// the pipe takes. 0 and the bytes taken (none when the pipe is full); 109
// once the client has gone, never SIGPIPE; 233 without a client; 87 for a
// handle that is no pipe or more than 64 buffers.
APIRET DosWriteNoWait(HFILE file, const PipeBuffer* buffers, std::uint32_t count,
                      std::uint32_t* actual);
// Ends the connection so that the next client can open the pipe.
APIRET DosDisConnectNPipe(HPIPE pipe);
// For a server that gives each client one text and lets it go: ends what
// the client is sent, so that it reads the end of the data right after the
// text, and waits until it has hung up, at most `milliseconds`: 0 once it
// has; 640 when the time ran out first. Either way the client can still
// read what it was sent, after DosDisConnectNPipe too. 233 without a
// client; 87 for a handle that is no server pipe; 95 for a break on the
// thread that takes them.
APIRET EndPipeOutput(HPIPE pipe, std::uint32_t milliseconds);

// A client's request, for a server that lets its client ask for something
// on connecting (splitlog's backlog): reads from the connected client until
// a LF has come, the client has shut its sending side or gone, `size` bytes
// have come, or `milliseconds` have passed, whichever is first. 0 and the
// bytes read (`actual`) in the first three cases; 640 with the bytes read so
// far when the time ran out; 233 without a client; 87 for a handle that is
// no server pipe; 95 for a break on the thread that takes them. It never
// reads past the LF, nor waits for more than the client has sent once the
// LF is in.
APIRET ReadPipeRequest(HPIPE pipe, void* buffer, std::uint32_t size, std::uint32_t milliseconds,
                       std::uint32_t* actual);

// Who a server pipe's client is, as the system told at its connect: its
// user and process ids. 0 and the ids; 233 without a client; 87 for a
// handle that is no server pipe.
struct PipeClientIds {
  std::uint32_t uid;
  std::uint32_t pid;
};
APIRET QueryPipeClient(HPIPE pipe, PipeClientIds* ids);

// For a server of input of its own (feedlog), which lets the next client in
// while it waits for input: the first of these events. With a client:
constexpr std::uint32_t NP_INPUT_READY = 1;  // `input` has bytes or its end to read
constexpr std::uint32_t NP_CLIENT_GONE = 2;  // the client has gone (DosDisConnectNPipe)
// Without one, the pipe listening again:
constexpr std::uint32_t NP_CLIENT_WAITING = 3;  // a client has come (DosConnectNPipe)
constexpr std::uint32_t NP_INPUT_ENDED = 4;     // `input` has ended with nothing left in it
// The input comes first when both are there. 0 and the event; 87 for a
// handle that is no server pipe; 95 for a break.
APIRET WaitForInputOrReader(HPIPE pipe, int input, std::uint32_t* event);

// The writer of a connected server pipe sleeps in WaitPipeWake, making no
// system call, until WakePipe is called for the pipe or its client hangs up:
// 0 when woken (a wake before the wait counts, once, while the connection
// lasts); 109 once the client has gone; 233 without a client. WakePipe never
// waits, with or without a sleeper.
APIRET WaitPipeWake(HPIPE pipe);
APIRET WakePipe(HPIPE pipe);
