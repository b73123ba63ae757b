// The compatible generator against values drawn from the published
// generator, the kernels against the portable block function, and index
// sampling against plain reference implementations of both methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/isa.h"
#include "graph/chacha.h"
#include "graph/rng.h"
#include "testutil.h"
#include "vaduz_u.h"

namespace {

using relrng::StdRng091;

// ---------------------------------------------------------------------------
// A minimal reader for the reference file: objects, arrays, strings and
// integers, which is all it holds.

struct Json {
  // Starts as kNum because the number branch of the reader fills in only text and leaves kind
  // alone.
  enum Kind { kNum, kStr, kArr, kObj } kind = kNum;
  std::string text;  // number or string text
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // Lookup goes through find, so it works on a const object and throws on a missing key, where
  // std::map's own operator[] would insert an empty entry.
  const Json& operator[](const std::string& k) const {
    auto it = fields.find(k);
    if (it == fields.end()) throw std::runtime_error("missing key " + k);
    return it->second;
  }
  // at() throws when i is past the end. Numbers, strings and objects have no items, so indexing
  // one by position throws as well.
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return items.size(); }
  // u64 values are stored as decimal strings, u32 values as numbers.
  uint64_t u64() const { return std::strtoull(text.c_str(), nullptr, 10); }
  // Parses at 64 bits so that the full u32 range fits: 4294967295 is read exactly, and callers
  // then narrow it to uint32_t or int32_t.
  int64_t i64() const { return std::strtoll(text.c_str(), nullptr, 10); }
};

