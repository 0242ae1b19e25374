#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace computed::cache {

// Project id to a per-project map of type M, created on a project's first
// store. Maps are never removed, so references to them stay valid.
template <class M>
class PerProject {
 public:
  // The project's map, or nullptr when the project has none.
  const M* Find(std::string_view project) const {
    std::shared_lock lock(mutex_);
    auto it = maps_.find(project);
    return it == maps_.end() ? nullptr : it->second.get();
  }
  // The project's map, made and installed in one step when it has none: of
  // two first stores at once, both use the map the first one installed.
  M& FindOrCreate(std::string_view project) {
    if (const M* found = Find(project)) return const_cast<M&>(*found);
    std::unique_lock lock(mutex_);
    auto [it, made] = maps_.try_emplace(std::string(project));
    if (made) it->second = std::make_unique<M>();
    return *it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<M>, Hash, std::equal_to<>> maps_;
};

}  // namespace computed::cache
