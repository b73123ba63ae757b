// Exported C functions of the query family.  Each wraps its body in
// vaduz::guarded so that no exception crosses the C interface.
#include <string>
#include <string_view>

#include "common/errbuf.h"
#include "query/analyze.h"
#include "query/ast.h"
#include "query/bind.h"
#include "query/json_out.h"
#include "query/schema.h"
#include "vaduz_u.h"

namespace {

// Copies `text` into the caller's buffer.  Returns 0 when it fits with its
// NUL; otherwise writes what fits (or nothing, for no buffer), reports why in
// `err` and returns 2.
int copy_out(const std::string& text, char* out, size_t out_len, char* err, size_t err_len) {
  if (out == nullptr || out_len == 0) {
    vaduz::write_error(err, err_len, "output buffer too small");
    return 2;
  }
  const size_t n = text.size() < out_len - 1 ? text.size() : out_len - 1;
  text.copy(out, n);
  out[n] = '\0';
  if (n == text.size()) return 0;
  vaduz::write_error(err, err_len, "output buffer too small for JSON AST");
  return 2;
}

}  // namespace

extern "C" int relql_parse(const char* query, char* out, size_t out_len, char* err,
                           size_t err_len) {
  return vaduz::guarded(err, err_len, 1, vaduz::Fill::kNone, [&]() -> int {
    if (query == nullptr) throw relql::RelqlError("null query");
    const std::string json = relql::parse_to_json(query);
    return copy_out(json, out, out_len, err, err_len);
  });
}

extern "C" int relql_analyze(const char* query, const char* schema_json, const char* params_json,
                             char* out, size_t out_len, char* err, size_t err_len) {
  return vaduz::guarded(err, err_len, 1, vaduz::Fill::kNone, [&]() -> int {
    // The prefix tells the host which input to fix.  Other exceptions (the
    // lexer's numeric range errors, memory exhaustion) pass to guarded and
    // carry no prefix.
    auto fail = [&](const char* prefix, const std::exception& e) {
      vaduz::write_error(err, err_len, prefix + std::string(e.what()));
      return 1;
    };
    std::string doc;
    try {
      if (query == nullptr) throw relql::RelqlError("null query");
      if (schema_json == nullptr) throw relql::SchemaError("null schema");
      doc = relql::analyze_document(query, std::string_view(schema_json),
                                    params_json != nullptr ? params_json : "");
    } catch (const relql::RelqlError& e) {
      return fail("syntax: ", e);
    } catch (const relql::ValidationError& e) {
      return fail("invalid: ", e);
    } catch (const relql::SchemaError& e) {
      return fail("schema: ", e);
    }
    return copy_out(doc, out, out_len, err, err_len);
  });
}
