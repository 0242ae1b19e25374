/*
 * Runs commands on a connection borrowed from the pool for the length of one call. The connection
 * goes back when the local variable is destroyed, after the result has been produced.
 */
#include "store/redis/single_client.h"

namespace computed::store::redis {

util::Result<Reply> SingleClient::Do(const util::Context& ctx, const Args& args) {
  auto connection = pool_.Acquire(ctx);
  if (!connection.ok()) return connection.error();
  return (*connection)->Run(ctx, args);
}

std::vector<util::Result<Reply>> SingleClient::RunBatch(const util::Context& ctx,
                                                        const std::vector<const Args*>& commands, bool transaction) {
  auto connection = pool_.Acquire(ctx);
  // The error is repeated for each command, so three commands yield three errors and callers can
  // still match results by index.
  if (!connection.ok()) return std::vector<util::Result<Reply>>(commands.size(), connection.error());
  return transaction ? (*connection)->RunTransaction(ctx, commands) : (*connection)->RunPipeline(ctx, commands);
}

}  // namespace computed::store::redis
