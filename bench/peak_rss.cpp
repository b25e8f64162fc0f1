// Runs a command and writes its peak resident set (in KiB, from wait4: the largest
// of it and of what it waited for) to a file, exiting with the command's status.
// The alternating driver (bench/alternate.py) starts the sides of a race through
// it: a child's peak counts from the memory of the process that started it, and
// this one is small where the driver is a whole Python.
//
// Usage: bench_peak_rss OUT_FILE PROGRAM [ARGUMENTS...]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_peak_rss OUT_FILE PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 126;
  std::fprintf(out, "%ld\n", usage.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
