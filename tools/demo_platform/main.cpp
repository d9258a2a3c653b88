// zorvi_demo_platform: runs the demo stand-in of the platform on 127.0.0.1 until it gets SIGINT,
// SIGTERM or SIGHUP. On standard output it writes two lines: the address it listens on, then the
// demo account's token. A signal that was ignored when it started stays ignored: run in the
// background of a script (scripts/demo.sh), the Ctrl-C typed to zorvi in the same terminal is not
// for it.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "demo_platform.h"
#include "os/signals.h"

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    std::fputs("usage: zorvi_demo_platform\n", stderr);
    return 2;
  }
  // Blocked before any thread starts, so every thread leaves these signals to the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  for (const int ending : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction was {};
    if (sigaction(ending, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaddset(&stop, ending);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zorvi::os::ignore_sigpipe();
  try {
    zorvi::demo::DemoPlatform demo;
    if (std::printf("%s\n%s\n", demo.url().c_str(), zorvi::demo::kDemoToken.data()) < 0 ||
        std::fflush(stdout) != 0) {
      return 1;
    }
    std::fprintf(stderr, "zorvi_demo_platform: listening on %s; stop it with Ctrl-C\n",
                 demo.url().c_str());
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvi_demo_platform: %s\n", e.what());
    return 1;
  }
  return 0;
}
