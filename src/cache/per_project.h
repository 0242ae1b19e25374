#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace computed::cache {

// Project id to a per-project map of type M, created on a project's first
// store and dropped with the project. A map is reached only inside Read and
// Write, under this table's read lock, so that a drop never frees a map in
// use.
template <class M>
class PerProject {
 public:
  // f(const M&) on the project's map; f's result, or an empty one (nothing
  // found) when the project has no map.
  template <class F>
  auto Read(std::string_view project, F&& f) const -> decltype(f(std::declval<const M&>())) {
    std::shared_lock lock(mutex_);
    auto it = maps_.find(project);
    if (it == maps_.end()) return {};
    return f(*it->second);
  }
  // f(M&) on the project's map, made and installed in one step when it has
  // none: of two first stores at once, both use the map the first installed.
  template <class F>
  void Write(std::string_view project, F&& f) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = maps_.find(project); it != maps_.end()) {
        f(*it->second);
        return;
      }
    }
    std::unique_lock lock(mutex_);
    auto [it, made] = maps_.try_emplace(std::string(project));
    if (made) it->second = std::make_shared<M>();
    f(*it->second);
  }
  // The project's map, made and installed when it has none, shared with the
  // caller, who may keep using it after the project is dropped: for a series
  // of operations on one project without a look-up of the project each.
  std::shared_ptr<M> Hold(std::string_view project) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = maps_.find(project); it != maps_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    auto [it, made] = maps_.try_emplace(std::string(project));
    if (made) it->second = std::make_shared<M>();
    return it->second;
  }
  // Drops the maps of all projects not in `keep`.
  void DropExcept(const std::vector<std::string>& keep) {
    const std::unordered_set<std::string_view> kept(keep.begin(), keep.end());
    std::vector<std::shared_ptr<M>> dropped;
    {
      std::unique_lock lock(mutex_);
      for (auto it = maps_.begin(); it != maps_.end();) {
        if (kept.contains(it->first)) {
          ++it;
        } else {
          dropped.push_back(std::move(it->second));
          it = maps_.erase(it);
        }
      }
    }
    // `dropped` is freed here, outside the lock: a large map takes a while.
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<M>, Hash, std::equal_to<>> maps_;
};

}  // namespace computed::cache
