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

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VADUZ_U_H_ */
