/*
 * Logs each statement as an argument, so its percent signs stay literal.
 */
#include "store/sql/statement_log.h"

#include "log/logger.h"

namespace computed::store::sql {

void StatementLog::start_query(const std::string& query) { log::Infof("[sql] %s", query); }

}  // namespace computed::store::sql
