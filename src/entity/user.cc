/*
 * Gives the records of users, roles and departments, and the small records inside them, their JSON
 * keys. Each JsonFields overload is picked by the type of its unnamed pointer argument, which is
 * not read, and returns a static table built on the first call. The member pointer in an entry
 * fixes which member the key belongs to, and the optional flag fixes whether an empty value is
 * left out. Users list roles and departments, and these list users again, so the three larger
 * tables describe records that can nest in one another.
 */
#include "entity/user.h"

namespace computed::entity {
namespace {
// Shared by the tables below. An entry without it writes its key even when the value is empty, so
// adding or dropping the flag changes the JSON that is written.
constexpr auto kOmit = json::kOmitEmpty;
}  // namespace

// Neither entry has the omit flag, so a table without a title still carries both "id" and "title".
const json::FieldTable<GeneralTable>& JsonFields(const GeneralTable*) {
  static const json::FieldTable<GeneralTable> table("GeneralTable", {
      json::Field<&GeneralTable::ID>("id"),
      json::Field<&GeneralTable::Title>("title"),
  });
  return table;
}

// Unlike GeneralTable, both keys may be missing here: an entry with a name but an empty ID is
// written with "name" alone.
const json::FieldTable<GeneralIDNameInterface>& JsonFields(const GeneralIDNameInterface*) {
  using G = GeneralIDNameInterface;
  static const json::FieldTable<G> table("GeneralIDNameInterface", {
      json::Field<&G::ID>("id", kOmit),
      json::Field<&G::Name>("name", kOmit),
  });
  return table;
}

// No entry has the omit flag, so a default record still has all four keys: "table" as a nested
// record, "selectType" as an empty string, and the two optional members as null.
const json::FieldTable<DataSetting>& JsonFields(const DataSetting*) {
  static const json::FieldTable<DataSetting> table("DataSetting", {
      json::Field<&DataSetting::Table>("table"),
      json::Field<&DataSetting::SelectType>("selectType"),
      json::Field<&DataSetting::SelectRecord>("selectRecord"),
      json::Field<&DataSetting::Query>("query"),
  });
  return table;
}

// Both keys are written even for false and 0, so a default record reads {"hasPwdExpire": false,
// "pwdExpire": 0}, in contrast to a user without the record, where "pwdExpireConfig" is left out.
const json::FieldTable<PwdExpireConfig>& JsonFields(const PwdExpireConfig*) {
  static const json::FieldTable<PwdExpireConfig> table("PwdExpireConfig", {
      json::Field<&PwdExpireConfig::HasPwdExpire>("hasPwdExpire"),
      json::Field<&PwdExpireConfig::PwdExpire>("pwdExpire"),
  });
  return table;
}

const json::FieldTable<UserSchema>& JsonFields(const UserSchema*) {
  using U = UserSchema;
  // Eight keys go without kOmit: "old_password", "new_password", "password2", "sleepTimeouttime"
  // and the four that start with "examine". They appear for every user, also one that has no
  // values for them. The key spellings are not uniform ("openid" beside "openName", "rolesIds"
  // beside "departmentIds"), so copy them exactly and do not derive them from the member names.
  static const json::FieldTable<U> table("UserSchema", {
      json::Field<&U::ID>("id", kOmit),
      json::Field<&U::Name>("name", kOmit),
      json::Field<&U::Password>("password", kOmit),
      json::Field<&U::OldPassword>("old_password"),
      json::Field<&U::NewPassword>("new_password"),
      json::Field<&U::Password2>("password2"),
      json::Field<&U::IsSuper>("isSuper", kOmit),
      json::Field<&U::IsShare>("isShare", kOmit),
      json::Field<&U::RolesIds>("rolesIds", kOmit),
      json::Field<&U::Roles>("roles", kOmit),
      json::Field<&U::DepartmentIds>("departmentIds", kOmit),
      json::Field<&U::Department>("department", kOmit),
      json::Field<&U::TableSetting>("tableSetting", kOmit),
      json::Field<&U::TableDataSetting>("tableDataSetting", kOmit),
      json::Field<&U::Email>("email", kOmit),
      json::Field<&U::Type>("type", kOmit),
      json::Field<&U::OpenID>("openid", kOmit),
      json::Field<&U::OpenName>("openName", kOmit),
      json::Field<&U::NickName>("nickName", kOmit),
      json::Field<&U::DDUserID>("dduserid", kOmit),
      json::Field<&U::Phone>("phone", kOmit),
      json::Field<&U::Permission>("permission", kOmit),
      json::Field<&U::TimeoutTimeUse>("timeoutTimeUse", kOmit),
      json::Field<&U::CreateTime>("createTime", kOmit),
      json::Field<&U::AdminAccess>("adminAccess", kOmit),
      json::Field<&U::PageSetting>("pageSetting", kOmit),
      json::Field<&U::Extra>("extra", kOmit),
      json::Field<&U::Industry>("industry", kOmit),
      json::Field<&U::Remark>("remark", kOmit),
      json::Field<&U::OnlyNode>("onlyNode", kOmit),
      json::Field<&U::ExpireUse>("expireUse", kOmit),
      json::Field<&U::Expires>("expires", kOmit),
      json::Field<&U::Dashboard>("dashboard", kOmit),
      json::Field<&U::StartTime>("startTime", kOmit),
      json::Field<&U::NoChildDept>("noChildDept", kOmit),
      json::Field<&U::Disabled>("disabled", kOmit),
      json::Field<&U::Binddingtalk>("binddingtalk", kOmit),
      json::Field<&U::Mainmenu>("mainmenu", kOmit),
      json::Field<&U::ShareUserType>("shareUserType", kOmit),
      json::Field<&U::WarningFilter>("warningFilter", kOmit),
      json::Field<&U::NoOpTimeouttime>("noOpTimeouttime", kOmit),
      json::Field<&U::NoOpTimeouttimeAdmin>("noOpTimeouttimeAdmin", kOmit),
      json::Field<&U::PwdTimeouttime>("pwdTimeouttime", kOmit),
      json::Field<&U::PwdExpireConfig>("pwdExpireConfig", kOmit),
      json::Field<&U::ErrorLoginTimeouttime>("errorLoginTimeouttime", kOmit),
      json::Field<&U::ErrorLoginTimeouttimeAdmin>("errorLoginTimeouttimeAdmin", kOmit),
      json::Field<&U::Custom>("custom", kOmit),
      json::Field<&U::Settings>("settings", kOmit),
      json::Field<&U::Bindwechatee>("bindwechatee", kOmit),
      json::Field<&U::Wechateeuserid>("wechateeuserid", kOmit),
      json::Field<&U::TableFieldsSetting>("tableFieldsSetting", kOmit),
      json::Field<&U::TableSizeSetting>("tableSizeSetting", kOmit),
      json::Field<&U::Status>("status", kOmit),
      json::Field<&U::IsFirstLogin>("isFirstLogin", kOmit),
      json::Field<&U::AllPermission>("allPermission", kOmit),
      json::Field<&U::SleepTimeouttime>("sleepTimeouttime"),
      json::Field<&U::ExamineType>("examineType"),
      json::Field<&U::ExamineStatus>("examineStatus"),
      json::Field<&U::ExamineObj>("examineObj"),
      json::Field<&U::ExamineFinal>("examineFinal"),
      json::Field<&U::HighSetting>("highSetting", kOmit),
  });
  return table;
}

const json::FieldTable<RoleSchema>& JsonFields(const RoleSchema*) {
  using R = RoleSchema;
  // The member User is written as "users", although UserSchema has its roles under "roles" from a
  // member named Roles. "userIds" and "users" are separate entries: nothing here fills one from
  // the other or checks that they agree.
  static const json::FieldTable<R> table("RoleSchema", {
      json::Field<&R::ID>("id", kOmit),
      json::Field<&R::Name>("name", kOmit),
      json::Field<&R::Description>("description", kOmit),
      json::Field<&R::UserIds>("userIds", kOmit),
      json::Field<&R::User>("users", kOmit),
      json::Field<&R::Permission>("permission", kOmit),
      json::Field<&R::CreateTime>("createTime", kOmit),
      json::Field<&R::Dashboard>("dashboard", kOmit),
      json::Field<&R::Disabled>("disabled", kOmit),
      json::Field<&R::Mainmenu>("mainmenu", kOmit),
      json::Field<&R::IsBlackList>("isBlackList", kOmit),
      json::Field<&R::HighSetting>("highSetting", kOmit),
  });
  return table;
}

const json::FieldTable<DeptSchema>& JsonFields(const DeptSchema*) {
  using D = DeptSchema;
  // As for roles, the member User goes under "users". "parentId" and "parent" are independent
  // entries too, so a department can carry the ID of its parent without the parent itself, and
  // whoever changes one has to see to the other.
  static const json::FieldTable<D> table("DeptSchema", {
      json::Field<&D::ID>("id", kOmit),
      json::Field<&D::Name>("name", kOmit),
      json::Field<&D::FullName>("fullName", kOmit),
      json::Field<&D::DataSetting>("dataSetting", kOmit),
      json::Field<&D::UserIds>("userIds", kOmit),
      json::Field<&D::User>("users", kOmit),
      json::Field<&D::ParentID>("parentId", kOmit),
      json::Field<&D::Parent>("parent", kOmit),
      json::Field<&D::CreateTime>("createTime", kOmit),
      json::Field<&D::ModifyTime>("modifyTime", kOmit),
  });
  return table;
}

}  // namespace computed::entity
