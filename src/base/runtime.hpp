#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dorv {

// A unit of work handed to the runtime. It may own what it needs (move-only).
using Task = std::move_only_function<void()>;

// Why a blocking task gave no value: an exception left it.
struct TaskFailure {
  std::uint64_t task_id = 0;
  // The exception's text, when it had one.
  std::optional<std::string> message;

  // `task 7 stopped with message "text"`, or `task 7 stopped` without a text.
  std::string describe() const;
};

// The value a blocking task produced, or why it produced none.
template <typename T> using BlockingOutcome = std::variant<T, TaskFailure>;

// The servers' runtime: a pool of worker threads (one per available processor) for short tasks,
// and a blocking pool that grows by one thread whenever work arrives and no thread of it is idle,
// up to `k_max_blocking_threads`; beyond that, work waits for a thread to come free.
//
// Work that may take long (a Python run, a document check) goes to the blocking pool and hands
// its result to a continuation on the workers, so a worker never waits for it.
//
// Shutting down (explicitly or on destruction) drops the worker tasks that have not started and
// blocking work that has not started, lets the worker tasks that are running finish, and waits
// for every blocking task that is running to reach its end. After that, new work is dropped.
class Runtime {
public:
  static constexpr std::size_t k_max_blocking_threads = 512;

  // Starts `worker_count` workers; the blocking pool starts empty. Fails with the system's
  // description of the failure ("Resource temporarily unavailable (os error 11)") when a thread
  // cannot be started.
  explicit Runtime(std::size_t worker_count = available_processors());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The number of processors this process may run on (at least 1).
  static std::size_t available_processors();

  // Queues `task` for a worker. An exception that leaves `task` is swallowed.
  void spawn(Task task);

  // Queues `task` for the blocking pool. An exception that leaves `task` is swallowed. Fails
  // when the pool has no thread and the system refuses to start one ("starting a thread for
  // blocking work", then the system's description of the failure); `task` is then dropped.
  void spawn_blocking(Task task);

  // Runs `work` on the blocking pool, then `then` on a worker with what it gave: its value, or a
  // `TaskFailure` carrying the text of an exception that left it; when no worker can take `then`
  // (no memory to queue it), it runs on the blocking thread. When the runtime shuts down first,
  // `then` never runs. Fails as `spawn_blocking` does, and then neither runs.
  template <typename Work, typename Then> void run_blocking(Work work, Then then) {
    using T = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<T>, "blocking work gives a value");
    const std::uint64_t id = next_task_id();
    // Shared with the task that hands it to a worker, so that it is not lost when that task
    // cannot be queued.
    auto continuation = std::make_shared<Continuation<T, Then>>(std::move(then));
    spawn_blocking([this, id, work = std::move(work), continuation]() mutable {
      continuation->outcome.emplace(run_catching<T>(id, work));
      try {
        spawn([continuation] { continuation->run(); });
      } catch (...) {
        continuation->run();
      }
    });
  }

  // Drops the work that has not started and waits for running work as described above.
  // Must not be called from a thread of the runtime.
  void shutdown();

  // The number of threads the blocking pool has started so far.
  std::size_t blocking_thread_count() const;

private:
  // What is left to do once blocking work has given its outcome.
  template <typename T, typename Then> struct Continuation {
    explicit Continuation(Then then_) : then(std::move(then_)) {}
    void run() {
      if (outcome) {
        then(std::move(*outcome));
        outcome.reset();
      }
    }
    Then then;
    std::optional<BlockingOutcome<T>> outcome;
  };

  template <typename T, typename Work>
  static BlockingOutcome<T> run_catching(std::uint64_t id, Work& work) {
    try {
      return BlockingOutcome<T>(std::in_place_index<0>, work());
    } catch (...) {
      return failure_of_current_exception(id);
    }
  }
  static TaskFailure failure_of_current_exception(std::uint64_t id);
  std::uint64_t next_task_id();

  void worker_main(std::size_t number);
  void blocking_main(std::size_t number);

  std::atomic<std::uint64_t> m_next_task_id{1};

  // Workers: a fixed set of threads around one queue.
  std::mutex m_worker_mutex;
  std::condition_variable m_worker_wake;
  std::deque<Task> m_worker_queue;
  bool m_worker_stop = false;
  std::vector<std::thread> m_workers;

  // Blocking pool: threads are added while work waits and no thread is idle.
  mutable std::mutex m_blocking_mutex;
  std::condition_variable m_blocking_wake;
  std::deque<Task> m_blocking_queue;
  std::size_t m_blocking_idle = 0;
  bool m_blocking_stop = false;
  std::vector<std::thread> m_blocking_threads;
};

} // namespace dorv
