/*
 * Gives a user id its text for messages: the login name when the lookup succeeds and the name is
 * printable, otherwise the number.
 */
#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "platform/users.h"

namespace Users {

namespace {

bool Printable(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name <= ' ' || *name > '~') return false;
  return true;
}

}  // namespace

void NameOf(std::uint32_t uid, char* out, std::size_t size) {
  if (size == 0) return;
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  // The name must leave room for its NUL: with `size` 8, seven characters fit and eight give the
  // number instead.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr && Printable(found->pw_name) && std::strlen(found->pw_name) < size) {
    std::strcpy(out, found->pw_name);
    return;
  }
  NumberOf(uid, out, size);
}

void NumberOf(std::uint32_t uid, char* out, std::size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "uid %u", static_cast<unsigned>(uid));
}

}  // namespace Users
