/*
 * Splits URL text into its components, resolves references against a base, and writes the
 * components back as one string. Every URL is built by filling the fields and then calling
 * rebuild, which derives absolute_, the string that equality and hashing use. Components are
 * stored with their percent escapes, and decoding waits until path() or dataURLContents() asks for
 * it. Text that breaks the syntax gives a null URL, or an empty optional from the decoders.
 */
#include "platform/url.h"

#include <unistd.h>

#include <cctype>
#include <functional>
#include <vector>

#include "platform/base64.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(URL, Object, "NSURL")

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepts; 'B' gives 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Characters allowed in one component (besides complete percent escapes).
bool validComponent(std::string_view s, const std::function<bool(char)>& allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end fails, while "%41" passes.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  // Moves segments from the front of `in` to `out`, and a ".." takes the last one back. For
  // "/a/b/../c", `out` reaches "/a/b", is cut to "/a", and ends as "/a/c".
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Erases two characters of the three, so the second slash stays to start the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // Cuts the last segment along with its slash. With `out` empty nothing happens, so "/../a"
      // becomes "/a" and cannot climb above the root.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts after a leading slash, so each turn moves at least one character and the
      // loop ends; empty segments, as in "//a", are kept.
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Data URLs are written by hand and by every kind of program: either
// alphabet, padding or none, line breaks and spaces.
std::optional<Bytes> base64Decode(std::string_view text) {
  static const Base64 codec(Base64::Options::lenient());
  return codec.decode(text);
}

}  // namespace

