/*
 * Compares what the client calls with the protobuf declarations linked into the test binary. One
 * test walks the table of member calls and looks up each call's service, then its method in it;
 * the other looks up fixed lists of names. Both ask the same descriptor pool, where an unknown
 * name gives a null pointer, so no server or connection takes part.
 */
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/call.h"
#include "api/members.h"

namespace computed::api {
namespace {

// The generated pool knows only the .proto files whose generated code is linked into this binary,
// so a lookup also fails when that code is left out of the link.
const google::protobuf::DescriptorPool& Pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

TEST(ApiServicesTest, EveryMemberCallsADeclaredMethod) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(MemberCalls().empty());
  for (const MemberCall& call : MemberCalls()) {
    SCOPED_TRACE(call.Path());
    const auto* service = Pool().FindServiceByName(std::string(call.service));
    // Fatal, because the next line dereferences the service; a missing method is only recorded, so
    // the remaining calls are still checked.
    ASSERT_NE(service, nullptr) << "service not declared";
    EXPECT_NE(service->FindMethodByName(std::string(call.method)), nullptr) << "method not declared";
  }
}

// The services of the nine backends, as the client's backends serve them.
TEST(ApiServicesTest, TheBackendsServicesAreDeclared) {
  const char* services[] = {
      "spm.ProjectService",          "spm.UserService",
      "spm.SettingService",          "core.AppService",
      "core.LogService",             "core.UserService",
      "core.TableSchemaService",     "core.TableRecordService",
      "core.TableDataService",       "core.MessageService",
      "core.DataQueryService",       "core.RoleService",
      "core.CatalogService",         "core.DeptService",
      "core.SettingService",         "core.SystemVariableService",
      "core.BackupService",          "flow.FlowService",
      "flow.FlowTaskService",        "flow.FlowTriggerRecordService",
      "warning.WarnService",         "warning.RuleService",
      "driver.DriverService",        "dataService.DataService",
      "dataService.DataGroupService", "dataService.DataInterfaceService",
      "engine.EngineService",        "engine.PluginService",
      "report.ReportService",        "report.ReportCopyService",
      "live.LiveService",
  };
  for (const char* name : services) {
    EXPECT_NE(Pool().FindServiceByName(name), nullptr) << name;
  }
  // The two token methods and the streams the members do not call.
  for (const char* method : {"spm.UserService.GetToken", "core.AppService.GetToken", "engine.PluginService.Register",
                             "engine.PluginService.HealthCheck", "driver.DriverService.CommandLog"}) {
    EXPECT_NE(Pool().FindMethodByName(method), nullptr) << method;
  }
  for (const char* stream : {"driver.DriverService.BatchRunStream", "driver.DriverService.DebugStream",
                             "driver.DriverService.HttpProxyStream", "driver.DriverService.RunStream",
                             "driver.DriverService.SchemaStream", "driver.DriverService.StartStream",
                             "driver.DriverService.WriteTagStream"}) {
    const auto* method = Pool().FindMethodByName(stream);
    ASSERT_NE(method, nullptr) << stream;
    // A method streaming in one direction only fails here, too.
    EXPECT_TRUE(method->client_streaming() && method->server_streaming()) << stream;
  }
}

}  // namespace
}  // namespace computed::api
