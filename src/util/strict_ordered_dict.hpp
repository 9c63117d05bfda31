// An insertion-ordered map that refuses a repeated key when it is built; the automation
// sequences are built with it, so a step name cannot occur twice in one sequence.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/strings.hpp"
#include "util/text_form.hpp"

namespace telvane::util {

// Thrown only while a StrictOrderedDict is built, at the first key that occurs a second time.
class KeysNotUnique : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Built once from (key, value) pairs and read afterwards; iteration follows the pairs' order.
// Only keys are tested; values may repeat. Lookups are linear: the maps are a few dozen entries
// long and are read in order far more often than by key.
template <typename Key, typename Value>
class StrictOrderedDict {
  public:
    using value_type = std::pair<Key, Value>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // Throws KeysNotUnique ("Key <key> exists more than once.") at the first repeated key.
    StrictOrderedDict(std::initializer_list<value_type> pairs) : StrictOrderedDict(std::vector(pairs)) {}
    explicit StrictOrderedDict(std::vector<value_type> pairs) {
        _items.reserve(pairs.size());
        for (auto& pair : pairs) {
            if (contains(pair.first))
                throw KeysNotUnique(fmt::format(KEYS_NOT_UNIQUE_ERROR, text_form(pair.first)));
            _items.push_back(std::move(pair));
        }
    }

    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }
    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }

    const_iterator find(const Key& key) const {
        return std::find_if(_items.begin(), _items.end(),
                            [&](const value_type& item) { return item.first == key; });
    }
    bool contains(const Key& key) const { return find(key) != end(); }
    // Throws std::out_of_range for a key that is not in the map.
    const Value& at(const Key& key) const {
        const auto item = find(key);
        if (item == end()) throw std::out_of_range("key not in the map: " + text_form(key));
        return item->second;
    }

  private:
    std::vector<value_type> _items;
};

}  // namespace telvane::util
