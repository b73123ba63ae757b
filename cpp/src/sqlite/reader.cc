// Rows of one query read straight into per-column arrays.
//
// The host's own sqlite3 driver builds a tuple per row and an object per
// value; at a hundred million rows that is most of the load.  Here each
// chunk of rows lands in flat arrays (kind, integer, double, text index)
// and each distinct text of the chunk is stored once, so the host makes
// one object per distinct text per chunk and none per row.
//
// The values are exactly what the driver would give: integers as 64-bit,
// doubles as stored, texts and blobs byte for byte.  The driver refuses a
// text that is not valid UTF-8 at the row that holds it; so does this
// reader (vzsql_bad_text), with Python's own strict decoding rules.
#include "vaduz_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Python's strict UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF (the driver decodes with exactly these rules).
bool valid_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    unsigned c1 = s[i + 1];
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The distinct texts and blobs of one column within one chunk, numbered in
// the order they first occur.  Open addressing over indexes into `offsets`.
class Distinct {
 public:
  void clear() {
    offsets_.assign(1, 0);
    bytes_.clear();
    kinds_.clear();
    hashes_.clear();
    std::fill(slots_.begin(), slots_.end(), -1);
  }

  // The id of (kind, bytes); `is_new` says whether it was just added.
  int32_t find_or_add(uint8_t kind, const char* p, size_t n, bool* is_new) {
    if (slots_.empty()) slots_.assign(1024, -1);
    size_t h = std::hash<std::string_view>{}(std::string_view(p, n)) ^ kind;
    size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      int32_t id = slots_[s];
      if (id < 0) break;
      if (hashes_[id] == h && kinds_[id] == kind &&
          size_t(offsets_[id + 1] - offsets_[id]) == n &&
          (n == 0 || std::memcmp(bytes_.data() + offsets_[id], p, n) == 0)) {
        *is_new = false;
        return id;
      }
    }
    int32_t id = int32_t(kinds_.size());
    bytes_.append(p, n);
    offsets_.push_back(int64_t(bytes_.size()));
    kinds_.push_back(kind);
    hashes_.push_back(h);
    if (2 * kinds_.size() > slots_.size()) {
      rehash(2 * slots_.size());
    } else {
      place(id);
    }
    *is_new = true;
    return id;
  }

  // Forgets the last value added (a text refused after it was stored).
  void drop_last() {
    kinds_.pop_back();
    hashes_.pop_back();
    offsets_.pop_back();
    bytes_.resize(size_t(offsets_.back()));
    rehash(slots_.size());
  }

  int64_t size() const { return int64_t(kinds_.size()); }
  const int64_t* offsets() const { return offsets_.data(); }
  const char* bytes() const { return bytes_.data(); }

 private:
  void place(int32_t id) {
    size_t mask = slots_.size() - 1;
    size_t s = hashes_[id] & mask;
    while (slots_[s] >= 0) s = (s + 1) & mask;
    slots_[s] = id;
  }
  void rehash(size_t cap) {
    slots_.assign(cap, -1);
    for (int32_t id = 0; id < int32_t(kinds_.size()); ++id) place(id);
  }

  std::vector<int64_t> offsets_{0};
  std::string bytes_;
  std::vector<uint8_t> kinds_;
  std::vector<size_t> hashes_;
  std::vector<int32_t> slots_;
};

struct Column {
  uint32_t kinds = 0;
  std::vector<uint8_t> types;
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<int32_t> ids;
  Distinct distinct;
};

}  // namespace

struct vzsql_reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int status = SQLITE_OK;
  bool done = false;
  std::string message;
  std::vector<Column> cols;
  int bad_col = -1;
  std::string bad_bytes;

  void fail(int code) {
    status = code;
    const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    message = m != nullptr ? m : sqlite3_errstr(code);
  }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads one row's values into position i; false when a text is refused.