// Recursive descent over one string with a single shared cursor, p_. Each parsing method leaves
// the cursor just past what it consumed, so the methods can be called one after another; malformed
// input throws instead of giving a partial value.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Accepts exactly one value. Whitespace after it is skipped, and anything else left over is an
  // error.
  Json parse() {
    Json v = value();
    ws();
    if (p_ != s_.size()) throw std::runtime_error("trailing data");
    return v;
  }

 private:
  void ws() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  // Skips whitespace and returns the next character without consuming it. Afterwards p_ is on that
  // character, which is why callers can step over it with a plain ++p_.
  char peek() {
    ws();
    if (p_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++p_;
  }
  // Reads the characters directly instead of through peek, so spaces inside the quotes are kept.
  // at() throws if the closing quote never comes.
  std::string str() {
    expect('"');
    std::string out;
    while (s_.at(p_) != '"') {
      // Drops the backslash and takes the next character literally: an escaped quote gives a quote
      // and an escaped backslash gives one backslash, but an escaped n would give the letter n.
      if (s_[p_] == '\\') ++p_;  // the file has only simple escapes
      out += s_.at(p_++);
    }
    ++p_;
    return out;
  }
  Json value() {
    Json v;
    char c = peek();
    if (c == '{') {
      v.kind = Json::kObj;
      ++p_;
      // The comma operator steps over the closing brace before v is returned. Empty objects need
      // this case because the loop below starts by demanding a key.
      if (peek() == '}') return ++p_, v;
      for (;;) {
        std::string k = str();
        expect(':');
        // Recursion handles nested values. If a key occurs twice, the later value replaces the
        // earlier one.
        v.fields[k] = value();
        // After a comma the loop goes straight back to reading a key, so a comma before the
        // closing brace is rejected.
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = Json::kArr;
      ++p_;
      if (peek() == ']') return ++p_, v;
      for (;;) {
        // A comma must be followed by another value here too: on a closing bracket, value() finds
        // no digits and throws.
        v.items.push_back(value());
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::kStr;
      v.text = str();
      return v;
    }
    // peek has already skipped whitespace, so the number starts right here. Only digits and minus
    // signs are taken: for 1.5 the text is 1, and the caller then fails on the point it did not
    // expect.
    size_t b = p_;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-'))
      ++p_;
    // Reached with nothing consumed for words such as true or null, which this reader does not
    // support.
    if (b == p_) throw std::runtime_error("bad value");
    v.text = s_.substr(b, p_ - b);
    return v;
  }

  // A reference, not a copy: the string given to the constructor must outlive the reader.
  const std::string& s_;
  size_t p_ = 0;
};

// Parses the file on the first call and hands out the same object afterwards. That object is never
// deleted, so references into it stay valid for the rest of the process. The parsed values own
// their strings, so the local text may go away.
const Json& reference() {
  static const Json* ref = [] {
    std::string text = vaduz_test::read_file(vaduz_test::data_dir() + "/rng_reference.json");
    return new Json(JsonReader(text).parse());
  }();
  return *ref;
}

// Words a generator has drawn so far (each refill makes 64 available).
uint64_t words_drawn(const StdRng091& r) {
  // The counter moves by 4 blocks per refill and index counts the words used of the current 64.
  // After 65 words the counter is 8 and index is 1, giving (8/4 - 1)*64 + 1 = 65.
  return r.counter == 0 ? 0 : (r.counter / 4 - 1) * 64 + static_cast<uint64_t>(r.index);
}

// Draws from r as it compares, so it moves the generator on. Any check of words_drawn against a
// recorded count has to come before this call.
void expect_next_words(StdRng091& r, const Json& words, const std::string& what) {
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(r.next_u32(), static_cast<uint32_t>(words[i].i64())) << what << " word " << i;
}

// ---------------------------------------------------------------------------
// Reference file.

TEST(StdRng091Reference, FirstU64OfEverySeed) {
  const Json& cases = reference()["first_u64"];
  // Pins the number of cases, since a loop over an empty or shortened list would pass without
  // checking much.
  ASSERT_EQ(cases.size(), 27u);
  std::vector<uint64_t> seeds, want;
  for (size_t i = 0; i < cases.size(); ++i) {
    seeds.push_back(cases[i][0].u64());
    want.push_back(cases[i][1].u64());
    EXPECT_EQ(relrng::first_u64(seeds.back()), want.back()) << "seed " << seeds.back();
  }
  // The exported batch gives the same values in one call.
  std::vector<uint64_t> got(seeds.size(), 0);
  ASSERT_EQ(rt_stdrng_first_u64_batch(seeds.data(), static_cast<int32_t>(seeds.size()), got.data()),
            0);
  EXPECT_EQ(got, want);
}

TEST(StdRng091Reference, WordStreams) {
  const Json& cases = reference()["next_u32"];
  ASSERT_EQ(cases.size(), 2u);
  for (size_t c = 0; c < cases.size(); ++c) {
    StdRng091 r(cases[c]["seed"].u64());
    ASSERT_EQ(cases[c]["values"].size(), 200u);
    expect_next_words(r, cases[c]["values"], "seed " + cases[c]["seed"].text);
  }
}

TEST(StdRng091Reference, BoundedDraws) {
  const Json& cases = reference()["uniform_below"];
  ASSERT_EQ(cases.size(), 14u);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Json& k = cases[c];
    const auto range = static_cast<uint32_t>(k["range"].i64());
    const std::string what = "range " + k["range"].text;
    StdRng091 r(k["seed"].u64());
    const Json& values = k["values"];
    // Draws 100 times even where the file lists fewer values, because words_consumed is compared
    // after all 100. Draws past the listed values are checked only for their range.
    for (int i = 0; i < 100; ++i) {
      uint32_t v = r.uniform_below(range);
      ASSERT_LT(v, range) << what;
      if (static_cast<size_t>(i) < values.size()) {
        EXPECT_EQ(v, static_cast<uint32_t>(values[i].i64())) << what << " draw " << i;
      }
    }
    // Catches a generator that gives the right values but takes too many or too few words for
    // them; the words that follow then confirm the position in the stream.
    EXPECT_EQ(words_drawn(r), static_cast<uint64_t>(k["words_consumed"].i64())) << what;
    expect_next_words(r, k["next_u32_after"], what);
  }
}

TEST(StdRng091Reference, Samples) {
  const Json& cases = reference()["sample"];
  ASSERT_EQ(cases.size(), 73u);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Json& k = cases[c];
    const std::string what = "length " + k["length"].text + " amount " + k["amount"].text;
    StdRng091 r(k["seed"].u64());
    std::vector<uint32_t> got = relgraph::rand_sample(r, static_cast<int32_t>(k["length"].i64()),
                                                      static_cast<int32_t>(k["amount"].i64()));
    std::vector<uint32_t> want;
    for (size_t i = 0; i < k["result"].size(); ++i)
      want.push_back(static_cast<uint32_t>(k["result"][i].i64()));
    // Compares order as well as content, since two methods can pick the same set and arrange it
    // differently.
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(words_drawn(r), static_cast<uint64_t>(k["words_consumed"].i64())) << what;
    expect_next_words(r, k["next_u32_after"], what);
  }
}

// ---------------------------------------------------------------------------
// Kernels and buffering.

