// Writing a model back to a checkpoint: exact file bytes, refusal of
// non-F32 models, round trips through the loader, and atomic replacement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint_gen.h"
#include "checkpoints.h"
#include "rt/atomic_file.h"
#include "rt/batch.h"
#include "rt/forward.h"
#include "rt/model.h"
#include "testutil.h"
#include "vaduz_u.h"

namespace {

using vaduz_test::read_file;
using vaduz_test::TempDir;
using vaduz_tools::WeightKind;

// dtype stays at its default, which the expected headers below show as F32. Shape and values are
// not checked against each other, so a test can build a tensor where they disagree.
rt::Tensor f32_tensor(std::vector<int64_t> shape, std::vector<float> values) {
  rt::Tensor t;
  t.shape = std::move(shape);
  t.f32 = std::move(values);
  return t;
}

// Copies the raw bytes, so the sign of -0.0f and subnormal values stay visible in a comparison
// that float equality would partly hide.
std::string floats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// The file a writer must produce: length, header padded to 8, data.
std::string expected_file(std::string header, const std::vector<float>& data) {
  // Rounds up to a multiple of 8 and fills with spaces, which JSON ignores: "{}" has 2 bytes, and
  // (2 + 7) / 8 * 8 gives 8. This has to come before the length is written, because the stored
  // length includes the padding.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  std::string out(8, '\0');
  // Writes the length low byte first by shifting, so the expected bytes do not depend on the
  // host's byte order.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(header.size() >> (8 * i));
  return out + header + floats(data);
}

// directory_iterator gives entries in no fixed order, hence the sort. It skips only "." and "..",
// so a leftover temporary file would show up in the list, even with a hidden name.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string save_error(const rt::Model* model, const char* path) {
  char err[256];
  // Filling the buffer first means that text the call never wrote cannot pass for an empty
  // message.
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(rt_model_save(const_cast<rt::Model*>(model), path, err, sizeof err), 1);
  return err;
}

TEST(ModelSave, WritesSortedHeaderAndData) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, rt::Tensor>> tensors;
    std::string header;
    std::vector<float> data;
  };
  // Tensors are listed out of name order, while the header and the data must both come out sorted.
  // In the first case a has 3 floats and takes bytes 0 to 12, then b has 2 and takes 12 to 20. In
  // the second, the tensor with a zero dimension takes the empty range [8,8], so the next one also
  // starts at 8, and the scalar takes 4 bytes.
  const Case kCases[] = {
      {"two tensors",
       {{"b", f32_tensor({2}, {4, 5})}, {"a", f32_tensor({1, 3}, {1, 2, 3})}},
       R"({"a":{"dtype":"F32","shape":[1,3],"data_offsets":[0,12]},)"
       R"("b":{"dtype":"F32","shape":[2],"data_offsets":[12,20]}})",
       {1, 2, 3, 4, 5}},
      // Byte order: upper case before lower case, a prefix before its
      // extensions, bytes >= 0x80 last; a scalar has an empty shape.
      {"byte order and scalar",
       {{"\xC3\xA9", f32_tensor({}, {7})},
        {"a.b", f32_tensor({1}, {6})},
        {"a", f32_tensor({0}, {})},
        {"B", f32_tensor({2, 1}, {-0.0f, 1e-40f})}},
       R"({"B":{"dtype":"F32","shape":[2,1],"data_offsets":[0,8]},)"
       R"("a":{"dtype":"F32","shape":[0],"data_offsets":[8,8]},)"
       R"("a.b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]},)"
       "\"\xC3\xA9\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[12,16]}}",
       {-0.0f, 1e-40f, 6, 7}},
      {"no tensors", {}, "{}", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    rt::Model m;
    for (const auto& [name, t] : c.tensors) m.tensors[name] = t;
    m.save(dir.file("m.safetensors"));
    // Compares the whole file, so the length, the padding, the header text and the data order are
    // all pinned at once.
    EXPECT_EQ(read_file(dir.file("m.safetensors")), expected_file(c.header, c.data));
  }
}

TEST(ModelSave, RefusesNonF32TensorsBeforeCreatingAFile) {
  struct Case {
    rt::DType dtype;
  };
  const Case kCases[] = {{rt::DType::F16}, {rt::DType::I8}, {rt::DType::Q4}};
  for (const Case& c : kCases) {
    TempDir dir;
    rt::Model m;
    // A valid F32 tensor whose name sorts before the refused one. A writer that checked tensors
    // only as it wrote them would already have created a file by the time it reached the second.
    m.tensors["a"] = f32_tensor({1}, {1});
    rt::Tensor q;
    q.shape = {2, 32};
    q.dtype = c.dtype;
    // The same 64 bytes serve all three dtypes, and the expected message is the same for each, F16
    // included: the refusal depends on the dtype and not on the contents.
    q.raw.assign(64, 1);
    m.tensors["blocks.0.ffn.w1.weight"] = q;
    std::string path = dir.file("m.safetensors");
    EXPECT_EQ(save_error(&m, path.c_str()),
              "cannot save a trainable checkpoint containing quantized tensor "
              "blocks.0.ffn.w1.weight");
    EXPECT_TRUE(dir_entries(dir.path()).empty());
  }
}

