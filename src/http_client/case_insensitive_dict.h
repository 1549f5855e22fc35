#pragma once
// An ordered map of text to text whose keys compare after lower-casing (ASCII).
//
// Each entry keeps the key in the letter case in which it was last written. Writing a key
// that is present in another letter case replaces the value and the stored letter case but
// keeps the entry's position; iteration gives the stored keys in the order in which the
// entries were first created.
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tilvo::http_client {

class CaseInsensitiveDict {
public:
    using value_type = std::pair<std::string, std::string>;  // stored key, value
    using const_iterator = std::vector<value_type>::const_iterator;

    CaseInsensitiveDict() = default;
    CaseInsensitiveDict(std::initializer_list<value_type> items);
    explicit CaseInsensitiveDict(const std::vector<value_type>& items);
    explicit CaseInsensitiveDict(const std::map<std::string, std::string>& items);

    // Stores the value under the key (see the class comment for case and position).
    void set(std::string_view key, std::string_view value);
    // The value stored under the key in any letter case.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Removes the entry; true when there was one.
    bool erase(std::string_view key);
    void clear();

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Pairs of lower-cased key and value, in entry order.
    std::vector<value_type> lower_items() const;
    CaseInsensitiveDict copy() const { return *this; }

    // Equal when the lower-cased keys and their values are equal (order does not matter).
    bool operator==(const CaseInsensitiveDict& other) const;
    bool operator==(const std::map<std::string, std::string>& other) const;
    bool operator==(const std::vector<value_type>& other) const;

    // Map notation of the stored keys and values: {'Content-Type': 'text/plain', 'X': '1'}
    std::string to_string() const;

    static std::string lower(std::string_view text);

private:
    std::vector<value_type> items_;                        // stored key, value; entry order
    std::unordered_map<std::string, std::size_t> index_;  // lower-cased key -> position
};

}  // namespace tilvo::http_client
