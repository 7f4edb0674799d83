#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace dorv {

// A map of at most `capacity` entries that forgets the least recently used one to make room.
// Reading an entry through `find` makes it the most recently used.
template <typename Key, typename Value, typename Hash = std::hash<Key>> class LruMap {
public:
  explicit LruMap(std::size_t capacity) : m_capacity(capacity) { m_index.reserve(capacity); }

  std::size_t capacity() const { return m_capacity; }
  std::size_t size() const { return m_entries.size(); }

  // The value under `key`, now the most recently used entry; null when there is none.
  Value* find(const Key& key) {
    const auto found = m_index.find(key);
    if (found == m_index.end()) {
      return nullptr;
    }
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &found->second->second;
  }

  // Whether `key` has an entry; its place in the order stays as it is.
  bool contains(const Key& key) const { return m_index.contains(key); }

  // Stores `value` under `key` as the most recently used entry, replacing an earlier value of
  // the same key; a new key in a full map first removes the least recently used entry.
  void insert(Key key, Value value) {
    if (Value* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    if (m_capacity == 0) {
      return;
    }
    if (m_entries.size() == m_capacity) {
      m_index.erase(m_entries.back().first);
      m_entries.pop_back();
    }
    m_entries.emplace_front(std::move(key), std::move(value));
    m_index.emplace(m_entries.front().first, m_entries.begin());
  }

private:
  using Entries = std::list<std::pair<Key, Value>>;

  std::size_t m_capacity;
  // Most recently used first.
  Entries m_entries;
  std::unordered_map<Key, typename Entries::iterator, Hash> m_index;
};

} // namespace dorv
