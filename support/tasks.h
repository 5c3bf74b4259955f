#pragma once
#include <cstdint>

// Named tasks on threads of their own, which can be put to sleep and woken.
// The main thread is the task "*MAIN*".

// 16 characters; a shorter name ends with a NUL, a full one has none.
using TaskName = char[16];

namespace Tasks {

void Initialize();  // once; initialises WordOps first and registers "*MAIN*"

// The first 16 characters of `name` are kept, and the task's thread is
// named after them for the system's tools (NameThread). A thread that cannot be
// created ends the program with the error stop.
void CreateTask(void (*body)(), std::int32_t priority, const char* name);
void CreateTaskWithParam(void (*body)(std::uintptr_t), std::int32_t priority, const char* name,
                         std::uintptr_t param);
std::uint32_t CurrentTaskId();
// Sleeps until woken or `timeout` ms pass (SEM_INDEFINITE_WAIT for no
// limit); true when the time ran out. The caller passes its own id; on a
// thread that is no task, Block ends the thread.
bool Block(std::uint32_t taskId, std::uint32_t timeout);
// False when no task has that id.
bool Wake(std::uint32_t taskId);
[[noreturn]] void Fatal(const char* text);  // the error stop, with `text` on standard error

// The platform priority class and level change for a task priority.
struct Priority {
  std::uint32_t priorityClass;
  std::int32_t levelChange;
};
Priority PriorityFor(std::int32_t priority);

}  // namespace Tasks
