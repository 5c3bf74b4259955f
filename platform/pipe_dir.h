#pragma once
#include <cstddef>

#include "platform/result_codes.h"

// The pipe directory: $KORVEL_PIPE_DIR, else $XDG_RUNTIME_DIR/korvel, else
// /tmp/korvel-<uid>. A missing default directory is created with mode 0700.
// Refused with 5: not a directory, owned by another user (root aside),
// writable by others without the sticky bit, or a default one open to group
// or others.
APIRET PipeDirectory(char* path, std::size_t size);

// The socket file of "\PIPE\name" (the prefix matched without regard to case).
// 123 for a path that is not a pipe path or a name that is empty, "." or
// "..", or holds "/"; 206 when the file would not fit a socket address.
APIRET PipeSocketPath(const char* pipePath, char* path, std::size_t size);
