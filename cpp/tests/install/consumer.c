/* A C program built against an installed vaduz_u the way a user builds one:
 * the public header and the shared library, nothing from the source tree.
 * Exits 0 when every check passes. */
#include <stdio.h>
#include <string.h>

#include <vaduz_u.h>

static int failures;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

int main(void) {
  static const char kQuery[] =
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers";
  char out[4096];
  char err[256];

  /* The CPU always has a backend; the accelerators never do. */
  CHECK(rt_device_available(0) == 1);
  CHECK(rt_device_available(1) == 0);
  CHECK(rt_device_available(2) == 0);

  err[0] = '\0';
  CHECK(relql_parse(kQuery, out, sizeof out, err, sizeof err) == 0);
  CHECK(err[0] == '\0');
  CHECK(strstr(out, "\"task_type\":\"binary_classification\"}") != NULL);
  CHECK(strstr(out, "\"entity_key\":{\"table\":\"customers\"") != NULL);

  /* Failures come back as a status and a message, never as a crash. */
  CHECK(relql_parse("PREDICT FROM", out, sizeof out, err, sizeof err) == 1);
  CHECK(strncmp(err, "RelQL syntax error at position 8", 32) == 0);
  CHECK(relql_parse(kQuery, out, 8, err, sizeof err) == 2);
  CHECK(strcmp(err, "output buffer too small for JSON AST") == 0);

  if (failures == 0) printf("vaduz_u consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
