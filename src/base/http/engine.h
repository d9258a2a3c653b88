// Internal to base/http: the engine thread that drives a client's transfers through one curl multi
// handle, and the state one transfer shares between that thread and the task waiting for it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/client.h"

namespace zorvi::base::http {

struct ClientSettings {
  HttpClientConfig config;
};

// Above this many undelivered body bytes the transfer is paused until the reader catches up.
inline constexpr std::size_t kBodyHighWater = 1 << 20;

struct Transfer {
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Set up by the sending task before the transfer is submitted; afterwards only the engine
  // thread touches them.
  std::shared_ptr<const ClientSettings> settings;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Engine-thread state.
  // The connection the request goes on stands (and TLS is set up); false again while curl sets up
  // a new one for the same request.
  bool connected = false;
  bool paused = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t uploaded = 0;
  bool in_block = false;
  bool head_published = false;
  int block_status = 0;
  Headers block_headers;

  // Shared with the waiting task, under `mutex`.
  std::mutex mutex;
  std::condition_variable_any changed;
  bool head_ready = false;
  int status = 0;
  Headers headers;
  std::string pending;  // body bytes not yet taken by the reader
  bool finished = false;
  std::optional<HttpError> error;
  bool paused_for_reader = false;
  bool resume_requested = false;
};

// One engine per built client (and its copies): its multi handle is the client's connection
// pool, so no other client's request ever takes a connection this client keeps.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void submit(std::shared_ptr<Transfer> transfer);
  // Stops a transfer that has not finished; its connection is closed. No-op once finished.
  void abandon(std::shared_ptr<Transfer> transfer);
  // Lets a transfer paused for its reader go on.
  void resume(std::shared_ptr<Transfer> transfer);

 private:
  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void post(Command command);
  void run();
  void apply(Command& command);
  void complete(CURL* easy, CURLcode code);
  void expire_idle_transfers(std::chrono::steady_clock::time_point now);
  int next_wait_ms(std::chrono::steady_clock::time_point now) const;
  void remove(CURL* easy);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
  std::thread thread_;
};

// Finishes a transfer with `error` (none: success) and wakes its reader.
void finish_transfer(Transfer& transfer, std::optional<HttpError> error);

// Sets up `transfer->easy` for `request`; the request was checked already.
void configure_easy(Transfer& transfer, const Request& request);

}  // namespace zorvi::base::http
