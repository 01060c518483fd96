// Clean-up when a signal ends the process while an output is being
// written: the temporary is removed, or a file written in place is emptied
// (and removed where this run created it). What the handler reads is set
// with the signals blocked, and it calls only async-signal-safe functions.
#include "io/platform.h"
#include "io/posix/internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

namespace coff2qz::platform {

volatile sig_atomic_t cleanupArmed = 0;

namespace {

int cleanupDirectory = -1;          // holds cleanupName
const char* cleanupName = nullptr;  // to remove, if it still names the file
int cleanupDescriptor = -1;         // the file's own
bool cleanupEmptyFirst = false;     // a file written in place: emptied first
char* cleanupNameStorage = nullptr; // owned; no static object to construct or destroy

} // namespace

bool stillNames(int directory, const char* name, int descriptor) {
  struct stat opened, named;
  return fstat(descriptor, &opened) == 0 &&
         fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void discardFile(int directory, const char* name, int descriptor, bool emptyFirst) {
  if (emptyFirst)
    (void)!ftruncate(descriptor, 0);
  const bool named = name != nullptr && stillNames(directory, name, descriptor);
  if (named && unlinkat(directory, name, 0) == 0)
    return;
  // At least no part of an image stays under the name. A file that another
  // process has taken elsewhere is that process's: it may be at the
  // output's name by now, whole.
  if (!emptyFirst && (named || name == nullptr))
    (void)!ftruncate(descriptor, 0);
}

namespace {

// Every signal whose default action ends the process, SIGKILL and SIGSTOP
// aside: those that come from elsewhere, those of a crash, and the
// real-time signals.
struct HandledSignals {
  int numbers[96];
  int count = 0;
  HandledSignals() {
    for (int signalNumber : {
           SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM,
               SIGXCPU, SIGXFSZ, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
#if defined(SIGIO)
               SIGIO,
#elif defined(SIGPOLL)
                             SIGPOLL,
#endif
#if defined(SIGPWR)
               SIGPWR,
#endif
#if defined(SIGSTKFLT)
               SIGSTKFLT,
#endif
#if defined(SIGEMT)
               SIGEMT,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
               SIGLOST,
#endif
               0
         })
      if (signalNumber != 0)
        numbers[count++] = signalNumber;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX && count < 96; ++signalNumber)
      numbers[count++] = signalNumber;
#endif
  }
};

const HandledSignals& handledSignals() {
  static const HandledSignals signals;
  return signals;
}

struct sigaction previousActions[96];
bool handlerInstalled[96];

} // namespace

sigset_t handledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  const HandledSignals& signals = handledSignals();
  for (int i = 0; i < signals.count; ++i)
    sigaddset(&set, signals.numbers[i]);
  return set;
}

namespace {

// The handler's own stack, for a crash that a stack overflow caused.
alignas(16) char alternateStack[64 * 1024];

void useAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
    return; // the program's own, if any, serves
  stack_t own{};
  own.ss_sp = alternateStack;
  own.ss_size = sizeof alternateStack;
  sigaltstack(&own, nullptr);
}

extern "C" void cleanUpAndDie(int signalNumber) {
  if (cleanupArmed)
    discardFile(cleanupDirectory, cleanupName, cleanupDescriptor, cleanupEmptyFirst);
  // Then the signal's own action: blocked while this handler runs, it is
  // delivered once unblocked. A crash's signal comes again when the
  // faulting instruction runs again, with its default action then.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signalNumber, &standard, nullptr);
  raise(signalNumber);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

} // namespace

bool armCleanup(int directory, const std::string* name, int descriptor, bool emptyFirst) {
  char* storage = nullptr;
  if (name != nullptr) {
    storage = new (std::nothrow) char[name->size() + 1];
    // Only where a few bytes cannot be had, which no injected fault can
    // aim at: the tools link the C++ runtime in, so a preloaded library
    // cannot replace their operator new.
    if (storage == nullptr)
      return false;
    name->copy(storage, name->size());
    storage[name->size()] = '\0';
  }
  delete[] cleanupNameStorage;
  cleanupNameStorage = storage;
  cleanupName = cleanupNameStorage;
  cleanupDirectory = directory;
  cleanupDescriptor = descriptor;
  cleanupEmptyFirst = emptyFirst;
  std::atomic_signal_fence(std::memory_order_seq_cst); // all of it set before armed
  useAlternateStack();
  struct sigaction handler {};
  handler.sa_handler = cleanUpAndDie;
  handler.sa_mask = handledSignalSet();
  handler.sa_flags = SA_ONSTACK;
  const HandledSignals& signals = handledSignals();
  // One call a signal, which installs the handler and reads what it
  // replaced. An ignored signal gets its SIG_IGN back at once: the signals
  // are blocked meanwhile, and setting SIG_IGN drops any that came.
  for (int i = 0; i < signals.count; ++i) {
    handlerInstalled[i] = sigaction(signals.numbers[i], &handler, &previousActions[i]) == 0;
    if (handlerInstalled[i] && previousActions[i].sa_handler == SIG_IGN) {
      sigaction(signals.numbers[i], &previousActions[i], nullptr);
      handlerInstalled[i] = false; // an ignored signal stays ignored
    }
  }
  cleanupArmed = 1;
  return true;
}

void disarmCleanup() {
  if (!cleanupArmed)
    return;
  cleanupArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const HandledSignals& signals = handledSignals();
  for (int i = 0; i < signals.count; ++i)
    if (handlerInstalled[i])
      sigaction(signals.numbers[i], &previousActions[i], nullptr);
  cleanupName = nullptr;
  cleanupDirectory = -1;
  cleanupDescriptor = -1;
  delete[] cleanupNameStorage;
  cleanupNameStorage = nullptr;
}

} // namespace coff2qz::platform
