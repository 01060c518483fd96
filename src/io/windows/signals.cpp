// Clean-up when the console asks the process to end while an output is
// being written: the temporary is removed, or a file written in place is
// emptied (and removed where this run created it), all through the file's
// own handle. The handler runs in a thread of its own; the lock keeps it
// from acting while the output is being put in place or given up.
#include "io/platform.h"
#include "io/windows/internal.h"

#include <windows.h>

#include <mutex>

namespace coff2qz::platform {

std::mutex cleanupLock;
bool cleanupArmed = false;
HANDLE cleanupHandle = INVALID_HANDLE_VALUE; // the file's own

namespace {

bool cleanupEmptyFirst = false; // a file written in place
bool cleanupRemove = false;     // a temporary, or a file this run created
bool handlerInstalled = false;

BOOL WINAPI cleanUpOnControl(DWORD event) { return onConsoleControl(event); }

} // namespace

bool empty(HANDLE handle) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

bool removeByHandle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

void discardFile(HANDLE handle, bool remove, bool emptyFirst) {
  if (emptyFirst)
    empty(handle);
  if ((!remove || !removeByHandle(handle)) && !emptyFirst)
    empty(handle); // at least no part of an image stays
}

namespace {

// With cleanupLock held.
void installHandler() {
  if (!handlerInstalled)
    handlerInstalled = SetConsoleCtrlHandler(cleanUpOnControl, TRUE) != 0;
}

} // namespace

void armCleanup(HANDLE handle, bool remove, bool emptyFirst) {
  installHandler();
  cleanupHandle = handle;
  cleanupRemove = remove;
  cleanupEmptyFirst = emptyFirst;
  cleanupArmed = true;
}

void disarmCleanup() {
  cleanupArmed = false;
  cleanupHandle = INVALID_HANDLE_VALUE;
}

int onConsoleControl(unsigned long event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed) {
      discardFile(cleanupHandle, cleanupRemove, cleanupEmptyFirst);
      disarmCleanup();
    }
  }
  return FALSE; // then the process ends as it would have
}

} // namespace coff2qz::platform
