#include "coding/ordered_search.h"

#include <algorithm>
#include <array>
#include <new>

#include "base/sync/task.h"
#include "os/host.h"

namespace zorvi::coding {
namespace {

// Files claimed at once, at most; fewer when there are few to share among the threads.
constexpr std::size_t kMaxClaim = 16;

// Folders each thread may read ahead of the oldest one not passed: enough that one held up
// (by the system, or by a large folder) rarely stops the others.
constexpr std::size_t kFoldersAheadPerThread = 32;

// Files a thread queues between two looks at the stop.
constexpr std::size_t kFilesPerLook = 4096;

// What the helper threads leave beside all they cost when they start under a limit on memory:
// enough for the caller to hand on the results, and for the threads to search. A thread that
// cannot have its memory steps aside and the others go on, but the caller has nobody to hand its
// work on to.
constexpr std::size_t kCallerRoom = std::size_t{4} << 20;

// The memory a file's hits hold: their records, and each text that does not fit in its record.
std::size_t held_by(const std::vector<Hit>& hits) {
  static const std::size_t kInPlace = std::string().capacity();
  std::size_t bytes = hits.capacity() * sizeof(Hit);
  for (const Hit& hit : hits) {
    if (hit.text.capacity() > kInPlace) bytes += hit.text.capacity() + 1;
  }
  return bytes;
}

std::size_t files_in(const std::vector<WalkEntry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [](const WalkEntry& entry) { return entry.type == WalkEntry::Type::File; }));
}

}  // namespace

OrderedSearch::OrderedSearch(ProjectWalker& walker, const MakeSearcher& make_searcher,
                             const Limits& limits, std::stop_token stop)
    : walker_(walker),
      window_(std::max<std::size_t>(limits.ahead_files, 1)),
      ahead_bytes_(limits.ahead_bytes),
      max_hits_(limits.max_hits),
      make_searcher_(make_searcher),
      stopped_{std::move(stop), &over_},
      caller_{make_searcher(), stopped_} {
  const unsigned wanted = std::max(limits.threads, 1U);
  // Room for every file the threads may have claimed at once: a thread that runs out of memory
  // gives its files back without needing any.
  given_back_.reserve(std::size_t{wanted} * kMaxClaim);
  std::lock_guard lock(mutex_);
  try {
    helpers_.reserve(wanted - 1);
    while (helpers_.size() + 1 < wanted) helpers_.push_back({make_searcher(), stopped_});
  } catch (const std::exception&) {
    // No memory for more searchers: those made and the caller do the search.
  }
  try {
    threads_.reserve(helpers_.size());
  } catch (const std::exception&) {
    helpers_.clear();  // the caller searches alone
  }
  folders_ahead_ = kFoldersAheadPerThread;
  walked_ = walker_.over();
}

// Starts the helper threads, past the start folder and its first file. Until then the caller
// searches alone: a thread costs more to start and to end than a file to search, so a search whose
// first file holds the answer (every file hits) is no slower for the threads it could have. Called
// with the lock held: the threads wait for it until the number of those that started is known.
void OrderedSearch::start_helpers() {
  std::vector<Worker> helpers = std::move(helpers_);
  helpers_.clear();
  // Under a limit on memory, as many as the room holds with all they cost, counted once for all
  // of them: a thread makes its arena only once it runs, so room looked at thread by thread would
  // be the same room each time. The searchers are made, so the room is what is left beside them.
  if (const auto room = os::thread_room()) {
    const unsigned held =
        os::threads_room_holds(*room, static_cast<unsigned>(helpers.size()), kCallerRoom);
    helpers.erase(helpers.begin() + held, helpers.end());
  }
  try {
    for (Worker& worker : helpers) {
      threads_.emplace_back([this, worker = std::move(worker)]() mutable { work(worker); });
    }
  } catch (const std::exception&) {
    // No more threads to be had (a limit on the user's threads, or memory for a thread): those
    // that started and the caller do the search.
  }
  threads_count_ = static_cast<unsigned>(threads_.size()) + 1;
  helpers_searching_ = threads_count_ - 1;
  folders_ahead_ = kFoldersAheadPerThread * threads_count_;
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
    if (front_number_ == answer_end_) return false;
    if (!queue_.empty() && queue_.front().done) break;
    if (queue_.empty() && walked_) {
      if (walk_failure_) std::rethrow_exception(walk_failure_);
      return false;
    }
    if (caller_paused_ && helpers_searching_ == 0) {
      resume(lock);
      continue;
    }
    if (step(lock, caller_)) continue;
    caller_waits_ = true;
    front_ready_.wait(lock, stopped_.token, [&] {
      return (queue_.empty() ? walked_ : queue_.front().done) ||
             (caller_paused_ && helpers_searching_ == 0) || (caller_.searcher && has_work());
    });
    caller_waits_ = false;
  }
  // A file whose search the stop cut short is done too, but its result must not count.
  if (stopped_.token.stop_requested()) throw base::Cancelled{};
  try {
    while (front_number_ < answer_end_ && !queue_.empty() && queue_.front().done) {
      const std::size_t bytes = held_by(queue_.front().hits);
      ready_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++front_number_;
      --claimed_;
      held_bytes_ -= bytes;
    }
  } catch (const std::bad_alloc&) {
    // No room for more in `ready_` (kept from refill to refill): the others wait for the next.
    if (ready_.empty()) throw;
  }
  if (idle_ > 0 && can_claim()) work_ready_.notify_all();
  return true;
}

