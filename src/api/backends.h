/*
 * Generates one BackendClientBase subclass per backend from macro tables. A services table applies
 * a macro S to each of its rows, and the backends table applies X to each backend, passing that
 * backend's services table by name. The class macro runs the services table twice, once to list
 * the names for the constructor and once to define the getters, so the two can't drift apart. A
 * new service is one more row; a new backend is a services table and a row in the backends table.
 */
#pragma once

// The nine backend clients, one type each, generated from one table: the
// class, its registry name and its services (getter name, full name).

#include <memory>
#include <string>
#include <utility>

#include "api/backend_client.h"

// The first column becomes part of a method name, the second is the name sent in the call path.
// Lines are joined at the backslashes before comments are stripped, so a // comment inside a table
// would swallow the rows after it.
#define COMPUTED_API_SPM_SERVICES(S)                                                                    \
  S(ProjectService, "spm.ProjectService")                                                               \
  S(UserService, "spm.UserService")                                                                     \
  S(SettingService, "spm.SettingService")

// UserService and SettingService are in the spm table too. Their getters have the same names but
// belong to different classes and pass different full names, so they don't clash.
#define COMPUTED_API_CORE_SERVICES(S)                                                                   \
  S(AppService, "core.AppService")                                                                      \
  S(LogService, "core.LogService")                                                                      \
  S(UserService, "core.UserService")                                                                    \
  S(TableSchemaService, "core.TableSchemaService")                                                      \
  S(TableRecordService, "core.TableRecordService")                                                      \
  S(TableDataService, "core.TableDataService")                                                          \
  S(MessageService, "core.MessageService")                                                              \
  S(DataQueryService, "core.DataQueryService")                                                          \
  S(RoleService, "core.RoleService")                                                                    \
  S(CatalogService, "core.CatalogService")                                                              \
  S(DeptService, "core.DeptService")                                                                    \
  S(SettingService, "core.SettingService")                                                              \
  S(SystemVariableService, "core.SystemVariableService")                                                \
  S(BackupService, "core.BackupService")

#define COMPUTED_API_FLOW_SERVICES(S)                                                                   \
  S(FlowService, "flow.FlowService")                                                                    \
  S(FlowTaskService, "flow.FlowTaskService")                                                            \
  S(FlowTriggerRecordService, "flow.FlowTriggerRecordService")

#define COMPUTED_API_WARNING_SERVICES(S)                                                                \
  S(WarnService, "warning.WarnService")                                                                 \
  S(RuleService, "warning.RuleService")

#define COMPUTED_API_DRIVER_SERVICES(S) S(DriverService, "driver.DriverService")

// The full names start with dataService while the registry name is data-service. Instances are
// looked up by the registry name and calls are addressed by the full name, so one can't stand in
// for the other.
#define COMPUTED_API_DATA_SERVICE_SERVICES(S)                                                           \
  S(DataService, "dataService.DataService")                                                             \
  S(DataGroupService, "dataService.DataGroupService")                                                   \
  S(DataInterfaceService, "dataService.DataInterfaceService")

#define COMPUTED_API_FLOW_ENGINE_SERVICES(S)                                                            \
  S(EngineService, "engine.EngineService")                                                              \
  S(PluginService, "engine.PluginService")

#define COMPUTED_API_REPORT_SERVICES(S)                                                                 \
  S(ReportService, "report.ReportService")                                                              \
  S(ReportCopyService, "report.ReportCopyService")

#define COMPUTED_API_LIVE_SERVICES(S) S(LiveService, "live.LiveService")

// X(class, registry name, services table), in the client's order.
#define COMPUTED_API_BACKENDS(X)                                                                        \
  X(SpmClient, "spm", COMPUTED_API_SPM_SERVICES)                                                        \
  X(CoreClient, "core", COMPUTED_API_CORE_SERVICES)                                                     \
  X(FlowClient, "flow", COMPUTED_API_FLOW_SERVICES)                                                     \
  X(WarningClient, "warning", COMPUTED_API_WARNING_SERVICES)                                            \
  X(DriverClient, "driver", COMPUTED_API_DRIVER_SERVICES)                                               \
  X(DataServiceClient, "data-service", COMPUTED_API_DATA_SERVICE_SERVICES)                              \
  X(FlowEngineClient, "flow-engine", COMPUTED_API_FLOW_ENGINE_SERVICES)                                 \
  X(ReportClient, "report", COMPUTED_API_REPORT_SERVICES)                                               \
  X(LiveClient, "live", COMPUTED_API_LIVE_SERVICES)

namespace computed::api {

// A braced list may end in a comma, so the last row needs no special form: the report table gives
// {"report.ReportService", "report.ReportCopyService",}.
#define COMPUTED_API_SERVICE_NAME(getter, full) full,
// The row (LogService, "core.LogService") defines GetLogServiceClient(), which calls
// GetService("core.LogService"). The constructor got the same string, so once the backend is
// connected the lookup finds a client.
#define COMPUTED_API_SERVICE_GETTER(getter, full) \
  util::Result<std::shared_ptr<ServiceClient>> Get##getter##Client() { return GetService(full); }
// `services` arrives as the bare name of a table macro and expands when the parenthesis follows
// it, first with the name macro, then with the getter macro.
#define COMPUTED_API_BACKEND_CLASS(type, registry_name, services)                                       \
  class type : public BackendClientBase {                                                               \
   public:                                                                                              \
    static constexpr const char* kRegistryName = registry_name;                                         \
    explicit type(BackendOptions options)                                                               \
        : BackendClientBase(registry_name, {services(COMPUTED_API_SERVICE_NAME)}, std::move(options)) {} \
    services(COMPUTED_API_SERVICE_GETTER)                                                               \
  };

// The class, getter and name macros are expanded here, so they must stay defined up to this line.
// The tables remain defined afterwards, so an including file can run COMPUTED_API_BACKENDS with an
// X of its own.
COMPUTED_API_BACKENDS(COMPUTED_API_BACKEND_CLASS)

#undef COMPUTED_API_BACKEND_CLASS
#undef COMPUTED_API_SERVICE_GETTER
#undef COMPUTED_API_SERVICE_NAME

}  // namespace computed::api
