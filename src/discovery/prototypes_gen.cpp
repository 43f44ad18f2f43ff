// Writes the table of prototypes.h from a template's YAML: run by the build
// as "prototypes_gen TEMPLATE.yaml OUTPUT.cpp". The output is written only
// when it changes, so that an unchanged template rebuilds nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "discovery/template_yaml.h"

namespace {

// `text` as a C++ string literal: printable ASCII as it is, the rest in
// octal escapes of three digits, which no following character can extend.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7f && c != '?') {
      out.push_back(c);  // '?' escaped too: no trigraph can form
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out.append(escaped);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: prototypes_gen TEMPLATE.yaml OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const auto prototypes = kestrin::discovery::ReadPrototypes(yaml);
  if (!prototypes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], prototypes.error().Message().c_str());
    return 1;
  }
  if (prototypes->empty()) {
    std::fprintf(stderr, "%s: no item prototypes\n", argv[1]);
    return 1;
  }
  std::ostringstream out;
  out << "// Made by the build from " << argv[1] << " (prototypes_gen): do not edit.\n"
      << "#include \"discovery/prototypes.h\"\n\n"
      << "namespace kestrin::discovery {\nnamespace {\n\n"
      << "constexpr Prototype kPrototypes[] = {\n";
  for (const auto& prototype : *prototypes) {
    out << "    {" << literal(prototype.Key) << ", " << literal(prototype.Name) << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const Prototype> Prototypes() { return kPrototypes; }\n\n"
      << "}  // namespace kestrin::discovery\n";
  const std::string text = out.str();
  std::ifstream old(argv[2], std::ios::binary);
  const std::string was((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (was == text) return 0;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
    return 1;
  }
  return 0;
}
