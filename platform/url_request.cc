/*
 * Implements the parts of the mutable request that need more than a plain setter: copying, keeping
 * the two body forms exclusive, and comparing. The body setters clear each other's field, so code
 * that reads a request finds bytes or a stream, not both.
 */
#include "platform/url_request.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(URLRequest, Object, "NSURLRequest")

Ref<URLRequest> URLRequest::requestWithURL(Ref<platform::URL> url) {
  Ref<URLRequest> request(new URLRequest());
  request->url_ = std::move(url);
  return request;
}

// Every field must be listed here, or a copy silently falls back to that field's default. The URL
// and the body stream are shared by reference, so reading the stream through one request also
// affects the other.
Ref<URLRequest> URLRequest::copy() const {
  Ref<URLRequest> request(new URLRequest());
  request->url_ = url_;
  request->method_ = method_;
  request->headers_ = headers_;
  request->body_ = body_;
  request->bodyStream_ = bodyStream_;
  request->timeout_ = timeout_;
  request->cellular_ = cellular_;
  request->handleCookies_ = handleCookies_;
  request->cachePolicy_ = cachePolicy_;
  request->mainDocumentURL_ = mainDocumentURL_;
  return request;
}

void URLRequest::setHTTPBody(std::optional<Bytes> body) {
  body_ = std::move(body);
  // Only a real body displaces the stream; passing nullopt clears the bytes and leaves a stream in
  // place.
  if (body_) bodyStream_ = nullptr;
}

void URLRequest::setHTTPBodyStream(Ref<InputStream> stream) {
  bodyStream_ = std::move(stream);
  if (bodyStream_) body_.reset();
}

std::string URLRequest::description() const {
  return "<" + className() + " " + (url_ ? url_->absoluteString() : std::string("(null)")) + ">";
}

bool URLRequest::isEqual(const Object* other) const {
  auto* r = dynamic_cast<const URLRequest*>(other);
  if (!r) return false;
  // Two missing URLs count as equal, while one missing URL does not match a present one. Below,
  // streams are compared by identity, not content, and the cellular, cookie, cache policy and main
  // document settings take no part.
  bool sameURL = (!url_ && !r->url_) || (url_ && r->url_ && url_->isEqual(r->url_.get()));
  return sameURL && method_ == r->method_ && headers_ == r->headers_ && body_ == r->body_ &&
         bodyStream_.get() == r->bodyStream_.get() && timeout_ == r->timeout_;
}

}  // namespace platform