TEST(ChaChaKernels, EveryKernelMatchesThePortableBlocks) {
  int n = 0;
  const relrng::detail::ChaChaKernel* kernels = relrng::detail::chacha12_kernels(&n);
  // Entry 0 is not compared below, so at least two entries are needed for the inner loop to run at
  // all.
  ASSERT_GE(n, 2);
  // Counters whose four blocks carry into, or wrap, the high counter word.
  const uint64_t kCounters[] = {
      0, 4, 1000, 0xFFFFFFFEull, 0xFFFFFFFFull, 0x123456789ull, ~uint64_t{0} - 1};
  for (uint64_t seed : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
    StdRng091 r(seed);
    // The kernels are called directly because some of these counters are not multiples of four,
    // the step a generator started at 0 moves by. From 0xFFFFFFFE the third block is the first to
    // need the high word.
    for (uint64_t counter : kCounters) {
      uint32_t want[64], got[64];
      relrng::detail::chacha12_blocks4_scalar(r.key, counter, want);
      for (int k = 1; k < n; ++k) {
        // Without clearing, a kernel that wrote nothing could pass on the matching output of the
        // kernel before it.
        std::memset(got, 0, sizeof(got));
        kernels[k].fn(r.key, counter, got);
        EXPECT_EQ(0, std::memcmp(want, got, sizeof(want)))
            << kernels[k].name << " seed " << seed << " counter " << counter;
      }
    }
  }
}

TEST(StdRng091, SixtyFifthWordStartsTheSecondRefill) {
  StdRng091 r(5);
  EXPECT_EQ(r.counter, 0u);
  // An index of 64 means the buffer is used up, so the first draw has to refill before it can
  // return a word.
  EXPECT_EQ(r.index, 64);
  for (int i = 0; i < 64; ++i) r.next_u32();
  // Refilling is lazy: taking word 64 empties the buffer but leaves the counter at 4, and only the
  // next draw moves it to 8.
  EXPECT_EQ(r.counter, 4u);
  uint32_t blocks[64];
  relrng::detail::chacha12_blocks4_scalar(r.key, 4, blocks);
  EXPECT_EQ(r.next_u32(), blocks[0]);  // block with counter 4, word 0
  EXPECT_EQ(r.counter, 8u);
  EXPECT_EQ(r.index, 1);
}

TEST(StdRng091, KnownFirstValuesAndBoundedDraws) {
  EXPECT_EQ(relrng::first_u64(0), 0xBB2A3FB2CD2C6F7Full);
  EXPECT_EQ(relrng::first_u64(1), 0xF9681A64D3301861ull);
  EXPECT_EQ(relrng::first_u64(12345), 0x4E519426885DD156ull);
  EXPECT_EQ(relrng::first_u64(~0ull), 0x0FA798482E3D5FB8ull);

  StdRng091 r(99);
  for (uint32_t want : {2123071821u, 1355711748u, 1497999610u, 829308100u})
    EXPECT_EQ(r.uniform_below(2147483647u), want);
}

