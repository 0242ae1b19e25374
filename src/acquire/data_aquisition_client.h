#pragma once

// The service's door to the platform's records: each operation names the
// kind of record by a table name and is routed to the matching member of the
// API client, or maps one to one onto one member. Every failure of the API
// client comes back wrapped in a message that names the operation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/members.h"
#include "api/payload.h"
#include "store/query/query_option.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::acquire {

// `result` is the caller's record to fill (api::Target{} for none). A table
// name that has no route does nothing and is no error: no bytes, count 0.
// A `query` is a store::QueryOption (filter, projection, sort, skip, limit);
// script users may pass any JSON object of the same shape.
class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  // The raw JSON of one record, decoded into `result` too when given.
  virtual util::Result<std::string> Get(const util::Context& ctx, std::string_view table_name,
                                        std::string_view project, std::string_view id,
                                        const api::Target& result) = 0;
  virtual util::Result<std::string> GetData(const util::Context& ctx, std::string_view project,
                                            std::string_view table_id, std::string_view id,
                                            const api::Target& result) = 0;
  virtual util::Result<std::string> GetWarn(const util::Context& ctx, std::string_view project,
                                            std::string_view archive, std::string_view id,
                                            const api::Target& result) = 0;
  // "warningFilter" or "adminRoleCheck"; `id` is the user's token.
  virtual util::Status GetPermissionFilter(const util::Context& ctx, std::string_view permission_type,
                                           std::string_view project, std::string_view id,
                                           const api::Target& result) = 0;

  // The total the platform gave, for the tables that pass it on; else 0.
  virtual util::Result<int64_t> Query(const util::Context& ctx, std::string_view table_name, std::string_view project,
                                      const api::Payload& query, const api::Target& result) = 0;
  virtual util::Result<int64_t> QueryWarn(const util::Context& ctx, std::string_view project, std::string_view token,
                                          std::string_view archive, const api::Payload& query,
                                          const api::Target& result) = 0;
  virtual util::Status QueryData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                 const api::Payload& query, const api::Target& result) = 0;

  virtual util::Status Post(const util::Context& ctx, std::string_view table_name, std::string_view project,
                            const api::Payload& data, const api::Target& result) = 0;
  virtual util::Status PostData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                const api::Payload& data, const api::Target& result) = 0;

  virtual util::Status Update(const util::Context& ctx, std::string_view table_name, std::string_view project,
                              std::string_view id, const api::Payload& data, const api::Target& result) = 0;
  virtual util::Status Delete(const util::Context& ctx, std::string_view table_name, std::string_view project,
                              std::string_view id, const api::Target& result) = 0;
  // Does nothing: no table is replaced through this door.
  virtual util::Status Replace(const util::Context& ctx, std::string_view table_name, std::string_view project,
                               std::string_view id, const api::Payload& data, const api::Target& result) = 0;

  virtual util::Status UpdateData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                  std::string_view id, const api::Payload& data, const api::Target& result) = 0;
  virtual util::Status DeleteData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                  std::string_view id, const api::Target& result) = 0;
  virtual util::Status ReplaceData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                   std::string_view id, const api::Payload& data, const api::Target& result) = 0;

  virtual util::Status BatchCommand(const util::Context& ctx, std::string_view project, const api::Payload& data,
                                    const api::Target& result) = 0;
  virtual util::Status ChangeCommand(const util::Context& ctx, std::string_view project, std::string_view id,
                                     const api::Payload& data, const api::Target& result) = 0;

  virtual util::Status UpdateManyData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                      const api::Payload& query, const api::Payload& data,
                                      const api::Target& result) = 0;
  // `records` are the records to create.
  virtual util::Status SaveManyData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                    const api::Payload& records, const api::Target& result) = 0;
  virtual util::Status DeleteManyData(const util::Context& ctx, std::string_view project, std::string_view table_id,
                                      const api::Payload& query, const api::Target& result) = 0;

  // Calls the data interface `op_name` with `data`; the interface's answer.
  virtual util::Result<std::string> DataSourceProxy(const util::Context& ctx, std::string_view project,
                                                    std::string_view op_name, const api::Payload& data) = 0;
};

// The client over the platform API client `client`, shared with the rest of
// the service.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<api::Members> client);

}  // namespace computed::acquire
