// The main of a test whose writer tasks wait in their pipes to the end, as in
// the program: the process ends without running static destructors under them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(result);
}
