#pragma once

// The one table of the client's members: every member that reaches a gRPC
// method appears here once, with
//   X(kind, Name, backend, "package.Service", "Method", refusal, texts)
//
// kind      the shape of the member (arguments, request, result), see
//           members.h; `Own` members have arguments of their own and are
//           written by hand in members.cc, using the row's call.
// backend   the Backend enumerator that serves the service.
// refusal   kInfo: a refused answer is reported with its info as Message,
//                  wrapping "响应不成功, <detail>";
//           kCode: with its code, StatusCode 400 and "响应不成功, <detail>".
// texts     the message variants of the row's family (call.h).
//
// Members named verb + entity call the verb's method on the entity's
// service; the few others name their method here.

// clang-format off
#define COMPUTED_API_MEMBERS(X) \
  /* core.UserService */ \
  X(Query, QueryUser, kCore, "core.UserService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetUser, kCore, "core.UserService", "Get", kInfo, kMarshalTexts) \
  X(Delete, DeleteUser, kCore, "core.UserService", "Delete", kInfo, kMarshalTexts) \
  X(Update, UpdateUser, kCore, "core.UserService", "Update", kInfo, kMarshalTexts) \
  X(Update, ReplaceUser, kCore, "core.UserService", "Replace", kInfo, kMarshalTexts) \
  X(Create, CreateUser, kCore, "core.UserService", "Create", kInfo, kMarshalTexts) \
  X(Own, GetCurrentUserInfo, kCore, "core.UserService", "GetCurrentUserInfo", kInfo, kMarshalTexts) \
  /* core.LogService */ \
  X(QueryCount, QueryLog, kCore, "core.LogService", "Query", kInfo, kMarshalTexts) \
  X(Create, CreateLog, kCore, "core.LogService", "Create", kInfo, kMarshalTexts) \
  X(Get, GetLog, kCore, "core.LogService", "Get", kInfo, kMarshalTexts) \
  /* core.TableSchemaService: models */ \
  X(Query, QueryTableSchema, kCore, "core.TableSchemaService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetTableSchema, kCore, "core.TableSchemaService", "Get", kInfo, kMarshalTexts) \
  X(Delete, DeleteTableSchema, kCore, "core.TableSchemaService", "Delete", kInfo, kMarshalTexts) \
  X(Update, UpdateTableSchema, kCore, "core.TableSchemaService", "Update", kInfo, kMarshalTexts) \
  X(Update, ReplaceTableSchema, kCore, "core.TableSchemaService", "Replace", kInfo, kMarshalTexts) \
  X(Create, CreateTableSchema, kCore, "core.TableSchemaService", "Create", kInfo, kMarshalTexts) \
  X(Query, StatsQuery, kCore, "core.TableSchemaService", "StatsQuery", kInfo, kMarshalTexts) \
  X(Query, QueryEmulator, kCore, "core.TableSchemaService", "QueryEmulator", kInfo, kMarshalTexts) \
  X(Own, QueryTableSchemaDeviceByDriverAndGroup, kCore, "core.TableSchemaService", "QueryDeviceByDriverAndGroup", kInfo, kMarshalTexts) \
  /* core.TableRecordService: model records */ \
  X(Query, QueryTableRecord, kCore, "core.TableRecordService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetTableRecord, kCore, "core.TableRecordService", "Get", kInfo, kMarshalTexts) \
  X(Delete, DeleteTableRecord, kCore, "core.TableRecordService", "Delete", kInfo, kMarshalTexts) \
  X(Update, UpdateTableRecord, kCore, "core.TableRecordService", "Update", kInfo, kMarshalTexts) \
  X(Update, ReplaceTableRecord, kCore, "core.TableRecordService", "Replace", kInfo, kMarshalTexts) \
  X(Create, CreateTableRecord, kCore, "core.TableRecordService", "Create", kInfo, kMarshalTexts) \
  /* core.TableDataService: devices, the table being the model id */ \
  X(DeviceQuery, QueryTableData, kCore, "core.TableDataService", "Query", kInfo, kMarshalTexts) \
  X(DeviceGet, GetTableData, kCore, "core.TableDataService", "Get", kInfo, kMarshalTexts) \
  X(DeviceDelete, DeleteTableData, kCore, "core.TableDataService", "Delete", kInfo, kMarshalTexts) \
  X(DeviceUpdate, UpdateTableData, kCore, "core.TableDataService", "Update", kInfo, kMarshalTexts) \
  X(DeviceUpdate, ReplaceTableData, kCore, "core.TableDataService", "Replace", kInfo, kMarshalTexts) \
  X(DeviceCreate, CreateTableData, kCore, "core.TableDataService", "Create", kInfo, kMarshalTexts) \
  X(DeviceQuery, DeleteManyTableData, kCore, "core.TableDataService", "DeleteMany", kInfo, kMarshalTexts) \
  X(DeviceCreate, CreateManyTableData, kCore, "core.TableDataService", "CreateMany", kInfo, kMarshalTexts) \
  X(DeviceUpdateMany, UpdateManyTableData, kCore, "core.TableDataService", "UpdateMany", kInfo, kMarshalTexts) \
  X(Query, FindTableDataDeptByDeptIDs, kCore, "core.TableDataService", "FindDeptByDeptIDs", kInfo, kMarshalTexts) \
  X(Own, QueryTableDataByTableId, kCore, "core.TableDataService", "QueryByTableId", kInfo, kMarshalTexts) \
  X(Own, FindTagByID, kCore, "core.TableDataService", "FindTagByID", kInfo, kMarshalTexts) \
  X(Own, GetWarningFilterIDs, kCore, "core.TableDataService", "GetWarningFilterIDs", kInfo, kMarshalTexts) \
  /* core.MessageService */ \
  X(QueryCount, QueryMessage, kCore, "core.MessageService", "Query", kInfo, kMarshalTexts) \
  X(Create, CreateMessage, kCore, "core.MessageService", "Create", kInfo, kMarshalTexts) \
  /* core.DataQueryService: history and latest values */ \
  X(Create, PostLatest, kCore, "core.DataQueryService", "Latest", kInfo, kMarshalTexts) \
  X(Create, PostQuery, kCore, "core.DataQueryService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetQuery, kCore, "core.DataQueryService", "Get", kInfo, kMarshalTexts) \
  /* core.RoleService */ \
  X(Query, QueryRole, kCore, "core.RoleService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetRole, kCore, "core.RoleService", "Get", kInfo, kMarshalTexts) \
  X(Own, AdminRoleCheck, kCore, "core.RoleService", "AdminRoleCheck", kInfo, kMarshalTexts) \
  /* core.CatalogService */ \
  X(Query, QueryCatalog, kCore, "core.CatalogService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetCatalog, kCore, "core.CatalogService", "Get", kInfo, kMarshalTexts) \
  /* core.DeptService */ \
  X(Query, QueryDept, kCore, "core.DeptService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetDept, kCore, "core.DeptService", "Get", kInfo, kMarshalTexts) \
  /* core.SettingService */ \
  X(Query, QuerySetting, kCore, "core.SettingService", "Query", kInfo, kMarshalTexts) \
  /* core.AppService */ \
  X(Query, QueryApp, kCore, "core.AppService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetApp, kCore, "core.AppService", "Get", kInfo, kMarshalTexts) \
  /* core.SystemVariableService */ \
  X(Query, QuerySystemVariable, kCore, "core.SystemVariableService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetSystemVariable, kCore, "core.SystemVariableService", "Get", kInfo, kMarshalTexts) \
  X(Delete, DeleteSystemVariable, kCore, "core.SystemVariableService", "Delete", kInfo, kMarshalTexts) \
  X(Update, UpdateSystemVariable, kCore, "core.SystemVariableService", "Update", kInfo, kMarshalTexts) \
  X(Update, ReplaceSystemVariable, kCore, "core.SystemVariableService", "Replace", kInfo, kMarshalTexts) \
  X(Create, CreateSystemVariable, kCore, "core.SystemVariableService", "Create", kInfo, kMarshalTexts) \
  /* core.BackupService */ \
  X(Query, QueryBackup, kCore, "core.BackupService", "Query", kInfo, kMarshalTexts) \
  X(Get, GetBackup, kCore, "core.BackupService", "Get", kInfo, kMarshalTexts) \
  X(Delete, DeleteBackup, kCore, "core.BackupService", "Delete", kInfo, kMarshalTexts) \
  X(Update, UpdateBackup, kCore, "core.BackupService", "Update", kInfo, kMarshalTexts) \
  X(Get, ExportBackup, kCore, "core.BackupService", "Export", kInfo, kMarshalTexts) \
  X(Create, ImportBackup, kCore, "core.BackupService", "Import", kInfo, kMarshalTexts) \
  X(Own, UploadBackup, kCore, "core.BackupService", "Upload", kInfo, kMarshalTexts) \
  X(Own, DownloadBackup, kCore, "core.BackupService", "Download", kInfo, kMarshalTexts) \
  /* dataService.DataService */ \
  X(Own, DataInterfaceProxy, kDataService, "dataService.DataService", "Proxy", kCode, kMarshalTexts) \
  /* dataService.DataGroupService */ \
  X(Query, QueryDataGroup, kDataService, "dataService.DataGroupService", "Query", kCode, kDataTexts) \
  X(Create, CreateDataGroups, kDataService, "dataService.DataGroupService", "BatchCreate", kCode, kDataTexts) \
  X(Update, ReplaceDataGroup, kDataService, "dataService.DataGroupService", "Replace", kCode, kDataTexts) \
  X(Update, UpdateDataGroup, kDataService, "dataService.DataGroupService", "Update", kCode, kDataTexts) \
  X(Delete, DeleteDataGroup, kDataService, "dataService.DataGroupService", "Delete", kCode, kDataTexts) \
  X(Query, DeleteManyDataGroups, kDataService, "dataService.DataGroupService", "DeleteMany", kCode, kDataTexts) \
  /* dataService.DataInterfaceService */ \
  X(Query, QueryDataInterface, kDataService, "dataService.DataInterfaceService", "Query", kCode, kDataTexts) \
  X(Create, CreateDataInterfaces, kDataService, "dataService.DataInterfaceService", "BatchCreate", kCode, kDataTexts) \
  X(Update, ReplaceDataInterface, kDataService, "dataService.DataInterfaceService", "Replace", kCode, kDataTexts) \
  X(Update, UpdateDataInterface, kDataService, "dataService.DataInterfaceService", "Update", kCode, kDataTexts) \
  X(Delete, DeleteDataInterface, kDataService, "dataService.DataInterfaceService", "Delete", kCode, kDataTexts) \
  X(Query, DeleteManyDataInterfaces, kDataService, "dataService.DataInterfaceService", "DeleteMany", kCode, kDataTexts) \
  /* driver.DriverService: commands */ \
  X(Create, BatchCommand, kDriver, "driver.DriverService", "BatchCommand", kCode, kMarshalTexts) \
  X(Update, ChangeCommand, kDriver, "driver.DriverService", "ChangeCommand", kCode, kMarshalTexts) \
  /* flow.FlowTaskService */ \
  X(QueryCount, QueryFlowTask, kFlow, "flow.FlowTaskService", "Query", kCode, kSerializeCreateTexts) \
  X(Get, GetFlowTask, kFlow, "flow.FlowTaskService", "Get", kCode, kSerializeCreateTexts) \
  X(Delete, DeleteFlowTask, kFlow, "flow.FlowTaskService", "Delete", kInfo, kSerializeCreateTexts) \
  X(Update, UpdateFlowTask, kFlow, "flow.FlowTaskService", "Update", kInfo, kSerializeCreateTexts) \
  X(Update, ReplaceFlowTask, kFlow, "flow.FlowTaskService", "Replace", kInfo, kSerializeCreateTexts) \
  X(Create, CreateFlowTask, kFlow, "flow.FlowTaskService", "Create", kCode, kSerializeCreateTexts) \
  X(Create, BatchCreateFlowTask, kFlow, "flow.FlowTaskService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* flow.FlowService */ \
  X(QueryCount, QueryFlow, kFlow, "flow.FlowService", "Query", kCode, kSerializeCreateTexts) \
  X(Get, GetFlow, kFlow, "flow.FlowService", "Get", kCode, kSerializeCreateTexts) \
  X(Delete, DeleteFlow, kFlow, "flow.FlowService", "Delete", kInfo, kSerializeCreateTexts) \
  X(Update, UpdateFlow, kFlow, "flow.FlowService", "Update", kCode, kSerializeTexts) \
  X(Update, ReplaceFlow, kFlow, "flow.FlowService", "Replace", kInfo, kSerializeCreateTexts) \
  X(Create, BatchCreateFlow, kFlow, "flow.FlowService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* flow.FlowTriggerRecordService */ \
  X(Create, CreateFlowTriggerRecord, kFlow, "flow.FlowTriggerRecordService", "Create", kCode, kSerializeCreateTexts) \
  /* warning.WarnService */ \
  X(Own, QueryWarn, kWarning, "warning.WarnService", "Query", kCode, kSerializeCreateTexts) \
  X(Own, GetWarn, kWarning, "warning.WarnService", "Get", kCode, kSerializeCreateTexts) \
  X(Create, CreateWarn, kWarning, "warning.WarnService", "Create", kCode, kSerializeCreateTexts) \
  X(Create, BatchCreateWarn, kWarning, "warning.WarnService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* warning.RuleService */ \
  X(QueryCount, QueryRule, kWarning, "warning.RuleService", "Query", kCode, kSerializeCreateTexts) \
  X(Delete, DeleteRule, kWarning, "warning.RuleService", "Delete", kInfo, kSerializeCreateTexts) \
  X(Update, UpdateRule, kWarning, "warning.RuleService", "Update", kInfo, kSerializeCreateTexts) \
  X(Update, ReplaceRule, kWarning, "warning.RuleService", "Replace", kInfo, kSerializeCreateTexts) \
  X(Create, BatchCreateRule, kWarning, "warning.RuleService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* report.ReportService */ \
  X(QueryCount, QueryReport, kReport, "report.ReportService", "Query", kCode, kSerializeCreateTexts) \
  X(Get, GetReport, kReport, "report.ReportService", "Get", kCode, kSerializeCreateTexts) \
  X(Delete, DeleteReport, kReport, "report.ReportService", "Delete", kInfo, kSerializeCreateTexts) \
  X(Update, UpdateReport, kReport, "report.ReportService", "Update", kInfo, kSerializeCreateTexts) \
  X(Update, ReplaceReport, kReport, "report.ReportService", "Replace", kInfo, kSerializeCreateTexts) \
  X(Create, CreateReport, kReport, "report.ReportService", "Create", kCode, kSerializeCreateTexts) \
  X(Create, BatchCreateReport, kReport, "report.ReportService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* report.ReportCopyService */ \
  X(QueryCount, QueryReportCopy, kReport, "report.ReportCopyService", "Query", kCode, kSerializeCreateTexts) \
  X(Delete, DeleteReportCopy, kReport, "report.ReportCopyService", "Delete", kInfo, kSerializeCreateTexts) \
  X(Update, UpdateReportCopy, kReport, "report.ReportCopyService", "Update", kInfo, kSerializeCreateTexts) \
  X(Update, ReplaceReportCopy, kReport, "report.ReportCopyService", "Replace", kInfo, kSerializeCreateTexts) \
  X(Create, BatchCreateReportCopy, kReport, "report.ReportCopyService", "BatchCreate", kCode, kSerializeCreateTexts) \
  /* engine.EngineService: flow runs */ \
  X(Own, Run, kFlowEngine, "engine.EngineService", "Run", kCode, kEngineTexts) \
  X(Own, Resume, kFlowEngine, "engine.EngineService", "Resume", kCode, kEngineTexts) \
  X(Own, Fail, kFlowEngine, "engine.EngineService", "Fail", kCode, kEngineTexts) \
  /* live.LiveService */ \
  X(Own, RtspPull, kLive, "live.LiveService", "RtspPull", kCode, kSerializeCreateTexts) \
  /* spm.ProjectService: project members, sent without a project */ \
  X(ProjectQuery, QueryProject, kSpm, "spm.ProjectService", "Query", kCode, kQueryProjectTexts) \
  X(ProjectGet, GetProject, kSpm, "spm.ProjectService", "Get", kCode, kSerializeTexts) \
  X(ProjectDelete, DeleteProject, kSpm, "spm.ProjectService", "Delete", kCode, kSerializeTexts) \
  X(ProjectUpdate, UpdateProject, kSpm, "spm.ProjectService", "Update", kCode, kSerializeTexts) \
  X(ProjectUpdate, ReplaceProject, kSpm, "spm.ProjectService", "Replace", kCode, kSerializeTexts) \
  X(ProjectCreate, CreateProject, kSpm, "spm.ProjectService", "Create", kCode, kSerializeTexts) \
  /* spm.SettingService */ \
  X(ProjectQuery, QueryPmSetting, kSpm, "spm.SettingService", "Query", kCode, kPmSettingTexts)
// clang-format on
