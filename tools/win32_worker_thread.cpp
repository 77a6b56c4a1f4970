/*
 * Windows WorkerThread: the constructor starts a thread running `work`, or runs it at once when
 * CreateThread fails. The destructor waits for that thread and closes its handle.
 */
#include <windows.h>

#include "tools/worker_thread.h"

namespace tools {

struct WorkerThread::State {
  std::function<void()> work;
  HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI runWork(LPVOID context) {
  static_cast<WorkerThread::State*>(context)->work();
  return 0;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> work) : state_(new State) {
  state_->work = std::move(work);
  state_->thread = CreateThread(nullptr, 0, runWork, state_.get(), 0, nullptr);
  if (state_->thread == nullptr) state_->work();
}

WorkerThread::~WorkerThread() {
  if (state_->thread == nullptr) return;
  WaitForSingleObject(state_->thread, INFINITE);
  CloseHandle(state_->thread);
}

}  // namespace tools
