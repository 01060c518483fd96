/*
 * Calls a tool's entry point inside the test process and records its status, its two output
 * streams and its peak heap. The hooks and the operands' directory that initialise sets up have to
 * exist before a run. runTool puts any standard input in place, opens two streams that write into
 * strings, and counts heap only around the call; checkRun then tests the result. A condition that
 * fails goes through check, which prints it and aborts.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "json_check.h"
#include "tools/operand.h"

namespace coff2qz::fuzz {

namespace {

// ---- The heap that a run holds ----------------------------------------------

// Only the thread that runs the tool counts, and only while it does.
thread_local bool counting = false;
// Signed, because a run may free blocks that were allocated before the count began: from 0,
// freeing 100 such bytes leaves -100.
thread_local long long liveBytes = 0;
thread_local long long peakBytes = 0;

void onMalloc(const volatile void* pointer, std::size_t size) {
  if (!counting || pointer == nullptr)
    return;
  liveBytes += static_cast<long long>(size);
  if (liveBytes > peakBytes)
    peakBytes = liveBytes;
}

void onFree(const volatile void* pointer) {
  if (!counting || pointer == nullptr)
    return;
  const void* p = const_cast<const void*>(pointer);
  if (__sanitizer_get_ownership(p))
    liveBytes -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// Holds off the count while the caught output grows: that is the test's
// memory, not the tool's.
class NotCounted {
public:
  NotCounted() : was_(counting) { counting = false; }
  // Restores the earlier state rather than true, since fclose also flushes the streams once the
  // count is off.
  ~NotCounted() { counting = was_; }
  NotCounted(const NotCounted&) = delete;
  NotCounted& operator=(const NotCounted&) = delete;

private:
  bool was_;
};

// ---- Output caught in memory ---------------------------------------------------

ssize_t appendTo(void* cookie, const char* bytes, std::size_t size) {
  NotCounted notCounted;
  static_cast<std::string*>(cookie)->append(bytes, size);
  return static_cast<ssize_t>(size);
}

std::FILE* streamInto(std::string& text) {
  cookie_io_functions_t functions{};
  functions.write = appendTo;
  std::FILE* stream = fopencookie(&text, "w", functions);
  check(stream != nullptr, "a stream into memory");
  return stream;
}

std::string directory;

} // namespace

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

void check(bool holds, const char* what, const std::string& shown) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n--- in:\n%.600s\n---\n", what, shown.c_str());
    std::abort();
  }
}

void initialise() {
  check(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0, "the memory hooks");
  char name[] = "/tmp/qzfuzz.XXXXXX";
  check(mkdtemp(name) != nullptr, "a directory for the operands");
  directory = name;
  std::string failure;
  check(checkJsonCheckerItself(failure), "the JSON checker's own cases", failure);
}

std::string operandFile(const char* name, const std::uint8_t* data, std::size_t size) {
  // Opening with "wb" empties a file of the same name, so a new input replaces the last. The name
  // "stdin" is taken by giveStandardInput.
  const std::string path = directory + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "an operand file");
  check(size == 0 || std::fwrite(data, 1, size, file) == size, "an operand file");
  check(std::fclose(file) == 0, "an operand file");
  return path;
}

namespace {

// Puts `size` bytes at `data` on standard input, with nothing left of what
// was there before, neither in the descriptor nor in the stream's buffer.
void giveStandardInput(const std::uint8_t* data, std::size_t size) {
  int pipeEnds[2];
  check(pipe(pipeEnds) == 0, "a pipe");
  int reading = pipeEnds[0];
  // The whole input is written before anyone reads, so one larger than the pipe holds would block
  // here for good. 70000 bytes go by file, and so does a smaller input that exceeds the pipe's
  // capacity.
  if (size <= 65536 && fcntl(pipeEnds[1], F_GETPIPE_SZ) >= static_cast<int>(size)) {
    check(size == 0 || write(pipeEnds[1], data, size) == static_cast<ssize_t>(size),
          "a write to the pipe");
  } else {
    close(reading);
    const std::string path = operandFile("stdin", data, size);
    reading = open(path.c_str(), O_RDONLY);
    check(reading >= 0, "standard input from a file");
  }
  // A write end left open would keep the reader from ever seeing the end of the input.
  close(pipeEnds[1]);
  check(dup2(reading, STDIN_FILENO) == STDIN_FILENO, "standard input");
  close(reading);
  // The last run may have left unread bytes and the end-of-file mark in stdin; dup2 changes the
  // descriptor only.
  __fpurge(stdin);
  std::clearerr(stdin);
}

} // namespace

ToolRun runTool(ToolEntry tool, const std::vector<std::string>& arguments,
                const std::uint8_t* standardInput, std::size_t standardInputSize) {
  ToolRun run;
  if (standardInput != nullptr)
    giveStandardInput(standardInput, standardInputSize);
  // One argument gives three entries with the closing null, so argc is 2. The pointers borrow from
  // `arguments`.
  std::vector<const char*> argv{"tool"};
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  std::FILE* out = streamInto(run.out);
  std::FILE* err = streamInto(run.err);
  liveBytes = 0;
  peakBytes = 0;
  counting = true;
  run.status = tool(static_cast<int>(argv.size() - 1), argv.data(), out, err, kBudgetBytes);
  counting = false;
  run.peakBytes = static_cast<std::size_t>(peakBytes);
  // Closing flushes what is still buffered, so run.out and run.err are complete only after this
  // line.
  check(std::fclose(out) == 0 && std::fclose(err) == 0, "the caught output");
  return run;
}

void checkRun(const ToolRun& run, bool jsonOutput) {
  check(run.status >= 0 && run.status <= 2, "a status of 0, 1 or 2");
  check(run.out.find('\0') == std::string::npos, "no NUL in the output");
  check(run.err.find('\0') == std::string::npos, "no NUL in the messages", run.err);
  check(run.err.empty() || run.err.back() == '\n', "messages of whole lines", run.err);
  if (jsonOutput) {
    const JsonVerdict verdict = checkJson(run.out);
    check(verdict.valid, ("strict JSON: " + verdict.fault).c_str(), run.out);
  } else {
    check(run.out.empty() || run.out.back() == '\n', "an output of whole lines", run.out);
  }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // Going on after the inserted text keeps a `to` that contains `from` from being replaced again.
  // `from` must not be empty, or the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

} // namespace coff2qz::fuzz

// Every tool's target starts the same way.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  coff2qz::fuzz::initialise();
  return 0;
}