bool read_row(vzsql_reader* r, size_t i) {
  sqlite3_stmt* st = r->stmt;
  for (size_t c = 0; c < r->cols.size(); ++c) {
    Column& col = r->cols[c];
    int t = sqlite3_column_type(st, int(c));
    col.types[i] = uint8_t(t);
    col.ints[i] = 0;
    col.reals[i] = kNaN;
    col.ids[i] = -1;
    switch (t) {
      case SQLITE_INTEGER: {
        int64_t v = sqlite3_column_int64(st, int(c));
        col.ints[i] = v;
        col.reals[i] = double(v);
        break;
      }
      case SQLITE_FLOAT:
        col.reals[i] = sqlite3_column_double(st, int(c));
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        // The pointer first, then the size: SQLite's documented order.
        const char* p = t == SQLITE_TEXT
                            ? reinterpret_cast<const char*>(sqlite3_column_text(st, int(c)))
                            : static_cast<const char*>(sqlite3_column_blob(st, int(c)));
        size_t n = size_t(sqlite3_column_bytes(st, int(c)));
        if (p == nullptr && n != 0) throw std::bad_alloc();
        if (p == nullptr) p = "";
        bool is_new = false;
        int32_t id = col.distinct.find_or_add(uint8_t(t), p, n, &is_new);
        if (is_new && t == SQLITE_TEXT &&
            !valid_utf8(reinterpret_cast<const unsigned char*>(p), n)) {
          col.distinct.drop_last();
          r->bad_col = int(c);
          r->bad_bytes.assign(p, strnlen(p, n));
          return false;
        }
        col.ids[i] = id;
        break;
      }
      default:
        break;
    }
  }
  // Only a row read whole counts towards the kinds of the chunk.
  for (Column& col : r->cols) col.kinds |= 1u << col.types[i];
  return true;
}

