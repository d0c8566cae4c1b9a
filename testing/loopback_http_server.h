#pragma once

// A scriptable HTTP/1.1 server on a loopback address, for transport tests.
//
// The test starts it (an ephemeral port on 127.0.0.1, or [::1]), tells it
// what to answer per path, and reads back every request it got, down to the
// exact bytes. Responses can be delayed, trickled, cut off mid-body, sent
// chunked or compressed, honour Range requests, and redirect elsewhere. The
// TLS variant serves a certificate made by testing/certificates.h.
//
//   auto server = testing_support::LoopbackHTTPServer::start();
//   server->setResponse("/hello", {.status = 200, .body = "hi"});
//   ... fetch server->urlString("/hello") ...
//   EXPECT_EQ(server->requests().at(0).method, "GET");
//
// Every wait inside the server ends when the server stops, so a test never
// hangs on it; stop() (or the destructor) closes all connections.
//
// Threading: the server runs one thread per connection; its methods may be
// called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct HTTPRequestRecord {
  std::string method;
  std::string target;   // as on the request line
  std::string path;     // target without the query
  std::string query;    // after "?", or empty
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // decoded when it came chunked
  std::string rawBytes;  // the request exactly as received, framing included
  bool chunked = false;
  int connection = 0;  // which connection (1, 2, ...) carried it

  // First value of the header, ignoring case; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  int headerCount(const std::string& name) const;
};

struct HTTPResponseScript {
  int status = 200;
  std::string reason;  // derived from the status when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double delayBeforeHeaders = 0;  // seconds before anything is sent
  // Trickle the body: `slowChunkBytes` at a time, `slowChunkDelay` apart.
  std::size_t slowChunkBytes = 0;
  double slowChunkDelay = 0;
  // Close the connection after this many body bytes (the rest never comes).
  std::optional<std::size_t> closeAfterBodyBytes;
  bool chunked = false;          // Transfer-Encoding: chunked
  bool gzip = false;             // compress the body, Content-Encoding: gzip
  bool honourRanges = false;     // answer "Range: bytes=N-[M]" with 206
  bool omitContentLength = false;  // end the body by closing the connection
  bool closeConnection = false;  // "Connection: close" after this response
};

class LoopbackHTTPServer {
 public:
  struct TLSOptions {
    std::string certificateFile;  // PEM, leaf first
    std::string keyFile;          // PEM
    int maxProtocolVersion = 0;   // an OpenSSL TLS1_x_VERSION, 0 = any
  };
  struct Options {
    bool ipv6 = false;
    std::optional<TLSOptions> tls;
  };

  using Handler = std::function<HTTPResponseScript(const HTTPRequestRecord&)>;

  // nullptr when the address cannot be bound (no IPv6 loopback, say) or the
  // TLS files do not load.
  static std::unique_ptr<LoopbackHTTPServer> start();
  static std::unique_ptr<LoopbackHTTPServer> start(Options options);
  ~LoopbackHTTPServer();
  void stop();

  int port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
  // "http://127.0.0.1:PORT/path" (https for TLS; [::1] for IPv6).
  std::string urlString(const std::string& path = "/") const;
  // The same with another host name in place of the address ("localhost").
  std::string urlStringWithHost(const std::string& hostName, const std::string& path = "/") const;

  void setResponse(const std::string& path, HTTPResponseScript response);
  void setHandler(const std::string& path, Handler handler);
  // For paths without their own script; the default answers 404.
  void setDefaultHandler(Handler handler);

  std::vector<HTTPRequestRecord> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // True once `count` requests arrived, false after `timeoutSeconds`.
  bool waitForRequestCount(std::size_t count, double timeoutSeconds) const;
  int connectionCount() const { return connections_.load(); }

  static HTTPResponseScript redirect(int status, const std::string& location);

 private:
  LoopbackHTTPServer() = default;
  void acceptLoop();
  void serveConnection(int fd, int connectionNumber);
  HTTPResponseScript respond(const HTTPRequestRecord& request);
  // Sleeps, but wakes when the server stops; false when stopped.
  bool pause(double seconds);

  struct Connection;
  bool ipv6_ = false;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  void* sslContext_ = nullptr;  // SSL_CTX*
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  Handler defaultHandler_;
  std::vector<HTTPRequestRecord> requests_;
  std::vector<std::thread> connectionThreads_;
  std::vector<int> openFds_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

// Gzip-compresses `text` (for checking transparent decompression).
std::string gzipCompress(const std::string& text);
// zlib's deflate stream of `text`: windowBits 15 with the zlib wrapper, -15
// raw, 31 gzip (as zlib's deflateInit2 takes them).
std::string deflateStream(const std::string& text, int windowBits);

}  // namespace testing_support
