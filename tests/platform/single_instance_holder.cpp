// Test helper: takes the instance lock named argv[2], writes "acquired=<0|1> err=<text>" to
// argv[1] (complete once it appears), then keeps the lock until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto got = talmora::platform::AcquireSingleInstance(argv[2]);
  const std::string tmp = std::string(argv[1]) + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "acquired=%d err=%s", got.Acquired ? 1 : 0,
                 got.Err ? got.Err->Message().c_str() : "");
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
  }
  while (true) pause();
}
