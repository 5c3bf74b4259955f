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
// Ends the connection so that the next client can open the pipe.
APIRET DosDisConnectNPipe(HPIPE pipe);
