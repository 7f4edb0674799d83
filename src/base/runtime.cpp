#include "base/runtime.hpp"

#include <sched.h>

#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace dorv {

std::string TaskFailure::describe() const {
  if (!message) {
    return fmt::format("task {} stopped", task_id);
  }
  return fmt::format("task {} stopped with message {}", task_id, json_string_literal(*message));
}

Runtime::Runtime(std::size_t worker_count) {
  try {
    m_workers.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      m_workers.emplace_back([this, i] { worker_main(i); });
    }
  } catch (const std::system_error& error) {
    shutdown();
    // The system refused a thread: its own description, as for every other system failure.
    throw Error(os_error_text(error.code().value()));
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

std::uint64_t Runtime::next_task_id() { return m_next_task_id.fetch_add(1); }

TaskFailure Runtime::failure_of_current_exception(std::uint64_t id) {
  try {
    throw;
  } catch (const Error& error) {
    return TaskFailure{id, error.joined(": ")};
  } catch (const std::exception& error) {
    return TaskFailure{id, std::string(error.what())};
  } catch (...) {
    return TaskFailure{id, std::nullopt};
  }
}

void Runtime::spawn(Task task) {
  std::scoped_lock lock(m_worker_mutex);
  if (m_worker_stop) {
    return;
  }
  m_worker_queue.push_back(std::move(task));
  m_worker_wake.notify_one();
}

namespace {

// Rethrows the failure in flight, a thread the system refused as the system's description of it,
// under the step that failed.
[[noreturn]] void throw_refused_thread() {
  Error refused = [] {
    try {
      throw;
    } catch (const std::system_error& error) {
      return Error(os_error_text(error.code().value()));
    } catch (...) {
      return current_exception_as_error();
    }
  }();
  refused.add_context("starting a thread for blocking work");
  throw refused;
}

} // namespace

void Runtime::spawn_blocking(Task task) {
  std::scoped_lock lock(m_blocking_mutex);
  if (m_blocking_stop) {
    return;
  }
  m_blocking_queue.push_back(std::move(task));
  // Each idle thread takes one waiting task; work beyond them gets a new thread while the pool
  // is below its limit, else it waits for a thread to come free.
  if (m_blocking_queue.size() > m_blocking_idle &&
      m_blocking_threads.size() < k_max_blocking_threads) {
    try {
      const std::size_t number = m_blocking_threads.size();
      m_blocking_threads.emplace_back([this, number] { blocking_main(number); });
    } catch (...) {
      // No thread (the system refused one, or there was no memory for it): the task waits for
      // one of the threads already there, and without any, its caller hears why it cannot run.
      if (m_blocking_threads.empty()) {
        m_blocking_queue.pop_back();
        throw_refused_thread();
      }
    }
  }
  m_blocking_wake.notify_one();
}

std::size_t Runtime::blocking_thread_count() const {
  std::scoped_lock lock(m_blocking_mutex);
  return m_blocking_threads.size();
}

namespace {

// Takes the first task of `queue`, runs it with `lock` released and takes the lock again.
// Tasks report their own failures; one that escapes has no one left to hear it. The task is
// destroyed before the lock is taken again, so whatever it owned is released outside it.
void run_next_task(std::unique_lock<std::mutex>& lock, std::deque<Task>& queue) {
  Task task = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  try {
    task();
  } catch (...) {
  }
  task = nullptr;
  lock.lock();
}

} // namespace

void Runtime::worker_main(std::size_t number) {
  set_thread_name(fmt::format("worker-{}", number));
  std::unique_lock lock(m_worker_mutex);
  while (true) {
    m_worker_wake.wait(lock, [this] { return m_worker_stop || !m_worker_queue.empty(); });
    if (m_worker_stop) {
      return;
    }
    run_next_task(lock, m_worker_queue);
  }
}

void Runtime::blocking_main(std::size_t number) {
  set_thread_name(fmt::format("blocking-{}", number));
  std::unique_lock lock(m_blocking_mutex);
  while (true) {
    ++m_blocking_idle;
    m_blocking_wake.wait(lock, [this] { return m_blocking_stop || !m_blocking_queue.empty(); });
    --m_blocking_idle;
    if (m_blocking_stop) {
      return;
    }
    run_next_task(lock, m_blocking_queue);
  }
}

void Runtime::shutdown() {
  // Workers first: once they are gone, continuations of blocking work are dropped on arrival.
  std::deque<Task> dropped_worker_tasks;
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(m_worker_mutex);
    m_worker_stop = true;
    dropped_worker_tasks.swap(m_worker_queue);
    workers.swap(m_workers);
  }
  m_worker_wake.notify_all();
  for (auto& worker : workers) {
    worker.join();
  }
  dropped_worker_tasks.clear();

  std::deque<Task> dropped_blocking_tasks;
  std::vector<std::thread> blocking_threads;
  {
    std::scoped_lock lock(m_blocking_mutex);
    m_blocking_stop = true;
    dropped_blocking_tasks.swap(m_blocking_queue);
    blocking_threads.swap(m_blocking_threads);
  }
  m_blocking_wake.notify_all();
  // A thread in the middle of a task finishes it before it sees the stop.
  for (auto& thread : blocking_threads) {
    thread.join();
  }
}

} // namespace dorv
