#pragma once
// Texts, and the containers that index them, kept in blocks of their own and freed together:
// for a cache of thousands of small entries that is filled at once and emptied as a whole (the
// open-file scan's paths, the resolved forms of the paths asked about). Entries cost no heap
// block each, and emptying the cache frees whole blocks instead of leaving a hole between each
// two blocks that outlive it. Not thread-safe: the owner guards it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "const/util_const.h"

namespace tilvo::util {

class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // `size` bytes aligned for `align` (at most the alignment of new[]), valid until the arena goes.
    void* allocate(std::size_t size, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + size > capacity_) {
            capacity_ = std::max(util_const::TEXT_ARENA_BLOCK_BYTES, size);
            blocks_.push_back(std::make_unique<std::byte[]>(capacity_));
            at = 0;
        }
        used_ = at + size;
        return blocks_.back().get() + at;
    }
    // A copy of `text` held by the arena.
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        char* copy = static_cast<char*>(allocate(text.size(), 1));
        std::memcpy(copy, text.data(), text.size());
        return {copy, text.size()};
    }

    // For containers in the arena: memory given back only with the arena.
    template <class T>
    struct Allocator {
        using value_type = T;
        TextArena* arena;
        explicit Allocator(TextArena* a) : arena(a) {}
        template <class U>
        Allocator(const Allocator<U>& other) : arena(other.arena) {}
        T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
        void deallocate(T*, std::size_t) {}
        template <class U>
        bool operator==(const Allocator<U>& other) const {
            return arena == other.arena;
        }
    };

private:
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// A set of texts whose characters and nodes live in one arena.
class ArenaTextSet {
public:
    ArenaTextSet() : set_(0, std::hash<std::string_view>{}, std::equal_to<>{}, TextArena::Allocator<std::string_view>(&arena_)) {}
    void insert(std::string_view text) {
        if (!set_.count(text)) set_.insert(arena_.keep(text));
    }
    bool contains(std::string_view text) const { return set_.count(text) > 0; }
    std::size_t size() const { return set_.size(); }

private:
    TextArena arena_;  // before the set: it outlives it
    std::unordered_set<std::string_view, std::hash<std::string_view>, std::equal_to<>, TextArena::Allocator<std::string_view>> set_;
};

// A map of texts to texts whose characters and nodes live in one arena.
class ArenaTextMap {
public:
    ArenaTextMap()
        : map_(0, std::hash<std::string_view>{}, std::equal_to<>{},
               TextArena::Allocator<std::pair<const std::string_view, std::string_view>>(&arena_)) {}
    // The value of `key`, or nullptr.
    const std::string_view* find(std::string_view key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    void set(std::string_view key, std::string_view value) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second = arena_.keep(value);
        } else {
            map_.emplace(arena_.keep(key), arena_.keep(value));
        }
    }
    std::size_t size() const { return map_.size(); }

private:
    TextArena arena_;  // before the map: it outlives it
    std::unordered_map<std::string_view, std::string_view, std::hash<std::string_view>, std::equal_to<>,
                       TextArena::Allocator<std::pair<const std::string_view, std::string_view>>>
        map_;
};

}  // namespace tilvo::util
