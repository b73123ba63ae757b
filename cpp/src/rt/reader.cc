// Safetensors checkpoint reader.
//
// File layout: an 8-byte little-endian header length N, N bytes of JSON
// header naming every tensor (dtype, shape, data_offsets relative to the end
// of the header), then the raw little-endian tensor data.
//
// The header scanner reads only the subset of JSON that these headers use.
// Checkpoints come from outside, so every length, offset and shape is checked
// against the file before anything is allocated or read: a hostile file is an
// error, never a crash, a huge allocation or a read past the end.
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "common/hugepages.h"
#include "rt/tensor.h"

namespace rt {
namespace {

// Headers of real checkpoints are a few hundred kilobytes; anything beyond
// this is not a checkpoint and would only make us allocate on a whim.
constexpr uint64_t kMaxHeaderBytes = 100u * 1000 * 1000;

struct HeaderEntry {
  std::string dtype;
  std::vector<int64_t> shape;
  int64_t begin = 0;
  int64_t end = 0;
  size_t n_offsets = 0;  // how many numbers "data_offsets" held
};

// Walks the header text; every failure goes through fail() so the messages
// share one format: what was expected and where.
class HeaderScanner {
 public:
  HeaderScanner(const std::string& text, const std::string& path) : s_(text), path_(path) {}

  // header := "{" { key ":" "{" fields "}" | "," } "}"
  std::map<std::string, HeaderEntry> parse() {
    std::map<std::string, HeaderEntry> out;
    skip_blanks();
    expect('{', "'{' at the start of the header");
    for (;;) {
      skip_blanks();
      char c = at();
      if (c == '}') break;
      if (c == ',') {
        ++i_;
        continue;
      }
      std::string key = quoted("a double-quoted tensor name");
      skip_blanks();
      expect(':', "':' after a tensor name");
      skip_blanks();
      expect('{', "'{' opening the entry of " + key);
      HeaderEntry e = entry();
      if (key != "__metadata__") out[key] = std::move(e);
    }
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("malformed safetensors header in " + path_ + ": expected " + what +
                             " at offset " + std::to_string(i_));
  }
  // The current character, or '\0' past the end (the text has no NULs that
  // matter: a NUL inside the header is simply not what any rule expects).
  char at() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_blanks() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c, const std::string& what) {
    if (at() != c || i_ >= s_.size()) fail(what);
    ++i_;
  }
  // A text between double quotes, without escape handling.
  std::string quoted(const std::string& what) {
    expect('"', what);
    size_t close = s_.find('"', i_);
    if (close == std::string::npos) fail("a closing double quote");
    std::string v = s_.substr(i_, close - i_);
    i_ = close + 1;
    return v;
  }

  // fields := { name ":" value | "," } "}"
  HeaderEntry entry() {
    HeaderEntry e;
    for (;;) {
      skip_blanks();
      char c = at();
      if (i_ >= s_.size()) fail("'}' closing an entry");
      if (c == '}') {
        ++i_;
        return e;
      }
      if (c == ',') {
        ++i_;
        continue;
      }
      std::string field = quoted("a double-quoted field name");
      skip_blanks();
      expect(':', "':' after field " + field);
      skip_blanks();
      if (field == "dtype") {
        e.dtype = quoted("a double-quoted dtype");
      } else if (field == "shape") {
        e.shape = int_list("'[' opening the shape");
      } else if (field == "data_offsets") {
        std::vector<int64_t> v = int_list("'[' opening the data offsets");
        e.n_offsets = v.size();
        if (v.size() > 0) e.begin = v[0];
        if (v.size() > 1) e.end = v[1];
      } else if (at() == '"') {
        quoted("a double-quoted value");
      } else {
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}') ++i_;
      }
    }
  }

