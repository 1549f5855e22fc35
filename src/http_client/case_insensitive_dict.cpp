#include "http_client/case_insensitive_dict.h"

#include <algorithm>

#include "log/log.h"

namespace tilvo::http_client {

std::string CaseInsensitiveDict::lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) {
        return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    });
    return out;
}

CaseInsensitiveDict::CaseInsensitiveDict(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
}

CaseInsensitiveDict::CaseInsensitiveDict(const std::vector<value_type>& items) {
    for (const auto& [k, v] : items) set(k, v);
}

CaseInsensitiveDict::CaseInsensitiveDict(const std::map<std::string, std::string>& items) {
    for (const auto& [k, v] : items) set(k, v);
}

void CaseInsensitiveDict::set(std::string_view key, std::string_view value) {
    std::string lk = lower(key);
    auto it = index_.find(lk);
    if (it != index_.end()) {
        items_[it->second].first.assign(key);
        items_[it->second].second.assign(value);
        return;
    }
    index_.emplace(std::move(lk), items_.size());
    items_.emplace_back(std::string(key), std::string(value));
}

std::optional<std::string> CaseInsensitiveDict::get(std::string_view key) const {
    auto it = index_.find(lower(key));
    if (it == index_.end()) return std::nullopt;
    return items_[it->second].second;
}

bool CaseInsensitiveDict::contains(std::string_view key) const { return index_.count(lower(key)) != 0; }

bool CaseInsensitiveDict::erase(std::string_view key) {
    auto it = index_.find(lower(key));
    if (it == index_.end()) return false;
    std::size_t pos = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto& [k, p] : index_) {
        if (p > pos) --p;
    }
    return true;
}

void CaseInsensitiveDict::clear() {
    items_.clear();
    index_.clear();
}

std::vector<CaseInsensitiveDict::value_type> CaseInsensitiveDict::lower_items() const {
    std::vector<value_type> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.emplace_back(lower(k), v);
    return out;
}

bool CaseInsensitiveDict::operator==(const CaseInsensitiveDict& other) const {
    if (size() != other.size()) return false;
    for (const auto& [k, v] : items_) {
        auto ov = other.get(k);
        if (!ov || *ov != v) return false;
    }
    return true;
}

bool CaseInsensitiveDict::operator==(const std::map<std::string, std::string>& other) const {
    return *this == CaseInsensitiveDict(other);
}

bool CaseInsensitiveDict::operator==(const std::vector<value_type>& other) const {
    return *this == CaseInsensitiveDict(other);
}

std::string CaseInsensitiveDict::to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : items_) {
        if (!first) out += ", ";
        first = false;
        out += log::repr(k);
        out += ": ";
        out += log::repr(v);
    }
    out += "}";
    return out;
}

}  // namespace tilvo::http_client
