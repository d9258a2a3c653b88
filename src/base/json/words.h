// Word tables: enumeration words, variant names and record keys, for matching and messages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvi::base::json {

// One word of an enumeration and the value it stands for.
template <class E>
struct EnumWord {
  std::string_view word;
  E value;
};

// A read-only view of an ordered list of words. The table it views must outlive it.
class WordList {
 public:
  WordList(std::span<const std::string_view> words)  // NOLINT(google-explicit-constructor)
      : data_(words.data()), size_(words.size()), at_(&view_at) {}
  template <std::size_t N>
  WordList(const std::string_view (&words)[N])  // NOLINT(google-explicit-constructor)
      : WordList(std::span<const std::string_view>(words)) {}
  template <class E>
  WordList(std::span<const EnumWord<E>> words)  // NOLINT(google-explicit-constructor)
      : data_(words.data()), size_(words.size()), at_(&enum_word_at<E>) {}
  // Any table whose words are reached through `at`.
  WordList(const void* data, std::size_t size, std::string_view (*at)(const void*, std::size_t))
      : data_(data), size_(size), at_(at) {}

  std::size_t size() const { return size_; }
  std::string_view operator[](std::size_t i) const { return at_(data_, i); }
  // The position of `word` (compared byte for byte), or none.
  std::optional<std::size_t> find(std::string_view word) const;
  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none_text` when the list is empty.
  std::string expected_text(std::string_view none_text) const;

 private:
  static std::string_view view_at(const void* data, std::size_t i) {
    return static_cast<const std::string_view*>(data)[i];
  }
  template <class E>
  static std::string_view enum_word_at(const void* data, std::size_t i) {
    return static_cast<const EnumWord<E>*>(data)[i].word;
  }

  const void* data_;
  std::size_t size_;
  std::string_view (*at_)(const void*, std::size_t);
};

}  // namespace zorvi::base::json
