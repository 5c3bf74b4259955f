#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pipe_dir.h"
#include "platform/pipes.h"

namespace {

static_assert(kSocketPathSize == sizeof(sockaddr_un::sun_path));

// A configured directory is the user's choice and may be reached through a
// symbolic link; a default one is ours, so a link in its place (which anyone
// could plant in /tmp and later point elsewhere) is not a directory. One that
// another user owns is shared on purpose when only that user can write there.
APIRET CheckDirectory(const char* path, bool isDefault) {
  struct stat status;
  int result = isDefault ? lstat(path, &status) : stat(path, &status);
  if (result != 0) return ResultFromErrno(errno);
  if (!S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (status.st_mode & S_ISVTX) == 0) return ERROR_ACCESS_DENIED;
  bool ours = status.st_uid == geteuid() || status.st_uid == 0;
  if (!ours && (isDefault || othersWrite)) return ERROR_ACCESS_DENIED;
  if (isDefault && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) return ERROR_ACCESS_DENIED;
  return NO_ERROR;
}

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

// A name that could leave the pipe directory, or name the directory itself,
// is no pipe name.
bool IsPipeName(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// An empty setting counts as none, as with most such variables.
APIRET PipeDirectory(char* path, std::size_t size) {
  const char* configured = std::getenv("KORVEL_PIPE_DIR");
  if (IsSet(configured)) {
    if (std::strlen(configured) >= size) return ERROR_NAME_TOO_LONG;
    std::strcpy(path, configured);
    return CheckDirectory(path, false);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  int length = IsSet(runtime)
                   ? std::snprintf(path, size, "%s/korvel", runtime)
                   : std::snprintf(path, size, "/tmp/korvel-%u", static_cast<unsigned>(geteuid()));
  if (length < 0 || static_cast<std::size_t>(length) >= size) return ERROR_NAME_TOO_LONG;
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return ResultFromErrno(errno);
  return CheckDirectory(path, true);
}

bool IsPipePath(const char* text) { return strncasecmp(text, kPipePrefix, kPipePrefixLength) == 0; }

APIRET PipePathOfWord(const char* word, std::size_t length, char* path, std::size_t size,
                      TooLongPath rule) {
  std::size_t wordLength = 0;
  while (wordLength < length && word[wordLength] != '\0') ++wordLength;
  // A word shorter than the prefix is no path, whatever follows it.
  bool written = wordLength >= kPipePrefixLength && IsPipePath(word);
  std::size_t prefixLength = written ? 0 : kPipePrefixLength;
  bool fits = prefixLength + wordLength < size;
  std::size_t copied = fits ? wordLength : size - 1 - prefixLength;
  std::memcpy(path, kPipePrefix, prefixLength);
  std::memcpy(path + prefixLength, word, copied);
  path[prefixLength + copied] = '\0';
  return fits || rule == kCutTooLong ? NO_ERROR : ERROR_NAME_TOO_LONG;
}

APIRET PipeSocketPath(const char* pipePath, char* path, std::size_t size) {
  if (!IsPipePath(pipePath)) return ERROR_INVALID_NAME;
  const char* name = pipePath + kPipePrefixLength;
  if (!IsPipeName(name)) return ERROR_INVALID_NAME;

  char directory[kSocketPathSize];
  APIRET rc = PipeDirectory(directory, sizeof directory);
  if (rc != NO_ERROR) return rc;

  // The swap file is the longest name a server binds, so a name that fits
  // with it fits everywhere; client and server then agree on which names
  // there can be.
  std::size_t directoryLength = std::strlen(directory);
  std::size_t length = directoryLength + 1 + std::strlen(name);
  if (length + sizeof kPipeSwapSuffix > kSocketPathSize || length + 1 > size)
    return ERROR_NAME_TOO_LONG;
  std::memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  char* out = path + directoryLength + 1;
  for (const char* in = name; *in != '\0'; ++in) *out++ = FoldCase(*in);
  *out = '\0';
  return NO_ERROR;
}
