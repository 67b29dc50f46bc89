// What the program takes the processor to offer, against what the system says of it.

#include "ledger/processor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ledger/block_scan.h"

namespace {

// The feature flags of the first processor in /proc/cpuinfo; empty where there is none.
std::set<std::string> cpuinfo_flags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string flag; words >> flag;) flags.insert(flag);
    return flags;
  }
  return {};
}

TEST(Processor, AnswersAsTheSystemSays) {
#if !defined(__x86_64__)
  EXPECT_FALSE(processor_support().sse41 || processor_support().avx2);
  EXPECT_FALSE(ask_processor().sse41 || ask_processor().avx2);
#else
  std::set<std::string> flags = cpuinfo_flags();
  if (flags.empty()) GTEST_SKIP() << "the system keeps no /proc/cpuinfo to compare with";
  auto has = [&](const char* flag) { return flags.count(flag) == 1; };
  bool sse41 = has("ssse3") && has("sse4_1");
  bool avx2 = sse41 && has("avx") && has("avx2") && has("bmi1") && has("bmi2");
  for (ProcessorSupport support : {processor_support(), ask_processor()}) {
    EXPECT_EQ(support.sse41, sse41);
    EXPECT_EQ(support.avx2, avx2);
  }
  // The pass runs the widest path the processor has (a build may look at bytes one at a time).
  std::string widest = block_path(block_path_count() - 1).name;
  if (widest != "plain") {
    EXPECT_EQ(widest, avx2 ? "avx2" : sse41 ? "sse4.1" : "sse2");
  }
#endif
}

}  // namespace
