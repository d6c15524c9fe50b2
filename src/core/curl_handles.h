#pragma once
// libcurl's handles as owned pointers, and its one-time global set-up, for the core's HTTP clients.
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace hushlet {

inline void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

}  // namespace hushlet
