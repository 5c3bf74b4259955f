#pragma once
// For tests only, never the programs: a look at the task list.
#include <cstddef>
#include <cstdint>

#include "support/tasks.h"

namespace Tasks {

struct TaskInfo {
  TaskName name;
  std::uint32_t threadId;
};
// Copies the task list, newest first, into `tasks` (at most `capacity`
// entries) and returns how many tasks there are.
std::size_t ListTasks(TaskInfo* tasks, std::size_t capacity);

}  // namespace Tasks