// With range 1 the high half of word * 1 is 0 and the low half is the word itself. A correction
// would need a low half above 2^32 - 1, which cannot happen, so one word is always enough.
TEST(StdRng091, RangeOneConsumesExactlyOneWord) {
  StdRng091 a(3), b(3);
  for (int i = 0; i < 130; ++i) {  // across two refills
    EXPECT_EQ(a.uniform_below(1), 0u);
    b.next_u32();
    ASSERT_EQ(words_drawn(a), words_drawn(b));
  }
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(StdRng091, DrawsFromWordsInMemoryMatchTheGenerator) {
  // Ranges near 2^32 need the correction word on most draws.
  for (uint32_t range : {1u, 7u, 1000003u, 2147483647u, 3000000000u, 4294967295u}) {
    StdRng091 gen(range), words_gen(range);
    // A draw takes at most two words, so 900 draws need at most 1800 and cannot run off the end of
    // these 2000.
    std::vector<uint32_t> words(2000);
    words_gen.fill_u32(words.data(), words.size());
    size_t cur = 0;
    for (int i = 0; i < 900; ++i) {
      ASSERT_EQ(relrng::uniform_below_words(words.data(), &cur, range), gen.uniform_below(range))
          << range << " draw " << i;
      // cur starts at 0 and counts words used, so it can be compared directly with the generator's
      // own count after each draw.
      ASSERT_EQ(cur, words_drawn(gen)) << range << " draw " << i;
    }
  }
}

TEST(StdRng091, CorrectionWordStraddlesARefill) {
  // With range 2^32 - 1 almost every draw needs a second word, so some draw
  // takes its first word at index 63 and its second from the next refill (one
  // plain word first puts the pairs at odd offsets).  The draw must equal
  // Canon's rule applied to the plain word stream.
  StdRng091 r(11), words(11);
  r.next_u32();
  words.next_u32();
  const uint32_t range = 4294967295u;
  bool straddled = false;
  for (int i = 0; i < 200; ++i) {
    // Index 63 means exactly one word is left in the buffer. It must be read before the draw,
    // which changes it.
    const bool at_end = r.index == 63;
    const uint64_t before = words_drawn(r);
    const uint32_t got = r.uniform_below(range);
    // The 64-bit product splits into the candidate result in the high half and a fraction in the
    // low half.
    uint64_t m = uint64_t{words.next_u32()} * range;
    uint32_t hi = static_cast<uint32_t>(m >> 32), lo = static_cast<uint32_t>(m);
    // 0u - range is 2^32 - range, which is 1 here, so any low half of 2 or more takes a second
    // word.
    if (lo > 0u - range) {
      // The sum is kept in 64 bits so that a carry out of the low half shows up in bit 32; that
      // carry raises the result by one.
      uint64_t lo2 = uint64_t{lo} + ((uint64_t{words.next_u32()} * range) >> 32);
      if (lo2 >> 32) ++hi;
    }
    ASSERT_EQ(got, hi) << "draw " << i;
    ASSERT_EQ(words_drawn(r), words_drawn(words));
    straddled = straddled || (at_end && words_drawn(r) - before == 2);
  }
  // Guards the test itself: without one draw that starts at index 63 and uses two words, the case
  // it is meant for would not have been reached.
  EXPECT_TRUE(straddled);
}

// ---------------------------------------------------------------------------
// rand_sample: method choice and both methods against plain references.

std::vector<uint32_t> naive_in_place(StdRng091& r, uint32_t length, uint32_t amount) {
  std::vector<uint32_t> a(length);
  for (uint32_t i = 0; i < length; ++i) a[i] = i;
  // A partial shuffle: position i swaps with a random position from i to length - 1, so the ranges
  // shrink from length down by one each step. When amount equals length the last draw has range 1;
  // it changes nothing but still uses a word. Needs amount <= length.
  for (uint32_t i = 0; i < amount; ++i) std::swap(a[i], a[i + r.uniform_below(length - i)]);
  a.resize(amount);
  return a;
}

// Floyd's method, which makes one draw per pick and never lists the whole population. For length 5
// and amount 3, j runs 2, 3, 4. Draws of 1, 1, 3 give [1], then [3, 1] because the repeated 1
// turns the earlier one into 3, then [4, 1, 3]. Needs amount <= length, or the unsigned start
// value wraps.
std::vector<uint32_t> naive_floyd(StdRng091& r, uint32_t length, uint32_t amount) {
  std::vector<uint32_t> out;
  for (uint32_t j = length - amount; j < length; ++j) {
    uint32_t t = r.uniform_below(j + 1);
    auto it = std::find(out.begin(), out.end(), t);
    // j cannot be in the list yet, as everything stored so far is below j, so replacing the
    // earlier copy keeps the values distinct. The draw itself is still appended, which fixes the
    // output order.
    if (it != out.end()) *it = j;
    out.push_back(t);
  }
  return out;
}

TEST(RandSample, ChoosesTheMethodByTheThresholds) {
  struct Case {
    int32_t length, amount;
    bool in_place;
  };
  // Most entries come in neighbouring pairs on either side of a threshold. {30, 30} is in-place
  // because (1.6*30 + 10)*30 = 1740 > 30, while {5, 5} stays with Floyd since its amount is at
  // most 11.
  const Case kCases[] = {
      {10, 3, false},                                // amount <= 11: always Floyd
      {11, 11, false},        {100, 20, true},       // (1.6*20 + 10)*20 = 840 > 100
      {1000, 12, false},                             // (1.6*12 + 10)*12 = 350.4 <= 1000
      {350, 12, true},                               // 350.4 > 350
      {351, 12, false},       {43610, 162, true},    // (1.6*162 + 10)*162 = 43610.4
      {43611, 162, false},    {44009, 163, true},    // 270*163 = 44010: strictly greater needed
      {44010, 163, false},    {499999, 162, false},  // not big, but 43610.4 <= 499999
      {500000, 162, false},                          // big: (8/45*162 + 70/9)*162 = 5925.6
      {1000000, 200, false},                         // 200 * 330/9 ~ 7333
      {500000, 13637, true},                         // 13637 * 330/9 ~ 500023 > 500000
      {500000, 13636, false},                        // 13636 * 330/9 ~ 499987
      {1000000, 5000, false},                        // a long Floyd run (position map)
      {30, 30, true},         {5, 5, false},
  };
  for (const Case& c : kCases) {
    const auto len = static_cast<uint32_t>(c.length), amt = static_cast<uint32_t>(c.amount);
    // Both generators get the same seed, so a wrong choice of method shows up as different values
    // or a different order.
    StdRng091 r(c.length * 31 + c.amount), ref(c.length * 31 + c.amount);
    std::vector<uint32_t> got = relgraph::rand_sample(r, c.length, c.amount);
    std::vector<uint32_t> want =
        c.in_place ? naive_in_place(ref, len, amt) : naive_floyd(ref, len, amt);
    EXPECT_EQ(got, want) << c.length << " " << c.amount;
    // Equal next words show that both sides left the stream at the same position.
    EXPECT_EQ(r.next_u32(), ref.next_u32()) << c.length << " " << c.amount;
    // Distinct and in range, whatever the method.
    std::set<uint32_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), amt);
    // The set is ordered, so its last element is the largest. Every amount in the table is at
    // least 1, so the set should not be empty here.
    EXPECT_LT(*distinct.rbegin(), len);
  }
}

