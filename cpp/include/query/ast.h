// The RelQL syntax tree: plain value types built by the parser and read by the
// JSON writer, the renderer and the analysis.  No virtual functions and no
// parent pointers; expression children are shared, reference-counted nodes so
// that a bound copy of a query can reuse every subtree it does not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relql {

// The numeric values of every enumeration below are part of the interface:
// the name tables that follow are indexed by them, so their order matters.

enum class TimeUnit : int32_t {
  Seconds = 0,
  Minutes = 1,
  Hours = 2,
  Days = 3,
  Weeks = 4,
  Months = 5,  // calendar units from here on: no fixed length in seconds
  Years = 6,
};
inline constexpr std::string_view kTimeUnitName[] = {"seconds", "minutes", "hours", "days",
                                                     "weeks",   "months",  "years"};

inline bool is_calendar_unit(TimeUnit u) { return u == TimeUnit::Months || u == TimeUnit::Years; }

enum class AggFunc : int32_t {
  SUM = 0,
  AVG = 1,
  MIN = 2,
  MAX = 3,
  COUNT = 4,
  COUNT_DISTINCT = 5,
  LIST_DISTINCT = 6,
  ARRAY_AGG = 7,
  FIRST = 8,
  LAST = 9,
  EXISTS = 10,
};
inline constexpr std::string_view kAggFuncName[] = {
    "SUM",           "AVG",       "MIN",   "MAX",  "COUNT", "COUNT_DISTINCT",
    "LIST_DISTINCT", "ARRAY_AGG", "FIRST", "LAST", "EXISTS"};

enum class Operator : int32_t {
  GT = 0,
  LT = 1,
  EQ = 2,
  NEQ = 3,
  GE = 4,
  LE = 5,
  STARTS_WITH = 6,
  ENDS_WITH = 7,
  CONTAINS = 8,
  NOT_CONTAINS = 9,
  LIKE = 10,
  NOT_LIKE = 11,
  IN = 12,
  NOT_IN = 13,
  IS_NULL = 14,
  IS_NOT_NULL = 15,
};
// Enumerator spelling, used in the JSON documents.
inline constexpr std::string_view kOperatorName[] = {
    "GT",       "LT",           "EQ",   "NEQ",      "GE", "LE",     "STARTS_WITH", "ENDS_WITH",
    "CONTAINS", "NOT_CONTAINS", "LIKE", "NOT_LIKE", "IN", "NOT_IN", "IS_NULL",     "IS_NOT_NULL"};
// Source-like spelling, used when an expression is rendered as text.
inline constexpr std::string_view kOperatorText[] = {
    ">",           "<",         "=",        "!=",           ">=",   "<=",
    "STARTS WITH", "ENDS WITH", "CONTAINS", "NOT CONTAINS", "LIKE", "NOT LIKE",
    "IN",          "NOT IN",    "IS NULL",  "IS NOT NULL"};

enum class ExprKind : int32_t {
  Agg = 0,
  Col = 1,
  Cond = 2,
  Logic = 3,
  Not = 4,
  Arith = 5,
  Func = 6,
  Case = 7,
  Lit = 8,
  Param = 9,
};
inline constexpr std::string_view kExprKindName[] = {"agg",   "col",  "cond", "logic", "not",
                                                     "arith", "func", "case", "lit",   "param"};

enum class LitKind : int32_t {
  Int = 0,
  Float = 1,  // `text` keeps the source spelling, "-" included when negated
  String = 2,
  Bool = 3,
  Null = 4,
  Date = 5,  // `text`: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS"
  List = 6,  // `items`: the right side of IN / NOT IN
};

enum class LogicOp : int32_t { AND = 0, OR = 1 };
inline constexpr std::string_view kLogicOpName[] = {"AND", "OR"};

enum class ExplainMode : int32_t {
  PLAN = 1,
  CONTEXT = 2,
  ANALYZE = 3,
  ABLATION = 4,
};
// Indexed by the enumerator value; slot 0 is unused.
inline constexpr std::string_view kExplainModeName[] = {"", "PLAN", "CONTEXT", "ANALYZE",
                                                        "ABLATION"};

enum class ExplainFormat : int32_t { TEXT = 0, JSON = 1 };
inline constexpr std::string_view kExplainFormatName[] = {"TEXT", "JSON"};

enum class AsOfKind : int32_t { Param = 0, Date = 1, Now = 2 };
inline constexpr std::string_view kAsOfKindName[] = {"param", "date", "now"};

enum class ReturnKind : int32_t {
  EXPECTED_VALUE = 0,
  PROBABILITY = 1,
  CLASS = 2,
  DISTRIBUTION = 3,
  MULTILABEL = 4,
  MULTICLASS = 5,
};
inline constexpr std::string_view kReturnKindName[] = {
    "EXPECTED_VALUE", "PROBABILITY", "CLASS", "DISTRIBUTION", "MULTILABEL", "MULTICLASS"};

