#pragma once
// Calls of our own on the named pipes of platform/pipes.h, which the system
// the programs were written for never had: a gathered write that never
// waits, a wake for a sleeping writer, a client's request, who a client is,
// and the ends and waits our servers need. Their Linux side is beside that
// of the pipe calls.
#include <cstdint>

#include "platform/pipes.h"

// A client's one request line to its server, written right after DosOpen
// (splitlog's backlog); the server may read it or never look. Never waits:
// 0 when all `length` bytes were sent; 109 once the server has gone, never
// SIGPIPE; 232 when the socket cannot take them all at once, which a fresh
// connection's always can; 87 for a handle that is no client pipe or a
// length over kPipeRequestLimit.
constexpr std::uint32_t kPipeRequestLimit = 64;
APIRET PipeSendRequest(HFILE file, const void* bytes, std::uint32_t length);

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
APIRET PipeWriteNoWait(HFILE file, const PipeBuffer* buffers, std::uint32_t count,
                       std::uint32_t* actual);

// For a server that gives each client one text and lets it go: ends what
// the client is sent, so that it reads the end of the data right after the
// text, and waits until it has hung up, at most `milliseconds`: 0 once it
// has; 640 when the time ran out first. Either way the client can still
// read what it was sent, after DosDisConnectNPipe too. 233 without a
// client; 87 for a handle that is no server pipe; 95 for a break on the
// thread that takes them.
APIRET PipeEndOutput(HPIPE pipe, std::uint32_t milliseconds);

// A client's request, for a server that lets its client ask for something
// on connecting (splitlog's backlog): reads from the connected client until
// a LF has come, the client has shut its sending side or gone, `size` bytes
// have come, or `milliseconds` have passed, whichever is first. 0 and the
// bytes read (`actual`) in the first three cases; 640 with the bytes read so
// far when the time ran out; 233 without a client; 87 for a handle that is
// no server pipe; 95 for a break on the thread that takes them. It never
// reads past the LF, nor waits for more than the client has sent once the
// LF is in.
APIRET PipeReadRequest(HPIPE pipe, void* buffer, std::uint32_t size, std::uint32_t milliseconds,
                       std::uint32_t* actual);

// Who a server pipe's client is, as the system told at its connect: its
// user and process ids. 0 and the ids; 233 without a client; 87 for a
// handle that is no server pipe.
struct PipeClientIds {
  std::uint32_t uid;
  std::uint32_t pid;
};
APIRET PipeQueryClient(HPIPE pipe, PipeClientIds* ids);

// For a server of input of its own (feedlog), which lets the next client in
// while it waits for input: the first of these events. With a client:
constexpr std::uint32_t kPipeInputReady = 1;  // `input` has bytes or its end to read
constexpr std::uint32_t kPipeClientGone = 2;  // the client has gone (DosDisConnectNPipe)
// Without one, the pipe listening again:
constexpr std::uint32_t kPipeClientWaiting = 3;  // a client has come (DosConnectNPipe)
constexpr std::uint32_t kPipeInputEnded = 4;     // `input` has ended with nothing left in it
// The input comes first when both are there. 0 and the event; 87 for a
// handle that is no server pipe; 95 for a break.
APIRET PipeWaitInputOrReader(HPIPE pipe, int input, std::uint32_t* event);

// The writer of a connected server pipe sleeps in PipeWaitWake, making no
// system call, until PipeWake is called for the pipe or its client hangs up:
// 0 when woken (a wake before the wait counts, once, while the connection
// lasts); 109 once the client has gone; 233 without a client. PipeWake never
// waits, with or without a sleeper.
APIRET PipeWaitWake(HPIPE pipe);
APIRET PipeWake(HPIPE pipe);
