// A few worker threads for the commands that run as tasks (network, slow system queries).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kindrell::shell {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 4);
  ~WorkerPool();  // finishes the queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Ignored once stopped.
  void post(std::function<void()> task);

  // At exit: drops the tasks not yet started, lets the running ones end and joins every thread,
  // so none runs while the program's static objects are destroyed.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  unsigned wanted_;
  std::vector<std::jthread> threads_;  // started on the first task
};

}  // namespace kindrell::shell
