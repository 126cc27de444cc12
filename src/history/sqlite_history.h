// The history database in SQLite (write-ahead log, one committed insert per
// stored message).
#pragma once

#include <memory>
#include <string>

#include "history/history_store.h"

namespace gabbleton {

std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::string& path, DateTime now,
                                                std::string& report);

}  // namespace gabbleton
