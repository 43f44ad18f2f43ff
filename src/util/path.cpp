#include "util/path.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrin {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  // Returned by name, not as append's reference, which would copy it.
  path.append(name);
  return path;
}

std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// Bytes `from` to `from` + 8 of `name` as a big-endian number, zeros past
// its end: numbers in the order of the bytes. A name that ends within them
// ties with one that goes on with zero bytes, which no file name holds; the
// whole comparison then orders them.
std::uint64_t prefixKey(const std::string& name, std::size_t from) {
  std::uint64_t key = 0;
  if (name.size() > from) {
    std::memcpy(&key, name.data() + from, std::min<std::size_t>(8, name.size() - from));
  }
  if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
  return key;
}

}  // namespace

void SortNames(std::vector<std::string>& names) {
  struct Keyed {
    std::array<std::uint64_t, 3> Key;
    std::size_t Index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    keyed.push_back({{prefixKey(names[i], 0), prefixKey(names[i], 8), prefixKey(names[i], 16)}, i});
  }
  std::sort(keyed.begin(), keyed.end(), [&names](const Keyed& a, const Keyed& b) {
    for (std::size_t i = 0; i < a.Key.size(); ++i) {
      if (a.Key[i] != b.Key[i]) return a.Key[i] < b.Key[i];
    }
    return names[a.Index] < names[b.Index];
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const Keyed& k : keyed) sorted.push_back(std::move(names[k.Index]));
  names = std::move(sorted);
}

}  // namespace kestrin
