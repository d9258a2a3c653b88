/*
 * Starts the browser as a child and lets go of it, without waiting for its exit status.
 */
#include <string>

#include "os/browser.h"
#include "os/env.h"
#include "os/process.h"

namespace zorvi::os {

bool open_browser(std::string_view url) {
  if (!is_web_url(url)) return false;
  std::string program = env_var("BROWSER").value_or("");
  // Reached when BROWSER is unset and when it is empty.
  if (program.empty()) program = "xdg-open";
  ProcessSpec spec;
  // BROWSER's value stays one argument, not split at spaces.
  spec.argv = {program, std::string(url)};
  spec.stdin_mode = InputMode::Null;
  spec.stdout_mode = OutputMode::Null;
  spec.stderr_mode = OutputMode::Null;
  auto process = Process::spawn(spec);
  if (!process) return false;
  // Once detached, the browser is no longer among the children kill_children ends.
  process->detach();
  return true;
}

}  // namespace zorvi::os
