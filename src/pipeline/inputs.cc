/*
 * Fills a JSON object with the values a computed tag's logic needs, trying the fields received
 * with the call first, then the input constants, then what the object already holds, and last the
 * latest values in Redis. GatherInputs branches on the logic kind: JSON logic fetches a device's
 * whole hash, while the other kinds queue a single-field read per missing variable. Either way the
 * commands are queued first, RunBatch executes them together, and their results are read after
 * that. A false return can leave the object partly filled, because received values and constants
 * are written before the batch runs.
 */
#include "pipeline/inputs.h"

#include <chrono>
#include <map>
#include <optional>

#include "cache/redis_keys.h"
#include "convert/numberx.h"
#include "json/reader.h"
#include "metrics/service_metrics.h"
#include "store/redis/pipeline.h"

namespace computed::pipeline {
namespace {

using cache::DeviceValuesKey;
using cache::ModelValuesField;
using cache::ModelValuesKey;
using store::redis::CmdPtr;

// The command's words as "%+v" prints a list: "[hget key field]".
std::string CommandText(const store::redis::Args& args) {
  std::string text = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += ']';
  return text;
}

// A latest-value record as an object; logs and fails otherwise.
std::optional<json::Object> DecodeRecord(const CallState& call, const store::redis::Args& args,
                                         const std::string& text) {
  auto parsed = json::Parse(text);
  // Text that parses but is not an object, such as 5, fails just as broken JSON does; the
  // difference is in the logged error.
  if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  util::Error error = parsed ? util::Error("json: cannot unmarshal into a map") : parsed.error();
  call.Repeated().Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", CommandText(args), error);
  return std::nullopt;
}

// "value" of a decoded record as a number; logs and fails otherwise.
std::optional<double> RecordValue(const CallState& call, const store::redis::Args& args, const json::Object& record) {
  auto value = convert::GetFloat64NumberFromMongoDB(record, "value");
  if (value) return *value;
  call.Repeated().Errorf("Redis批量查询中查询条件为%+v的查询结果不是数字:%s", CommandText(args), value.error());
  return std::nullopt;
}

// Runs the batch; false (logged) when it or one of its reads failed.
bool RunBatch(const CallState& call, store::redis::Pipeline& batch, const std::vector<const store::redis::QueuedCmd*>& reads) {
  // An empty batch succeeds without a round trip, as when the variables were all found locally.
  if (batch.Len() == 0) return true;
  const auto start = std::chrono::steady_clock::now();
  util::Status status = batch.Exec(util::Context::Background());
  // Observed before the status is checked, so failed batches count in the timing too.
  metrics::Service().redis_batch_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!status) {
    call.Repeated().Warnf("Redis批量查询tag最新数据失败:%s", status.error());
    return false;
  }
  // Each read is checked on its own even after a successful batch, because the callers dereference
  // Result() without testing it.
  for (const store::redis::QueuedCmd* read : reads) {
    if (read->Err() != nullptr) {
      call.Repeated().Warnf("Redis批量查询中查询条件为%+v的查询结果出现错误", CommandText(read->args()));
      return false;
    }
  }
  return true;
}

bool GatherJsonLogic(store::redis::Client& redis, const InputSources& in, const std::vector<std::string>& names,
                     json::Object& logic_map) {
  const CallState& call = in.call;
  store::redis::Pipeline batch = redis.Pipeline();
  CmdPtr<std::map<std::string, std::string>> hash;
  for (const std::string& name : names) {
    if (auto field = call.fields.find(name); field != call.fields.end()) {
      logic_map.insert_or_assign(name, field->second);
    } else if (auto constant = in.constants.find(name); constant != in.constants.end()) {
      logic_map.insert_or_assign(name, json::Value(constant->second));
    } else if (!logic_map.contains(name) && hash == nullptr) {
      // Queued at most once: a non-null hash marks that some name is missing, and one read of the
      // device's hash serves the whole list.
      hash = batch.HGetAll(call.ctx, DeviceValuesKey(call.project_id, in.model_id, call.device_id));
    }
  }
  if (hash == nullptr) return true;
  if (!RunBatch(call, batch, {hash.get()})) return false;
  const std::map<std::string, std::string>& stored = *hash->Result();
  for (const std::string& name : names) {
    // Once the hash is read, a name that logic_map held beforehand is looked up as well, and a
    // stored value replaces it; without a read it stays as it was.
    if (call.fields.contains(name) || in.constants.contains(name)) continue;
    auto entry = stored.find(name);
    // An absent or empty entry is no failure here: the variable is skipped, whereas a malformed
    // record ends the whole gathering.
    if (entry == stored.end() || entry->second.empty()) {
      if (DebugEnabled()) call.Log().Debugf("redis查询结果未包含数据点 %s 的数据", name);
      continue;
    }
    auto record = DecodeRecord(call, hash->args(), entry->second);
    if (!record) return false;
    auto value = RecordValue(call, hash->args(), *record);
    if (!value) return false;
    logic_map.insert_or_assign(name, json::Value(*value));
  }
  return true;
}

// Formulas and scripts: one single-field read per missing variable.
bool GatherFields(store::redis::Client& redis, const InputSources& in, LogicKind kind,
                  const std::vector<std::string>& names, json::Object& logic_map) {
  const CallState& call = in.call;
  struct Read {
    std::string variable;
    bool online = false;
    CmdPtr<std::string> cmd;
  };
  std::vector<Read> reads;
  store::redis::Pipeline batch = redis.Pipeline();
  std::string key;  // made for the first read
  for (const std::string& name : names) {
    // For scripts, a name ending in kOnlineSuffix asks whether the variable without the suffix is
    // online, not for its value.
    const bool online = kind == LogicKind::kScript && name.ends_with(kOnlineSuffix);
    const std::string_view id =
        online ? std::string_view(name).substr(0, name.size() - kOnlineSuffix.size()) : std::string_view(name);
    if (auto field = call.fields.find(id); field != call.fields.end()) {
      // A variable received in this very call is online without a look at its time.
      logic_map.insert_or_assign(name, online ? json::Value(true) : field->second);
    } else if (auto constant = in.constants.find(std::string(id)); constant != in.constants.end()) {
      logic_map.insert_or_assign(std::string(id), json::Value(constant->second));
    } else if (!logic_map.contains(id)) {
      if (key.empty()) key = ModelValuesKey(call.project_id, in.model_id);
      reads.push_back({name, online, batch.HGet(call.ctx, key, ModelValuesField(call.device_id, id))});
    }
  }
  std::vector<const store::redis::QueuedCmd*> queued;
  queued.reserve(reads.size());
  for (const Read& read : reads) queued.push_back(read.cmd.get());
  if (!RunBatch(call, batch, queued)) return false;
  for (const Read& read : reads) {
    auto record = DecodeRecord(call, read.cmd->args(), *read.cmd->Result());
    if (!record) return false;
    if (!read.online) {
      auto value = RecordValue(call, read.cmd->args(), *record);
      if (!value) return false;
      logic_map.insert_or_assign(read.variable, json::Value(*value));
      continue;
    }
    auto time = convert::GetFloat64NumberFromMongoDB(*record, "time");
    if (!time) {
      call.Repeated().Errorf("Redis批量查询中查询条件为%+v的查询时间的结果不是数字:%s", CommandText(read.cmd->args()),
                             time.error());
      return false;
    }
    // The fraction is dropped, so the comparison runs in whole seconds: a time of 125900 gives
    // 125, and with a timeout of 60 the variable is online up to now_unix 185 and offline from
    // 186.
    const int64_t seen = convert::TruncateToInt64(*time / 1000);
    // Wide arithmetic: the stored time and the device's timeout may be anything.
    const bool online = static_cast<__int128>(seen) + in.offline_timeout >= call.now_unix;
    logic_map.insert_or_assign(read.variable, json::Value(online));
  }
  return true;
}

}  // namespace

bool GatherInputs(store::redis::Client& redis, const InputSources& sources, LogicKind kind,
                  const std::vector<std::string>& names, json::Object& logic_map) {
  if (kind == LogicKind::kJsonLogic) return GatherJsonLogic(redis, sources, names, logic_map);
  return GatherFields(redis, sources, kind, names, logic_map);
}

}  // namespace computed::pipeline