// One malformed escape fails the whole text. The result is raw bytes: it may hold zeros or be
// invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// The IPv6 address is compared without brackets, the form in which parse stores it.
bool isLoopbackHost(std::string_view host) {
  return lower(host) == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Takes the components off from the outside in: scheme, fragment, query, authority, and what is
// left is the path. The fragment goes before the query because it may contain "?": in "a#b?c" the
// fragment is "b?c" and there is no query. Empty text is valid and gives an empty path.
Ref<URL> URL::parse(std::string_view text) {
  Ref<URL> url(new URL());
  url->relative_ = std::string(text);
  std::string_view rest = text;

  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  auto colon = rest.find(':');
  auto delimiter = rest.find_first_of("/?#");
  // A colon ends a scheme only ahead of the first "/", "?" or "#", so "a/b:c" has none. Text such
  // as "1a:b" is rejected instead of being read as a path.
  if (colon != std::string_view::npos && colon > 0 && (delimiter == std::string_view::npos || colon < delimiter)) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = isAlpha(scheme[0]);
    for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return nullptr;
    url->scheme_ = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!validComponent(fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return nullptr;
    // Set even when empty, so "a#" and "a" stay different after rebuild; the query works the same
    // way.
    url->fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (!validComponent(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return nullptr;
    url->query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  if (rest.rfind("//", 0) == 0) {
    url->hasAuthority_ = true;
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a slash can end the authority. The slash stays
    // in `rest`, which makes a path after an authority either empty or absolute.
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // Splits at the last "@". An earlier one lands in the user information, whose check refuses
    // it.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (!validComponent(userinfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) return nullptr;
      // The first colon separates: "u:p:q" has user "u" and password "p:q".
      auto sep = userinfo.find(':');
      url->user_ = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos) url->password_ = std::string(userinfo.substr(sep + 1));
    }
    std::string_view hostPort = authority;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed address holds colons of its own, so the port is looked for only after the "]":
    // "[::1]:80" gives host "::1" and port 80. The characters are checked, not the form of the
    // address.
    if (!hostPort.empty() && hostPort[0] == '[') {
      auto close = hostPort.find(']');
      if (close == std::string_view::npos) return nullptr;
      std::string_view literal = hostPort.substr(1, close - 1);
      for (char c : literal) {
        if (!(isHex(c) || c == ':' || c == '.')) return nullptr;
      }
      url->host_ = std::string(literal);
      url->hostIsIPv6_ = true;
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return nullptr;
        portText = after.substr(1);
        hasPort = true;
      }
    } else {
      auto sep = hostPort.rfind(':');
      if (sep != std::string_view::npos) {
        portText = hostPort.substr(sep + 1);
        hostPort = hostPort.substr(0, sep);
        hasPort = true;
      }
      if (!validComponent(hostPort, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return nullptr;
      url->host_ = std::string(hostPort);
    }
    // "host:" is accepted and leaves the port unset, so rebuild drops the colon.
    if (hasPort && !portText.empty()) {
      // Five digits at most keep the sum below 100000, well inside an int, before the range check.
      if (portText.size() > 5) return nullptr;
      int port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return nullptr;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return nullptr;
      url->port_ = port;
    }
  }

  if (!validComponent(rest, [](char c) { return isPchar(c) || c == '/'; })) return nullptr;
  url->path_ = std::string(rest);
  url->rebuild();
  return url;
}

// Must run after the last change to any component. Each delimiter is written only when its
// component is present.
void URL::rebuild() {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (hasAuthority_) {
    out += "//";
    if (user_) {
      out += *user_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += hostIsIPv6_ ? "[" + host_ + "]" : host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (path_.rfind("//", 0) == 0) {
    // For example scheme "s" with path "//x" is written "s:/.//x".
    out += "/.";  // or the path's first segment would read back as a host
  } else if (scheme_.empty() && path_.substr(0, path_.find('/')).find(':') != std::string::npos) {
    // A reference "./a:b" resolved against a base without a scheme has the path "a:b", which is
    // written "./a:b" again.
    out += "./";  // or the first segment would read back as a scheme
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  absolute_ = std::move(out);
}

Ref<URL> URL::URLWithString(std::string_view text) { return parse(text); }

Ref<URL> URL::URLWithString(std::string_view text, const Ref<URL>& base) {
  Ref<URL> ref = parse(text);
  // Invalid text stays null; a reference with its own scheme, or one without a base, is returned
  // as parsed.
  if (!ref || !base || !ref->scheme_.empty()) return ref;

  // RFC 3986 section 5.2.2, with the reference known to have no scheme.
  Ref<URL> target(new URL());
  target->relative_ = std::string(text);
  target->scheme_ = base->scheme_;
  // The fragment comes from the reference alone; the base's is dropped.
  target->fragment_ = ref->fragment_;
  if (ref->hasAuthority_) {
    target->hasAuthority_ = true;
    target->user_ = ref->user_;
    target->password_ = ref->password_;
    target->host_ = ref->host_;
    target->hostIsIPv6_ = ref->hostIsIPv6_;
    target->port_ = ref->port_;
    target->path_ = removeDotSegments(ref->path_);
    target->query_ = ref->query_;
  } else {
    target->hasAuthority_ = base->hasAuthority_;
    target->user_ = base->user_;
    target->password_ = base->password_;
    target->host_ = base->host_;
    target->hostIsIPv6_ = base->hostIsIPv6_;
    target->port_ = base->port_;
    if (ref->path_.empty()) {
      target->path_ = base->path_;
      target->query_ = ref->query_ ? ref->query_ : base->query_;
    } else {
      if (ref->path_[0] == '/') {
        target->path_ = removeDotSegments(ref->path_);
      } else {
        std::string merged;
        if (base->hasAuthority_ && base->path_.empty()) {
          merged = "/" + ref->path_;
        } else {
          // Replaces what follows the base's last slash: "c" on "/a/b" gives "/a/c".
          auto slash = base->path_.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base->path_.substr(0, slash + 1)) + ref->path_;
        }
        // Dots are removed after the merge, so a leading ".." climbs through the base's segments.
        target->path_ = removeDotSegments(merged);
      }
      target->query_ = ref->query_;
    }
  }
  target->rebuild();
  return target;
}

Ref<URL> URL::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    char buffer[4096];
    // A relative path starts at the working directory, or at the root if that cannot be read.
    std::string cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    absolute = cwd + absolute;
  }
  static const char* hex = "0123456789ABCDEF";
  std::string escaped;
  // Unsigned, so that bytes above 127 index the hex table from 8 to 15 and not below zero.
  for (unsigned char c : absolute) {
    // "%", "?" and "#" are not in this set: they are escaped, so parse does not cut the path at
    // them and path() gives back the original name. A space becomes "%20".
    if (isPchar(static_cast<char>(c)) || c == '/') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  // `absolute` starts with a slash, so the host is empty and the whole name lands in the path.
  return parse("file://" + escaped);
}

std::optional<int> URL::effectivePort() const {
  if (port_) return port_;
  std::string s = lower(scheme_);
  if (s == "http") return 80;
  if (s == "https") return 443;
  return std::nullopt;
}

// "a%2Fb" decodes to "a/b", so segments must be split on the stored path, not on this result.
std::string URL::path() const {
  auto decoded = percentDecode(path_);
  return decoded ? *decoded : path_;
}

std::string URL::requestTarget() const {
  std::string target = path_.empty() ? "/" : path_;
  if (query_) target += "?" + *query_;
  return target;
}

bool URL::isFileURL() const { return lower(scheme_) == "file"; }

std::optional<URL::DataContents> URL::dataURLContents() const {
  if (lower(scheme_) != "data") return std::nullopt;
  // Everything between "data:" and the fragment, query included.
  std::string body = path_;
  if (query_) body += "?" + *query_;
  // Found before decoding, so an escaped comma in the media type does not end it.
  auto comma = body.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string meta = body.substr(0, comma);
  auto decoded = percentDecode(body.substr(comma + 1));
  if (!decoded) return std::nullopt;

  DataContents contents;
  bool base64 = false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs once even for empty metadata, which gives one empty part; ";base64" gives an empty part
  // and "base64".
  while (start <= meta.size()) {
    auto semi = meta.find(';', start);
    parts.push_back(meta.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // Counts only as the last part. Removing it can leave `parts` empty, as with "data:base64,",
  // hence the tests for that below.
  if (!parts.empty() && lower(parts.back()) == "base64") {
    base64 = true;
    parts.pop_back();
  }
  contents.mimeType = parts.empty() || parts[0].empty() ? "text/plain" : lower(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Skips the 8 characters of "charset="; the value keeps its case, and a later one replaces an
    // earlier one.
    if (lower(parts[i]).rfind("charset=", 0) == 0) contents.charset = parts[i].substr(8);
  }
  // Applies only when the type is left out too; "text/html" without a charset leaves it unset.
  if (!contents.charset && (parts.empty() || parts[0].empty())) contents.charset = "US-ASCII";
  if (base64) {
    // Works on the percent-decoded text, since "+", "/" and "=" may have been escaped.
    auto bytes = base64Decode(*decoded);
    if (!bytes) return std::nullopt;
    contents.bytes = *bytes;
  } else {
    contents.bytes = Bytes::fromString(*decoded);
  }
  return contents;
}

Ref<URL> URL::URLBySettingScheme(std::string_view scheme) const {
  Ref<URL> copy(new URL());
  copy->relative_ = relative_;
  copy->scheme_ = std::string(scheme);
  copy->hasAuthority_ = hasAuthority_;
  copy->user_ = user_;
  copy->password_ = password_;
  copy->host_ = host_;
  copy->hostIsIPv6_ = hostIsIPv6_;
  copy->port_ = port_;
  copy->path_ = path_;
  copy->query_ = query_;
  copy->fragment_ = fragment_;
  copy->rebuild();
  // The text copied above still names the old scheme, so the rebuilt string replaces it.
  copy->relative_ = copy->absolute_;
  return copy;
}

bool URL::isEqual(const Object* other) const {
  auto* url = dynamic_cast<const URL*>(other);
  return url && url->absolute_ == absolute_;
}

// Uses the same string as isEqual, so equal URLs have equal hashes.
std::size_t URL::hash() const { return std::hash<std::string>()(absolute_); }

}  // namespace platform
