// RelQL time frames: bounds relative to the anchor, an optional multi-horizon
// forecast and an optional RANK TOP count.  A frame has a single unit; fixed
// units (seconds to weeks) and calendar units (months, years) never mix.
#include <cmath>
#include <limits>
#include <unordered_map>

#include "query/parser.h"

namespace relql {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const std::unordered_map<std::string_view, TimeUnit>& unitNames() {
  static const std::unordered_map<std::string_view, TimeUnit> kUnits = {
      {"SECOND", TimeUnit::Seconds},  {"SECONDS", TimeUnit::Seconds}, {"MINUTE", TimeUnit::Minutes},
      {"MINUTES", TimeUnit::Minutes}, {"HOUR", TimeUnit::Hours},      {"HOURS", TimeUnit::Hours},
      {"DAY", TimeUnit::Days},        {"DAYS", TimeUnit::Days},       {"WEEK", TimeUnit::Weeks},
      {"WEEKS", TimeUnit::Weeks},     {"MONTH", TimeUnit::Months},    {"MONTHS", TimeUnit::Months},
      {"YEAR", TimeUnit::Years},      {"YEARS", TimeUnit::Years}};
  return kUnits;
}

// Seconds per fixed unit, indexed by TimeUnit (Seconds..Weeks).
constexpr double kUnitSeconds[] = {1, 60, 3600, 86400, 604800};

constexpr const char* kMixedUnits = "cannot mix fixed and calendar duration units in one frame";

}  // namespace

// window-spec := RANK TOP n
//              | RANGE BETWEEN bound AND bound [horizons] [RANK TOP n]
//              | bound [horizons] [RANK TOP n]
// horizons    := HORIZONS n [STEP duration]
Window Parser::parseWindowSpec() {
  Window w;
  if (peek().kind == "RANK") {
    w.start = 0;
    w.end = kInf;
    w.implied = true;
    parseRankTop(w);
    return w;
  }

  Bound anchor;  // NOW: finite, offset 0, no unit
  Bound lower, upper;
  if (accept("RANGE")) {
    expect("BETWEEN", "'BETWEEN' after RANGE");
    lower = parseBound();
    expect("AND", "'AND' between window bounds");
    upper = parseBound();
  } else if (peek().kind == "UNBOUNDED") {
    lower = parseBound();
    upper = anchor;
  } else {
    Bound b = parseBound();
    if (b.offset < 0) {
      lower = b;
      upper = anchor;
    } else {
      lower = anchor;
      upper = b;
    }
  }

  // One unit for the whole frame; only bounds that carry a unit convert.
  TimeUnit unit = TimeUnit::Days;
  const size_t here = peek().pos;
  if (lower.has_unit && upper.has_unit) {
    const bool lc = is_calendar_unit(lower.unit);
    const bool uc = is_calendar_unit(upper.unit);
    if (lc != uc) fail(kMixedUnits, here);
    if (lc) {
      unit = TimeUnit::Months;
    } else {
      unit =
          kUnitSeconds[static_cast<int>(lower.unit)] <= kUnitSeconds[static_cast<int>(upper.unit)]
              ? lower.unit
              : upper.unit;
    }
    lower.offset = convertToUnit(lower.offset, lower.unit, unit, here);
    upper.offset = convertToUnit(upper.offset, upper.unit, unit, here);
  } else if (lower.has_unit || upper.has_unit) {
    Bound& b = lower.has_unit ? lower : upper;
    unit = is_calendar_unit(b.unit) ? TimeUnit::Months : b.unit;
    b.offset = convertToUnit(b.offset, b.unit, unit, here);
  }
  if (!(lower.offset < upper.offset)) {
    fail("invalid frame: lower bound must be strictly less than upper", here);
  }
  w.start = lower.offset;
  w.end = upper.offset;
  w.unit = unit;

  if (accept("HORIZONS")) {
    const Token& t = expect("INT", "a positive integer after HORIZONS");
    if (t.int_value <= 0) fail("HORIZONS must be a positive integer", t.pos);
    w.horizons = t.int_value;
    if (accept("STEP")) {
      double d;
      TimeUnit u;
      parseDuration(d, u);
      w.step = convertToUnit(d, u, unit, t.pos);
      w.has_step = true;
    }
    if (w.horizons != 1) {
      if (std::isinf(w.start) || std::isinf(w.end)) {
        fail("a multi-horizon frame must have finite bounds", t.pos);
      }
      if (!w.has_step) w.step = w.end - w.start;
    }
  }
  parseRankTop(w);
  return w;
}

// bound := NOW | UNBOUNDED (PRECEDING | FOLLOWING)
//        | duration (PRECEDING | FOLLOWING)
Parser::Bound Parser::parseBound() {
  Bound b;
  if (accept("NOW")) return b;
  if (accept("UNBOUNDED")) {
    b.finite = false;
    if (accept("PRECEDING")) {
      b.offset = -kInf;
    } else if (accept("FOLLOWING")) {
      b.offset = kInf;
    } else {
      fail("expected PRECEDING or FOLLOWING after UNBOUNDED", peek().pos);
    }
    return b;
  }
  double n;
  parseDuration(n, b.unit);
  b.has_unit = true;
  if (accept("PRECEDING")) {
    b.offset = -n;
  } else if (accept("FOLLOWING")) {
    b.offset = n;
  } else {
    fail("expected PRECEDING or FOLLOWING after a duration", peek().pos);
  }
  return b;
}

// duration := INT unit   (positive; fractions are not accepted)
void Parser::parseDuration(double& value, TimeUnit& unit) {
  const Token& t = peek();
  if (t.kind != "INT") {
    fail("expected a positive number in a duration, found " + t.kind, t.pos);
  }
  if (t.int_value <= 0) fail("durations must be positive", t.pos);
  next();
  const Token& u = next();
  auto it = unitNames().find(u.kind);
  if (it == unitNames().end()) {
    fail("expected a duration unit (e.g. DAYS), found " + u.kind, u.pos);
  }
  value = static_cast<double>(t.int_value);
  unit = it->second;
}

double Parser::convertToUnit(double value, TimeUnit from, TimeUnit to, size_t position) const {
  if (is_calendar_unit(from) != is_calendar_unit(to)) {
    fail(kMixedUnits, position);
  }
  if (from == to) return value;
  if (is_calendar_unit(from)) {
    return from == TimeUnit::Months ? value * 0.08333333333333333 : value * 12;
  }
  return kUnitSeconds[static_cast<int>(from)] / kUnitSeconds[static_cast<int>(to)] * value;
}

// rank-top := RANK TOP n
void Parser::parseRankTop(Window& w) {
  if (!accept("RANK")) return;
  expect("TOP", "'TOP' after RANK");
  const Token& t = expect("INT", "an integer after RANK TOP");
  if (t.int_value <= 0) fail("RANK TOP must be a positive integer", t.pos);
  w.has_top_k = true;
  w.top_k = t.int_value;
}

}  // namespace relql
