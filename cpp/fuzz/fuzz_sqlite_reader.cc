// The SQLite column reader over a user's file: any bytes, read as a database
// image, never crash the reader, and whatever it reads keeps its promises
// (kinds match the per-row types, text indexes name stored distinct values,
// texts are valid UTF-8, integers read back as their doubles).
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vaduz_sqlite.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

std::string quoted(const char* name) {
  std::string out = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  return out + "\"";
}

// Reads every column of `sql` in chunks of three rows, checking each chunk.
void read_all(sqlite3* db, const std::string& sql) {
  vzsql_reader* r = vzsql_open(db, sql.c_str());
  if (r == nullptr) return;
  const int cols = vzsql_columns(r);
  for (int guard = 0; guard < 10000 && (vzsql_status(r) == SQLITE_OK ||
                                        vzsql_status(r) == SQLITE_ROW); ++guard) {
    int64_t rows = -1;
    const int rc = vzsql_step(r, 3, &rows);
    check(rows >= 0 && rows <= 3, "row count within the chunk");
    for (int c = 0; c < cols && rows > 0; ++c) {
      const uint32_t kinds = vzsql_kinds(r, c);
      const uint8_t* types = vzsql_types(r, c);
      const int64_t* ints = vzsql_ints(r, c);
      const double* reals = vzsql_reals(r, c);
      const int32_t* ids = vzsql_ids(r, c);
      const int64_t distinct = vzsql_distinct(r, c);
      const int64_t* off = vzsql_offsets(r, c);
      uint32_t seen = 0;
      for (int64_t i = 0; i < rows; ++i) {
        const int t = types[i];
        check(t >= SQLITE_INTEGER && t <= SQLITE_NULL, "a kind SQLite knows");
        seen |= 1u << t;
        if (t == SQLITE_INTEGER) check(reals[i] == static_cast<double>(ints[i]), "int as double");
        if (t == SQLITE_NULL) check(std::isnan(reals[i]) && ids[i] == -1, "null reads as none");
        if (t == SQLITE_TEXT || t == SQLITE_BLOB) {
          check(ids[i] >= 0 && ids[i] < distinct, "index of a distinct value");
          check(off[ids[i]] <= off[ids[i] + 1], "offsets ascend");
        }
      }
      check(seen == kinds, "kinds are the rows' kinds");
    }
    if (rc != SQLITE_ROW || vzsql_bad_text(r) >= 0) break;
  }
  vzsql_errmsg(r);
  vzsql_close(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  // SQLite takes the image in its own allocation, and frees it on close.
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(size == 0 ? 1 : size));
  if (image == nullptr) {
    sqlite3_close(db);
    return 0;
  }
  if (size > 0) std::memcpy(image, data, size);
  if (sqlite3_deserialize(db, "main", image, static_cast<sqlite3_int64>(size),
                          static_cast<sqlite3_int64>(size),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  // A damaged schema can make a statement loop for long: bound the work.
  int work = 0;
  sqlite3_progress_handler(
      db, 1000, [](void* n) { return ++*static_cast<int*>(n) > 20000 ? 1 : 0; }, &work);
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW && tables.size() < 8) {
      const unsigned char* name = sqlite3_column_text(st, 0);
      if (name != nullptr) tables.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  sqlite3_finalize(st);
  read_all(db, "SELECT * FROM sqlite_master");
  for (const std::string& t : tables) {
    read_all(db, "SELECT * FROM " + quoted(t.c_str()));
    read_all(db, "SELECT *, typeof(1), CAST(rowid AS TEXT) FROM " + quoted(t.c_str()) +
                     " ORDER BY 1");
  }
  read_all(db, "SELECT ?, nope");  // a statement that does not prepare
  read_all(db, "");                // nor does an empty one
  sqlite3_close(db);
  return 0;
}

namespace {

// As a careless host calls it: no reader, no connection, columns past the
// end.  Each answers with its failure value, never a crash.
[[maybe_unused]] const bool kNullsChecked = [] {
  int64_t rows = 7;
  check(vzsql_step(nullptr, 3, &rows) != SQLITE_ROW && rows == 0, "step of no reader");
  check(vzsql_columns(nullptr) == 0 && vzsql_kinds(nullptr, 0) == 0, "no columns");
  check(vzsql_types(nullptr, 0) == nullptr && vzsql_distinct(nullptr, 0) == 0, "no arrays");
  vzsql_close(nullptr);
  vzsql_reader* r = vzsql_open(nullptr, "SELECT 1");
  check(r != nullptr && vzsql_status(r) == SQLITE_MISUSE, "no connection is misuse");
  check(vzsql_step(r, 3, nullptr) == SQLITE_MISUSE, "a failed reader stays failed");
  check(vzsql_ints(r, -1) == nullptr && vzsql_column_name(r, 5) == nullptr, "no such column");
  check(vzsql_bind_int64(r, 1, 5) == SQLITE_MISUSE, "nothing to bind to");
  vzsql_close(r);
  return true;
}();

}  // namespace
