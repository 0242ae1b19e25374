#pragma once

#include "store/sql/soci.h"

namespace computed::store::sql {

// Writes every statement a session runs to the process-wide log at info
// level.
class StatementLog : public soci::logger_impl {
 public:
  void start_query(const std::string& query) override;

 private:
  soci::logger_impl* do_clone() const override { return new StatementLog; }
};

}  // namespace computed::store::sql
