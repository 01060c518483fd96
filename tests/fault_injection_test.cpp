// The fault-injection library at work in the built converter, on outcomes
// that do not depend on how the converter writes its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/demo.h"
#include "support/faults.h"
#include "support/test_support.h"

namespace coff2qz {
namespace {

struct Row {
  const char* rule;
  int status;
  const char* out;
  const char* logged; // the log's one line starts so; "" for no line at all
  const char* err;    // part of standard error; "" for none at all
};

const Row kRows[] = {
    // The input cannot be opened.
    {"open:in.coff:errno=EACCES", 10, "could not open in.coff\n", "open ", ""},
    // A pattern, and another errno: the same failure.
    {"open:*.coff:errno=EMFILE", 10, "could not open in.coff\n", "open ", ""},
    // No file of that name: a conversion as usual.
    {"open:nothing-here:errno=EIO", 0, nullptr, "", ""},
    // A rule set up wrongly never lets the program run.
    {"open:in.coff:errno=NOSUCHERROR", 99, "", "", "COFF2QZ_FAULT"},
};

TEST(FaultInjection, ReachesTheConverter) {
  const std::string why = test::faultsMissing();
  if (!why.empty())
    GTEST_SKIP() << why;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.rule);
    test::TempDir dir;
    test::writeFile(dir.file("in.coff"), test::demoInput());
    test::TempDir logDir; // outside the converter's directory
    const std::string log = logDir.file("faults.log");
    test::Launch launch;
    test::injectFault(launch, {row.rule, log});
    const test::RunResult result = test::runConverter({"in.coff", "out.qz"}, dir.path(), launch);
    EXPECT_EQ(result.status, row.status);
    if (row.out != nullptr) {
      EXPECT_EQ(result.out, row.out);
    } else {
      EXPECT_EQ(result.out, test::kDemoListing);
      EXPECT_EQ(test::hex(test::readFile(dir.file("out.qz"))), test::kDemoImage);
    }
    if (*row.err == '\0')
      EXPECT_EQ(result.err, "");
    else
      EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
    const std::vector<std::string> lines = test::faultLog(log);
    if (*row.logged == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(row.logged, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("in.coff"), std::string::npos) << lines[0];
      const std::string rule = row.rule;
      const std::string action = " " + rule.substr(rule.rfind(':') + 1);
      EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), action.size())), action);
    }
  }
}

} // namespace
} // namespace coff2qz
