/* vaduz_u.h - the C interface of vaduz_u.so, a CPU runtime for a relational
 * foundation model, its fine-tune heads, the RelQL predictive query language
 * and a time-respecting relational graph sampler.
 *
 * Rules that hold for every function below:
 *  - Handles (models, heads, graphs, adjacency indexes) are opaque pointers,
 *    released only by the matching *_free function; every free ignores null.
 *  - The caller owns every buffer it passes; the library keeps no pointer into
 *    caller memory after a call returns.
 *  - `err`/`err_len` come last (before a trailing f64 time where one exists).
 *    On failure a message is copied in: at most err_len - 1 bytes plus a
 *    terminating zero; nothing is written for a null pointer or zero length.
 *    The model family also zero-fills the rest of the buffer.
 *  - Failure values: null for a handle, 1 for a status, 2 for an output
 *    buffer that is too small.  No C++ exception ever crosses this interface.
 *  - Per-cell arrays are laid out sequence by sequence (index b*S + s).
 */
#ifndef VADUZ_U_H_
#define VADUZ_U_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VADUZ_C_API __attribute__((visibility("default")))
#else
#define VADUZ_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Model runtime
 * ====================================================================== */

/* Loads a safetensors checkpoint.  Returns a model handle, or null with the
 * message in err. */
VADUZ_C_API void* rt_model_load(const char* path, char* err, size_t err_len);
/* Destroys a model; null is ignored. */
VADUZ_C_API void rt_model_free(void* model);
/* Number of parameters: the sum over all loaded tensors of their element
 * counts (Q4 counts logical columns; companion scales do not count). */
VADUZ_C_API int64_t rt_model_num_params(void* model);
/* 1 when the device number (0 cpu, 1 mps, 2 cuda) has a backend, else 0. */
VADUZ_C_API int rt_device_available(int device);

/* -- forward entry points -- */

/* -- checkpoint writing -- */

/* Writes every tensor of the model as F32 safetensors (names sorted, header
 * padded to 8).  A model holding F16, I8 or Q4 tensors is refused before any
 * file is touched.  The file is replaced atomically: on failure the old file
 * (if any) is left as it was.  Returns 0, or 1 with the message in err. */
VADUZ_C_API int rt_model_save(void* model, const char* path, char* err, size_t err_len);

/* ======================================================================
 * Fine-tuning
 * ====================================================================== */

/* ======================================================================
 * Query language
 * ====================================================================== */

/* Parses the NUL-terminated RelQL `query` and copies its JSON description
 * (one line) into `out`, NUL-terminated.  Returns 0 on success; 1 when the
 * query is null or does not parse (message in err); 2 when `out` is null,
 * `out_len` is 0 ("output buffer too small") or the JSON does not fit with
 * its NUL (out then holds the truncated text, err "output buffer too small
 * for JSON AST"). */
VADUZ_C_API int relql_parse(const char* query, char* out, size_t out_len,
                            char* err, size_t err_len);

/* ======================================================================
 * Graph sampling
 * ====================================================================== */

/* -- compatible random generator -- */

/* out[i] = the first 64-bit value of a fresh generator seeded with seeds[i]
 * (a ChaCha12 stream identical to the rand library's StdRng, release 0.9.1,
 * seeded from a 64-bit integer).  Returns 0; with n = 0 the pointers are not
 * read.  Returns 1 for n < 0 or a null pointer with n > 0.  No error buffer. */
VADUZ_C_API int32_t rt_stdrng_first_u64_batch(const uint64_t* seeds, int32_t n,
                                              uint64_t* out);

/* -- relational graph -- */

/* Builds a graph of n_nodes rows (times: NaN = no time; cells; table_ids;
 * same_table_only flags; n_nodes entries each) and n_edges edges, edge k
 * running from parent edge_src[k] to child edge_dst[k] (both in
 * [0, n_nodes)); edge pointers are not read when n_edges = 0.  Every array is
 * copied.  Returns a graph handle, or null with the message in err. */
VADUZ_C_API void* rel_graph_build(int64_t n_nodes, const double* times,
                                  const int32_t* cells, const int32_t* table_ids,
                                  const uint8_t* same_table_only, int64_t n_edges,
                                  const int64_t* edge_src, const int64_t* edge_dst,
                                  char* err, size_t err_len);
/* Destroys a graph; null is ignored. */
VADUZ_C_API void rel_graph_free(void* graph);
/* Number of nodes, or 0 for a null handle. */
VADUZ_C_API int64_t rel_graph_n_nodes(void* graph);
/* Number of edges, or 0 for a null handle. */
VADUZ_C_API int64_t rel_graph_n_edges(void* graph);
/* Copies the children (which != 0) or parents (which = 0) adjacency into
 * indptr_out (n_nodes + 1 slots) and indices_out (n_edges slots).  Parent
 * groups are ascending by node number; child groups put timeless (NaN)
 * children first by node number, then the rest by time, ties by node number.
 * Returns 0, or 1 with the message in err. */
VADUZ_C_API int32_t rel_graph_adjacency(void* graph, int32_t which,
                                        int64_t* indptr_out, int64_t* indices_out,
                                        char* err, size_t err_len);

/* -- CSC adjacency -- */

/* Builds a time-sorted index of n_edges edges (sources[k] -> targets[k] at
 * times[k]) over source nodes [0, n_nodes); edges with another source are
 * dropped, targets are kept unchanged.  A NaN edge time counts as older than
 * every timed edge and is admitted at every cut-off.  The edge pointers are
 * not read when n_edges <= 0.  Returns an index handle, or null with the
 * message in err. */
VADUZ_C_API void* csc_build(int64_t n_nodes, int64_t n_edges, const int64_t* sources,
                            const int64_t* targets, const double* times,
                            char* err, size_t err_len);
/* Writes to out_child the targets of at most `limit` newest edges of `node`
 * whose time is not later than `time`, newest first, and their number to
 * *out_count (when out_count is not null).  A node outside the index or a
 * limit < 1 gives 0 targets; a NaN time imposes no cut-off.  Returns 0; 1 for
 * a null index; 2 for a null out_child with limit > 0.  The time comes last. */
VADUZ_C_API int32_t csc_children(void* index, int64_t node, int32_t limit,
                                 int64_t* out_child, int32_t* out_count,
                                 char* err, size_t err_len, double time);
/* Destroys an index; null is ignored. */
VADUZ_C_API void csc_free(void* index);

/* -- reference walk counts -- */

/* Runs n_walks uniform random walks of up to walk_length steps from start
 * over the CSR graph (indptr: n_nodes + 1 offsets into indices), drawing
 * from one generator seeded with `seed`, and writes to counts (n_nodes
 * entries) how many walk positions landed on each node that mask (n_nodes
 * bytes) marks.  The last step's destination is drawn but not counted.
 * Returns 0; returns 1 and writes nothing for invalid arguments or a
 * malformed adjacency (a negative first offset, decreasing offsets, or a
 * neighbour outside [0, n_nodes)).  No error buffer. */
VADUZ_C_API int32_t rt_reference_walk_counts(int32_t n_nodes, const int32_t* indptr,
                                             const int32_t* indices, int32_t start,
                                             const uint8_t* mask, uint64_t seed,
                                             int32_t n_walks, int32_t walk_length,
                                             int32_t* counts);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VADUZ_U_H_ */