TEST(RandSample, KnownSamples) {
  StdRng091 a(7);
  EXPECT_EQ(relgraph::rand_sample(a, 10, 3), (std::vector<uint32_t>{3, 0, 1}));
  StdRng091 b(7);
  std::vector<uint32_t> s = relgraph::rand_sample(b, 100, 20);
  // Fatal on purpose of the next check, which reads the first five elements.
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.begin() + 5),
            (std::vector<uint32_t>{41, 4, 15, 32, 9}));
}

TEST(RandSample, FullAmountIsAPermutation) {
  // Amounts up to 11 go through Floyd and the larger ones through the in-place method, so both are
  // asked for a full population.
  for (int32_t n : {1, 5, 11, 12, 30, 200}) {
    StdRng091 r(n);
    std::vector<uint32_t> s = relgraph::rand_sample(r, n, n);
    std::sort(s.begin(), s.end());
    std::vector<uint32_t> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(s, all) << n;
  }
}

TEST(RandSample, EmptyRequestsDrawNothing) {
  struct Case {
    int32_t length, amount;
  };
  // Covers amounts that are zero, negative or above the length, and negative lengths. In the last
  // pair length - amount does not fit in 32 bits, so the arguments have to be judged without
  // relying on that difference.
  const Case kCases[] = {{10, 0}, {10, -1}, {10, 11}, {0, 0},
                         {-5, 1}, {-5, -5}, {0, 1},   {2147483647, -2147483647 - 1}};
  for (const Case& c : kCases) {
    StdRng091 r(1), fresh(1);
    EXPECT_TRUE(relgraph::rand_sample(r, c.length, c.amount).empty());
    // A single draw would move the counter from 0 to 4, so unchanged fields show that the
    // generator was not touched.
    EXPECT_EQ(r.counter, fresh.counter) << c.length << " " << c.amount;
    EXPECT_EQ(r.index, fresh.index) << c.length << " " << c.amount;
  }
}

// ---------------------------------------------------------------------------
// Every instruction set's kernel table, through the generator itself.

using vaduz::cpu::Level;

// Runs the body once per kernel level this CPU supports, with that level's
// kernels behind every refill, and restores the default afterwards.  The
// level is the shared one the runtime's kernels follow too.
class PerIsa : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    if (!vaduz::cpu::level_supported(GetParam()))
      GTEST_SKIP() << "CPU lacks " << relrng::detail::chacha_kernels_for(GetParam()).name;
    // Has to be read before use_level replaces it, or the earlier level would be lost to TearDown.
    saved_ = vaduz::cpu::active_level();
    // A fatal failure in SetUp keeps the test body from running on kernels other than the ones
    // named by the parameter.
    ASSERT_TRUE(vaduz::cpu::use_level(GetParam()));
  }
  void TearDown() override { vaduz::cpu::use_level(saved_); }

 private:
  Level saved_ = Level::scalar;
};

INSTANTIATE_TEST_SUITE_P(Isa, PerIsa, ::testing::Values(Level::scalar, Level::avx2, Level::avx512),
                         [](const auto& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores. It is asked for at
                           // registration, for levels the CPU lacks too.
                           return std::string(relrng::detail::chacha_kernels_for(info.param).name);
                         });

// Without this every test below could pass on the default kernels alone.
TEST_P(PerIsa, TheSharedLevelPicksTheGeneratorsKernels) {
  // Compares addresses: the active table must be the very object that belongs to this level.
  EXPECT_EQ(&relrng::detail::chacha_active(), &relrng::detail::chacha_kernels_for(GetParam()));
  EXPECT_STREQ(relrng::detail::chacha_active().name,
               relrng::detail::chacha_kernels_for(GetParam()).name);
}

