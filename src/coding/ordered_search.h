// The files of a project walk, searched by a few threads at once, their results handed on in walk
// order: the result is exactly that of searching the files one by one, in the walk's order.
//
// The files met by the walk queue up in walk order. A thread with nothing to do claims a run of
// the oldest files nobody has taken (a few at once, so one turn of the lock serves them all; short
// runs at first, longer as files are searched) or, when few files are left to claim (those of
// folders read and not yet passed counted), reads the oldest folder of the walk nobody has taken:
// several threads read folders at once, each its own, and the folders read are passed in walk
// order, their files queued and their subfolders queued in the walk, by the thread that reads the
// oldest.
// The caller takes finished files from the front of the queue, and lends a hand itself rather than
// wait. A thread sleeps only when there is nothing it could do, and is woken only for what it waits
// on: the caller when the file at the front is done, the walk is over or a folder's files arrive,
// the others when files to claim or folders to read appear. The threads run at most a window of
// files, and of bytes of hits, ahead of the caller, and no further than the files whose hits the
// caller wants, which bounds the results held; and they read at most a few folders per thread
// ahead of the oldest folder not passed. Once the files done from the front hold every hit the
// caller takes, no file after them can change its answer: the searches of those files under way
// are stopped (their `stopped` answers true), the caller is handed on nothing after them, and
// nobody waits for a file past them to be searched.
//
// A file that cannot be searched for a reason of its own has no hits. A thread that runs out of
// memory, whatever it was doing, puts back what it took (the files it claimed, the folder it was
// reading, the folder it was passing) and steps aside: a helper thread ends, and what it held is
// freed; the caller pauses, and searches again once every helper has stepped aside. The search
// fails for want of memory only when the caller, left alone, runs out: more threads never fail
// where one answers. Any other failure (a file or folder that cannot be read for a reason not its
// own, a walk that cannot go on) fails the search where the caller reaches it, so a result with
// files missing is never handed on as whole.
//
// The caller reads the start folder alone and, when it holds files, searches the first of them
// alone before it reads more: the other threads start only past that, since a thread costs more
// to start and to end than many a file to search. A search whose first file holds the answer
// (every file hits) starts none.
//
// What a file's search finds is the business of a `FileSearcher`; this is only the walk, the
// threads and the order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "coding/project_walk.h"

namespace zorvi::coding {

// A line of a file that holds what was searched for: its number (from 1), as much of its text as
// shown as the answer can show, and the number of characters of it left out after that.
struct Hit {
  std::uint64_t line;
  std::string text;
  std::uint64_t omitted_chars = 0;
};

// How one thread searches a file. Each thread has its own, so it may keep buffers from file to
// file.
class FileSearcher {
 public:
  virtual ~FileSearcher() = default;
  // The hits of the file at `path`, in file order; none when the file itself cannot be searched
  // (it cannot be opened or read, or it is not one to search). Any other failure is thrown (a
  // ReadFailure for a file that could not be read for a reason not its own), and fails the search.
  // When `stopped` answers true the result does not count, so the search may end early.
  virtual std::vector<Hit> search(const std::string& path,
                                  const std::function<bool()>& stopped) = 0;
};

class OrderedSearch {
 public:
  struct FileResult {
    std::string path;
    std::vector<Hit> hits;
    bool done = false;
    std::exception_ptr failure;  // what its search threw
  };

  // Makes the searcher of one thread.
  using MakeSearcher = std::function<std::unique_ptr<FileSearcher>()>;

  struct Limits {
    // Threads that search, the caller included (at least 1).
    unsigned threads = 1;
    // How far the threads may run ahead of the results handed on: in files (at least 1), and in
    // bytes held by the hits of files searched and not yet handed on (their records and texts).
    // A thread claims files only while the hits held are within `ahead_bytes`, so each thread may
    // pass it by what one claimed run of files (at most 16) finds.
    std::size_t ahead_files = 8192;
    std::size_t ahead_bytes = std::size_t{32} << 20;
    // The hits the caller takes at most: files after those that hold as many are not searched
    // (searches of them under way are stopped) nor handed on.
    std::size_t max_hits = SIZE_MAX;
  };

