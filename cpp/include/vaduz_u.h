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
 *
 * Limits that protect the host from hostile input (each is an error with a
 * message, never a crash or an unbounded allocation):
 *  - checkpoint and head files: header at most 100 MB and inside the file;
 *    every tensor's offsets inside the data section and its byte count equal
 *    to what its dtype and shape need, so memory is bounded by the file size;
 *  - forward passes: B*S at most 2^31 - 1 cells ("batch is too large");
 *  - RelQL queries: at most 200 levels of nested parentheses, NOT, signs,
 *    CASE and calls, and expression trees at most 1000 deep ("expression
 *    nested too deeply");
 *  - JSON documents (schemas, parameters): at most 512 levels of nesting.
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

/* Chooses how the model's matrix products run, for every later forward
 * pass on it.  mode "exact" (the default): as loaded.  "int8" (I8 and Q4
 * checkpoints only): each product quantizes its input rows to 8 bits with
 * one scale per row and multiplies with exact integer dot products; results
 * stay bit-identical across instruction sets, thread counts and batches,
 * and close to, not equal to, exact mode.  Not while a pass runs on the
 * model.  Returns 0, or 1 with the message in err for an unknown mode or a
 * model whose weights are F32, BF16 or F16 (the message names the kind);
 * the model's precision is then unchanged. */
VADUZ_C_API int rt_model_set_precision(void* model, const char* mode, char* err, size_t err_len);

/* -- forward entry points -- */

/* All five run one forward pass over B sequences of S cell slots and return
 * 0, or 1 with the message in err.  They share the leading arguments:
 *   model      handle from rt_model_load (required);
 *   B, S       sequences and slots per sequence, both >= 1;
 *   node_ids, column_ids, table_ids, sem_types   int64, B*S each;
 *   parent_ids int64, B*S*5 (negative: no parent);
 *   is_padding, is_masked                        uint8, B*S each;
 *   number_values, datetime_values, boolean_values  float, B*S each;
 *   text_embeddings, column_name_embeddings      float, B*S*384 each;
 *   threads    bound on the threads of the block-level passes (<= 0: all).
 * Null arrays and a null model are rejected with a message.  device is 0
 * (cpu), 1 (mps) or 2 (cuda); only cpu runs.  Several host threads may call
 * these on one model at once; their passes take turns on the worker pool. */

/* out_values[b] (B floats) = sum of the predictions of sequence b's masked
 * cells (0 if none). */
VADUZ_C_API int rt_forward(void* model, int B, int S, const int64_t* node_ids,
                           const int64_t* parent_ids, const int64_t* column_ids,
                           const int64_t* table_ids, const uint8_t* is_padding,
                           const int64_t* sem_types, const uint8_t* is_masked,
                           const float* number_values, const float* datetime_values,
                           const float* boolean_values, const float* text_embeddings,
                           const float* column_name_embeddings, int threads,
                           float* out_values, char* err, size_t err_len);
/* rt_forward, plus, when out_text (B*384 floats) is not null, the sum of the
 * decoded text embeddings of each sequence's masked cells. */
VADUZ_C_API int rt_forward_ex(void* model, int B, int S, const int64_t* node_ids,
                              const int64_t* parent_ids, const int64_t* column_ids,
                              const int64_t* table_ids, const uint8_t* is_padding,
                              const int64_t* sem_types, const uint8_t* is_masked,
                              const float* number_values, const float* datetime_values,
                              const float* boolean_values, const float* text_embeddings,
                              const float* column_name_embeddings, int threads,
                              float* out_values, float* out_text, char* err, size_t err_len);
/* rt_forward on the given device ("bad device id" outside 0..2). */
VADUZ_C_API int rt_forward_device(void* model, int B, int S, const int64_t* node_ids,
                                  const int64_t* parent_ids, const int64_t* column_ids,
                                  const int64_t* table_ids, const uint8_t* is_padding,
                                  const int64_t* sem_types, const uint8_t* is_masked,
                                  const float* number_values, const float* datetime_values,
                                  const float* boolean_values, const float* text_embeddings,
                                  const float* column_name_embeddings, int threads,
                                  int device, float* out_values, char* err, size_t err_len);
/* out_tokens (B*S floats): the prediction of every slot, in the caller's
 * slot order, padding included. */
VADUZ_C_API int rt_forward_tokens_device(void* model, int B, int S, const int64_t* node_ids,
                                         const int64_t* parent_ids, const int64_t* column_ids,
                                         const int64_t* table_ids, const uint8_t* is_padding,
                                         const int64_t* sem_types, const uint8_t* is_masked,
                                         const float* number_values,
                                         const float* datetime_values,
                                         const float* boolean_values,
                                         const float* text_embeddings,
                                         const float* column_name_embeddings, int threads,
                                         int device, float* out_tokens, char* err,
                                         size_t err_len);
/* out_features (B*512 floats): per sequence, the sum of the final normalised
 * hidden states of its masked cells. */
VADUZ_C_API int rt_encode_targets_device(void* model, int B, int S, const int64_t* node_ids,
                                         const int64_t* parent_ids, const int64_t* column_ids,
                                         const int64_t* table_ids, const uint8_t* is_padding,
                                         const int64_t* sem_types, const uint8_t* is_masked,
                                         const float* number_values,
                                         const float* datetime_values,
                                         const float* boolean_values,
                                         const float* text_embeddings,
                                         const float* column_name_embeddings, int threads,
                                         int device, float* out_features, char* err,
                                         size_t err_len);

/* -- checkpoint writing -- */

/* Writes every tensor of the model as F32 safetensors (names sorted, header
 * padded to 8).  A model holding F16, I8 or Q4 tensors is refused before any
 * file is touched.  The file is replaced atomically: on failure the old file
 * (if any) is left as it was.  Returns 0, or 1 with the message in err. */
VADUZ_C_API int rt_model_save(void* model, const char* path, char* err, size_t err_len);

/* ======================================================================
 * Fine-tuning
 *
 * A head maps 512-wide feature rows (e.g. from rt_encode_targets_device) to
 * one score (task 0 binary, 1 regression, 3 ranking) or one logit per class
 * (task 2 multiclass); no link function is applied.  Training entry points
 * check their arguments and then fail: this build has no training backend.
 * ====================================================================== */

/* A head that reproduces the model's number decoder (tasks 0, 1, 3), or for
 * multiclass n_outputs logits scoring the decoded text against each class
 * embedding (n_outputs x 384 floats; null gives an all-zero head).  Returns a
 * head handle, or null with the message in err. */
VADUZ_C_API void* rt_finetune_head_create(void* model, int32_t task, int32_t n_outputs,
                                          const float* class_embeddings, char* err,
                                          size_t err_len);
/* Reads a head file.  Returns a head handle, or null with the message. */
VADUZ_C_API void* rt_finetune_head_load(const char* path, char* err, size_t err_len);
/* Writes a head file, replacing `path` atomically.  Returns 0, or 1. */
VADUZ_C_API int rt_finetune_head_save(void* head, const char* path, char* err, size_t err_len);
/* Destroys a head; null is ignored. */
VADUZ_C_API void rt_finetune_head_free(void* head);
/* Outputs per row, or 0 for null. */
VADUZ_C_API int32_t rt_finetune_head_outputs(void* head);
/* Task number 0..3, or -1 for null. */
VADUZ_C_API int32_t rt_finetune_head_task(void* head);
/* Rewrites the head to read (x - mean) / std; mean and std hold 512 floats,
 * every std finite and > 0, every mean finite.  Returns 0, or 1 with the head
 * unchanged. */
VADUZ_C_API int rt_finetune_head_reparameterize_standardized(void* head, const float* mean,
                                                             const float* std, char* err,
                                                             size_t err_len);
/* Writes rows x outputs values (row-major) to out from rows x 512 features.
 * Returns 0, or 1 with out untouched. */
VADUZ_C_API int rt_finetune_head_predict(void* head, int32_t rows, const float* features,
                                         float* out, char* err, size_t err_len);
/* Head training.  Result slots may be null; they are written only on success.
 * Returns 1: "Metal fine-tuning backend was not compiled". */
VADUZ_C_API int rt_finetune_head_fit_metal(void* head, int32_t rows, const float* features,
                                           const float* targets, const int32_t* labels,
                                           int32_t extra, int32_t epochs, float learning_rate,
                                           float weight_decay, float* loss_before,
                                           float* loss_after, double* seconds, char* err,
                                           size_t err_len);
/* Full-model training step, micro-batch and gradient check over a batch given
 * as for rt_forward.  Result slots may be null; they are written only on
 * success.  Return 1: "full-model Metal fine-tuning backend was not compiled"
 * once the model and the batch arguments have been checked. */
VADUZ_C_API int rt_model_finetune_step_metal(
    void* model, int32_t B, int32_t S, const int64_t* node_ids, const int64_t* parent_ids,
    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
    const float* datetime_values, const float* boolean_values, const float* text_embeddings,
    const float* column_name_embeddings, float learning_rate, float weight_decay,
    float grad_clip, float* loss, float* grad_norm, int64_t* step, double* seconds, char* err,
    size_t err_len);
VADUZ_C_API int rt_model_finetune_microbatch_metal(
    void* model, int32_t B, int32_t S, const int64_t* node_ids, const int64_t* parent_ids,
    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
    const float* datetime_values, const float* boolean_values, const float* text_embeddings,
    const float* column_name_embeddings, float learning_rate, float weight_decay,
    float grad_clip, int32_t apply_update, float* loss, float* grad_norm, int64_t* step,
    int32_t* accumulated, int32_t* applied, double* seconds, char* err, size_t err_len);
VADUZ_C_API int rt_model_finetune_gradient_check_metal(
    void* model, int32_t B, int32_t S, const int64_t* node_ids, const int64_t* parent_ids,
    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
    const float* datetime_values, const float* boolean_values, const float* text_embeddings,
    const float* column_name_embeddings, float tolerance, float* max_abs_error,
    float* max_rel_error, int32_t* checked, char* err, size_t err_len);
/* Optimizer state files.  Return 1: "full-model Metal fine-tuning backend was
 * not compiled" once the arguments have been checked. */
VADUZ_C_API int rt_model_finetune_optimizer_save(void* model, const char* path, char* err,
                                                 size_t err_len);
VADUZ_C_API int rt_model_finetune_optimizer_load(void* model, const char* path, char* err,
                                                 size_t err_len);
/* Drops the model's optimizer state; null is ignored.  Always succeeds. */
VADUZ_C_API void rt_model_finetune_reset_optimizer(void* model);
/* 1 when full-model fine-tuning can run; 0 in this build. */
VADUZ_C_API int rt_full_finetune_available(void);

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

/* Checks the NUL-terminated RelQL `query` against a database schema (JSON),
 * binds its parameters (a JSON object; null means none) and copies one JSON
 * document {"query":...,"task_type":...,"plan":...} into `out`,
 * NUL-terminated.  Returns 0 on success; 1 when the analysis fails, with err
 * starting "syntax: ", "invalid: " or "schema: " (a bad schema is reported
 * first) and `out` untouched; 2 for an output buffer that is missing or too
 * small, exactly as relql_parse. */
VADUZ_C_API int relql_analyze(const char* query, const char* schema_json,
                              const char* params_json, char* out, size_t out_len,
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
 * copied.  At most 2^31 - 1 nodes and as many edges (the graph stores node
 * numbers and edge offsets in 32 bits).
 * Returns a graph handle, or null with the message in err. */
VADUZ_C_API void* rel_graph_build(int64_t n_nodes, const double* times,
                                  const int32_t* cells, const int32_t* table_ids,
                                  const uint8_t* same_table_only, int64_t n_edges,
                                  const int64_t* edge_src, const int64_t* edge_dst,
                                  char* err, size_t err_len);
/* rel_graph_build with 32-bit edge endpoints: the same checks, messages and
 * graph, from half the bytes of edges. */
VADUZ_C_API void* rel_graph_build_i32(int64_t n_nodes, const double* times,
                                      const int32_t* cells, const int32_t* table_ids,
                                      const uint8_t* same_table_only, int64_t n_edges,
                                      const int32_t* edge_src, const int32_t* edge_dst,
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

/* -- context assembly -- */

/* Assembles the context of row `target` at cut-off `time` (NaN: only rows
 * without a time are admitted by walks and the pool): a reproducible,
 * time-respecting set of rows bounded by the cell budgets.  mask is null (no
 * walks, unfiltered pool) or has n_nodes entries; the pool is the node range
 * [pool_start, pool_start + pool_size), ignored when pool_size <= 0.  On
 * success writes the c rows in the order they entered to out_nodes, 1 to
 * out_flags[i] when row i entered during the target's own expansion (else
 * 0), c to *out_count, and returns 0.  Returns 1 with the message in err for
 * a null handle or output, max_nodes <= 0, a target or pool range outside the
 * graph, or a context larger than max_nodes (then nothing is written).  The
 * time comes last. */
VADUZ_C_API int32_t rel_graph_assemble(void* graph, int64_t target, const uint8_t* mask,
                                       int32_t max_context_cells, int32_t max_seed_cells,
                                       int32_t max_children, int32_t num_walks,
                                       int32_t walk_length, uint64_t seed,
                                       uint8_t recent_first, int64_t pool_start,
                                       int64_t pool_size, int64_t* out_nodes,
                                       uint8_t* out_flags, int32_t max_nodes,
                                       int32_t* out_count, char* err, size_t err_len,
                                       double time);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VADUZ_U_H_ */
