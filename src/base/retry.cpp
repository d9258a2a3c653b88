#include "base/retry.h"

#include <limits>
#include <random>
#include <span>

#include "base/random.h"
#include "base/sync/task.h"

namespace zorvi::base::retry {
namespace {

constexpr std::uint64_t kGoldenRatio = 0x9e3779b97f4a7c15ULL;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += kGoldenRatio);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t jitter_seed() {
  // Each thread draws its state once from the OS random source and steps it per loop, so
  // concurrent loops and separate processes never wait in step.
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (!fill_random(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed))) {
      std::random_device device;  // the system refused: any varying value will do here
      seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return seed;
  }();
  return nonzero_seed(splitmix64(state));
}

std::uint64_t nonzero_seed(std::uint64_t seed) { return seed == 0 ? kGoldenRatio : seed; }

std::uint64_t xorshift(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::chrono::nanoseconds jittered(std::uint64_t x, std::chrono::nanoseconds nominal) {
  const std::uint64_t n = nominal.count() < 0 ? 0 : static_cast<std::uint64_t>(nominal.count());
  const std::uint64_t modulus = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(x % modulus));
}

std::chrono::nanoseconds next_delay(std::chrono::nanoseconds current, const RetryPolicy& policy) {
  // Doubling saturates at both ends, so that any delay a caller sets, negative ones included,
  // gives a defined result.
  const auto max = std::chrono::nanoseconds::max();
  const auto min = std::chrono::nanoseconds::min();
  const auto doubled = current > max / 2 ? max : current < min / 2 ? min : current * 2;
  return std::max(std::min(doubled, policy.max_delay),
                  std::min(policy.base_delay, policy.max_delay));
}

void default_sleep(std::chrono::nanoseconds d) { sleep_for(d); }

}  // namespace zorvi::base::retry
