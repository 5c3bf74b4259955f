#pragma once
#include <cstdint>

// The result codes that every platform call returns. The programs test and
// report these numbers, so they keep the values the programs were written for.
using APIRET = std::uint32_t;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INVALID_NAME = 123;
constexpr APIRET ERROR_NAME_TOO_LONG = 206;
constexpr APIRET ERROR_PIPE_BUSY = 231;
constexpr APIRET ERROR_NO_DATA = 232;
constexpr APIRET ERROR_PIPE_NOT_CONNECTED = 233;
constexpr APIRET ERROR_MESSAGE_NOT_FOUND = 317;
constexpr APIRET ERROR_TIMEOUT = 640;

// The calls whose errno values say more than they do elsewhere.
enum class FailedCall {
  kAny,
  kConnect,  // EAGAIN: a client already waits for the one instance (231)
  kLock,     // EAGAIN, EACCES: another process holds the lock (231)
};
// The one place where errno values become result codes.
APIRET ResultFromErrno(int error, FailedCall call = FailedCall::kAny);