int step(vzsql_reader* r, int64_t max_rows, int64_t* rows) {
  *rows = 0;
  if (r->stmt == nullptr || r->bad_col >= 0) return r->status;
  if (r->done) return SQLITE_DONE;
  if (r->status != SQLITE_OK && r->status != SQLITE_ROW) return r->status;
  // Text indexes are 32-bit; no chunk needs more rows than this.
  size_t cap = size_t(std::clamp<int64_t>(max_rows, 1, int64_t(1) << 24));
  for (Column& col : r->cols) {
    col.kinds = 0;
    col.types.resize(cap);
    col.ints.resize(cap);
    col.reals.resize(cap);
    col.ids.resize(cap);
    col.distinct.clear();
  }
  // One lock for the chunk: another thread on the same connection cannot
  // slip in between a failed step and its message.
  sqlite3_mutex* mu = sqlite3_db_mutex(r->db);
  sqlite3_mutex_enter(mu);
  size_t i = 0;
  int rc = SQLITE_ROW;
  try {
    for (; i < cap; ++i) {
      rc = sqlite3_step(r->stmt);
      if (rc != SQLITE_ROW) break;
      if (!read_row(r, i)) {
        rc = SQLITE_ROW;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  if (rc == SQLITE_DONE) {
    r->done = true;
    r->status = SQLITE_DONE;
  } else if (rc == SQLITE_NOMEM && r->message.empty()) {
    r->status = SQLITE_NOMEM;
    r->message = "out of memory";
  } else if (rc != SQLITE_ROW) {
    r->fail(sqlite3_extended_errcode(r->db));
    if (r->status == SQLITE_OK || r->status == SQLITE_ROW || r->status == SQLITE_DONE)
      r->status = rc;
  } else {
    r->status = SQLITE_ROW;
  }
  sqlite3_mutex_leave(mu);
  *rows = int64_t(i);
  return r->status;
}

const Column* column(const vzsql_reader* r, int col) {
  if (r == nullptr || col < 0 || size_t(col) >= r->cols.size()) return nullptr;
  return &r->cols[size_t(col)];
}

}  // namespace

extern "C" {

vzsql_reader* vzsql_open(void* db, const char* sql) {
  vzsql_reader* r = new (std::nothrow) vzsql_reader;
  if (r == nullptr) return nullptr;
  try {
    r->db = static_cast<sqlite3*>(db);
    if (r->db == nullptr || sql == nullptr) {
      r->status = SQLITE_MISUSE;
      r->message = "no connection or no query";
      return r;
    }
    sqlite3_mutex* mu = sqlite3_db_mutex(r->db);
    sqlite3_mutex_enter(mu);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(r->db, sql, -1, &r->stmt, &tail);
    if (rc != SQLITE_OK) {
      r->fail(sqlite3_extended_errcode(r->db));
      if (r->status == SQLITE_OK) r->status = rc;
    } else if (r->stmt == nullptr) {
      r->status = SQLITE_MISUSE;
      r->message = "the query is empty";
    } else {
      r->cols.resize(size_t(sqlite3_column_count(r->stmt)));
    }
    sqlite3_mutex_leave(mu);
  } catch (const std::bad_alloc&) {
    r->status = SQLITE_NOMEM;
    r->message = "out of memory";
  }
  return r;
}

static int bound(vzsql_reader* r, int rc) {
  if (rc != SQLITE_OK) r->fail(rc);
  return rc;
}

int vzsql_bind_null(vzsql_reader* r, int i) {
  if (r == nullptr || r->stmt == nullptr) return SQLITE_MISUSE;
  return bound(r, sqlite3_bind_null(r->stmt, i));
}

int vzsql_bind_int64(vzsql_reader* r, int i, int64_t v) {
  if (r == nullptr || r->stmt == nullptr) return SQLITE_MISUSE;
  return bound(r, sqlite3_bind_int64(r->stmt, i, sqlite3_int64(v)));
}

int vzsql_bind_double(vzsql_reader* r, int i, double v) {
  if (r == nullptr || r->stmt == nullptr) return SQLITE_MISUSE;
  return bound(r, sqlite3_bind_double(r->stmt, i, v));
}

int vzsql_bind_text(vzsql_reader* r, int i, const char* v, int64_t n) {
  if (r == nullptr || r->stmt == nullptr) return SQLITE_MISUSE;
  return bound(r, sqlite3_bind_text64(r->stmt, i, v == nullptr ? "" : v, sqlite3_uint64(n),
                                      SQLITE_TRANSIENT, SQLITE_UTF8));
}

int vzsql_status(const vzsql_reader* r) { return r == nullptr ? SQLITE_NOMEM : r->status; }

const char* vzsql_errmsg(const vzsql_reader* r) {
  return r == nullptr ? "out of memory" : r->message.c_str();
}

int vzsql_columns(const vzsql_reader* r) { return r == nullptr ? 0 : int(r->cols.size()); }

const char* vzsql_column_name(const vzsql_reader* r, int col) {
  if (column(r, col) == nullptr || r->stmt == nullptr) return nullptr;
  return sqlite3_column_name(r->stmt, col);
}

int vzsql_step(vzsql_reader* r, int64_t max_rows, int64_t* rows) {
  int64_t dummy = 0;
  if (rows == nullptr) rows = &dummy;
  if (r == nullptr) {
    *rows = 0;
    return SQLITE_NOMEM;
  }
  return step(r, max_rows, rows);
}

int vzsql_bad_text(const vzsql_reader* r) { return r == nullptr ? -1 : r->bad_col; }

const char* vzsql_bad_bytes(const vzsql_reader* r) {
  return r == nullptr ? "" : r->bad_bytes.c_str();
}

uint32_t vzsql_kinds(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? 0 : c->kinds;
}

const uint8_t* vzsql_types(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->types.data();
}

const int64_t* vzsql_ints(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->ints.data();
}

const double* vzsql_reals(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->reals.data();
}

const int32_t* vzsql_ids(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->ids.data();
}

int64_t vzsql_distinct(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? 0 : c->distinct.size();
}

const int64_t* vzsql_offsets(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->distinct.offsets();
}

const char* vzsql_bytes(const vzsql_reader* r, int col) {
  const Column* c = column(r, col);
  return c == nullptr ? nullptr : c->distinct.bytes();
}

void vzsql_close(vzsql_reader* r) {
  if (r == nullptr) return;
  if (r->stmt != nullptr) sqlite3_finalize(r->stmt);
  delete r;
}

const void* vzsql_sqlite_symbol(void) {
  return reinterpret_cast<const void*>(&sqlite3_libversion);
}

}  // extern "C"
