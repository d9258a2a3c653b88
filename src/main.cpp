#include "app/entry.h"
#include "os/signals.h"

int main(int argc, char** argv) {
  zorvi::os::ignore_sigpipe();
  zorvi::os::install_ending_signal_handlers();
  return zorvi::app::run_main(argc, argv);
}
