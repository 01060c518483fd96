#include "support/faults.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace coff2qz::test {

std::string faultsMissing() {
#if defined(COFF2QZ_FAULT_LIBRARY)
  return "";
#elif defined(COFF2QZ_FAULTS_MISSING)
  return COFF2QZ_FAULTS_MISSING;
#else
  return "the fault-injection library is not built";
#endif
}

void injectFault(Launch& launch, const Fault& fault) {
#if defined(COFF2QZ_FAULT_LIBRARY) && !defined(_WIN32)
  // A program built with the address sanitizer refuses to start unless
  // the sanitizer's runtime comes first among its libraries, which a
  // preloaded one is not.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  std::string options = asanOptions != nullptr && *asanOptions != '\0'
                            ? std::string(asanOptions) + ":"
                            : std::string();
  options += "verify_asan_link_order=0";
  // Everything is put together here, before the fork: the child only sets.
  launch.inChild = [earlier = launch.inChild, fault, options] {
    if (earlier)
      earlier();
    setenv("LD_PRELOAD", COFF2QZ_FAULT_LIBRARY, 1);
    setenv("COFF2QZ_FAULT", fault.rule.c_str(), 1);
    if (fault.log.empty())
      unsetenv("COFF2QZ_FAULT_LOG");
    else
      setenv("COFF2QZ_FAULT_LOG", fault.log.c_str(), 1);
    if (fault.watch.empty()) {
      unsetenv("COFF2QZ_WATCH");
    } else {
      setenv("COFF2QZ_WATCH", fault.watch.c_str(), 1);
      setenv("COFF2QZ_WATCH_LOG", fault.watchLog.c_str(), 1);
    }
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
#else
  (void)launch;
  (void)fault;
  throw std::logic_error("no faults can be injected here: " + faultsMissing());
#endif
}

std::vector<std::string> faultLog(const std::string& logPath) {
  std::vector<std::string> lines;
  std::ifstream in(pathOf(logPath));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace coff2qz::test
