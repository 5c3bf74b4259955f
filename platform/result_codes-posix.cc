#include <cerrno>

#include "platform/result_codes.h"

APIRET ResultFromErrno(int error, FailedCall call) {
  if (call == FailedCall::kConnect && error == EAGAIN) return ERROR_PIPE_BUSY;
  if (call == FailedCall::kLock && (error == EAGAIN || error == EACCES)) return ERROR_PIPE_BUSY;
  switch (error) {
    case 0:
      return NO_ERROR;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    // The process's descriptors, or the system's, have run out.
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    // A link where none is followed.
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINTR:
      return ERROR_INTERRUPT;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    // No block or inode left on the file system, or the user's quota used up.
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_NAME_TOO_LONG;
    case EAGAIN:
      return ERROR_NO_DATA;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
