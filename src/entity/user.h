/*
 * Holds the user, role and department records as plain data with no methods, plus the small
 * records they contain, and declares the JSON field table of each. Users contain roles and
 * departments by value, and those contain users again, so a copy of one record copies everything
 * nested below it and no two records share state. Optional members keep "not given" apart from
 * false, 0 or an empty object. Members typed json::Value accept whatever kind of JSON value
 * arrives.
 */
#pragma once

// The platform's records of users, roles and departments, as the user cache
// reads them and writes them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"

namespace computed::entity {

// Every key is always written.
struct GeneralTable {
  std::string ID;
  std::string Title;
};

// Both keys are left out when empty.
struct GeneralIDNameInterface {
  // Kept as a JSON value, so a number and a string are both possible; check the kind before using
  // it as text.
  json::Value ID;
  std::string Name;
};

// Every key is always written; an absent selection is written as null.
struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  // Three states: absent, present but empty, and filled. Test the optional before looping over the
  // vector.
  std::optional<std::vector<GeneralIDNameInterface>> SelectRecord;
  std::optional<json::Object> Query;
};

// Every key is always written.
struct PwdExpireConfig {
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;
};

// UserSchema names these types before they are defined. That works because std::vector may be
// declared with an incomplete element type, provided the type is complete before the vector's
// members are used. A plain RoleSchema member, or one in std::optional, would not compile here.
struct RoleSchema;
struct DeptSchema;

// Every key is left out when empty except the password changes, the sleep
// time-out and the examination keys.
struct UserSchema {
  std::string ID;
  std::string Name;
  std::string Password;
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  // Test has_value() or use value_or: in a condition, the bare optional is true even when it holds
  // false.
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  std::vector<std::string> RolesIds;
  std::vector<RoleSchema> Roles;
  std::vector<std::string> DepartmentIds;
  std::vector<DeptSchema> Department;
  std::vector<GeneralTable> TableSetting;
  std::vector<DataSetting> TableDataSetting;
  std::string Email;
  std::string Type;
  std::string OpenID;
  std::string OpenName;
  std::string NickName;
  std::string DDUserID;
  std::string Phone;
  std::vector<std::string> Permission;
  std::string TimeoutTimeUse;
  std::string CreateTime;
  std::optional<bool> AdminAccess;
  std::optional<json::Object> PageSetting;
  std::optional<json::Object> Extra;
  std::string Industry;
  std::string Remark;
  std::optional<bool> OnlyNode;
  // An optional number, so 0 can be told from a value that was not given.
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  std::optional<json::Object> Dashboard;
  std::optional<json::Object> StartTime;
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  // The elements are optional themselves, so the list can have gaps: check each one before reading
  // it.
  std::vector<std::optional<json::Object>> Mainmenu;
  std::string ShareUserType;
  std::vector<std::optional<json::Object>> WarningFilter;
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  std::string PwdTimeouttime;
  // The type is written with entity:: because the member has the same name and would otherwise
  // hide it inside this struct.
  std::optional<entity::PwdExpireConfig> PwdExpireConfig;
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  std::optional<json::Object> Custom;
  std::optional<json::Object> Settings;
  std::optional<bool> Bindwechatee;
  std::string Wechateeuserid;
  std::optional<json::Object> TableFieldsSetting;
  std::optional<json::Object> TableSizeSetting;
  std::string Status;
  std::optional<bool> IsFirstLogin;
  std::vector<std::string> AllPermission;
  std::string SleepTimeouttime;
  std::string ExamineType;
  std::string ExamineStatus;
  std::optional<json::Object> ExamineObj;
  std::string ExamineFinal;
  std::optional<json::Object> HighSetting;
};

// Every key is left out when empty.
struct RoleSchema {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  std::vector<std::string> Permission;
  std::string CreateTime;
  std::optional<json::Object> Dashboard;
  std::optional<bool> Disabled;
  std::vector<std::optional<json::Object>> Mainmenu;
  std::optional<bool> IsBlackList;
  std::optional<json::Object> HighSetting;
};

// Every key is left out when empty.
struct DeptSchema {
  std::string ID;
  std::string Name;
  std::string FullName;
  std::vector<entity::DataSetting> DataSetting;
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  std::string ParentID;
  // A JSON value, not a DeptSchema: a struct cannot contain itself by value.
  json::Value Parent;
  std::string CreateTime;
  std::string ModifyTime;
};

const json::FieldTable<GeneralTable>& JsonFields(const GeneralTable*);
const json::FieldTable<GeneralIDNameInterface>& JsonFields(const GeneralIDNameInterface*);
const json::FieldTable<DataSetting>& JsonFields(const DataSetting*);
const json::FieldTable<PwdExpireConfig>& JsonFields(const PwdExpireConfig*);
const json::FieldTable<UserSchema>& JsonFields(const UserSchema*);
const json::FieldTable<RoleSchema>& JsonFields(const RoleSchema*);
const json::FieldTable<DeptSchema>& JsonFields(const DeptSchema*);

}  // namespace computed::entity
