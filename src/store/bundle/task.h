#pragma once

#include <memory>

namespace computed::store {

namespace redis {
class Client;
}
namespace sql {
class DB;
}

// The store bundle of the model layer: the SQL handle and the Redis handle,
// built once at start-up and shared by the computation and supervision
// services.
struct Task {
  std::shared_ptr<sql::DB> DB;
  std::shared_ptr<redis::Client> RedisDB;
};

Task NewTask(std::shared_ptr<sql::DB> db, std::shared_ptr<redis::Client> redis_db);

}  // namespace computed::store
