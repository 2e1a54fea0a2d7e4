// Runs a test body in a forked child and judges its end from the parent.

#ifndef QUANTIZATION_KERNELS_TESTS_CHILD_PROCESS_H
#define QUANTIZATION_KERNELS_TESTS_CHILD_PROCESS_H

#if !defined(_WIN32)

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

// Forks; the child runs `body`, which returns whether it succeeded, and
// exits. Returns what went wrong, if anything: the fork, a child that ran
// longer than `limit` (it is killed), or one that failed.
template <typename Body>
std::string run_in_child(Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == -1) return "fork failed";
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "the child hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the child failed (status " + std::to_string(status) + ")";
}

// Whether threads started in a forked child fail under this run's emulator.
inline bool emulator_breaks_threads_in_forked_children() {
  const char *emulator = std::getenv("QK_TEST_EMULATOR");
  return emulator != nullptr && std::string(emulator).find("qemu") != std::string::npos;
}

#endif
#endif  // QUANTIZATION_KERNELS_TESTS_CHILD_PROCESS_H
