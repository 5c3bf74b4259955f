#include "support/tasks.h"

#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/semaphores.h"
#include "platform/threads.h"
#include "support/locks.h"
#include "support/sys_messages.h"
#include "support/tasks_testing.h"
#include "support/word_ops.h"

namespace Tasks {

namespace {

constexpr std::uint32_t kStackSize = 262144;
constexpr char kMainTaskName[] = "*MAIN*";

struct TaskRecord {
  TaskRecord* next;
  TaskName name;
  HEV wakeEvent;
  std::uint32_t threadId;  // 0 until the task's own thread fills it in
};

constexpr std::uint8_t kPlainBody = 0;
constexpr std::uint8_t kParamBody = 1;

struct TaskStart {
  std::uint8_t kind;
  void (*plainBody)();
  void (*paramBody)(std::uintptr_t);
  std::uintptr_t param;
  TaskRecord* task;
};

bool initialized = false;
TaskRecord* taskList = nullptr;
Lock listLock = 0;
std::uint32_t lastLookupId = 0;
TaskRecord* lastLookupRecord = nullptr;

void Dummy0() { Fatal("Dummy0 entered"); }
void Dummy1(std::uintptr_t) { Fatal("Dummy1 entered"); }

TaskRecord* AddTaskRecord(const char* name) {
  TaskRecord* record = new (std::nothrow) TaskRecord;
  if (record == nullptr) return nullptr;
  // Up to 16 characters, the rest filled with NULs: a full name keeps no
  // terminator, and a shorter one is never read past its end.
  std::size_t i = 0;
  for (; i < sizeof record->name && name[i] != '\0'; ++i) record->name[i] = name[i];
  for (; i < sizeof record->name; ++i) record->name[i] = '\0';
  record->threadId = 0;
  DosCreateEventSem(nullptr, &record->wakeEvent, 0, false);
  Locks::Obtain(listLock);
  record->next = taskList;
  taskList = record;
  Locks::Release(listLock);
  return record;
}

// With listLock held. No task has the id 0: a record that still holds 0 is
// a task whose thread has not started yet, and no lookup may find it.
TaskRecord* FindTaskLocked(std::uint32_t id) {
  if (id == 0) return nullptr;
  TaskRecord* result;
  if (id == lastLookupId) {
    result = lastLookupRecord;
  } else {
    result = taskList;
    while (result != nullptr && result->threadId != id) result = result->next;
    lastLookupId = id;
  }
  lastLookupRecord = result;
  return result;
}

TaskRecord* FindTask(std::uint32_t id) {
  Locks::Obtain(listLock);
  TaskRecord* result = FindTaskLocked(id);
  Locks::Release(listLock);
  return result;
}

// Filling in the id also empties the lookup cache: the kernel reuses the ids
// of ended threads, and a cached failed lookup of this id must not hide the
// new task. Both happen under listLock, so lookups see 0 or the final id.
void SetThreadId(TaskRecord* record, std::uint32_t id) {
  Locks::Obtain(listLock);
  record->threadId = id;
  lastLookupId = 0;
  lastLookupRecord = nullptr;
  Locks::Release(listLock);
}

[[noreturn]] void EndCurrentTask() {
  std::uint32_t id = CurrentTaskId();
  Locks::Obtain(listLock);
  TaskRecord* before = nullptr;
  TaskRecord* record = taskList;
  while (record != nullptr && record->threadId != id) {
    before = record;
    record = record->next;
  }
  if (record != nullptr) {
    if (before != nullptr) {
      before->next = record->next;
    } else {
      taskList = record->next;
    }
    DosCloseEventSem(record->wakeEvent);
    if (lastLookupRecord == record) {
      lastLookupId = 0;
      lastLookupRecord = nullptr;
    }
    delete record;
  }
  Locks::Release(listLock);
  DosExit(EXIT_THREAD, 0);
}

// Nothing here depends on where a thread's stack starts, so it is not
// aligned to a 64 KB boundary.
void TaskThreadEntry(std::uintptr_t startParameter) {
  TaskStart* start = reinterpret_cast<TaskStart*>(startParameter);
  std::uint8_t kind = start->kind;
  void (*plainBody)() = start->plainBody;
  void (*paramBody)(std::uintptr_t) = start->paramBody;
  std::uintptr_t param = start->param;
  TaskRecord* task = start->task;
  SetThreadId(task, CurrentTaskId());
  // A full name has no terminator; the system keeps fewer characters anyway.
  char name[sizeof(TaskName) + 1] = {};
  std::memcpy(name, task->name, sizeof(TaskName));
  NameThread(name);
  delete start;
  if (kind == kParamBody) {
    paramBody(param);
  } else {
    plainBody();
  }
  EndCurrentTask();
}

void StartTask(TaskStart* start, std::int32_t priority) {
  TID tid = 0;
  APIRET rc = DosCreateThread(&tid, TaskThreadEntry, reinterpret_cast<std::uintptr_t>(start),
                              CREATE_SUSPENDED, kStackSize);
  if (rc != NO_ERROR) {
    Console::Write("Cannot create the thread of task ");
    Console::Write(start->task->name, sizeof start->task->name);
    Console::Write(", error ");
    SysMessages::WriteDecimal(rc);
    Console::LineEnd();
    Process::ErrorStop(Process::kInvalidLocation);
  }
  Priority p = PriorityFor(priority);
  DosSetPriority(PRTYS_THREAD, p.priorityClass, p.levelChange, tid);
  DosResumeThread(tid);
}

void RegisterMainTask() {
  TaskRecord* record = AddTaskRecord(kMainTaskName);
  WordOps::Check(record != nullptr, "task record allocation failed");
  Locks::Obtain(listLock);
  record->threadId = CurrentTaskId();
  lastLookupRecord = record;
  lastLookupId = record->threadId;
  Locks::Release(listLock);
}

}  // namespace

void Initialize() {
  if (initialized) return;
  initialized = true;
  WordOps::Initialize();
  Locks::Create(listLock);
  taskList = nullptr;
  RegisterMainTask();
}

void CreateTask(void (*body)(), std::int32_t priority, const char* name) {
  TaskRecord* record = AddTaskRecord(name);
  WordOps::Check(record != nullptr, "task record allocation failed");
  TaskStart* start = new (std::nothrow) TaskStart{kPlainBody, body, Dummy1, 0, record};
  WordOps::Check(start != nullptr, "task start allocation failed");
  StartTask(start, priority);
}

void CreateTaskWithParam(void (*body)(std::uintptr_t), std::int32_t priority, const char* name,
                         std::uintptr_t param) {
  TaskRecord* record = AddTaskRecord(name);
  WordOps::Check(record != nullptr, "task record allocation failed");
  TaskStart* start = new (std::nothrow) TaskStart{kParamBody, Dummy0, body, param, record};
  WordOps::Check(start != nullptr, "task start allocation failed");
  StartTask(start, priority);
}

std::uint32_t CurrentTaskId() {
  TIB* tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib->tib_ptib2->tib2_ultid;
}

bool Block(std::uint32_t taskId, std::uint32_t timeout) {
  TaskRecord* record = FindTask(taskId);
  if (record == nullptr) DosExit(EXIT_THREAD, 0);  // the calling thread is no task
  APIRET rc = DosWaitEventSem(record->wakeEvent, timeout);
  if (rc == ERROR_TIMEOUT) return true;
  std::uint32_t postCount;
  DosResetEventSem(record->wakeEvent, &postCount);
  return false;
}

// The post happens under listLock, so that the task cannot end and free its
// record between the lookup and the post.
bool Wake(std::uint32_t taskId) {
  Locks::Obtain(listLock);
  TaskRecord* record = FindTaskLocked(taskId);
  if (record != nullptr) DosPostEventSem(record->wakeEvent);
  Locks::Release(listLock);
  return record != nullptr;
}

void Fatal(const char* text) {
  WordOps::Check(false, text);
  Process::ErrorStop(Process::kInvalidLocation, text);  // Check(false) does not return
}

Priority PriorityFor(std::int32_t priority) {
  std::int32_t v;
  if (priority < -32) {
    v = 32;
  } else if (priority > 95) {
    v = 159;
  } else {
    v = priority + 64;
  }
  return Priority{static_cast<std::uint32_t>(v / 32), v % 32};
}

std::size_t ListTasks(TaskInfo* tasks, std::size_t capacity) {
  Locks::Obtain(listLock);
  std::size_t count = 0;
  for (TaskRecord* record = taskList; record != nullptr; record = record->next, ++count) {
    if (count >= capacity) continue;
    std::memcpy(tasks[count].name, record->name, sizeof record->name);
    tasks[count].threadId = record->threadId;
  }
  Locks::Release(listLock);
  return count;
}

}  // namespace Tasks