// The plain stream: block after block of the portable block function.
std::vector<uint32_t> reference_words(uint64_t seed, size_t n) {
  // Used only for the key derived from the seed; no word is drawn from it, which keeps the
  // reference independent of the refill code.
  StdRng091 r(seed);
  std::vector<uint32_t> out;
  uint32_t blocks[64];
  for (uint64_t counter = 0; out.size() < n; counter += 4) {
    relrng::detail::chacha12_blocks4_scalar(r.key, counter, blocks);
    out.insert(out.end(), blocks, blocks + 64);
  }
  // Each pass adds 64 words, so the result is cut to length: n = 100 takes two passes and drops 28
  // words. With n = 0 no pass runs.
  out.resize(n);
  return out;
}

TEST_P(PerIsa, SixteenBlockKernelMatchesThePortableBlocks) {
  const relrng::detail::ChaChaKernels& k = relrng::detail::chacha_kernels_for(GetParam());
  // Counters whose sixteen blocks carry into, or wrap, the high word.
  const uint64_t kCounters[] = {
      0, 4, 1000, 0xFFFFFFF8ull, 0xFFFFFFFFull, 0x1FFFFFFF7ull, ~uint64_t{0} - 7, ~uint64_t{0}};
  for (uint64_t seed : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
    StdRng091 r(seed);
    for (uint64_t counter : kCounters) {
      uint32_t want[256], got[256];
      // Four portable calls build the sixteen blocks, 256 words in all. The unsigned counter wraps
      // past 2^64 just as the kernel's must. From 0xFFFFFFF8 the ninth block is the first to
      // carry, in the middle of the pass.
      for (uint64_t g = 0; g < 4; ++g)
        relrng::detail::chacha12_blocks4_scalar(r.key, counter + 4 * g, want + 64 * g);
      std::memset(got, 0, sizeof(got));
      k.blocks16(r.key, counter, got);
      EXPECT_EQ(0, std::memcmp(want, got, sizeof(want)))
          << "seed " << seed << " counter " << counter;
      // Cleared again because blocks16 has just left the right first 64 words here, which would
      // hide a blocks4 that wrote nothing.
      std::memset(got, 0, sizeof(got));
      k.blocks4(r.key, counter, got);
      EXPECT_EQ(0, std::memcmp(want, got, 64 * sizeof(uint32_t)))
          << "seed " << seed << " counter " << counter;
    }
  }
}

TEST_P(PerIsa, ReferenceVectorsThroughTheGenerator) {
  const Json& streams = reference()["next_u32"];
  for (size_t c = 0; c < streams.size(); ++c) {
    StdRng091 r(streams[c]["seed"].u64());
    expect_next_words(r, streams[c]["values"], "seed " + streams[c]["seed"].text);
  }
  const Json& draws = reference()["uniform_below"];
  for (size_t c = 0; c < draws.size(); ++c) {
    const Json& k = draws[c];
    StdRng091 r(k["seed"].u64());
    // Draws only as many values as the file lists, so the recorded word count, which belongs to
    // 100 draws, is not compared here.
    for (size_t i = 0; i < k["values"].size(); ++i)
      EXPECT_EQ(r.uniform_below(static_cast<uint32_t>(k["range"].i64())),
                static_cast<uint32_t>(k["values"][i].i64()))
          << "range " << k["range"].text << " draw " << i;
  }
  const Json& samples = reference()["sample"];
  for (size_t c = 0; c < samples.size(); ++c) {
    const Json& k = samples[c];
    StdRng091 r(k["seed"].u64());
    std::vector<uint32_t> got = relgraph::rand_sample(r, static_cast<int32_t>(k["length"].i64()),
                                                      static_cast<int32_t>(k["amount"].i64()));
    std::vector<uint32_t> want;
    for (size_t i = 0; i < k["result"].size(); ++i)
      want.push_back(static_cast<uint32_t>(k["result"][i].i64()));
    EXPECT_EQ(got, want) << "length " << k["length"].text << " amount " << k["amount"].text;
    EXPECT_EQ(words_drawn(r), static_cast<uint64_t>(k["words_consumed"].i64()));
    expect_next_words(r, k["next_u32_after"], "after sample");
  }
  const Json& firsts = reference()["first_u64"];
  std::vector<uint64_t> seeds, want;
  for (size_t i = 0; i < firsts.size(); ++i) {
    seeds.push_back(firsts[i][0].u64());
    want.push_back(firsts[i][1].u64());
  }
  std::vector<uint64_t> got(seeds.size());
  relrng::first_u64_batch(seeds.data(), seeds.size(), got.data());
  EXPECT_EQ(got, want);
}