TEST(ModelSave, RefusesTensorWhoseValuesDisagreeWithItsShape) {
  TempDir dir;
  rt::Model m;
  // The shape asks for 2 * 3 = 6 values and only 3 are given.
  m.tensors["a"] = f32_tensor({2, 3}, {1, 2, 3});
  std::string path = dir.file("m.safetensors");
  EXPECT_EQ(save_error(&m, path.c_str()), "cannot save tensor a: shape does not match its values");
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(ModelSave, ExportedChecksArgumentsAndZeroFills) {
  rt::Model m;
  EXPECT_EQ(save_error(nullptr, "/tmp/x"), "model and checkpoint path are required");
  EXPECT_EQ(save_error(&m, nullptr), "model and checkpoint path are required");

  // Larger than the 38-character message, so there is a tail to inspect.
  char err[48];
  std::memset(err, 'x', sizeof err);
  ASSERT_EQ(rt_model_save(nullptr, nullptr, err, sizeof err), 1);
  std::string msg = "model and checkpoint path are required";
  EXPECT_EQ(std::string(err), msg);
  // Starts at the terminator and runs to the end of the buffer: bytes 38 to 47 must all have been
  // overwritten with zeros.
  for (size_t i = msg.size(); i < sizeof err; ++i) EXPECT_EQ(err[i], '\0') << i;
  // With no buffer to write to, the call must still report failure through its return value.
  EXPECT_EQ(rt_model_save(nullptr, nullptr, nullptr, 0), 1);

  TempDir dir;
  m.tensors["a"] = f32_tensor({1}, {1});
  EXPECT_EQ(rt_model_save(&m, dir.file("ok").c_str(), err, sizeof err), 0);
}

// Save failures leave the target as it was and no temporary file behind.
TEST(ModelSave, ReplacesAtomically) {
  TempDir dir;
  rt::Model m;
  // 4096 floats are 16384 bytes of data, well above the 1024-byte limit set below.
  m.tensors["w"] = f32_tensor({4096}, std::vector<float>(4096, 0.5f));
  const std::string target = dir.file("m.safetensors");
  vaduz_test::write_file(target, "old contents");

  {  // A write that fails midway: the file size limit stops it after 1 KiB.
    struct sigaction ignore {
    }, old_action{};
    // By default SIGXFSZ ends the process. With it ignored, a write past the limit fails with an
    // error that the writer can report, so this has to be in place before the limit is lowered.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string msg = save_error(&m, target.c_str());
    // The limit covers every file the process writes, so it is lifted before the message is
    // checked, and the signal handler is put back only after that.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(msg, "failed writing " + target);
  }
  // The target must still hold its old text, and the listing below must show no partly written
  // file beside it.
  EXPECT_EQ(read_file(target), "old contents");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"m.safetensors"});

  // The target is a directory: nothing can be renamed over it.
  std::filesystem::create_directory(dir.file("sub"));
  // The message names the target path the caller gave, not a temporary name. A missing parent
  // directory, tried below, gives the same wording.
  EXPECT_EQ(save_error(&m, dir.file("sub").c_str()), "cannot create " + dir.file("sub"));
  EXPECT_TRUE(dir_entries(dir.file("sub")).empty());
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"m.safetensors", "sub"}));

  std::string missing = dir.file("no/such/dir/m.safetensors");
  EXPECT_EQ(save_error(&m, missing.c_str()), "cannot create " + missing);

  // A good save replaces the old file in one step.
  m.save(target);
  // The header text for w is 61 bytes long, which pads to 64. With the 8-byte length and 16384
  // bytes of data the file has 16456 bytes.
  EXPECT_EQ(read_file(target).size(), 8 + 64 + 4096 * 4u);
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"m.safetensors", "sub"}));
}

TEST(AtomicFile, AbandonedWriteLeavesNothing) {
  TempDir dir;
  {
    rt::AtomicFile f(dir.file("x"));
    f.write("abc", 3);
  }  // destroyed without commit, as when an exception unwinds
  EXPECT_TRUE(dir_entries(dir.path()).empty());
  {
    // A bare name has no directory part, so the path handling must cope with an empty parent. The
    // file belongs in the current directory, where the check after the block looks for it.
    rt::AtomicFile f("relative-name-in-cwd.tmp-test");
    (void)f;
  }
  EXPECT_FALSE(std::filesystem::exists("relative-name-in-cwd.tmp-test"));
}

