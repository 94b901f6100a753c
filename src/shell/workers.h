// A few worker threads for the commands that run as tasks (network, slow system queries).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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

  // At exit: drops the tasks not yet started and gives the running ones until `grace` to end.
  // Answers true when every thread has ended and been joined. Answers false when a task is still
  // running (one waiting on a peer that never answers): its thread is left behind, and since it
  // may still use what the task was given, the caller must then leave the process without
  // destroying anything (std::_Exit) rather than hang on it.
  bool stop(std::chrono::milliseconds grace);

 private:
  // Shared with every thread, so a thread left behind at exit never uses a freed pool.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;  // a task has ended
    std::deque<std::function<void()>> tasks;
    unsigned running = 0;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  unsigned wanted_;
  std::vector<std::jthread> threads_;  // started on the first task
};

}  // namespace kindrell::shell
