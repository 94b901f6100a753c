#include "shell/workers.h"

namespace kindrell::shell {

WorkerPool::WorkerPool(unsigned threads) : wanted_(threads ? threads : 1) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  threads_.clear();  // joins (after stop() gave up on them, none is left here)
}

bool WorkerPool::stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->tasks.clear();
    shared_->wake.notify_all();
    ended = shared_->idle.wait_until(lock, deadline, [&] { return shared_->running == 0; });
  }
  // With no task running each thread is at or on its way to its return: joining is quick.
  // Otherwise every thread is let go; each holds its share of the pool's state.
  if (!ended) {
    for (auto& thread : threads_) thread.detach();
  }
  threads_.clear();
  return ended;
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->tasks.push_back(std::move(task));
    // Threads start lazily: most runs never use a task command in their first seconds.
    if (threads_.size() < wanted_) threads_.emplace_back([shared = shared_] { loop(shared); });
  }
  shared_->wake.notify_one();
}

void WorkerPool::loop(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
      if (shared->tasks.empty()) return;
      task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
      ++shared->running;
    }
    task();
    task = nullptr;  // what the task held goes before it counts as ended
    {
      std::lock_guard lock(shared->mutex);
      --shared->running;
    }
    shared->idle.notify_all();
  }
}

}  // namespace kindrell::shell
