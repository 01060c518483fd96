// Standard input, output and error on Windows.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace coff2qz::platform {

void useBinaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

std::string writeErrorText(int errorNumber) {
  const DWORD system = GetLastError();
  if (errorNumber == EINVAL && (system == ERROR_NO_DATA || system == ERROR_BROKEN_PIPE))
    errorNumber = EPIPE;
  return std::strerror(errorNumber);
}

bool openStandardStreams(ClosedOutput closedOutput) {
  // A stream without a handle of its own gets the null device, and with it
  // the lowest descriptor, which no file of the run can take then.
  struct Standard {
    int descriptor;
    std::FILE* stream;
    DWORD handle;
    const char* mode;
  };
  for (const Standard& standard :
       {Standard{0, stdin, STD_INPUT_HANDLE, "rb"}, Standard{1, stdout, STD_OUTPUT_HANDLE, "wb"},
        Standard{2, stderr, STD_ERROR_HANDLE, "wb"}}) {
    const HANDLE handle = GetStdHandle(standard.handle);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(standard.stream) >= 0)
      continue;
    shared::noteClosedAtStart(standard.descriptor);
    if (std::freopen("NUL", standard.mode, standard.stream) == nullptr)
      return false;
    if (standard.stream == stdout && closedOutput == ClosedOutput::refused) {
      // The stream stays one for writing, on a descriptor that takes no
      // writes: the C library's write reports the denied access as EBADF.
      const int readOnly = _open("NUL", _O_RDONLY | _O_BINARY);
      const bool replaced = readOnly >= 0 && _dup2(readOnly, _fileno(stdout)) == 0;
      if (readOnly >= 0)
        _close(readOnly);
      if (!replaced)
        return false;
    }
  }
  return true;
}

} // namespace coff2qz::platform
