#pragma once

// The store's schema: the creation batch, the additive column migrations and the indexes that
// follow them. Internal to the store.

#include "core/result.h"
#include "store/sqlite.h"

namespace tq::db {

// Brings an open connection to the current schema. Safe to run at every open: what exists is
// left alone and migrations whose column is already there are skipped. An empty file being built
// gets the creation batch alone, which already holds every migrated column.
enum class FileAge { existing, empty };
Status apply_schema(sqlite::Connection& conn, FileAge age = FileAge::existing);

}  // namespace tq::db
