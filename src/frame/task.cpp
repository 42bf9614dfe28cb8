// Task registration: the record, its data path rule and the registry of live tasks.
#include "frame/task.h"

#include "frame/allocator.h"

namespace kestro::internal {

Task* RegisterTask(const ShortString<67>& dataPath) {
  Task* task = New<Task>();
  if (task == nullptr) return nullptr;
  // A trailing backslash is added unless the path already fills all 67 characters. Kept for
  // compatibility: a path of 67 gets none, and the file name runs on from its last character.
  task->DataPath = dataPath;
  if (task->DataPath.Length == 0 || task->DataPath.Bytes[task->DataPath.Length - 1] != '\\')
    task->DataPath.Append("\\");
  task->Next = TaskList;
  TaskList = task;
  return task;
}

void UnregisterTask(Task* task) {
  for (Task** link = &TaskList; *link != nullptr; link = &(*link)->Next) {
    if (*link == task) {
      *link = task->Next;
      Delete(task);
      return;
    }
  }
}

bool IsRegisteredTask(const Task* task) {
  if (task == nullptr) return false;
  for (const Task* t = TaskList; t != nullptr; t = t->Next)
    if (t == task) return true;
  return false;
}

}  // namespace kestro::internal
