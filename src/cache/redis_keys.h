#pragma once

// The Redis key layouts shared with the platform's other services: they read
// and write the same hashes, so every key is spelled here and nowhere else.

#include <cstdint>
#include <string>
#include <string_view>

namespace computed::cache {

// The second part of the record hashes "<project>:<name>" (a device's hash
// is named by its model id instead).
inline constexpr std::string_view kModelHash = "table";
inline constexpr std::string_view kDepartmentHash = "dept";
inline constexpr std::string_view kUserHash = "user";
inline constexpr std::string_view kSystemVariableHash = "system_variable";
inline constexpr std::string_view kSettingsHash = "setting";
// The one field of the settings hash that this service writes.
inline constexpr std::string_view kSettingsField = "setting";

// The kinds of group that keep a hash of their users.
inline constexpr std::string_view kDepartmentGroup = "dept";
inline constexpr std::string_view kRoleGroup = "role";

// "<project>:<name>": the JSON texts of one kind of record, one field per
// record id.
std::string RecordHashKey(std::string_view project, std::string_view name);
// "<project>:<group id>:<kind>": the users of one department or role, one
// field per user id.
std::string GroupUsersKey(std::string_view project, std::string_view group, std::string_view kind);
// "<hash key>:lock": one field per field of the hash that is written once.
std::string LockKey(std::string_view hash_key);

// "<project>:<model>:<device>:data": a device's latest values, one field per
// tag id.
std::string DeviceValuesKey(std::string_view project, std::string_view model, std::string_view device);
// "<project>:<model>:data": the latest values of a model's devices, one field
// per ModelValuesField.
std::string ModelValuesKey(std::string_view project, std::string_view model);
// "<device>|<tag>".
std::string ModelValuesField(std::string_view device, std::string_view tag);

// Keys of this service's own instances when several share the work, under
// App.ServerName so that deployments on one Redis never meet.
// "<server>:cluster:handover:<partition>": the supervisions a member handed
// over with the partition, one field per SupervisionStateField.
std::string HandoverKey(std::string_view server_name, uint32_t partition);
// "<server>:cluster:receipts:<project>:<model>": when a member last received
// data of a supervised tag, field ModelValuesField, value Unix ms; for members
// whose broker, not the device, decides who receives what.
std::string ReceiptsKey(std::string_view server_name, std::string_view project, std::string_view model);
// "<kind>:<supervision key>".
std::string SupervisionStateField(std::string_view kind, std::string_view supervision_key);
// "<server>:cluster:warned:<kind>:<supervision key>": the time the
// supervision's last warning was raised, by whichever member; while it is
// younger than a period, no member raises another.
std::string WarnedKey(std::string_view server_name, std::string_view kind, std::string_view supervision_key);

}  // namespace computed::cache
