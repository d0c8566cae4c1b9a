#pragma once

// platform::URL: an immutable, parsed URL (the generic syntax of RFC 3986).
//
// URLWithString answers nullptr for text that is not a URL (characters that
// must be escaped, a broken percent escape, a bad port), as the platform's URL
// class answers nil. A URL made relative to a base is resolved at once, so
// every accessor reads the absolute form; relativeString() keeps the text as
// given. "data:" URLs carry their bytes (dataURLContents) and "file:" URLs a
// path (fileURLWithPath, path()).
//
//   auto base = URL::URLWithString("https://example.com/a/b?q=1");
//   auto next = URL::URLWithString("../c", base);   // https://example.com/c
//   next->host();   // "example.com"
//
// Threading: immutable once made; share freely.

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/ref.h"

namespace platform {

class URL : public Object {
  PLATFORM_OBJECT(URL, Object)

 public:
  static Ref<URL> URLWithString(std::string_view text);
  static Ref<URL> URLWithString(std::string_view text, const Ref<URL>& base);
  // A file URL for an absolute or relative path (relative to the working
  // directory), with the characters a path may hold escaped.
  static Ref<URL> fileURLWithPath(std::string_view path);

  const std::string& absoluteString() const { return absolute_; }
  // The text as given to URLWithString (before resolving against a base).
  const std::string& relativeString() const { return relative_; }
  // Scheme as written (compare ignoring case); empty for a relative URL.
  const std::string& scheme() const { return scheme_; }
  // Host as written, without the brackets of an IPv6 literal; empty when
  // there is none.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // The port a connection uses: the explicit one, else 80 / 443 for http(s).
  std::optional<int> effectivePort() const;
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // The path with percent escapes decoded; "" when the URL has none.
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  // Query and fragment as written (still escaped); nullopt when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string requestTarget() const;

  bool isFileURL() const;
  bool hasAuthority() const { return hasAuthority_; }

  // "data:" contents: the bytes and the media type ("text/plain" when the URL
  // names none); nullopt when this is not a well-formed data URL.
  struct DataContents {
    Bytes bytes;
    std::string mimeType;
    std::optional<std::string> charset;
  };
  std::optional<DataContents> dataURLContents() const;

  // A copy with another scheme (used when a redirect keeps the old scheme).
  Ref<URL> URLBySettingScheme(std::string_view scheme) const;

  std::string description() const override { return absolute_; }
  bool isEqual(const Object* other) const override;
  std::size_t hash() const override;

 private:
  URL() = default;
  static Ref<URL> parse(std::string_view text);
  void rebuild();

  std::string relative_;
  std::string absolute_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string host_;
  bool hostIsIPv6_ = false;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Percent-decodes `text`; nullopt when an escape is broken.
std::optional<std::string> percentDecode(std::string_view text);

// True for "localhost" (any case), "127.0.0.1" and "::1".
bool isLoopbackHost(std::string_view host);

}  // namespace platform
