#include "tls/api.h"

#include "tls/library.h"

#include <string>

#if KESTRIN_TLS_DLOPEN
#include <dlfcn.h>
#endif

namespace kestrin::tls {
namespace {

#if KESTRIN_TLS_DLOPEN
// The soname of Debian's libgnutls30 package: the run-time dependency of a
// program built this way, loaded only by a run that uses TLS.
constexpr const char* kLibrary = "libgnutls.so.30";

std::expected<Api, Error> fill() {
  // RTLD_LOCAL: GnuTLS's symbols stay out of the program's global scope.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Error(std::string("cannot load GnuTLS (") + kLibrary +
                                 "): " + (why ? why : "unknown error")));
  }
  Api api;
  std::string missing;
#define KESTRIN_GNUTLS_LOOKUP(name)                                        \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name)); \
  if (api.name == nullptr) missing.append(missing.empty() ? "" : ", ").append(#name);
  KESTRIN_GNUTLS_FUNCTIONS(KESTRIN_GNUTLS_LOOKUP)
#undef KESTRIN_GNUTLS_LOOKUP
  api.free = static_cast<gnutls_free_function*>(::dlsym(handle, "gnutls_free"));
  if (api.free == nullptr) missing.append(missing.empty() ? "" : ", ").append("gnutls_free");
  if (!missing.empty()) {
    // The library stays loaded: the process ends soon.
    return std::unexpected(Error(std::string(kLibrary) + " lacks " + missing));
  }
  return api;
}
#else
std::expected<Api, Error> fill() {
  Api api;
#define KESTRIN_GNUTLS_TAKE(name) api.name = &::name;
  KESTRIN_GNUTLS_FUNCTIONS(KESTRIN_GNUTLS_TAKE)
#undef KESTRIN_GNUTLS_TAKE
  // gnutls.h defines a macro of the same name.
  api.free = &(::gnutls_free);
  return api;
}
#endif

// Set once the table is filled, whatever that gave: nothing is loaded twice.
bool tried = !KESTRIN_TLS_DLOPEN;

}  // namespace

std::expected<const Api*, Error> LoadApi() {
  static const std::expected<Api, Error> loaded = fill();
  tried = true;
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

bool Loaded() { return tried; }

}  // namespace kestrin::tls
