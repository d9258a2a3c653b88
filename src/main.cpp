#include "app/entry.h"
#include "os/signals.h"

int main(int argc, char** argv) {
  zorvi::os::ignore_sigpipe();
  return zorvi::app::run_main(argc, argv);
}