// A batch of two sequences with every semantic type, one masked cell each.
rt::Batch small_batch() {
  // n is 8 cells in two rows of 4. The arrays are flat: the cell at position s of row b has index
  // b * S + s, with 5 parent entries and 384 values in each of the two vectors per cell.
  const int B = 2, S = 4, n = B * S;
  std::vector<int64_t> node(n), parent(n * 5, -1), col(n), table(n, 1), sem(n);
  std::vector<uint8_t> pad(n, 0), masked(n, 0);
  std::vector<float> num(n), dt(n), boolean(n), text(n * 384), colname(n * 384);
  for (int i = 0; i < n; ++i) {
    // Two neighbouring cells share a node, giving nodes 0 to 3, while col and sem run through 0 to
    // 3 once in each row.
    node[i] = i / 2;
    col[i] = i % S;
    sem[i] = i % 4;
    num[i] = 0.25f * i;
    dt[i] = -0.5f * i;
    boolean[i] = i % 2;
    for (int j = 0; j < 384; ++j) {
      // Small repeating values computed from the indices, from -0.06 to 0.06 here and from -0.1 to
      // 0.1 for colname. Nothing is random, so each call builds the same batch.
      text[i * 384 + j] = 0.01f * ((i * 7 + j) % 13) - 0.06f;
      colname[i * 384 + j] = 0.02f * ((i * 3 + j) % 11) - 0.1f;
    }
  }
  // Masks cell 1 of the first row and cell 2 of the second (index 6), so the two masked cells have
  // different semantic types, 1 and 2.
  masked[1] = masked[S + 2] = 1;
  return rt::make_batch(B, S, node.data(), parent.data(), col.data(), table.data(), pad.data(),
                        sem.data(), masked.data(), num.data(), dt.data(), boolean.data(),
                        text.data(), colname.data());
}

// Saving and loading again keeps every tensor bit for bit (BF16 sources come
// back as their widened F32 values) and so gives the same forward results.
TEST(ModelSave, RoundTripThroughLoader) {
  for (WeightKind kind : {WeightKind::kF32, WeightKind::kBF16}) {
    SCOPED_TRACE(vaduz_tools::kind_name(kind));
    TempDir dir;
    std::unique_ptr<rt::Model> a = rt::Model::load(vaduz_test::checkpoint_path(kind));
    std::string path = dir.file("saved.safetensors");
    a->save(path);
    std::unique_ptr<rt::Model> b = rt::Model::load(path);

    // With equal sizes, finding each name of a in b is enough to show that both hold the same set
    // of names.
    ASSERT_EQ(a->tensors.size(), b->tensors.size());
    uint64_t values = 0;
    for (const auto& [name, ta] : a->tensors) {
      auto it = b->tensors.find(name);
      ASSERT_NE(it, b->tensors.end()) << name;
      const rt::Tensor& tb = it->second;
      EXPECT_EQ(tb.dtype, rt::DType::F32) << name;
      EXPECT_EQ(ta.shape, tb.shape) << name;
      // Has to stop the test on a mismatch, because the memcmp below reads as many bytes from tb
      // as ta has.
      ASSERT_EQ(ta.f32.size(), tb.f32.size()) << name;
      // Compares bits and not values: float equality would accept -0.0 for 0.0 and reject a NaN
      // that was kept exactly.
      EXPECT_EQ(std::memcmp(ta.f32.data(), tb.f32.data(), ta.f32.size() * 4), 0) << name;
      values += ta.f32.size();
    }
    std::string bytes = read_file(path);
    uint64_t header_len = 0;
    std::memcpy(&header_len, bytes.data(), 8);
    EXPECT_EQ(header_len % 8, 0u);
    // The total leaves no room for gaps or trailing bytes: 8 for the length, then the padded
    // header, then 4 bytes per value.
    EXPECT_EQ(bytes.size(), 8 + header_len + 4 * values);  // BF16 data doubles in size

    rt::Batch batch = small_batch();
    rt::ForwardOpts opts;
    // One thread for both runs keeps the split of work from adding rounding differences, which
    // matters because the outputs are compared byte for byte.
    opts.threads = 1;
    opts.target_features = true;
    rt::Output oa = rt::forward(*a, batch, opts);
    rt::Output ob = rt::forward(*b, batch, opts);
    ASSERT_EQ(oa.predictions.size(), ob.predictions.size());
    EXPECT_EQ(std::memcmp(oa.predictions.data(), ob.predictions.data(), oa.predictions.size() * 4),
              0);
    ASSERT_EQ(oa.target_features.size(), ob.target_features.size());
    EXPECT_EQ(std::memcmp(oa.target_features.data(), ob.target_features.data(),
                          oa.target_features.size() * 4),
              0);
  }
}

}  // namespace
