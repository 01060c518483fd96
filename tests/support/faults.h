// Faults injected into a program the tests start: the library built from
// fault_injection.cpp, preloaded into it, makes one call fail, stop short,
// raise a signal or meet a planted symbolic link (see there for the rules).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace coff2qz::test {

// Empty where faults can be injected; else why not, for GTEST_SKIP.
std::string faultsMissing();

// Skips the test where faults cannot be injected, saying why.
#define REQUIRE_FAULTS()                                                                           \
  do {                                                                                             \
    const std::string why_no_faults = ::coff2qz::test::faultsMissing();                            \
    if (!why_no_faults.empty())                                                                    \
      GTEST_SKIP() << why_no_faults;                                                               \
  } while (false)

struct Fault {
  Fault(std::string rule_, std::string log_, std::string watch_ = "", std::string watchLog_ = "")
      : rule(std::move(rule_)),
        log(std::move(log_)),
        watch(std::move(watch_)),
        watchLog(std::move(watchLog_)) {}
  std::string rule;     // CALL:GLOB:ACTION; "" for none
  std::string log;      // the file each injection is noted in; "" for none
  std::string watch;    // the calls naming a path whose last component
                        // matches this glob are noted; "" for none
  std::string watchLog; // ... in this file, as "CALL HOW PATH"
};

// The program that `launch` starts gets `fault`, on top of whatever its
// inChild hook did before.
void injectFault(Launch& launch, const Fault& fault);

// The lines noted in the log at `logPath`; none if it was never written.
std::vector<std::string> faultLog(const std::string& logPath);

} // namespace coff2qz::test
