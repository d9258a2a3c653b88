/*
 * Compares two JSON trees in step, keeping the node pairs still to be checked on an explicit
 * stack, so depth costs heap and not call stack. Integers are settled first, across their signed
 * and unsigned kinds; after that the kinds must match, and containers push their children. The
 * first mismatch ends the walk, and an emptied stack means equal.
 */
#include "base/json/value.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zorvi::base::json {
namespace {

using Type = nlohmann::json::value_t;

bool is_integer(Type t) { return t == Type::number_integer || t == Type::number_unsigned; }

// Both arguments must be integers; when their kinds differ, one is signed and the other unsigned.
// The sign is tested before the cast, which would turn -1 into 2^64-1.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() == b.type()) return a == b;
  const nlohmann::json& s = a.type() == Type::number_integer ? a : b;
  const nlohmann::json& u = a.type() == Type::number_integer ? b : a;
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool equal(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (is_integer(x->type()) && is_integer(y->type())) {
      if (!integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Type::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Type::object: {
        if (x->size() != y->size()) return false;
        auto i = x->cbegin();
        auto j = y->cbegin();
        // Equal sizes, checked above, let one end test serve both iterators.
        for (; i != x->cend(); ++i, ++j) {
          if (i.key() != j.key()) return false;
          pending.emplace_back(&*i, &*j);
        }
        break;
      }
      case Type::number_float:
        if (x->get<double>() != y->get<double>()) return false;
        break;
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

}  // namespace zorvi::base::json
