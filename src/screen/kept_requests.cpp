#include "screen/kept_requests.h"

#include <utility>

namespace zorvi::screen {

KeptRequests::~KeptRequests() {
  std::vector<base::Task> watches;
  {
    std::lock_guard lock(mutex_);
    watches = std::move(watches_);
  }
  watches.clear();  // stopped and joined with the lock free for them
}

void KeptRequests::keep_line(EnteredLine line, StopSignal stop, Say say) {
  auto kept = std::make_shared<Line>(std::move(line), std::move(stop), std::move(say));
  std::lock_guard lock(mutex_);
  std::erase_if(watches_, [](const base::Task& watch) { return watch.finished(); });
  watches_.emplace_back("zorvi-kept", [this, kept] {
    kept->stop.wait();
    if (drop(*kept)) kept->say(kept->entered, Dropped::Stopped);
  });
  queue_.emplace_back(std::move(kept));
}

void KeptRequests::keep(std::optional<PageMessage> given) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(std::move(given));
}

std::optional<KeptRequests::Request> KeptRequests::take() {
  while (true) {
    std::shared_ptr<Line> line;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return std::nullopt;
      auto next = std::move(queue_.front());
      queue_.pop_front();
      if (auto* given = std::get_if<std::optional<PageMessage>>(&next)) return std::move(*given);
      line = std::get<std::shared_ptr<Line>>(std::move(next));
      // Its Ctrl-C may be counted with its watch not yet awake: it is dropped all the same.
      if (line->state == Line::State::Kept && !line->stop.requested()) {
        line->state = Line::State::Taken;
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
  return true;
}

}  // namespace zorvi::screen
