// Values that belong to the running task (run context, identity, approval gate, current span, …).
//
// A `TaskLocal<T>` is declared once (usually as a function-local static or a global) and gives
// each thread its own slot. `scope(value)` installs a value for the lifetime of the returned guard,
// shadowing what was there and restoring it afterwards; scopes nest. A new task starts with no
// value: to carry a value into a spawned task, take `snapshot()` before spawning and install it
// with `scope` inside the new task.
#pragma once

#include <optional>
#include <unordered_map>
#include <utility>

namespace zorvi::base {

template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  class [[nodiscard]] Scope {
   public:
    Scope(const TaskLocal& owner, std::optional<T> value) : owner_(&owner), value_(std::move(value)) {
      auto& slot = slots()[owner_];
      previous_ = slot;
      slot = this;
    }
    ~Scope() {
      auto& map = slots();
      if (previous_) {
        map[owner_] = previous_;
      } else {
        map.erase(owner_);
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class TaskLocal;
    const TaskLocal* owner_;
    std::optional<T> value_;
    Scope* previous_ = nullptr;
  };

  // Installs `value` for the current thread until the guard is destroyed. Installing nullopt hides
  // an outer value.
  Scope scope(std::optional<T> value) const { return Scope(*this, std::move(value)); }

  // The current thread's value, or null.
  const T* get() const {
    auto& map = slots();
    auto it = map.find(this);
    if (it == map.end() || !it->second->value_) return nullptr;
    return &*it->second->value_;
  }

  bool has_value() const { return get() != nullptr; }

  // A copy of the current value, for carrying into a spawned task.
  std::optional<T> snapshot() const {
    const T* v = get();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

 private:
  static std::unordered_map<const TaskLocal*, Scope*>& slots() {
    thread_local std::unordered_map<const TaskLocal*, Scope*> map;
    return map;
  }
};

}  // namespace zorvi::base