void OrderedSearch::work(Worker& worker) {
  std::unique_lock lock(mutex_);
  while (!stopped_()) {
    if (step(lock, worker)) continue;
    if (!worker.searcher || all_claimed()) return;  // nothing left to do, ever
    ++idle_;
    work_ready_.wait(lock, stopped_.token, [&] { return over_ || has_work() || all_claimed(); });
    --idle_;
  }
}

// The caller, paused while helpers searched, is left alone: the helpers have all stepped aside.
// Once their threads have ended, what they held (stacks, buffers, the memory their allocations
// were made from) is free again, and the caller searches with a new searcher. Called and returns
// with the lock held; throws when the caller cannot have its searcher either.
void OrderedSearch::resume(std::unique_lock<std::mutex>& lock) {
  caller_paused_ = false;
  lock.unlock();
  threads_.clear();  // joins: each has left work() or is about to
  caller_.searcher = make_searcher_();
  lock.lock();
}

// Something a thread with a searcher could do now.
bool OrderedSearch::has_work() const {
  return pass_pending_ || can_claim() || !given_back_.empty() || can_walk();
}

// No file is left to claim, and none will be given back.
bool OrderedSearch::all_claimed() const {
  return walked_ && claimed_ == queue_.size() && given_back_.empty() && busy_ == 0;
}

// The files claimed are the oldest ones: once those that are done hold the hits the caller takes,
// it takes no file that is not claimed yet.
bool OrderedSearch::can_claim() const {
  return claimed_ < queue_.size() && claimed_ < window_ && held_bytes_ <= ahead_bytes_ &&
         hits_found_ < max_hits_;
}
// The walk keeps a few files per thread ready to claim, those of the folders read ahead of the
// walk's front included: threads that read folders while the front one is held up stop there.
// The front folder itself is always read, when a thread that ran out of memory put it back too:
// without it, nothing read ahead is ever passed.
bool OrderedSearch::can_walk() const {
  return !walked_ && walker_.can_take(folders_ahead_) &&
         (queue_.size() - claimed_ + files_read_ahead_ < kMaxClaim * threads_count_ ||
          walker_.front_queued());
}

