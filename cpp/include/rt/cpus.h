// How many threads the runtime runs on: the CPUs this process may actually
// use, not the machine's count.
//
// A process confined with an affinity mask (taskset, cpusets) or a cgroup
// CPU quota (containers) that started one thread per machine CPU would keep
// many more threads busy than it has CPUs to run them on, and every parallel
// step would wait for threads the scheduler is not running.
#pragma once

#include <optional>
#include <string>

namespace rt {

// The threads a forward pass uses when not told otherwise, and the size of
// the worker pool (its workers plus the calling thread): VADUZ_NUM_THREADS
// when it is a positive integer (at most 1024), else usable_cpus().  Read once, on first
// use; a VADUZ_NUM_THREADS that is not a positive integer is ignored with
// one note on standard error.
int default_threads();

namespace detail {

// CPUs in this process's affinity mask, lowered to a cgroup v2 cpu.max
// quota (rounded up) of its cgroup or any cgroup above it; at least 1.
int usable_cpus();

// The CPUs a cgroup v2 cpu.max text ("<quota> <period>" or "max <period>")
// allows, rounded up; nothing for "max" or a text it cannot read.
std::optional<int> cpus_of_cpu_max(const std::string& text);

// The value VADUZ_NUM_THREADS asks for: a positive integer written in
// decimal digits only, else nothing (null, empty, a sign, zero, other
// characters, more than an int holds).
std::optional<int> parse_thread_count(const char* text);

// default_threads() for a VADUZ_NUM_THREADS of `env` (null: unset),
// writing the note about a bad value to standard error.
int threads_for(const char* env);

}  // namespace detail
}  // namespace rt
