/*
 * Exercises URL parsing, reference resolution, data and file URLs, then header fields, requests
 * and HTTP responses. Each test builds its objects from literal text and compares what the
 * accessors return with written-out expectations, so it needs neither a network nor files. A
 * factory result that tests false stands for refused input. The tests share no state and can run
 * in any order.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include "platform/http_header_fields.h"
#include "platform/url_request.h"
#include "platform/url_response.h"

namespace platform {
namespace {

TEST(URLTest, ParsesComponentsAndRefusesWhatIsNotAURL) {
  auto url = URL::URLWithString("HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(url);
  // Scheme and host keep the case they were written in; parsing does not lower them.
  EXPECT_EQ(url->scheme(), "HTTPS");
  EXPECT_EQ(url->host(), "Example.COM");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "pw");
  // Only path() decodes escapes: "%20" becomes a space here but stays in percentEncodedPath(). The
  // query keeps "%2F" as written, and requestTarget() joins the encoded path and query without the
  // fragment, which HTTP does not send.
  EXPECT_EQ(url->path(), "/a b/c");
  EXPECT_EQ(url->percentEncodedPath(), "/a%20b/c");
  EXPECT_EQ(url->query(), "x=1&y=%2F");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->requestTarget(), "/a%20b/c?x=1&y=%2F");

  auto v6 = URL::URLWithString("http://[::1]:8080");
  ASSERT_TRUE(v6);
  // host() drops the brackets of an IPv6 literal while absoluteString() keeps them. The empty path
  // turns into "/" only in the request target, where HTTP needs a path.
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->requestTarget(), "/");
  EXPECT_EQ(v6->absoluteString(), "http://[::1]:8080");
  // Without a written port the scheme decides, 443 for https. A colon with no digits after it is
  // accepted and counts as no port.
  EXPECT_EQ(URL::URLWithString("https://h/")->effectivePort(), 443);
  EXPECT_FALSE(URL::URLWithString("https://h:")->port());

  // Each text breaks one rule: a space in the host, a bad or cut-off escape, a port above 65535 or
  // with a letter, an unclosed bracket, a scheme starting with a digit, a control character, a
  // second "#", and raw non-ASCII bytes.
  for (const char* bad : {"http://a b/", "http://h/%zz", "http://h/%4", "http://h:99999/", "http://h:8a/",
                          "http://[::1/", "1http://h/", "http://h/\x01", "http://h/a#b#c", "http://h/\xc3\xa9"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
}

// References merge with the base path up to its last slash, so "../g" becomes "/b/c/../g" and then
// "/b/g". Steps above the root are dropped, as in "../../../g". In "g;x=1/../y" the ".." removes
// the whole segment "g;x=1", because ";" does not separate segments.
TEST(URLTest, ResolvesReferencesAsRFC3986Does) {
  auto base = URL::URLWithString("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},          {"..", "http://a/b/"},           {"../g", "http://a/b/g"},
      {"../..", "http://a/"},          {"../../../g", "http://a/g"},    {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},       {"g;x=1/../y", "http://a/b/c/y"}, {"https://other/x", "https://other/x"},
  };
  for (const auto& c : cases) {
    auto url = URL::URLWithString(c.reference, base);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->absoluteString(), c.expected) << c.reference;
  }
  // The reference stays readable as it was given, next to the resolved form.
  EXPECT_EQ(URL::URLWithString("../c", base)->relativeString(), "../c");
}

// Resolving "..//etc/passwd" against "file:/dir/f" leaves the path "//etc/passwd", which needs the
// "/." prefix to stay a path. "c:d" is an absolute URL with scheme "c", whereas "./c:d" is a
// relative path.
TEST(URLTest, ResolvedURLsWithoutAnAuthorityReadBackAsThemselves) {
  // A path that begins "//" would read back as an authority, and a first
  // segment with a colon as a scheme; the writer guards both.
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"", ".///V", "/.//V"},
      {"file:/dir/f", "..//etc/passwd", "file:/.//etc/passwd"},
      {"", "./.:$", "./.:$"},
      {"", "./a:b/c", "./a:b/c"},
      {"x:/a/b", "c:d", "c:d"},
      {"x:/a/b", "./c:d", "x:/a/c:d"},
      {"file:///dir/f", "..//etc/passwd", "file:////etc/passwd"},  // an authority, so no guard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto url = URL::URLWithString(c.reference, URL::URLWithString(c.base));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.expected);
    // Parsing the written text without a base must give the same parts. A missing guard would show
    // up as a host such as "etc", or as a scheme the resolved URL does not have.
    auto again = URL::URLWithString(url->absoluteString());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isEqual(url.get()));
    EXPECT_EQ(again->host(), url->host());
    EXPECT_EQ(again->scheme(), url->scheme());
  }
}

TEST(URLTest, DataAndFileURLs) {
  struct Case {
    const char* url;
    // A std::string with an explicit length, because the last case starts with a NUL byte that
    // would end a C string at once: "AAEC" decodes to the bytes 0, 1, 2.
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"data:,A%20brief%20note", "A brief note", "text/plain"},
      {"data:text/html;base64,PGI+aGk8L2I+", "<b>hi</b>", "text/html"},
      {"data:application/octet-stream;base64,AAEC", std::string("\0\1\2", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto contents = URL::URLWithString(c.url)->dataURLContents();
    ASSERT_TRUE(contents) << c.url;
    EXPECT_EQ(contents->bytes.toString(), c.bytes);
    EXPECT_EQ(contents->mimeType, c.mime);
  }
  // No contents come back without a comma, with malformed base64 padding, or for another scheme.
  EXPECT_FALSE(URL::URLWithString("data:text/plain;base64")->dataURLContents());
  EXPECT_FALSE(URL::URLWithString("data:;base64,A===B")->dataURLContents());
  EXPECT_FALSE(URL::URLWithString("http://h/,x")->dataURLContents());

  // The argument is a plain path, not URL text, so "#" has to become "%23"; left alone it would
  // begin a fragment.
  auto file = URL::fileURLWithPath("/tmp/a dir/x#1.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->isFileURL());
  EXPECT_EQ(file->absoluteString(), "file:///tmp/a%20dir/x%231.txt");
  EXPECT_EQ(file->path(), "/tmp/a dir/x#1.txt");
}

TEST(HTTPHeaderFieldsTest, NamesIgnoreCaseKeepOrderAndRefuseLineBreaks) {
  HTTPHeaderFields fields;
  EXPECT_TRUE(fields.setValue("Content-Type", "a"));
  EXPECT_TRUE(fields.setValue("X-B", "1"));
  // Replacing a value keeps the position and spelling of the first "Content-Type"; addValue()
  // instead joins with a comma, giving "1, 2".
  EXPECT_TRUE(fields.setValue("content-type", "b"));
  EXPECT_TRUE(fields.addValue("x-b", "2"));
  EXPECT_EQ(fields.fields(), (std::vector<HTTPHeaderFields::Field>{{"Content-Type", "b"}, {"X-B", "1, 2"}}));
  EXPECT_EQ(fields.value("CONTENT-TYPE"), "b");
  // A CR or LF inside a field would end its header line and let the rest pass as another header.
  for (auto [name, value] : {std::pair<const char*, const char*>{"X", "a\rb"}, {"X", "a\nb"}, {"X\r\n", "v"},
                             {"X:Y", "v"}, {"", "v"}}) {
    EXPECT_FALSE(fields.setValue(name, std::string_view(value))) << name << value;
  }
  EXPECT_EQ(fields.size(), 2u);
  // Setting no value removes the field, whatever the case of the name.
  fields.setValue("x-b", std::nullopt);
  EXPECT_FALSE(fields.contains("X-B"));

  auto request = URLRequest::requestWithURL(URL::URLWithString("https://h/"));
  request->setHTTPBody(Bytes::fromString("b"));
  request->setHTTPBodyStream(InputStream::inputStreamWithData(Bytes::fromString("s")));
  EXPECT_FALSE(request->HTTPBody());  // one body at a time
  // The copy must own its headers: a field set on it may not appear in the original.
  auto copy = request->copy();
  copy->setValue("1", "X");
  EXPECT_FALSE(request->valueForHTTPHeaderField("X"));
}

TEST(HTTPURLResponseTest, ReadsTypeEncodingAndLengthFromTheHeaders) {
  auto url = URL::URLWithString("https://h/");
  auto plain = HTTPURLResponse::responseWithRawHeaders(
      url, 200, "HTTP/1.1", {"Content-Type: Text/HTML; charset=\"ISO-8859-1\"", "Content-Length: 12", "Set-Cookie: a=1",
                             "set-cookie: b=2"});
  EXPECT_EQ(plain->MIMEType(), "text/html");
  EXPECT_EQ(plain->textEncodingName(), "iso-8859-1");
  EXPECT_EQ(plain->expectedContentLength(), 12);
  // The joined form suits most headers, but cookie dates can contain commas, so the separate
  // values must stay available too.
  EXPECT_EQ(plain->valueForHTTPHeaderField("SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(plain->valuesForHTTPHeaderField("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // The length of a compressed body says nothing about the decoded bytes.
  auto gz = HTTPURLResponse::responseWithRawHeaders(url, 200, "HTTP/1.1",
                                                    {"Content-Length: 12", "Content-Encoding: gzip"});
  EXPECT_EQ(gz->expectedContentLength(), kURLResponseUnknownLength);
}

}  // namespace
}  // namespace platform
