// Diagnostics: one line on standard error with the "[quorvane] " prefix. Secrets never go here.
#pragma once
#include <string_view>

namespace quorvane {

// Writes "[quorvane] " + text + "\n" with one write, so lines of different threads never mix.
void log_line(std::string_view text);

}  // namespace quorvane

#include <exception>

namespace quorvane {

// Logs an exception that escaped a task nobody awaits, naming the task.
void log_escaped(const char* task, std::exception_ptr error);

// The completion handler for a coroutine spawned with nobody awaiting it: an escaped exception is
// logged instead of vanishing. `co_spawn(executor, job(), logged{"job"})`.
struct logged {
  const char* task;
  template <class... Results>
  void operator()(std::exception_ptr error, Results&&...) const {
    if (error) log_escaped(task, error);
  }
};

}  // namespace quorvane