TEST_P(PerIsa, LongStreamAcrossManyRefillsAndTheLookahead) {
  // 40 refills: the first four-block refill, then sixteen-block passes whose
  // later blocks wait in the lookahead; the state fields must always read as
  // a four-block-at-a-time generator's.
  const std::vector<uint32_t> want = reference_words(0x5EED, 64 * 40);
  StdRng091 r(0x5EED);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(r.next_u32(), want[i]) << "word " << i;
    // Word 63 still reads counter 4 and word 64 reads 8, however many blocks have been computed
    // ahead.
    ASSERT_EQ(r.counter, 4 * (i / 64 + 1)) << "word " << i;
    // Runs from 1 to 64 and is never 0 after a draw; 64 marks a buffer that is used up but not yet
    // refilled.
    ASSERT_EQ(r.index, static_cast<int32_t>(i % 64 + 1)) << "word " << i;
    // Words already drawn stay in the buffer until the next refill, so the word just returned can
    // be read back.
    ASSERT_EQ(r.buffer[i % 64], want[i]) << "word " << i;
  }
}

TEST_P(PerIsa, CopiesContinueTheSameStream) {
  const std::vector<uint32_t> want = reference_words(77, 64 * 12);
  StdRng091 r(77);
  for (size_t i = 0; i < 64 * 3 + 5; ++i) r.next_u32();  // lookahead partly used
  StdRng091 copy = r;
  // Reading the two in turn would expose any state they shared. The 571 words left are more than
  // one sixteen-block pass of 256, so each must also refill by itself.
  for (size_t i = 64 * 3 + 5; i < want.size(); ++i) {
    ASSERT_EQ(r.next_u32(), want[i]) << i;
    ASSERT_EQ(copy.next_u32(), want[i]) << i;
  }
}

TEST_P(PerIsa, FillMatchesWordByWordReads) {
  // Runs that start and end inside a buffer, on a refill boundary, inside
  // the lookahead, and several sixteen-block groups long.
  struct Case {
    size_t skip, n;
  };
  // {3, 61} ends exactly on the 64-word boundary and {3, 62} goes one word past it; {0, 0} must
  // leave a fresh generator as it was.
  const Case kCases[] = {{0, 0},      {0, 1},    {0, 64},   {0, 65},    {3, 61},
                         {3, 62},     {0, 256},  {0, 257},  {64, 256},  {64, 1000},
                         {100, 1000}, {0, 4096}, {5, 4099}, {300, 513}, {1, 2047}};
  for (const Case& c : kCases) {
    const std::vector<uint32_t> want = reference_words(9, c.skip + c.n + 100);
    StdRng091 bulk(9), single(9);
    for (size_t i = 0; i < c.skip; ++i) {
      bulk.next_u32();
      single.next_u32();
    }
    // One extra slot holds a marker that shows a write past the requested length.
    std::vector<uint32_t> got(c.n + 1, 0xABCDEF01u);
    bulk.fill_u32(got.data(), c.n);
    for (size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(got[i], want[c.skip + i]) << c.skip << "+" << c.n << " word " << i;
      // Moves the second generator on word by word, so that its fields are the expected state
      // after the bulk fill.
      single.next_u32();
    }
    EXPECT_EQ(got[c.n], 0xABCDEF01u) << "wrote past the end";
    EXPECT_EQ(bulk.counter, single.counter) << c.skip << "+" << c.n;
    EXPECT_EQ(bulk.index, single.index) << c.skip << "+" << c.n;
    // A fill must leave the current refill's words in the buffer, not just deliver them to the
    // caller.
    EXPECT_EQ(0, std::memcmp(bulk.buffer, single.buffer, sizeof(bulk.buffer)));
    // The fields compared above do not show the lookahead. Reading 100 more words crosses at least
    // one refill and would reveal a wrong one.
    for (size_t i = 0; i < 100; ++i)
      ASSERT_EQ(bulk.next_u32(), want[c.skip + c.n + i]) << c.skip << "+" << c.n << " after " << i;
  }
}

TEST_P(PerIsa, FirstU64BatchOfEveryLengthMatchesOneByOne) {
  // Lengths around the lane counts (1, 8, 16) exercise full passes and tails.
  std::vector<uint64_t> seeds;
  // Mixes the index into both halves of the seed, so a batch that swapped lanes or dropped the
  // high half would give wrong values.
  for (uint64_t i = 0; i < 70; ++i) seeds.push_back(i * 0x9E3779B97F4A7C15ull ^ (i << 60));
  seeds[3] = 0;
  seeds[4] = ~0ull;
  // Goes from an empty batch up to all 70 seeds, which is four groups of sixteen and a tail of
  // six.
  for (size_t n = 0; n <= seeds.size(); ++n) {
    std::vector<uint64_t> got(n + 1, 42), want(n);
    for (size_t i = 0; i < n; ++i) {
      StdRng091 r(seeds[i]);
      // The first word drawn is the low half and the second the high half. Separate statements
      // keep the two draws in that order.
      want[i] = uint64_t{r.next_u32()};
      want[i] |= uint64_t{r.next_u32()} << 32;
    }
    relrng::first_u64_batch(seeds.data(), n, got.data());
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(n)), want)
        << n;
    EXPECT_EQ(got[n], 42u) << "wrote past the end, n = " << n;
  }
}

