// peak-of FILE PROGRAM ARG0 [ARG...]: runs PROGRAM (argument 0 ARG0) as
// its child, writes the child's peak resident memory in KiB to FILE, and
// ends as the child ended. A program's peak, as the system keeps it,
// includes what its process held before it started the program: here a
// process of this size, not the tests' own.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: peak-of FILE PROGRAM ARG0 [ARG...]\n");
    return 126;
  }
  const pid_t pid = fork();
  if (pid < 0)
    return 126;
  if (pid == 0) {
    execv(argv[2], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  do
    got = wait4(pid, &status, 0, &usage);
  while (got < 0 && errno == EINTR);
  if (got != pid)
    return 126;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr)
    return 126;
#if defined(__APPLE__)
  const long kib = usage.ru_maxrss / 1024; // bytes there
#else
  const long kib = usage.ru_maxrss; // KiB on Linux and the BSDs
#endif
  std::fprintf(out, "%ld\n", kib);
  if (std::fclose(out) != 0)
    return 126;
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
