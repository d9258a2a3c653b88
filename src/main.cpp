#include "app/entry.h"
#include "os/panic.h"
#include "os/signals.h"
#include "os/standard_streams.h"

int main(int argc, char** argv) {
  // First of all, while no descriptor of the program's own can take number 0, 1 or 2.
  if (const std::error_code error = zorvi::os::open_closed_standard_streams()) {
    zorvi::os::panic("cannot open /dev/null: " + error.message());
  }
  zorvi::os::ignore_sigpipe();
  zorvi::os::ignore_file_size_signal();
  zorvi::os::take_sigint_on_one_thread();  // before any thread starts
  return zorvi::app::run_main(argc, argv);
}
