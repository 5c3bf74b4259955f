#pragma once
#include <cstddef>

#include "platform/result_codes.h"

// The pipe directory: $KORVEL_PIPE_DIR, else $XDG_RUNTIME_DIR/korvel, else
// /tmp/korvel-<uid> (an empty setting counts as none). A missing default
// directory is created with mode 0700. Refused with 5: not a directory;
// writable by its group or others without the sticky bit; owned by another
// user (root aside) who is not the only one that can write there; or a
// default one that is not ours (or root's), is open to group or others, or is a
// symbolic link.
APIRET PipeDirectory(char* path, std::size_t size);

// The size of a socket file's path with its NUL: what a socket address holds.
constexpr std::size_t kSocketPathSize = 108;

// The prefix of every pipe path, and its length without the NUL.
constexpr char kPipePrefix[] = "\\PIPE\\";
constexpr std::size_t kPipePrefixLength = sizeof kPipePrefix - 1;

// Whether `text` begins with "\PIPE\" in any case, as every pipe path does.
// Reads at most the prefix's six characters, stopping at a NUL.
bool IsPipePath(const char* text);

// What PipePathOfWord does with a path too long for its buffer.
enum TooLongPath { kCutTooLong, kRefuseTooLong };
// The pipe path of a word the user gave: the word itself when it is written
// as a path (IsPipePath), else kPipePrefix and the word. The word ends at a
// NUL or after `length` characters. The path goes to `path` of `size`
// characters (more than the prefix's) with its NUL, cut to fit when it is
// longer: 0 then with kCutTooLong, 206 with kRefuseTooLong; 0 when it fits.
APIRET PipePathOfWord(const char* word, std::size_t length, char* path, std::size_t size,
                      TooLongPath rule);

// The socket file of "\PIPE\name" (the prefix matched without regard to case)
// in the pipe directory. 123 for a path that is not a pipe path or a name that
// is empty, "." or "..", or holds "/"; 206 when the file, or its swap file
// below, would not fit a socket address; the pipe directory's result when it
// is refused. A configured directory that does not exist gives 3.
APIRET PipeSocketPath(const char* pipePath, char* path, std::size_t size);

// Beside the socket file of a served pipe lie its lock file and, for an
// instant while the server starts to listen, the swap file that is then
// renamed onto the socket file. Upper case keeps them apart from every folded
// pipe name.
constexpr char kPipeLockSuffix[] = ".LCK";
constexpr char kPipeSwapSuffix[] = ".NEW";
// The bytes of the lock file that a server holds: one for as long as it
// lives, the other while a client is connected (its one instance is taken).
constexpr long kPipeServerLockByte = 0;
constexpr long kPipeConnectedLockByte = 1;
