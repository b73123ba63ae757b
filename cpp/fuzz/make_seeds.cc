// vaduz-make-fuzz-seeds OUT_DIR: writes the small seed inputs of every fuzz
// target into OUT_DIR/<target>/ (the committed corpus/ was made with it).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/query_analysis_fixtures.h"
#include "checkpoint_gen.h"
#include "finetune/head.h"

namespace {

namespace fs = std::filesystem;
using vaduz_tools::RawTensor;

// An existing file of the same name is replaced. The temporary stream closes at the end of the
// statement, so the file is complete when put returns.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// prefix + decimal i (built by append: GCC 12 misreports `"q" + to_string(i)`).
std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s.append(std::to_string(i));
  return s;
}

// Copies the elements' memory as it lies, in the host's byte order, so T must be a plain type
// without pointers.
template <class T>
std::string pod(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Writes one small checkpoint per storage type, then one that mixes several. The two quantized
// forms share the 2 x 32 matrix w, whose values cycle from -0.3 to 0.5.
void checkpoint_seeds(const fs::path& d) {
  using vaduz_tools::f32_bytes;
  std::string i8, i8s, q4, q4s;
  std::vector<float> w(2 * 32);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * static_cast<float>(i % 9) - 0.3f;
  vaduz_tools::quantize_i8(w, 2, 32, &i8, &i8s);
  vaduz_tools::quantize_q4(w, 2, 32, &q4, &q4s);
  put(d, "f32", vaduz_tools::safetensors_bytes({{"a", "F32", {2, 2}, f32_bytes({1, 2, 3, 4})}}));
  // The explicit length 4 is needed because the bytes contain a zero, at which a plain C string
  // would end. The same holds for the f16 seed.
  put(d, "bf16_meta", vaduz_tools::safetensors_bytes({{"b", "BF16", {2}, std::string("\x80\x3f\x00\x40", 4)}},
                                                      "{\"format\":\"pt\"}"));
  put(d, "f16", vaduz_tools::safetensors_bytes({{"h", "F16", {2}, std::string("\x00\x3c\x00\xc0", 4)}}));
  put(d, "i8", vaduz_tools::safetensors_bytes({{"x", "I8", {2, 32}, i8}, {"x.q_scale", "F32", {2}, i8s}}));
  // Each row of 32 weights takes 16 bytes here, two weights to a byte, with two scales per row;
  // the i8 form above uses 32 bytes and one scale per row.
  put(d, "q4", vaduz_tools::safetensors_bytes({{"q", "U8", {2, 16}, q4}, {"q.q4_scale", "F16", {2, 2}, q4s}}));
  // Also covers a scalar with an empty shape and a y.q_scale that has no y beside it.
  put(d, "mixed", vaduz_tools::safetensors_bytes({{"enc_dict.number.weight", "F32", {2, 1}, f32_bytes({1, 2})},
                                                  {"s", "F32", {}, f32_bytes({5})},
                                                  {"q", "U8", {2, 16}, q4},
                                                  {"q.q4_scale", "F16", {2, 2}, q4s},
                                                  {"y.q_scale", "F32", {1}, f32_bytes({3})}}));
}

void head_seeds(const fs::path& d) {
  // save() is given a path, so each head goes through this one scratch file and is read back as
  // bytes.
  const fs::path tmp = fs::temp_directory_path() / "vaduz_seed_head.safetensors";
  for (int task = 0; task < 4; ++task) {
    rt::FineTuneHead h;
    h.task = static_cast<rt::FineTuneTask>(task);
    // Task 2 gets three outputs and so 3 * 512 = 1536 weights; the other tasks get one output and
    // 512 weights.
    h.outputs = task == 2 ? 3 : 1;
    h.weight.resize(size_t(h.outputs) * 512);
    for (size_t i = 0; i < h.weight.size(); ++i) h.weight[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
    h.bias.assign(h.outputs, 0.25f);
    h.save(tmp.string());
    std::ifstream in(tmp, std::ios::binary);
    put(d, numbered("task", task), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  fs::remove(tmp);
}

// Each query is stored under the same name for both targets: alone for parsing, and followed by
// schema and parameters for analysis.
void query_seeds(const fs::path& parse, const fs::path& analyze) {
  const char* kQueries[] = {
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers WHERE customers.age >= 18 "
      "RETURN PROBABILITY",
      "PREDICT customers.vip WHERE customers.customer_id IN :ids AS OF :cutoff",
      "EXPLAIN ANALYZE FORMAT JSON PREDICT SUM(orders.amount WHERE orders.status = 'paid') OVER (7 DAYS "
      "FOLLOWING) FROM customers",
      "PREDICT customers.age > :limit FROM customers WHERE customers.name = 'x\\ty' -- comment",
      "PREDICT AVG(orders.amount) OVER w FROM customers ASSUMING customers.age = 30 WINDOW w AS "
      "(RANGE BETWEEN 0 AND 14 DAYS FOLLOWING)",
      "PREDICT CASE WHEN customers.age > 3 THEN 'a' ELSE 'b' END FROM customers RETURN CLASS",
      "PREDICT LIST_DISTINCT(orders.product_id) OVER (1 MONTH FOLLOWING) RANK TOP 5 FROM customers",
      "PREDICT NOT (customers.age BETWEEN 1.5e2 AND -2) FROM customers WHERE customers.signup > "
      "DATE '2024-01-01'",
  };
  int i = 0;
  for (const char* q : kQueries) {
    const std::string name = numbered("q", i);
    put(parse, name, q);
    std::string a = q;
    // append() of a C string leaves out its terminator, so the separators that next_part splits on
    // are added by hand.
    a.push_back('\0');
    a.append(relql_test::kShopSchema);
    a.push_back('\0');
    // Has a value for each placeholder used in the queries above: ids, cutoff and limit.
    a.append(R"({"ids":[1,2,3],"cutoff":"2024-06-01","limit":40.5,"min":1,"id":7})");
    put(analyze, name, a);
    ++i;
  }
}

void json_seeds(const fs::path& d) {
  put(d, "schema", relql_test::kShopSchema);
  // Raw strings let the backslash escapes reach the JSON reader unchanged. The object repeats the
  // key "k" with values of different kinds.
  put(d, "values", R"([null,true,false,-0,1.5e-3,"a\"b\\c\u00e9\n",{"k":[{}],"k":[]},[[[]]]])");
  put(d, "params", R"({"ids":[1,2,3],"cutoff":"2024-06-01","x":1e999})");
}

// Array surfaces read their input as little-endian integers: a few byte
// patterns that decode to small, valid graphs are enough to start from.
void array_seeds(const fs::path& graph, const fs::path& csc, const fs::path& walk) {
  for (uint32_t s = 0; s < 4; ++s) {
    std::vector<uint32_t> v(400);
    uint32_t x = 12345 + s * 977;
    for (auto& e : v) {
      // The start value is fixed and unsigned arithmetic wraps, so each run writes the same files.
      // The shift drops the low bits, the least random ones in a generator of this kind.
      x = x * 1103515245u + 12345u;
      e = x >> 8;
    }
    // The values are 10, 17, 24 and 31. The graph target takes them modulo 49 and gets the same
    // counts; the walk target computes x % 26 - 1 and gets 9, 16, 23 and 4.
    v[0] = 10 + s * 7;  // node count
    put(graph, numbered("g", s), pod(v));
    put(csc, numbered("c", s), pod(v));
    put(walk, numbered("w", s), pod(v));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // Each directory is named after the target that reads it, so renaming a target means changing
  // its name here.
  checkpoint_seeds(out / "fuzz_checkpoint");
  head_seeds(out / "fuzz_head");
  query_seeds(out / "fuzz_relql_parse", out / "fuzz_relql_analyze");
  json_seeds(out / "fuzz_json");
  array_seeds(out / "fuzz_graph", out / "fuzz_csc", out / "fuzz_walk_counts");
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}