TEST(ChaChaDispatch, KernelListFollowsTheSupportedSets) {
  int n = 0;
  relrng::detail::chacha12_kernels(&n);
  // Two entries are expected on any CPU, plus one for each wider set it supports, so four when
  // both are present.
  int want = 2;
  if (vaduz::cpu::level_supported(Level::avx2)) ++want;
  if (vaduz::cpu::level_supported(Level::avx512)) ++want;
  EXPECT_EQ(n, want);
  // A wider set is never supported without the narrower one it builds on.
  if (vaduz::cpu::level_supported(Level::avx512)) {
    EXPECT_TRUE(vaduz::cpu::level_supported(Level::avx2));
  }
  EXPECT_TRUE(vaduz::cpu::level_supported(Level::scalar));
}

// ---------------------------------------------------------------------------
// rand_sample_into: the sparse in-place method on large populations, and
// scratch reuse between calls of different shapes.

TEST(RandSampleInto, LargePopulationsMatchThePlainMethods) {
  struct Case {
    int32_t length, amount;
    bool in_place;
  };
  // The dense cuts by number: 2000 <= 4*1000 is dense, 257 > 4*64 = 256 is sparse, and {256, 30}
  // is dense although 4*30 is only 120.
  const Case kCases[] = {
      {100000, 700, true},     // the pool of a typical context: sparse in-place
      {100000, 371, true},     // 270 * 371 > 100000
      {100000, 370, false},    // 270 * 370 = 99900: Floyd
      {499999, 1900, true},    // 270 * 1900 > 499999
      {1000000, 27273, true},  // big: 330/9 * 27273 > 1000000
      {2000, 1000, true},      // dense: length <= 4 * amount
      {257, 64, true},         // sparse, just above the dense cut
      {256, 30, true},         // dense by size
      {1000000, 3000, false},  // long Floyd run (position map)
  };
  // Shared by all cases on purpose of the check: anything a large case leaves behind would spoil
  // the samples of the smaller ones after it.
  relgraph::SampleScratch scratch;
  std::vector<uint32_t> got;
  for (const Case& c : kCases) {
    const auto len = static_cast<uint32_t>(c.length), amt = static_cast<uint32_t>(c.amount);
    StdRng091 r(c.length + 7ull * c.amount), ref(c.length + 7ull * c.amount);
    relgraph::rand_sample_into(r, c.length, c.amount, got, scratch);
    const std::vector<uint32_t> want =
        c.in_place ? naive_in_place(ref, len, amt) : naive_floyd(ref, len, amt);
    EXPECT_EQ(got, want) << c.length << " " << c.amount;
    EXPECT_EQ(r.next_u32(), ref.next_u32()) << c.length << " " << c.amount;
    // The plain rand_sample, from a fresh generator with the same seed, must agree with the
    // version that reuses its scratch.
    EXPECT_EQ(got,
              [&] {
                StdRng091 again(c.length + 7ull * c.amount);
                return relgraph::rand_sample(again, c.length, c.amount);
              }())
        << c.length << " " << c.amount;
  }
  // An empty request clears the output and draws nothing.
  StdRng091 r(1), fresh(1);
  relgraph::rand_sample_into(r, 10, 0, got, scratch);
  // got still held the 3000 values of the last case, so being empty shows that it was cleared.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.next_u32(), fresh.next_u32());
}

// ---------------------------------------------------------------------------
// The exported batch.

TEST(FirstU64Batch, ArgumentChecks) {
  uint64_t seed = 0, out = 7;
  // A count of zero succeeds even with null pointers, while a negative count, or a null pointer
  // with a positive count, returns 1.
  EXPECT_EQ(rt_stdrng_first_u64_batch(nullptr, 0, nullptr), 0);
  EXPECT_EQ(rt_stdrng_first_u64_batch(&seed, -1, &out), 1);
  EXPECT_EQ(rt_stdrng_first_u64_batch(&seed, 1, nullptr), 1);
  EXPECT_EQ(rt_stdrng_first_u64_batch(nullptr, 1, &out), 1);
  // The rejected calls must not have written to the output, so it still holds its starting 7.
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(rt_stdrng_first_u64_batch(&seed, 1, &out), 0);
  EXPECT_EQ(out, 0xBB2A3FB2CD2C6F7Full);
}

}  // namespace
