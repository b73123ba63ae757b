// The process-wide cache of loaded schemas behind schema_from_json_cached.
//
// A host analyses many queries against one schema text; loading it (parsing
// the JSON, building the tables) is most of an analysis.  Entries are keyed by
// the whole text: a lookup compares lengths and then every byte, so two texts
// never share an entry, whatever their hashes.  A loaded schema is immutable
// and handed out as a shared pointer, so an entry evicted while a call still
// reads it stays alive until that call ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "query/schema.h"

namespace relql {

namespace {

struct Entry {
  std::string text;
  std::shared_ptr<const Schema> schema;
  uint64_t last_use;
};

struct Cache {
  std::mutex mu;
  std::vector<Entry> entries;  // at most kSchemaCacheEntries
  uint64_t clock = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The entry holding exactly `text`, or null.  Called with the lock held.
Entry* find(Cache& c, std::string_view text) {
  for (Entry& e : c.entries) {
    if (e.text.size() == text.size() && std::string_view(e.text) == text) return &e;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const Schema> schema_from_json_cached(std::string_view text) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (Entry* e = find(c, text)) {
      e->last_use = ++c.clock;
      return e->schema;
    }
  }
  // Loaded outside the lock so that other texts are served meanwhile; a
  // failure throws before anything is kept.
  auto schema = std::make_shared<const Schema>(schema_from_json(std::string(text)));
  if (text.size() > kSchemaCacheMaxBytes) return schema;

  std::lock_guard<std::mutex> lock(c.mu);
  if (Entry* e = find(c, text)) {  // another thread loaded it meanwhile: share that one
    e->last_use = ++c.clock;
    return e->schema;
  }
  Entry fresh{std::string(text), schema, ++c.clock};
  if (c.entries.size() < kSchemaCacheEntries) {
    c.entries.push_back(std::move(fresh));
  } else {
    Entry* oldest = &c.entries.front();
    for (Entry& e : c.entries) {
      if (e.last_use < oldest->last_use) oldest = &e;
    }
    *oldest = std::move(fresh);
  }
  return schema;
}

}  // namespace relql
