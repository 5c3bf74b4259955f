#pragma once
#include <cstddef>

#include "platform/result_codes.h"

// The pipe directory, chosen by the rule of korvel-pipes(7): the variable,
// else a default one; an empty setting counts as none. A missing default one
// is made with mode 0700 (112 when there is no room for it). Refused with 5:
// - not a directory, or writable by group or others without the sticky bit;
// - another user's (root aside) who is not the only one that can write there;
// - a default one that is not ours or root's, is open to group or others, or
//   is a symbolic link.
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
// The pipe path of a word the user gave, which ends at a NUL or after
// `length` characters: the word when it is written as a path, else the
// prefix and the word. Written to `path` of `size` characters (more than the
// prefix's) with its NUL and cut to fit: 0, or 206 for a cut with
// kRefuseTooLong.
APIRET PipePathOfWord(const char* word, std::size_t length, char* path, std::size_t size,
                      TooLongPath rule);

// The socket file of "\PIPE\name" in the pipe directory: 0; 123 for no pipe
// path, or a name that is empty, "." or "..", or holds "/"; 206 when it or
// its swap file would not fit a socket address; PipeDirectory's result when
// that fails (3 for a configured directory that does not exist).
APIRET PipeSocketPath(const char* pipePath, char* path, std::size_t size);

// Beside a served pipe's socket file: its lock file, and for an instant the
// swap file renamed onto it. Upper case keeps them apart from folded names.
constexpr char kPipeLockSuffix[] = ".LCK";
constexpr char kPipeSwapSuffix[] = ".NEW";
// The lock file's bytes a server holds: while it lives, and while every
// instance is taken.
constexpr long kPipeServerLockByte = 0;
constexpr long kPipeConnectedLockByte = 1;
