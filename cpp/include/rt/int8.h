// Integer products for quantized weights ("int8" precision).
//
// Each product quantizes its input rows to 8 bits with one scale per row,
// a = max|x| / 127 and q = x / a rounded to nearest (ties to even), and
// multiplies them against the weights' integer values: I8's bytes, Q4's
// 4-bit values.  The integer sums are exact, and the few float operations
// around them run in one fixed order on every path, so the result is the
// same bits on every instruction set, for any thread count and whatever
// rows share the product:
//   I8:  y[i][j] = (float(sum_k q[i][k] w[j][k]) * s[j]) * a[i]
//   Q4:  acc = 0; for each group g of 32 columns, in order:
//          acc = fma(s[j][g], float(sum_{k in g} q[i][k] w[j][k]), acc)
//          acc = fma(m[j][g], float(sum_{k in g} q[i][k]), acc)
//        y[i][j] = acc * a[i]
// (s, m: the weight's row or group scales and Q4's group offsets.)  A row
// with a non-finite value gives NaN throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rt/model.h"
#include "rt/pool.h"

namespace rt::math {

inline constexpr int kInt8Panel = 16;  // weight rows per packed panel
inline constexpr int kInt8MaxRows = 8;  // input rows per micro-kernel call

// A weight's integer values in panels of 16 rows (rows past the weight are
// zero), laid out so that one 64-byte load holds four consecutive columns
// of each of the panel's rows: byte 4r + u of a chunk is row r, column
// 4t + u of quad t.
//   I8: panel p, quad t at data[(p * quads + t) * 64]; scales[16p + r] is
//       row 16p + r's scale, row_sums[16p + r] the sum of its bytes.
//   Q4: panel p, group g at data[(p * groups + g) * 256], four chunks: the
//       low nibbles of chunk c are quad 2c of the group, the high nibbles
//       quad 2c + 1; scales[(p * groups + g) * 32 + r] is row r's group
//       scale, + 16 its offset.
struct PackedInt8 {
  DType kind = DType::I8;
  int rows = 0, cols = 0;
  int kp = 0;  // columns rounded up to a multiple of 4 (I8) or 32 (Q4)
  int panels = 0;
  int groups = 0;  // Q4: kp / 32
  std::vector<uint8_t> data;
  std::vector<float> scales;
  std::vector<int32_t> row_sums;
};

// Packs an I8 or Q4 weight; throws std::runtime_error for other kinds.
std::shared_ptr<const PackedInt8> pack_int8(const Weight& W);

// Quantized input rows: q holds rows of kp signed values in [-127, 127]
// (zero past the weight's columns), a one scale per row, gsum (Q4) per row
// and group of 32 columns the sum of the group's q, as floats.
struct Int8Rows {
  const int8_t* q = nullptr;
  size_t ldq = 0;
  const float* a = nullptr;
  const float* gsum = nullptr;
  size_t ldg = 0;
};

// The integer paths, widest last.  Order matters: the tests walk them.
enum class Int8Path : int { scalar = 0, avx2 = 1, avxvnni = 2, avx512vnni = 3 };
inline constexpr int kInt8Paths = 4;
const char* int8_path_name(Int8Path p);
bool int8_path_supported(Int8Path p);
// The path products take: the widest one the active kernel level
// (active_isa()) and the CPU allow.
Int8Path active_int8_path();

// Y (M x W.rows, row stride W.rows) = the int8 product of X (M x W.cols
// floats) with W, which must carry its packed form (W.int8), on `threads`
// pool threads (0: all).  With `add` the product is added to Y instead:
// each element is Y + the product, the sum of the stored product with Y.
void matmul_int8(const float* X, const Weight& W, float* Y, int M, int threads = 0,
                 bool add = false);

// Quantizes rows [0, m) of X (row stride ldx, `cols` floats) into q (row
// stride kp), a and, when gsum is not null, the group sums (row stride
// kp / 32), on the active path's instructions.  The bits are the same on
// every path; rows quantized for one weight serve any other with the same
// kp (the group sums are only read by Q4 weights).
void quantize_int8_rows(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q,
                        float* a, float* gsum);

// Y rows [0, m) (row stride ldy) = (Y +) the product of m quantized rows X
// with output columns [16 * p0, min(16 * p1, W.rows)) of W, on the active
// path: the row-wise piece of matmul_int8 for callers that split the rows.
void int8_rows(const PackedInt8& W, const Int8Rows& X, int m, float* Y, size_t ldy, bool add,
               int p0, int p1);

namespace detail {

// One micro-kernel call: output columns [16 * panel, 16 * panel + n) of
// rows [0, m) (m <= kInt8MaxRows, n <= 16), X and Y already at row 0; with
// `add` each output is added to what Y holds.
using Int8PanelFn = void (*)(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                             size_t ldy, int n, bool add);

void int8_panel__scalar(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                        size_t ldy, int n, bool add);
void int8_panel__avx2(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                      size_t ldy, int n, bool add);
void int8_panel__avxvnni(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                         size_t ldy, int n, bool add);
void int8_panel__avx512vnni(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                            size_t ldy, int n, bool add);
// Rows [0, m) with panels [p0, p1) on AVX-512 VNNI: int8_rows's loop with
// the widest micro-kernels (two panels at a time where it can).
void int8_block__avx512vnni(const PackedInt8& W, const Int8Rows& X, int m, float* Y, size_t ldy,
                            bool add, int p0, int p1);

// The input quantizer of each path; quantize_rows, the scalar one, defines
// the bits.  Arguments as quantize_int8_rows.
using QuantizeFn = void (*)(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q,
                            float* a, float* gsum);
void quantize_rows(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q, float* a,
                   float* gsum);
void quantize_rows__avx2(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q, float* a,
                         float* gsum);
void quantize_rows__avx512(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q,
                           float* a, float* gsum);
QuantizeFn quantizer_of(Int8Path path);

// matmul_int8 on a given pool and path (tests compare the paths).
void matmul_int8_on(Pool& pool, Int8Path path, const float* X, const Weight& W, float* Y, int M,
                    int threads = 0, bool add = false);

// Frees the calling thread's quantized rows if a large batch left them big.
void release_int8_rows();

}  // namespace detail
}  // namespace rt::math
