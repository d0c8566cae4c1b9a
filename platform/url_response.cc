/*
 * Builds response objects and works out the media type, charset and expected length from HTTP
 * headers. Both HTTP factories fill two stores, the searchable header fields and the raw "name:
 * value" lines, then call deriveFromHeaders(), which reads the fields and so must run last. The
 * raw lines exist so that valuesForHTTPHeaderField() can return repeated fields one by one.
 */
#include "platform/url_response.h"

#include <cstdlib>

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(URLResponse, Object, "NSURLResponse")
PLATFORM_DEFINE_CLASS_NAMED(HTTPURLResponse, URLResponse, "NSHTTPURLResponse")
PLATFORM_DEFINE_CLASS_NAMED(CachedURLResponse, Object, "NSCachedURLResponse")

namespace {

}  // namespace

Ref<URLResponse> URLResponse::responseWithURL(Ref<platform::URL> url, std::string mimeType, std::int64_t expectedLength,
                                              std::optional<std::string> textEncodingName) {
  Ref<URLResponse> response(new URLResponse());
  response->url_ = std::move(url);
  // Lowercased here as in deriveFromHeaders(), so media types compare the same whichever factory
  // made the response.
  response->mimeType_ = lowercased(mimeType);
  response->expectedLength_ = expectedLength;
  response->encoding_ = std::move(textEncodingName);
  return response;
}

std::string URLResponse::description() const {
  return "<" + className() + " " + (url_ ? url_->absoluteString() : std::string("(null)")) + ">";
}

Ref<HTTPURLResponse> HTTPURLResponse::responseWithURL(Ref<platform::URL> url, int statusCode, std::string httpVersion,
                                                      HTTPHeaderFields headerFields) {
  Ref<HTTPURLResponse> response(new HTTPURLResponse());
  response->url_ = std::move(url);
  response->status_ = statusCode;
  response->version_ = std::move(httpVersion);
  // The raw lines are rebuilt from the fields before the next statement moves headerFields away;
  // swapping the two would leave nothing reliable to read.
  for (const auto& [name, value] : headerFields.fields()) response->rawLines_.push_back(name + ": " + value);
  response->headers_ = std::move(headerFields);
  response->deriveFromHeaders();
  return response;
}

Ref<HTTPURLResponse> HTTPURLResponse::responseWithRawHeaders(Ref<platform::URL> url, int statusCode,
                                                             std::string httpVersion,
                                                             std::vector<std::string> rawHeaderLines) {
  Ref<HTTPURLResponse> response(new HTTPURLResponse());
  response->url_ = std::move(url);
  response->status_ = statusCode;
  response->version_ = std::move(httpVersion);
  for (const auto& line : rawHeaderLines) {
    auto colon = line.find(':');
    // A line without a colon adds no header field, but it stays in rawLines_, where the lookup
    // skips it again. Splitting at the first colon keeps later ones in the value: "Host: a:80"
    // gives "a:80".
    if (colon == std::string::npos) continue;
    response->headers_.addValue(trimmedWhitespace(std::string_view(line).substr(0, colon)),
                                trimmedWhitespace(std::string_view(line).substr(colon + 1)));
  }
  response->rawLines_ = std::move(rawHeaderLines);
  response->deriveFromHeaders();
  return response;
}

// Fills the fields inherited from URLResponse. A header that is absent or unusable leaves its
// field at the default.
void HTTPURLResponse::deriveFromHeaders() {
  if (auto type = headers_.value("Content-Type")) {
    std::string_view t = *type;
    auto semi = t.find(';');
    // Without a semicolon, semi is npos and substr takes the whole value. For Text/HTML;
    // Charset="UTF-8" the type becomes "text/html", and the loop then sees the parameter
    // Charset="UTF-8".
    mimeType_ = lowercased(trimmedWhitespace(t.substr(0, semi)));
    while (semi != std::string_view::npos) {
      // Drops the part already handled together with its semicolon, so the next find counts from
      // the start of the remaining text. The loop ends after the last parameter, when no semicolon
      // is left.
      t.remove_prefix(semi + 1);
      semi = t.find(';');
      std::string param = trimmedWhitespace(t.substr(0, semi));
      // The prefix is tested on a lowercased copy, while the value is cut from the original at
      // offset 8, the length of "charset=". Quotes are removed only as a pair, so "UTF-8" in
      // quotes ends up as utf-8. If charset appears twice, the later one wins.
      if (lowercased(param).rfind("charset=", 0) == 0) {
        std::string value = param.substr(8);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        encoding_ = lowercased(value);
      }
    }
  }
  // A compressed body is decompressed on the way in, so its wire length says
  // nothing about the bytes the caller gets.
  auto encoding = headers_.value("Content-Encoding");
  bool identity = !encoding || lowercased(trimmedWhitespace(*encoding)) == "identity";
  if (auto length = headers_.value("Content-Length"); length && identity) {
    char* end = nullptr;
    long long v = std::strtoll(length->c_str(), &end, 10);
    // The length counts only if parsing consumed the whole text and the number is not negative:
    // "1024" sets 1024, while "12x" and "-5" leave the default.
    if (end && *end == '\0' && v >= 0) expectedLength_ = v;
  }
}

// Searches the raw lines instead of headers_, so two Set-Cookie lines give two values in the order
// received. Names match in any letter case, and no match gives an empty vector.
std::vector<std::string> HTTPURLResponse::valuesForHTTPHeaderField(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& line : rawLines_) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (equalsIgnoringCase(trimmedWhitespace(std::string_view(line).substr(0, colon)), name)) {
      values.push_back(trimmedWhitespace(std::string_view(line).substr(colon + 1)));
    }
  }
  return values;
}

std::string HTTPURLResponse::localizedStringForStatusCode(int statusCode) {
  switch (statusCode) {
    case 200: return "no error";
    case 201: return "created";
    case 204: return "no content";
    case 206: return "partial content";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 307: return "temporarily redirected";
    case 308: return "permanent redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 408: return "request timed out";
    case 416: return "requested range not satisfiable";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    default: break;
  }
  // Codes without their own text fall back to their class: 418 gives "client error" and 299 gives
  // "success". Anything outside 100 to 599 is "unknown".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  return "unknown";
}

std::string HTTPURLResponse::description() const {
  return "<" + className() + " " + (url_ ? url_->absoluteString() : std::string("(null)")) + " { Status Code: " +
         std::to_string(status_) + " }>";
}

// Pairs a response with its body bytes as given; a null response is stored without a check.
Ref<CachedURLResponse> CachedURLResponse::cachedResponseWithResponse(Ref<URLResponse> response, Bytes data) {
  Ref<CachedURLResponse> cached(new CachedURLResponse());
  cached->response_ = std::move(response);
  cached->data_ = std::move(data);
  return cached;
}

}  // namespace platform
