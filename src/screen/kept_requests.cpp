/*
 * Queues requests for later waits and gives them back in the order they came, with a task beside
 * each kept line that waits for its Ctrl-C. That task, take() and drop_lines() can all reach the
 * same line, so its state changes from Kept once, under the mutex. The caller whose drop() makes
 * that change runs `say`, after the lock is released.
 */
#include "screen/kept_requests.h"

#include <utility>

namespace zorvi::screen {

KeptRequests::KeptRequests(std::shared_ptr<CtrlCOwner> ctrl_c) : ctrl_c_(std::move(ctrl_c)) {}

KeptRequests::~KeptRequests() {
  std::vector<base::Task> watches;
  {
    std::lock_guard lock(mutex_);
    watches = std::move(watches_);
  }
  watches.clear();  // stopped and joined with the lock free for them
}

void KeptRequests::keep_line(EnteredLine line, Watch watch, Say say) {
  // The mark is read before `line` is moved into the shared Line below.
  const CtrlCOwner::Entry entry = ctrl_c_->enter(line.mark, CtrlCOwner::Held::DroppedAtOnce);
  auto kept = std::make_shared<Line>(std::move(line), entry, std::move(say));
  std::lock_guard lock(mutex_);
  std::erase_if(watches_, [](const base::Task& task) { return task.finished(); });
  // The task shares ownership of the line, which therefore outlives its place in the queue.
  watches_.emplace_back("zorvi-kept",
                        [this, kept, watch = std::move(watch)] { this->watch(kept, watch); });
  queue_.emplace_back(std::move(kept));
}

void KeptRequests::watch(const std::shared_ptr<Line>& line, const Watch& watch) {
  for (CtrlCMark from = line->entered.mark;;) {
    StopSignal stop = watch(from);
    (void)stop.wait();
    // The one Ctrl-C that raised it (the screen gone raises it too, and the line never runs).
    const CtrlCMark past = stop.after();
    (void)ctrl_c_->give(past);
    if (ctrl_c_->stopped(line->entry)) break;
    {
      std::lock_guard lock(mutex_);
      if (line->state != Line::State::Kept) return;
    }
    // The next wait starts past the Ctrl-C just handled, or the same one would wake it again.
    from = past;
  }
  if (drop(*line)) line->say(line->entered, Dropped::Stopped);
}

void KeptRequests::keep(std::optional<PageMessage> given) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(std::move(given));
}

std::optional<KeptRequests::Request> KeptRequests::take(CtrlCMark now) {
  // A line's Ctrl-C may be counted with its watch not yet awake: it is dropped all the same.
  (void)ctrl_c_->give(now);
  while (true) {
    std::shared_ptr<Line> line;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return std::nullopt;
      auto next = std::move(queue_.front());
      queue_.pop_front();
      // An empty `given` comes back as a filled result holding an empty optional, distinct from
      // the nullopt of an empty queue.
      if (auto* given = std::get_if<std::optional<PageMessage>>(&next)) return std::move(*given);
      line = std::get<std::shared_ptr<Line>>(std::move(next));
      // A line its watch dropped is still queued; it fails this test, and drop() below then
      // returns false, so it is skipped unsaid.
      if (line->state == Line::State::Kept && !ctrl_c_->stopped(line->entry)) {
        line->state = Line::State::Taken;
        (void)ctrl_c_->ends(line->entry);
        return std::move(line->entered);
      }
    }
    if (drop(*line)) line->say(line->entered, Dropped::Stopped);
  }
}

void KeptRequests::drop_lines() {
  std::vector<std::shared_ptr<Line>> lines;
  {
    std::lock_guard lock(mutex_);
    for (auto& next : queue_) {
      // The lines stay queued, marked dropped by the loop below.
      if (auto* line = std::get_if<std::shared_ptr<Line>>(&next)) lines.push_back(*line);
    }
  }
  for (const std::shared_ptr<Line>& line : lines) {
    if (drop(*line)) line->say(line->entered, Dropped::SessionEnded);
  }
}

bool KeptRequests::drop(Line& line) {
  std::lock_guard lock(mutex_);
  if (line.state != Line::State::Kept) return false;
  line.state = Line::State::Dropped;
  (void)ctrl_c_->ends(line.entry);
  return true;
}

}  // namespace zorvi::screen