  // list := "[" { integer | "," | blank } "]"
  std::vector<int64_t> int_list(const std::string& what) {
    expect('[', what);
    std::vector<int64_t> v;
    for (;;) {
      if (i_ >= s_.size()) fail("']' closing a list");
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        return v;
      }
      if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      const char* start = s_.c_str() + i_;
      char* stop = nullptr;
      errno = 0;
      long long x = std::strtoll(start, &stop, 10);
      if (stop == start) fail("an integer");
      if (errno == ERANGE) fail("an integer that fits in 64 bits");
      v.push_back(x);
      i_ += static_cast<size_t>(stop - start);
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']') ++i_;
    }
  }

  const std::string& s_;
  const std::string& path_;
  size_t i_ = 0;
};

// Reads a whole checkpoint: header plus the tensors it names.
class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path), f_(path, std::ios::binary) {
    if (!f_) throw std::runtime_error("cannot open " + path);
    f_.seekg(0, std::ios::end);
    const std::streamoff size = f_.tellg();
    if (size < 8) bad("file is shorter than the 8-byte header length");
    f_.seekg(0);
    unsigned char len[8];
    read_exact(reinterpret_cast<char*>(len), 8);
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
    if (n > kMaxHeaderBytes) bad("header length " + std::to_string(n) + " exceeds the limit");
    if (n > static_cast<uint64_t>(size) - 8) bad("header length " + std::to_string(n) + " exceeds the file size");
    header_.resize(n);
    read_exact(header_.data(), static_cast<std::streamsize>(n));
    data_start_ = 8 + static_cast<int64_t>(n);
    data_size_ = static_cast<int64_t>(size) - data_start_;
  }

  TensorMap load() {
    const auto entries = HeaderScanner(header_, path_).parse();
    TensorMap out;
    for (const auto& [name, e] : entries) {
      if (is_companion(name, ".q_scale", entries) || is_companion(name, ".q4_scale", entries))
        continue;
      out[name] = load_entry(name, e, entries);
    }
    return out;
  }

 private:
  [[noreturn]] void bad(const std::string& what) const {
    throw std::runtime_error("invalid checkpoint " + path_ + ": " + what);
  }

  void read_exact(char* dst, std::streamsize n) {
    f_.read(dst, n);
    if (f_.gcount() != n) bad("unexpected end of file");
  }

  static bool is_companion(const std::string& key, const std::string& suffix,
                           const std::map<std::string, HeaderEntry>& entries) {
    return key.size() > suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           entries.count(key.substr(0, key.size() - suffix.size())) != 0;
  }

  // Element count of a shape; rejects negative dimensions and overflow.
  int64_t element_count(const std::string& name, const std::vector<int64_t>& shape) const {
    int64_t n = 1;
    for (int64_t d : shape) {
      if (d < 0) bad("tensor " + name + " has a negative dimension");
      if (__builtin_mul_overflow(n, d, &n)) bad("tensor " + name + " has a shape whose size overflows");
    }
    return n;
  }

  // The bytes [begin, end) of the data section, checked to lie inside the
  // file and to hold exactly `want` bytes.
  std::vector<uint8_t> bytes_of(const std::string& name, const HeaderEntry& e, int64_t want) {
    check_range(name, e);
    if (e.end - e.begin != want)
      bad("tensor " + name + " holds " + std::to_string(e.end - e.begin) + " bytes, its dtype and shape need " +
          std::to_string(want));
    std::vector<uint8_t> v;
    vaduz::resize_huge(v, static_cast<size_t>(want));
    seek(e.begin);
    read_exact(reinterpret_cast<char*>(v.data()), want);
    return v;
  }

  void check_range(const std::string& name, const HeaderEntry& e) const {
    if (e.n_offsets != 2) bad("tensor " + name + " needs exactly two data offsets");
    if (e.begin < 0 || e.end < e.begin || e.end > data_size_)
      bad("tensor " + name + " has data offsets outside the data section");
  }

  void seek(int64_t begin) {
    f_.clear();
    f_.seekg(data_start_ + begin);
    if (!f_) bad("cannot seek in the file");
  }

  int64_t byte_count(const std::string& name, int64_t count, int64_t elem) const {
    int64_t n;
    if (__builtin_mul_overflow(count, elem, &n)) bad("tensor " + name + " has a shape whose size overflows");
    return n;
  }

  Tensor load_entry(const std::string& name, const HeaderEntry& e,
                    const std::map<std::string, HeaderEntry>& entries) {
    Tensor t;
    t.shape = e.shape;
    const std::string& d = e.dtype;
    if (d == "BF16" || d == "F32") {
      t.bf16 = d == "BF16";
      const int64_t count = element_count(name, e.shape);
      const int64_t elem = d == "F32" ? 4 : 2;
      check_range(name, e);
      const int64_t want = byte_count(name, count, elem);
      if (e.end - e.begin != want)
        bad("tensor " + name + " holds " + std::to_string(e.end - e.begin) +
            " bytes, its dtype and shape need " + std::to_string(want));
      t.dtype = DType::F32;
      vaduz::resize_huge(t.f32, static_cast<size_t>(count));
      seek(e.begin);
      if (d == "F32") {
        read_exact(reinterpret_cast<char*>(t.f32.data()), want);
      } else {
        // bfloat16 is the upper half of a float: widen in place, back to front
        // so the 16-bit values are read before they are overwritten.
        auto* bytes = reinterpret_cast<char*>(t.f32.data());
        read_exact(bytes, want);
        for (int64_t i = count - 1; i >= 0; --i) {
          uint16_t h;
          std::memcpy(&h, bytes + 2 * i, 2);
          uint32_t u = static_cast<uint32_t>(h) << 16;
          std::memcpy(&t.f32[static_cast<size_t>(i)], &u, 4);
        }
      }
      return t;
    }
    if (d == "F16") {
      t.dtype = DType::F16;
      t.raw = bytes_of(name, e, byte_count(name, element_count(name, e.shape), 2));
      return t;
    }
    if (d == "I8") {
      auto c = entries.find(name + ".q_scale");
      if (c == entries.end() || c->second.dtype != "F32")
        throw std::runtime_error("I8 tensor " + name + " missing .q_scale");
      t.dtype = DType::I8;
      t.raw = bytes_of(name, e, element_count(name, e.shape));
      // One float scale per row (the first dimension).
      const int64_t rows = e.shape.empty() ? 1 : e.shape[0];
      t.scale = bytes_of(name + ".q_scale", c->second, byte_count(name, rows, 4));
      return t;
    }
    if (d == "U8") {
      auto c = entries.find(name + ".q4_scale");
      if (c == entries.end() || c->second.dtype != "F16")
        throw std::runtime_error("U8 tensor " + name + " missing .q4_scale");
      if (e.shape.size() != 2) throw std::runtime_error("Q4 tensor " + name + " must be 2-D");
      const int64_t rows = e.shape[0], row_bytes = e.shape[1];
      const int64_t count = element_count(name, e.shape);
      int64_t cols;
      if (__builtin_mul_overflow(row_bytes, int64_t{2}, &cols)) bad("tensor " + name + " is too wide");
      // Scales come in whole groups of 32 columns; a partial group has no
      // scale to decode it with.
      if (cols % 32 != 0) bad("Q4 tensor " + name + " has " + std::to_string(cols) + " columns, not a multiple of 32");
      t.dtype = DType::Q4;
      t.shape[1] = cols;
      t.raw = bytes_of(name, e, count);
      // Per row and group: a (scale, offset) pair of halves, 4 bytes.
      t.scale = bytes_of(name + ".q4_scale", c->second, byte_count(name, rows, cols / 32 * 4));
      return t;
    }
    throw std::runtime_error("unsupported dtype " + d + " for " + name);
  }

  std::string path_;
  std::ifstream f_;
  std::string header_;
  int64_t data_start_ = 0;
  int64_t data_size_ = 0;
};

}  // namespace

TensorMap load_safetensors(const std::string& path) { return Reader(path).load(); }

}  // namespace rt
