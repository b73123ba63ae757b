/* vaduz_sqlite.so: the rows of one SQLite query read straight into column
   arrays, for the Python host (no tuple per row, no object per value).

   Rules:
   - The caller passes an open sqlite3 connection of its own (the same one
     its other queries use), so a read sees that connection's transaction
     and snapshot.  This library never opens, closes or begins anything.
   - A reader is an opaque handle; vzsql_close() ignores null.
   - Column buffers belong to the reader and stay valid until its next
     vzsql_step() or vzsql_close().
   - Result codes are SQLite's own (SQLITE_ROW, SQLITE_DONE, or an error
     code); the message of the last failure is vzsql_errmsg().
   - Kinds use SQLite's fundamental type numbers: 1 integer, 2 float,
     3 text, 4 blob, 5 null. */
#ifndef VADUZ_SQLITE_H
#define VADUZ_SQLITE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VADUZ_SQLITE_API __attribute__((visibility("default")))

typedef struct vzsql_reader vzsql_reader;

/* Prepares `sql` on the connection `db` (a sqlite3*).  Always returns a
   reader (null only when even that cannot be allocated); on failure its
   vzsql_status() is the error code and vzsql_errmsg() the message. */
VADUZ_SQLITE_API vzsql_reader* vzsql_open(void* db, const char* sql);

/* Binds parameter `i` (1-based) before the first step; SQLite's code. */
VADUZ_SQLITE_API int vzsql_bind_null(vzsql_reader* r, int i);
VADUZ_SQLITE_API int vzsql_bind_int64(vzsql_reader* r, int i, int64_t v);
VADUZ_SQLITE_API int vzsql_bind_double(vzsql_reader* r, int i, double v);
VADUZ_SQLITE_API int vzsql_bind_text(vzsql_reader* r, int i, const char* v, int64_t n);

/* The reader's state: 0 (SQLITE_OK) before the first step, then the last
   step's code. */
VADUZ_SQLITE_API int vzsql_status(const vzsql_reader* r);
VADUZ_SQLITE_API const char* vzsql_errmsg(const vzsql_reader* r);
VADUZ_SQLITE_API int vzsql_columns(const vzsql_reader* r);
VADUZ_SQLITE_API const char* vzsql_column_name(const vzsql_reader* r, int col);

/* Reads up to `max_rows` rows into the column buffers and writes how many
   to *rows.  Returns SQLITE_ROW when more rows may follow, SQLITE_DONE at
   the end, or an error code (the rows read before it are in the buffers).
   A text that is not valid UTF-8 stops the chunk before its row: the code
   is then SQLITE_ROW with vzsql_bad_text() set (column, else -1). */
VADUZ_SQLITE_API int vzsql_step(vzsql_reader* r, int64_t max_rows, int64_t* rows);
VADUZ_SQLITE_API int vzsql_bad_text(const vzsql_reader* r);
/* The bytes of that text as SQLite gives them, zero-terminated. */
VADUZ_SQLITE_API const char* vzsql_bad_bytes(const vzsql_reader* r);

/* Per column of the last chunk: which kinds occur (bit 1 << kind), each
   row's kind, its integer (0 unless an integer), its number as a double
   (NaN for null, text and blob) and its index into the chunk's distinct
   texts and blobs (-1 for the others); distinct values are numbered in
   the order they first occur, their bytes at offsets[id] .. offsets[id+1]. */
VADUZ_SQLITE_API uint32_t vzsql_kinds(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const uint8_t* vzsql_types(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const int64_t* vzsql_ints(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const double* vzsql_reals(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const int32_t* vzsql_ids(const vzsql_reader* r, int col);
VADUZ_SQLITE_API int64_t vzsql_distinct(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const int64_t* vzsql_offsets(const vzsql_reader* r, int col);
VADUZ_SQLITE_API const char* vzsql_bytes(const vzsql_reader* r, int col);

/* Finalizes the statement; the connection stays as it was. */
VADUZ_SQLITE_API void vzsql_close(vzsql_reader* r);

/* The address of the sqlite3_libversion this library calls: a host checks
   that its own connection comes from the same SQLite before passing it. */
VADUZ_SQLITE_API const void* vzsql_sqlite_symbol(void);

#ifdef __cplusplus
}
#endif
#endif
