#include "tls/api.h"

#include <optional>
#include <string>

#if KESTRIN_TLS_DLOPEN
#include <dlfcn.h>
#endif

namespace kestrin::tls {
namespace {

#if KESTRIN_TLS_DLOPEN
// The soname of Debian's libssl3 package: the run-time dependency of a
// program built this way, loaded only by a run that uses TLS.
constexpr const char* kLibrary = "libssl.so.3";

std::expected<Api, Error> fill() {
  // RTLD_LOCAL: OpenSSL's symbols stay out of the program's global scope.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Error(std::string("cannot load OpenSSL (") + kLibrary +
                                 "): " + (why ? why : "unknown error")));
  }
  Api api;
  std::string missing;
#define KESTRIN_OPENSSL_LOOKUP(name)                                       \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name)); \
  if (api.name == nullptr) missing.append(missing.empty() ? "" : ", ").append(#name);
  KESTRIN_OPENSSL_FUNCTIONS(KESTRIN_OPENSSL_LOOKUP)
#undef KESTRIN_OPENSSL_LOOKUP
  if (!missing.empty()) {
    // The library stays loaded: the process ends soon and unloading OpenSSL
    // is not safe once it has started.
    return std::unexpected(Error(std::string(kLibrary) + " lacks " + missing));
  }
  return api;
}
#else
std::expected<Api, Error> fill() {
  Api api;
#define KESTRIN_OPENSSL_TAKE(name) api.name = &::name;
  KESTRIN_OPENSSL_FUNCTIONS(KESTRIN_OPENSSL_TAKE)
#undef KESTRIN_OPENSSL_TAKE
  return api;
}
#endif

std::expected<Api, Error> loadOnce() {
  auto api = fill();
  if (!api) return api;
  // The system's openssl.cnf is read, as every OpenSSL client does, so that
  // the site's policy (protocol floor, security level) holds here too.
  if (api->OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return std::unexpected(Error("cannot initialise OpenSSL"));
  }
  return api;
}

}  // namespace

std::expected<const Api*, Error> LoadApi() {
  static const std::expected<Api, Error> loaded = loadOnce();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kestrin::tls
