/*
 * Starts the work on a std::thread kept in a heap-held State, runs it in the constructor if no
 * thread can start, and joins in the destructor.
 */
#include "tools/worker_thread.h"

#include <system_error>
#include <thread>

namespace tools {

struct WorkerThread::State {
  std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> work) : state_(new State) {
  try {
    state_->thread = std::thread(work);
  } catch (const std::system_error&) {
    // The thread stays unjoinable here, so the destructor skips the join.
    work();
  }
}

WorkerThread::~WorkerThread() {
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tools
