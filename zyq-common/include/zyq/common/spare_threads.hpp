#pragma once
// Threads for short tasks that come one after another (a batch starts a few per file): a thread
// whose task has ended waits a while for the next one instead of ending, which spares the cost
// of creating a thread per task.
#include <functional>

namespace zyq {

// Runs `task` on a thread of its own, as a detached std::thread would: on an idle thread left
// by an earlier task when there is one, else on a new thread. The task's callable is destroyed
// on that thread once it has returned. An exception leaving the task ends the program.
// Throws std::system_error when no thread can be had.
void run_on_spare_thread(std::function<void()> task);

}  // namespace zyq
