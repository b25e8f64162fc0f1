#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run_program(const std::string& args) {
  std::string out;
  FILE* pipe = popen((std::string(TRELBO_BINARY) + " " + args + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(Cli, VersionPrintsTheProgramVersion) {
  EXPECT_NE(run_program("--version").find("trelbo, version"), std::string::npos);
}

}  // namespace
