#include "coding/ordered_search.h"

#include <algorithm>
#include <array>

#include "base/sync/task.h"

namespace zorvi::coding {
namespace {

// Files claimed at once, at most; fewer when there are few to share among the threads.
constexpr std::size_t kMaxClaim = 16;

// The memory a file's hits hold: their records, and each text that does not fit in its record.
std::size_t held_by(const std::vector<Hit>& hits) {
  static const std::size_t kInPlace = std::string().capacity();
  std::size_t bytes = hits.capacity() * sizeof(Hit);
  for (const Hit& hit : hits) {
    if (hit.text.capacity() > kInPlace) bytes += hit.text.capacity() + 1;
  }
  return bytes;
}

}  // namespace

OrderedSearch::OrderedSearch(ProjectWalker& walker, const MakeSearcher& make_searcher,
                             const Limits& limits, std::stop_token stop)
    : walker_(walker),
      window_(std::max<std::size_t>(limits.ahead_files, 1)),
      ahead_bytes_(limits.ahead_bytes),
      max_hits_(limits.max_hits),
      stopped_{std::move(stop), &over_},
      caller_{make_searcher(), stopped_, {}} {
  const unsigned wanted = std::max(limits.threads, 1U);
  // The threads wait for the lock until the number of those that started is known.
  std::lock_guard lock(mutex_);
  try {
    threads_.reserve(wanted - 1);
    while (threads_.size() + 1 < wanted) {
      threads_.emplace_back(
          [this, worker = Worker{make_searcher(), stopped_, {}}]() mutable { work(worker); });
    }
  } catch (const std::exception&) {
    // No more threads to be had (a limit on the user's threads, or memory for a thread or its
    // searcher): those that started and the caller do the search.
  }
  threads_count_ = static_cast<unsigned>(threads_.size()) + 1;
}

OrderedSearch::~OrderedSearch() {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
  }
  work_ready_.notify_all();
  threads_.clear();  // joins
}

bool OrderedSearch::next(FileResult& out) {
  if (taken_ == ready_.size()) {
    ready_.clear();
    taken_ = 0;
    if (!refill()) return false;
  }
  out = std::move(ready_[taken_++]);
  if (out.failure) std::rethrow_exception(out.failure);
  return true;
}

std::size_t OrderedSearch::most_held() {
  std::lock_guard lock(mutex_);
  return most_held_;
}

// Moves the finished files at the front of the queue to `ready_`, working or waiting until
// there is one; false when the walk is over and every file handed on.
bool OrderedSearch::refill() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_.token.stop_requested()) throw base::Cancelled{};
    if (!queue_.empty() && queue_.front().done) break;
    if (queue_.empty() && walked_) {
      if (walk_failure_) std::rethrow_exception(walk_failure_);
      return false;
    }
    if (step(lock, caller_)) continue;
    caller_waits_ = true;
    front_ready_.wait(lock, stopped_.token, [&] {
      return (queue_.empty() ? walked_ : queue_.front().done) || can_claim() || can_walk();
    });
    caller_waits_ = false;
  }
  // A file whose search the stop cut short is done too, but its result must not count.
  if (stopped_.token.stop_requested()) throw base::Cancelled{};
  std::size_t bytes = 0;
  while (!queue_.empty() && queue_.front().done) {
    bytes += held_by(queue_.front().hits);
    ready_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    --claimed_;
  }
  held_bytes_ -= bytes;
  if (idle_ > 0 && can_claim()) work_ready_.notify_all();
  return true;
}

void OrderedSearch::work(Worker& worker) {
  std::unique_lock lock(mutex_);
  while (!stopped_()) {
    if (step(lock, worker)) continue;
    if (walked_ && claimed_ == queue_.size()) return;  // nothing left to claim, ever
    ++idle_;
    work_ready_.wait(lock, stopped_.token, [&] {
      return over_ || can_claim() || can_walk() || (walked_ && claimed_ == queue_.size());
    });
    --idle_;
  }
}

// The files claimed are the oldest ones: once those that are done hold the hits the caller takes,
// it takes no file that is not claimed yet.
bool OrderedSearch::can_claim() const {
  return claimed_ < queue_.size() && claimed_ < window_ && held_bytes_ <= ahead_bytes_ &&
         hits_found_ < max_hits_;
}
// The walk keeps a few files per thread ready to claim.
bool OrderedSearch::can_walk() const {
  return !walked_ && !walking_ && queue_.size() - claimed_ < kMaxClaim * threads_count_;
}

// Reads the walk's next folder, or searches a run of files; false when there is neither to do.
// Called and returns with the lock held.
bool OrderedSearch::step(std::unique_lock<std::mutex>& lock, Worker& worker) {
  if (can_walk()) {
    walk(lock, worker);
    return true;
  }
  if (!can_claim()) return false;
  const std::size_t unclaimed = std::min(queue_.size(), window_) - claimed_;
  const std::size_t count = std::clamp<std::size_t>(unclaimed / threads_count_, 1, kMaxClaim);
  std::array<FileResult*, kMaxClaim> claim{};
  // A deque keeps its elements in place while the ends change, and a claimed file stays in the
  // queue until it is done.
  for (std::size_t i = 0; i < count; ++i) claim[i] = &queue_[claimed_ + i];
  claimed_ += count;
  lock.unlock();
  std::size_t bytes = 0;
  std::size_t hits = 0;
  for (std::size_t i = 0; i < count && !stopped_(); ++i) {
    try {
      claim[i]->hits = worker.searcher->search(claim[i]->path, worker.stopped);
    } catch (...) {
      // Not the file's own failure (that gives no hits): the search fails when it gets here.
      claim[i]->failure = std::current_exception();
    }
    bytes += held_by(claim[i]->hits);
    hits += claim[i]->hits.size();
  }
  lock.lock();
  for (std::size_t i = 0; i < count; ++i) claim[i]->done = true;
  held_bytes_ += bytes;
  most_held_ = std::max(most_held_, held_bytes_);
  hits_found_ += hits;
  if (caller_waits_ && queue_.front().done) front_ready_.notify_one();
  return true;
}

void OrderedSearch::walk(std::unique_lock<std::mutex>& lock, Worker& worker) {
  walking_ = true;
  lock.unlock();
  bool more = false;
  std::exception_ptr failure;
  try {
    auto read = walker_.next_folder(worker.entries);
    if (read) {
      more = *read;
    } else {
      failure = std::make_exception_ptr(std::move(read.error()));
    }
  } catch (...) {
    failure = std::current_exception();  // a folder read in part is left out whole
  }
  lock.lock();
  walking_ = false;
  const std::size_t before = queue_.size();
  if (!failure) {
    try {
      for (auto& entry : worker.entries) {
        if (entry.type == WalkEntry::Type::File) queue_.emplace_back().path = std::move(entry.path);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A walk that cannot go on (no memory) ends there, and the search fails after the files queued.
  walk_failure_ = failure;
  walked_ = !more || failure;
  // The caller waits for the walk when the queue is empty, and lends a hand with new files.
  if (caller_waits_ && (walked_ || queue_.size() > before)) front_ready_.notify_one();
  if (idle_ > 0 && (walked_ || queue_.size() > before)) work_ready_.notify_all();
}

}  // namespace zorvi::coding
