// What the POSIX platform files share: helpers for descriptors, the entry
// that resolveOutput opens, and the clean-up that a signal does while an
// output is being written (see signals.cpp). Only those files include this.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "io/platform.h"

namespace coff2qz::platform {

inline int number(const Descriptor& descriptor) { return static_cast<int>(descriptor.get()); }

// In files.cpp.

// A copy of `descriptor` above the standard ones.
int duplicate(int descriptor);

// A stream on `descriptor`, which it takes over: closed where no stream
// can be had. Null for a descriptor below 0.
std::FILE* streamOn(int descriptor, const char* mode);

// In resolve_output.cpp.

// Opens the entry `name` of `directory` for writing, as a direct open
// would but not truncated, and without following a link at its end
// unless `follow`. A FIFO waits for its reader, as a direct open does.
// Unless `follow` (where the system follows the link and applies its own
// rules), a file or FIFO that the kernel would keep a direct open from
// (fs.protected_regular, fs.protected_fifos, with `settings`) is refused
// with EACCES, a FIFO before it waits.
int openEntry(int directory, const std::string& name, bool follow, const StickySettings& settings);

// In signals.cpp.

// Set while a signal is to discard a file (see armCleanup).
extern volatile sig_atomic_t cleanupArmed;

// Whether `name` in `directory` is still the file open as `descriptor`.
bool stillNames(int directory, const char* name, int descriptor);

// Takes a file's contents away: removes `name` (if not null) where it
// still names the file open as `descriptor`, and empties the file first
// with `emptyFirst`, or where it cannot be removed (not where `name` names
// another file by then). Async-signal-safe.
void discardFile(int directory, const char* name, int descriptor, bool emptyFirst);

// With the handled signals blocked: from here, a signal discards the file
// open as `descriptor` (see discardFile). False when the name cannot be
// kept.
bool armCleanup(int directory, const std::string* name, int descriptor, bool emptyFirst);

// With the handled signals blocked.
void disarmCleanup();

// The signals that armCleanup handles, as a set.
sigset_t handledSignalSet();

// The handled signals blocked for as long as it lives.
class SignalsBlocked {
public:
  SignalsBlocked() {
    const sigset_t set = handledSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t previous_;
};

} // namespace coff2qz::platform
