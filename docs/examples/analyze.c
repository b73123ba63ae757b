/* analyze.c: check a RelQL query against a schema and read the result,
 * growing the output buffer when the document does not fit.
 *
 *   cc -std=c11 -I cpp/include docs/examples/analyze.c build/vaduz_u.so \
 *      -Wl,-rpath,"$PWD/build" -o analyze
 *   ./analyze
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vaduz_u.h"

static const char* kSchema =
    "{\"tables\": ["
    "  {\"name\": \"customers\", \"primary_key\": \"customer_id\","
    "   \"columns\": [{\"name\": \"customer_id\", \"type\": \"number\"}]},"
    "  {\"name\": \"orders\", \"primary_key\": \"order_id\", \"time_column\": \"ordered_at\","
    "   \"columns\": [{\"name\": \"order_id\", \"type\": \"number\"},"
    "                 {\"name\": \"ordered_at\", \"type\": \"datetime\"}]}],"
    " \"links\": [{\"from_table\": \"orders\", \"fk_column\": \"customer_id\","
    "              \"to_table\": \"customers\"}]}";

/* Runs relql_analyze; returns the document (to free) or NULL with the
 * message in err.  Return value 2 means "the buffer was too small": retry
 * with a larger one. */
static char* analyze(const char* query, const char* params, char* err, size_t err_len) {
  size_t size = 256;
  for (;;) {
    char* out = malloc(size);
    if (out == NULL) {
      snprintf(err, err_len, "out of memory");
      return NULL;
    }
    int rc = relql_analyze(query, kSchema, params, out, size, err, err_len);
    if (rc == 0) return out;
    free(out);
    if (rc != 2) return NULL;
    size *= 4;
  }
}

int main(void) {
  char err[512];
  const char* query =
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
      "WHERE customers.customer_id IN :ids";
  char* doc = analyze(query, "{\"ids\": [3, 5]}", err, sizeof err);
  if (doc == NULL) {
    fprintf(stderr, "analysis failed: %s\n", err);
    return 1;
  }
  /* The document is {"query":...,"task_type":"...","plan":{...}} on one
   * line; a host reads it with its JSON library.  The plan comes last. */
  printf("%zu bytes, ending %s\n", strlen(doc), strstr(doc, "\"plan\":"));
  free(doc);

  /* Errors name their stage: "syntax: ", "invalid: " or "schema: ". */
  if (analyze("PREDICT COUNT(visits.*) > 0 FROM customers", NULL, err, sizeof err) == NULL)
    printf("%s\n", err);
  if (relql_parse("PREDICT customers.age >", NULL, 0, err, sizeof err) != 0)
    printf("%s\n", err);
  char small[64];
  if (relql_parse("PREDICT customers.age > 1 AND customers.age < 9", small, sizeof small, err,
                  sizeof err) == 2)
    printf("%s; got %zu bytes: %s\n", err, strlen(small), small);
  return 0;
}