// Reads the walk's next folder, or searches a run of files; false when there is neither to do.
// Called and returns with the lock held.
bool OrderedSearch::step(std::unique_lock<std::mutex>& lock, Worker& worker) {
  if (!worker.searcher) return false;
  // The caller reads the start folder alone, and searches alone the first file the walk gives
  // (before it reads more folders); past that, the helpers have work too.
  bool alone = !helpers_.empty();
  if (alone && folders_passed_ > 0 && (files_searched_ > 0 || !can_claim())) {
    start_helpers();
    alone = false;
  }
  if (pass_pending_) {
    pass_pending_ = false;
    pass_read(worker);
    return true;
  }
  if (can_walk() && !(alone && can_claim())) {
    walk(lock, worker);
    return true;
  }
  std::array<FileResult*, kMaxClaim> claim{};
  std::size_t count = 0;
  // A deque keeps its elements in place while the ends change, and a claimed file stays in the
  // queue until it is done. Files given back are the oldest not done: they come first.
  while (count < kMaxClaim && !given_back_.empty()) {
    claim[count++] = given_back_.back();
    given_back_.pop_back();
  }
  if (count == 0) {
    if (!can_claim()) return false;
    const std::size_t unclaimed = std::min(queue_.size(), window_) - claimed_;
    // Runs start short and grow with the files searched, so a search whose first files hold all
    // the hits it takes does not search a long run per thread first.
    const std::size_t most =
        std::clamp<std::size_t>(files_searched_ / threads_count_, 1, kMaxClaim);
    count = std::clamp<std::size_t>(unclaimed / threads_count_, 1, most);
    for (std::size_t i = 0; i < count; ++i) claim[i] = &queue_[claimed_ + i];
    claimed_ += count;
  }
  ++busy_;
  lock.unlock();
  std::size_t bytes = 0;
  std::size_t hits = 0;
  std::size_t searched = 0;
  bool out_of_memory = false;
  for (; searched < count && !stopped_(); ++searched) {
    FileResult& file = *claim[searched];
    try {
      file.hits = worker.searcher->search(file.path, worker.stopped);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;  // this thread's, maybe not the others'
      break;
    } catch (...) {
      // Not the file's own failure (that gives no hits): the search fails when it gets here.
      file.failure = std::current_exception();
    }
    bytes += held_by(file.hits);
    hits += file.hits.size();
  }
  lock.lock();
  --busy_;
  if (out_of_memory) {
    // Alone, the caller fails the search at the file it could not search, once the files before
    // it are handed on.
    const bool alone = !step_aside(worker);
    if (alone) claim[searched++]->failure = std::make_exception_ptr(std::bad_alloc());
    for (std::size_t i = count; i-- > searched;) given_back_.push_back(claim[i]);  // oldest last
    count = searched;
  }
  for (std::size_t i = 0; i < count; ++i) claim[i]->done = true;
  find_answer_end();
  held_bytes_ += bytes;
  most_held_ = std::max(most_held_, held_bytes_);
  hits_found_ += hits;
  files_searched_ += count;
  if (caller_waits_ && queue_.front().done) front_ready_.notify_one();
  if (idle_ > 0 && all_claimed()) work_ready_.notify_all();  // the others may end
  return true;
}

// Moves the end of the files done from the front of the walk on. Once they hold the hits the
// caller takes, or one whose search failed (the caller fails there), no file after them can change
// what the caller is handed: the search is over for the threads, which stop the searches they are
// in, and the caller is handed on only those files. Called with the lock held.
void OrderedSearch::find_answer_end() {
  while (answer_end_ == SIZE_MAX) {
    const std::size_t at = done_end_ - front_number_;
    if (at == queue_.size() || !queue_[at].done) return;
    const FileResult& file = queue_[at];
    answered_hits_ += file.hits.size();
    ++done_end_;
    if (answered_hits_ >= max_hits_ || file.failure) {
      answer_end_ = done_end_;
      over_ = true;
      if (idle_ > 0) work_ready_.notify_all();
    }
  }
}

// A thread that cannot have the memory to search, to read a folder or to pass one steps aside once
// it has put back what it took: the files it claimed and did not search, the folder it read, and
// what it holds is freed for the others. A helper thread ends; the caller pauses and still hands on
// what the helpers find, and searches again once they have all stepped aside and ended (resume()).
// False, and nothing changed, for the caller with no helper left: the search fails. Called with
// the lock held.
bool OrderedSearch::step_aside(Worker& worker) {
  if (&worker == &caller_) {
    if (!helpers_.empty()) start_helpers();
    // Helpers that stepped aside free what they held only once their threads have ended.
    if (helpers_searching_ == 0 && threads_.empty()) return false;
    caller_paused_ = true;
  } else {
    --helpers_searching_;
  }
  worker.searcher.reset();
  if (caller_waits_) front_ready_.notify_one();
  if (idle_ > 0) work_ready_.notify_all();
  return true;
}

