#pragma once
#include <cstddef>
#include <cstdint>

// Users as the programs name them in their messages.
namespace Users {

// The login name of `uid` into `out` (`size` bytes, NUL-ended, cut to fit)
// when it has one that is printable ASCII without blanks, else "uid 1234":
// a name from the user database is not ours to trust on a console or in the
// journal. It may read the user database, so never from a signal handler.
void NameOf(std::uint32_t uid, char* out, std::size_t size);
// "uid 1234", at once, with no look at the user database.
void NumberOf(std::uint32_t uid, char* out, std::size_t size);

}  // namespace Users
