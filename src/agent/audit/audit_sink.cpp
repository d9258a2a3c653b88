/*
 * Keeps two process-wide objects behind separate locks, one for the current sink and one for agent
 * ids whose outcome was reported, and adds a hashing helper. `record_outcome` decides under its
 * own lock whether an id is new, then passes the event to `emit`, which copies the sink pointer
 * under a shared lock. Both locks are released before the sink is called, so a sink that calls
 * back here does not deadlock on them.
 */
#include "agent/audit/audit_sink.h"

#include <openssl/evp.h>

#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "base/text/hex.h"

namespace zorvi::agent {

namespace copy_audit {
namespace {

struct SinkSlot {
  std::shared_mutex mutex;
  std::shared_ptr<AuditSink> sink = std::make_shared<NullAuditSink>();
};

SinkSlot& sink_slot() {
  static SinkSlot* slot = new SinkSlot();  // never destroyed: emitted from any thread until exit
  return *slot;
}

struct OutcomeRegistry {
  std::mutex mutex;
  std::unordered_set<std::string> recorded;
  std::deque<std::string> order;  // oldest first
};

OutcomeRegistry& outcome_registry() {
  static OutcomeRegistry* registry = new OutcomeRegistry();
  return *registry;
}

}  // namespace

void install_sink(std::shared_ptr<AuditSink> sink) {
  if (!sink) sink = std::make_shared<NullAuditSink>();
  SinkSlot& slot = sink_slot();
  {
    std::unique_lock lock(slot.mutex);
    std::swap(slot.sink, sink);
  }
  // `sink` now holds the old one, released here, outside the lock.
}

void emit(AuditEvent event) {
  SinkSlot& slot = sink_slot();
  std::shared_ptr<AuditSink> sink;
  {
    std::shared_lock lock(slot.mutex);
    // The copy keeps the sink alive during `record` even if `install_sink` swaps it out meanwhile,
    // so a replaced sink can still receive an event.
    sink = slot.sink;
  }
  sink->record(event);
}

void record_outcome(std::string agent_id, std::uint8_t code) {
  OutcomeRegistry& registry = outcome_registry();
  {
    std::lock_guard lock(registry.mutex);
    if (registry.recorded.contains(agent_id)) return;
    registry.recorded.insert(agent_id);
    registry.order.push_back(agent_id);
    // The set and the queue change together: the 10001st distinct id drops the oldest from both. A
    // repeated id returned earlier, so it does not move up in the queue.
    if (registry.order.size() > kRememberedOutcomes) {
      registry.recorded.erase(registry.order.front());
      registry.order.pop_front();
    }
  }
  emit(AuditEvent{AuditEvent::AgentOutcome{std::move(agent_id), code, unix_time_millis()}});
}

}  // namespace copy_audit

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    // SHA-256 over memory cannot fail on a working OpenSSL; treat it as a broken invariant.
    throw std::runtime_error("SHA-256 digest failed");
  }
  return base::text::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace zorvi::agent