  // Makes the searchers of the threads, as many as can be had up to `limits.threads`. The threads
  // beside the caller start past the start folder and its first file, as many as can be had, and
  // under a limit on memory only as many as its room holds with all they cost (their stacks,
  // searchers and allocator's arenas, those that ended threads left counted as free) and room
  // left beside: when the system gives no more, the search goes on with those it has (the caller
  // searches too). `walker` and `stop` (the caller's task's) are used until destruction.
  OrderedSearch(ProjectWalker& walker, const MakeSearcher& make_searcher, const Limits& limits,
                std::stop_token stop);
  ~OrderedSearch();

  OrderedSearch(const OrderedSearch&) = delete;
  OrderedSearch& operator=(const OrderedSearch&) = delete;

  // The next file's result in walk order; false when the walk is over, or when the files handed
  // on hold `limits.max_hits` hits. Throws base::Cancelled on
  // a stop, what the file's search threw for a file it failed on, and what the walk threw at the
  // end of the files it found.
  bool next(FileResult& out);

  // The most bytes the hits of files searched and not yet handed on held at once, so far.
  std::size_t most_held();

 private:
  // The search's stop: the calling task's, or the search being over.
  struct StopCheck {
    std::stop_token token;
    const std::atomic<bool>* over;
    bool operator()() const {
      return token.stop_requested() || over->load(std::memory_order_relaxed);
    }
  };

  // What one thread searches with.
  struct Worker {
    std::unique_ptr<FileSearcher> searcher;
    std::function<bool()> stopped;
  };

  bool refill();
  void resume(std::unique_lock<std::mutex>& lock);
  void work(Worker& worker);
  void start_helpers();
  bool step_aside(Worker& worker);
  bool has_work() const;
  bool can_claim() const;
  bool all_claimed() const;
  bool can_walk() const;
  bool step(std::unique_lock<std::mutex>& lock, Worker& worker);
  void walk(std::unique_lock<std::mutex>& lock, Worker& worker);
  void pass_read(Worker& worker);
  bool queue_files(ProjectWalker::Folder& front);
  void find_answer_end();
  void end_walk(std::exception_ptr failure);

  ProjectWalker& walker_;
  const std::size_t window_;
  const std::size_t ahead_bytes_;
  const std::size_t max_hits_;
  const MakeSearcher make_searcher_;
  std::atomic<bool> over_{false};
  const StopCheck stopped_;

  std::mutex mutex_;
  std::vector<Worker> helpers_;  // the helper threads', until they start
  std::size_t folders_passed_ = 0;
  unsigned threads_count_ = 1;      // that search, the caller included
  unsigned helpers_searching_ = 0;  // the others that have not stepped aside (step_aside())
  bool caller_paused_ = false;      // the caller stepped aside while helpers searched
  bool pass_pending_ = false;       // the walk's first folder, read, waits for a thread to pass it
  std::size_t folders_ahead_ = 1;   // taken or read and not passed, at most
  std::size_t files_read_ahead_ = 0;         // in the folders read and not passed
  std::condition_variable_any front_ready_;  // the caller's
  std::condition_variable_any work_ready_;   // the other threads'
  std::deque<FileResult> queue_;  // from the oldest file not handed on; the first claimed_ taken
  std::size_t claimed_ = 0;
  // Claimed files a thread that stepped aside did not search, those of a run oldest last.
  std::vector<FileResult*> given_back_;
  unsigned busy_ = 0;           // threads searching files they claimed
  std::size_t held_bytes_ = 0;  // by the hits of the finished files in the queue
  std::size_t most_held_ = 0;
  std::size_t hits_found_ = 0;  // in the finished files, those handed on included
  std::size_t files_searched_ = 0;
  // In walk order, from 0: the file at the front of the queue, the first file not done after
  // those at the front, and the first file past those the caller is handed (SIZE_MAX until the
  // files done from the front hold all it takes).
  std::size_t front_number_ = 0;
  std::size_t done_end_ = 0;
  std::size_t answer_end_ = SIZE_MAX;
  std::size_t answered_hits_ = 0;  // by the files before done_end_
  unsigned idle_ = 0;
  bool caller_waits_ = false;
  bool walked_ = false;
  std::exception_ptr walk_failure_;  // what ended the walk early

  // The caller's own: the files taken from the queue and not yet handed on, and its worker.
  std::vector<FileResult> ready_;
  std::size_t taken_ = 0;
  Worker caller_;

  std::vector<std::jthread> threads_;
};

}  // namespace zorvi::coding
