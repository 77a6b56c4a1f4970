/*
 * Runs every task once on up to threadCount threads. The caller and threadCount − 1 WorkerThreads
 * take indices from one shared atomic counter, and destroying the helpers on return waits for
 * them.
 */
#include <atomic>
#include <cstddef>

#include "tools/worker_thread.h"

namespace tools {

void runTasks(const std::vector<std::function<void()>>& tasks, unsigned threadCount) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
  };
  std::vector<std::unique_ptr<WorkerThread>> helpers;
  for (unsigned i = 1; i < threadCount && i < tasks.size(); ++i) helpers.emplace_back(new WorkerThread(work));
  work();
}

}  // namespace tools
