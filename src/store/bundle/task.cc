/*
 * Moves both shared handles into the bundle, without extra reference counting.
 */
#include "store/bundle/task.h"

namespace computed::store {

Task NewTask(std::shared_ptr<sql::DB> db, std::shared_ptr<redis::Client> redis_db) {
  return Task{std::move(db), std::move(redis_db)};
}

}  // namespace computed::store
