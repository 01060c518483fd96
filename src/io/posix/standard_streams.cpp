// Standard input, output and error on POSIX systems.
#include "io/platform.h"
#include "io/platform_shared.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace coff2qz::platform {

void useBinaryMode(std::FILE*) {} // text and binary are the same here

std::string writeErrorText(int errorNumber) { return std::strerror(errorNumber); }

bool openStandardStreams(ClosedOutput closedOutput) {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
      continue;
    shared::noteClosedAtStart(descriptor);
    const bool readOnly =
        descriptor == 0 || (descriptor == 1 && closedOutput == ClosedOutput::refused);
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = open("/dev/null", readOnly ? O_RDONLY : O_WRONLY);
    if (opened != descriptor) {
      // Not reached by any test: with the ones below it open, the lowest
      // free descriptor is this one, so another number means none at all.
      if (opened >= 0)
        close(opened);
      return false;
    }
  }
  return true;
}

} // namespace coff2qz::platform
