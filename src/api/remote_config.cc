/*
 * Brings remote configuration into the program in two separate steps. One loads etcd and the
 * process environment as a set of sources and merges the result into a settings store. The other
 * lays one section under an existing Config: Config to JSON map, gaps filled recursively, map to
 * text, text back into the same Config. Failures come back wrapped in a message naming the stage.
 */
#include "api/remote_config.h"

#include <memory>
#include <vector>

#include "api/errors.h"
#include "config/env_source.h"
#include "config/source.h"
#include "config/standard_log.h"

namespace computed::api {
namespace {

// Zero and false count as unset, so a local timeout of 0 gives way to a remote 30, while a local 5
// stays.
bool IsEmptyValue(const json::Value& value) {
  if (value.is_null()) return true;
  if (value.is_bool()) return !value.as_bool();
  if (value.is_string()) return value.as_string().empty();
  if (value.is_array()) return value.as_array().empty();
  if (value.is_object()) return value.as_object().empty();
  if (value.is_number()) return value.as_double() == 0;
  return false;
}

}  // namespace

util::Status MergeRemoteConfig(config::KeyValueReader& etcd, std::string_view prefix, config::SettingsStore& store) {
  auto etcd_source = config::EtcdSource::New(etcd, prefix);
  if (!etcd_source) return WrapResponseError(etcd_source.error(), "查询配置中心错误, %w", etcd_source.error());
  std::vector<std::unique_ptr<config::Source>> list;
  list.push_back(std::move(*etcd_source));
  list.push_back(std::make_unique<config::EnvironmentSource>(config::EnvNames::kUnchanged));
  config::SourceSet sources(std::move(list), nullptr);

  // The stages run in a lambda so that an early return still reaches Close below. The store is
  // touched only once loading and copying have both succeeded.
  auto status = [&]() -> util::Status {
    auto loaded = sources.Load();
    if (!loaded) return WrapResponseError(loaded.error(), "加载配置中心错误, %w", loaded.error());
    auto scanned = config::CopySettings(*loaded);
    if (!scanned) return WrapResponseError(scanned.error(), "配置解析错误, %w", scanned.error());
    store.Merge(*scanned);
    return util::Ok();
  }();
  if (auto closed = sources.Close(); !closed) config::StandardLog("配置中心关闭错误, " + closed.error().Text());
  return status;
}

void MergeWithoutOverride(json::Object& into, const json::Object& from) {
  for (const auto& [key, value] : from) {
    auto it = into.find(key);
    if (it == into.end()) {
      into.emplace(key, value);
    } else if (it->second.is_object() && value.is_object()) {
      MergeWithoutOverride(it->second.as_object(), value.as_object());
    } else if (IsEmptyValue(it->second)) {
      // An empty map also gives way to a value that is no map; such a clash of types shows only
      // when the result is decoded.
      it->second = value;
    }
  }
}

util::Status MergeApiSection(const json::Object& section, Config& settings) {
  auto copied = json::ToValue(settings);
  if (!copied) return WrapResponseError(copied.error(), "复制配置错误, %w", copied.error());
  if (!copied->is_object()) return ResponseErrorf("复制配置错误, %w", "settings are not a JSON object");
  json::Object map = std::move(copied->as_object());
  // Keys are matched byte for byte here, so "etcdConfig" and "etcdconfig" stay two entries; 'C'
  // (0x43) sorts before 'c' (0x63), which puts the section's entry last.
  MergeWithoutOverride(map, section);
  // The map writes its keys in byte order; decoding lets a later key win.
  auto text = json::Marshal(json::Value(std::move(map)));
  if (!text) return WrapResponseError(text.error(), "复制结构配置错误, %w", text.error());
  if (auto status = json::Unmarshal(*text, settings, json::DecodeOptions{.lenient = true}); !status) {
    return WrapResponseError(status.error(), "复制结构配置错误, %w", status.error());
  }
  return util::Ok();
}

}  // namespace computed::api
