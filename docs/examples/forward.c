/* forward.c: load a checkpoint and run one forward pass through the C
 * interface of vaduz_u.so.
 *
 *   cc -std=c11 -I cpp/include docs/examples/forward.c build/vaduz_u.so \
 *      -Wl,-rpath,"$PWD/build" -o forward
 *   ./forward model.safetensors
 *
 * The batch holds two sequences of four cell slots.  Each sequence is the
 * context of one customer: the customer's row (age, premium flag) and the
 * rows of their orders, which refer to the customer.  The amount of one order
 * per sequence is masked: that is the value the model predicts.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vaduz_u.h"

enum { B = 2, S = 4, N = B * S, PARENTS = 5, EMBED = 384 };
enum { NUMBER = 0, TEXT = 1, DATETIME = 2, BOOLEAN = 3 };       /* semantic types */
enum { AGE = 1, PREMIUM = 2, AMOUNT = 3 };                      /* column ids */
enum { CUSTOMERS = 0, ORDERS = 1 };                             /* table ids */

/* The twelve per-cell arrays, slot b * S + s. */
static int64_t node_ids[N], parent_ids[N * PARENTS], column_ids[N], table_ids[N], sem_types[N];
static uint8_t is_padding[N], is_masked[N];
static float number_values[N], datetime_values[N], boolean_values[N];
static float text_embeddings[N * EMBED], column_name_embeddings[N * EMBED];

/* One cell: row `node` (whose foreign key points at `parent`, or -1), its
 * column, table, semantic type and value. */
static void cell(int slot, int64_t node, int64_t parent, int64_t column, int64_t table,
                 int sem, float value, int masked) {
  node_ids[slot] = node;
  for (int p = 0; p < PARENTS; ++p) parent_ids[slot * PARENTS + p] = p == 0 ? parent : -1;
  column_ids[slot] = column;
  table_ids[slot] = table;
  sem_types[slot] = sem;
  is_masked[slot] = (uint8_t)masked;
  if (sem == NUMBER) number_values[slot] = value;
  if (sem == BOOLEAN) boolean_values[slot] = value;
  /* A host embeds each column's name with a sentence encoder; this stand-in
   * gives every column a fixed pattern of its own. */
  for (int d = 0; d < EMBED; ++d)
    column_name_embeddings[slot * EMBED + d] = (float)((d * 7 + column * 13) % 17 - 8) / 64.0f;
}

static void padding(int slot) {
  for (int p = 0; p < PARENTS; ++p) parent_ids[slot * PARENTS + p] = -1;
  is_padding[slot] = 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CHECKPOINT\n", argv[0]);
    return 2;
  }
  char err[256];
  void* model = rt_model_load(argv[1], err, sizeof err);
  if (model == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], err);
    return 1;
  }
  printf("parameters: %lld\n", (long long)rt_model_num_params(model));

  /* Sequence 0: customer 10 (age and flag standardised by the host) and
   * order 20, whose amount is to be predicted; the last slot is empty. */
  cell(0, 10, -1, AGE, CUSTOMERS, NUMBER, 0.8f, 0);
  cell(1, 10, -1, PREMIUM, CUSTOMERS, BOOLEAN, 1.0f, 0);
  cell(2, 20, 10, AMOUNT, ORDERS, NUMBER, 0.0f, 1);
  padding(3);
  /* Sequence 1: customer 11 with a known order 22 and a masked order 21. */
  cell(4, 11, -1, AGE, CUSTOMERS, NUMBER, -0.9f, 0);
  cell(5, 11, -1, PREMIUM, CUSTOMERS, BOOLEAN, 0.0f, 0);
  cell(6, 21, 11, AMOUNT, ORDERS, NUMBER, 0.0f, 1);
  cell(7, 22, 11, AMOUNT, ORDERS, NUMBER, 1.3f, 0);

  float predicted[B];
  int threads = 0; /* all hardware threads */
  if (rt_forward(model, B, S, node_ids, parent_ids, column_ids, table_ids, is_padding,
                 sem_types, is_masked, number_values, datetime_values, boolean_values,
                 text_embeddings, column_name_embeddings, threads, predicted, err,
                 sizeof err) != 0) {
    fprintf(stderr, "forward pass failed: %s\n", err);
    rt_model_free(model);
    return 1;
  }
  for (int b = 0; b < B; ++b) printf("sequence %d: %.6f\n", b, predicted[b]);

  /* Failures come back as a status and a message; nothing is thrown. */
  if (rt_forward_device(model, B, S, node_ids, parent_ids, column_ids, table_ids, is_padding,
                        sem_types, is_masked, number_values, datetime_values, boolean_values,
                        text_embeddings, column_name_embeddings, threads, 1 /* mps */,
                        predicted, err, sizeof err) != 0)
    printf("device 1: %s\n", err);

  rt_model_free(model);
  return 0;
}