enum class RankMode : int32_t { None = 0, Classify = 1, Rank = 2 };

// The machine-learning task a query poses.
enum class TaskType : int32_t {
  Regression = 0,
  BinaryClassification = 1,
  MulticlassClassification = 2,
  MultilabelRanking = 3,
  Forecasting = 4,
};
inline constexpr std::string_view kTaskName[] = {"regression", "binary_classification",
                                                 "multiclass_classification", "multilabel_ranking",
                                                 "forecasting"};

// A literal value.  Only the fields that belong to `kind` are meaningful; the
// others stay zero, empty or false.  Copies are deep (`items` is by value).
struct Lit {
  LitKind kind = LitKind::Null;
  int64_t int_value = 0;
  double float_value = 0.0;
  std::string text;
  bool bool_value = false;
  std::vector<Lit> items;
};

// A time frame relative to the query's anchor (offset 0): negative offsets lie
// in the past, positive ones in the future.  Every parsed window has
// start < end and horizons >= 1, and a finite step when horizons > 1.
struct Window {
  double start = 0.0;  // -inf for UNBOUNDED PRECEDING
  double end = 0.0;    // +inf for UNBOUNDED FOLLOWING
  TimeUnit unit = TimeUnit::Days;
  int64_t horizons = 1;
  bool has_step = false;  // a STEP was written
  double step = 0.0;      // also set (has_step false) for implicit steps
  bool implied = false;   // supplied by default, not written
  bool has_top_k = false;
  int64_t top_k = 0;
};

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

// One expression node.  One record serves every kind; a kind leaves the
// fields it does not use at their defaults.  Copying a node copies strings,
// literals and windows and shares the child pointers with the source.
struct Expr {
  ExprKind kind = ExprKind::Agg;
  // Col, Agg
  std::string table;   // empty until the statement parser qualifies it
  std::string column;  // "*" for `table.*`
  // Agg
  AggFunc func = AggFunc::COUNT;
  ExprPtr filter;
  bool has_window = false;
  Window window;
  std::string window_name;  // OVER name; empty for an inline frame
  // Cond
  ExprPtr left;
  Operator op = Operator::EQ;
  bool has_right = false;  // false only for IS NULL / IS NOT NULL
  Lit right;               // right operand when it is a literal or a list
  ExprPtr right_expr;      // right operand when it is anything else
  // Logic
  LogicOp logic_op = LogicOp::AND;
  ExprPtr logic_left;
  ExprPtr logic_right;
  // Not
  ExprPtr operand;
  // Arith
  char arith_op = '+';
  ExprPtr arith_left;
  ExprPtr arith_right;
  // Func
  std::string func_name;  // "ABS", "LOG", "EXP", "NULLIF", "COALESCE", ...
  std::vector<ExprPtr> args;
  // Case
  std::vector<ExprPtr> whens;
  std::vector<ExprPtr> thens;  // parallel to `whens`
  ExprPtr else_expr;
  // Lit
  Lit value;
  // Param
  std::string param_name;  // without the colon

  Expr() = default;
  explicit Expr(ExprKind k) : kind(k) {}
  Expr(const Expr&) = default;
  Expr& operator=(const Expr&) = default;
  ~Expr() = default;
};

struct Ablation {
  std::string kind = "table";
  std::string name;
};

// The result of relql::parse.  Copies are member-wise: expression subtrees are
// shared with the source.
struct ParsedQuery {
  bool explain = false;
  ExplainMode explain_mode = ExplainMode::PLAN;
  ExplainFormat format = ExplainFormat::TEXT;
  ExprPtr target;  // never null after a successful parse
  std::string entity_table;
  std::string entity_column;  // filled by validation, not by the parser
  bool entity_from_clause = false;
  ExprPtr where;
  ExprPtr assuming;
  bool has_as_of = false;
  AsOfKind as_of_kind = AsOfKind::Now;
  std::string as_of_value;  // parameter name or date text; empty for NOW
  std::vector<Ablation> ablations;
  bool has_ret = false;
  ReturnKind ret = ReturnKind::EXPECTED_VALUE;
  std::map<std::string, Window> windows;  // byte-wise name order
  RankMode rank = RankMode::None;
  bool has_top_k = false;
  int64_t top_k = 0;
  bool has_num_forecasts = false;
  int64_t num_forecasts = 0;
};

// Every RelQL syntax error, and the null or empty query.  what() is the whole
// message.
class RelqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The single funnel for syntax errors: throws RelqlError with
// "RelQL syntax error at position P: M" and, when P lies inside `source`, an
// excerpt ": ...<up to 10 bytes before P>>>><up to 15 bytes from P>".
[[noreturn]] void syntaxError(const std::string& message, size_t position, std::string_view source);

}  // namespace relql
