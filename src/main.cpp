#include <cstdio>
#include <cstring>

#include "os/signals.h"

int main(int argc, char** argv) {
  zorvi::os::ignore_sigpipe();
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("zorvi %s\n", ZORVI_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zorvi: the command line is not built yet\n");
  return 1;
}