// Reads the oldest folder of the walk nobody has taken, while other threads may read others, and
// passes the folders read at the front of the walk. Called and returns with the lock held.
void OrderedSearch::walk(std::unique_lock<std::mutex>& lock, Worker& worker) {
  ProjectWalker::Folder& folder = *walker_.take(folders_ahead_);
  lock.unlock();
  bool out_of_memory = false;
  bool stopped = false;
  std::exception_ptr failure;
  std::size_t files = 0;
  try {
    stopped = !walker_.read(folder, worker.stopped);
    files = files_in(folder.entries);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;  // the folder is as it was
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (walked_) return;  // the walk ended early while the folder was read
  if (stopped) {
    walker_.put_back(folder);  // as it was: the search is over, so nobody takes it again
    return;
  }
  if (out_of_memory) {
    // The folder stays in the walk, for another thread to read.
    walker_.put_back(folder);
    if (step_aside(worker)) return;
    failure = std::make_exception_ptr(std::bad_alloc());
  }
  if (failure) {
    end_walk(failure);
    return;
  }
  folder.state = ProjectWalker::Folder::State::Read;
  files_read_ahead_ += files;
  pass_read(worker);
}

// Passes the folders read at the front of the walk: their files join the queue, their subfolders
// the walk. A folder that could not be read ends the walk there, after the files before it. When
// `worker` has no memory to queue a folder's files or subfolders, the folder stays read at the
// front, for another thread to pass. Called with the lock held.
void OrderedSearch::pass_read(Worker& worker) {
  bool passed = false;
  std::exception_ptr failure;
  try {
    while (ProjectWalker::Folder* front = walker_.front_read()) {
      if (front->error) {
        failure = std::make_exception_ptr(ReadFailure{front->path, front->error});
        break;
      }
      if (!queue_files(*front)) return;  // stopped: the search is over
      passed = true;
      ++folders_passed_;
    }
  } catch (const std::bad_alloc&) {
    pass_pending_ = true;
    if (!step_aside(worker)) {
      // Alone: the walk cannot go on without leaving the folder's files out.
      pass_pending_ = false;
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || walker_.over()) {
    end_walk(failure);
    return;
  }
  if (!passed) return;
  // The caller waits for the walk when the queue is empty, and lends a hand with new files and
  // folders; so do the others.
  if (caller_waits_) front_ready_.notify_one();
  if (idle_ > 0) work_ready_.notify_all();
}

// Queues the files of `front`, the walk's first folder, read, and passes it; when that throws (no
// memory), the queue and the walk are as they were. False when the search was stopped meanwhile:
// a folder of millions of files takes long to queue, and the caller waits for the lock, so a stop
// leaves the rest unqueued, for the search is over.
bool OrderedSearch::queue_files(ProjectWalker::Folder& front) {
  const std::size_t queued = queue_.size();
  try {
    for (std::size_t i = 0; i < front.entries.size(); ++i) {
      if (i % kFilesPerLook == kFilesPerLook - 1 && stopped_()) return false;
      WalkEntry& entry = front.entries[i];
      if (entry.type == WalkEntry::Type::File) queue_.emplace_back().path = std::move(entry.path);
    }
    files_read_ahead_ -= files_in(walker_.pass_front());
    return true;
  } catch (...) {
    // The paths go back to the entries they were moved from, in the same order.
    std::size_t at = queued;
    for (auto& entry : front.entries) {
      if (at == queue_.size()) break;
      if (entry.type == WalkEntry::Type::File) entry.path = std::move(queue_[at++].path);
    }
    while (queue_.size() > queued) queue_.pop_back();
    throw;
  }
}

// Ends the walk, with the failure that cut it short, if any: the search fails after the files
// queued. Called with the lock held.
void OrderedSearch::end_walk(std::exception_ptr failure) {
  walk_failure_ = std::move(failure);
  walked_ = true;
  pass_pending_ = false;  // nothing more is passed
  if (caller_waits_) front_ready_.notify_one();
  if (idle_ > 0) work_ready_.notify_all();
}

}  // namespace zorvi::coding
