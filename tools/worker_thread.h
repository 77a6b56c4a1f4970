// A second thread for mkpatch's long steps. The Windows compiler mkpatch.exe
// is built with has no std::thread (its runtime has the win32 thread model,
// which links statically without a threads DLL), so each system starts its
// thread in its own file.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace tools {

// Runs `work` on a thread of its own from construction to destruction, or,
// when no thread can be started, in the constructor itself.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> work);
  ~WorkerThread();  // waits for the work to end
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs every task, on up to `threadCount` threads (the caller's among them),
// and returns once all have ended. Tasks are taken in their order; each must
// write only its own results, so that what they give never depends on which
// thread ran which, or when.
void runTasks(const std::vector<std::function<void()>>& tasks, unsigned threadCount);

}  // namespace tools
