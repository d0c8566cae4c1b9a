/*
 * Runs a scripted HTTP/1.1 server on the loopback interface, with one accept thread and one thread
 * per connection. start() launches acceptLoop(), which hands accepted sockets to
 * serveConnection(); that reads a request, records it, asks respond() for a script, sends the
 * result and repeats while the connection is kept open. mutex_ guards the handlers, recorded
 * requests, open sockets and connection threads, while changed_ wakes both tests waiting for
 * requests and connections sitting in pause(). stop() sets stopping_, wakes the threads and joins
 * them before closing the descriptors they share.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http_header_fields.h"

namespace testing_support {

using platform::equalsIgnoringCase;

namespace {

std::string reasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One connection's byte pipe, plain or TLS, with a read buffer.
class Channel {
 public:
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS session, which the channel owns, but leaves the socket to serveConnection().
  // SSL_shutdown still writes to that socket, so the channel must be destroyed before the
  // descriptor is closed.
  ~Channel() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // Waits for bytes up to `timeoutMs` (or until the stop pipe fires);
  // false on end, error or stop.
  bool fill(int stopFd) {
    char buffer[16384];
    for (;;) {
      // Bytes OpenSSL has already decrypted no longer show up on the socket, so polling now could
      // wait for data that is already here.
      if (ssl_ && SSL_pending(ssl_) > 0) break;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // A connection that stays idle for 30 seconds counts as ended.
      int r = ::poll(fds, 2, 30000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      // Stopping wins even when request bytes are ready too.
      if (fds[1].revents) return false;
      break;
    }
    ssize_t n;
    if (ssl_) {
      n = SSL_read(ssl_, buffer, sizeof buffer);
    } else {
      do {
        n = ::recv(fd_, buffer, sizeof buffer, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    // Appending keeps offsets into the buffer valid across calls, which the request parser depends
    // on while it waits for more bytes.
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Loops because send() may accept only part of the data. Empty input succeeds without touching
  // the socket, and false means the connection can no longer be used.
  bool write(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      } else {
        n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string& pending() { return pending_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

}  // namespace

// Returns the first match in arrival order; headerCount() is the way to notice that a field was
// sent more than once.
std::optional<std::string> HTTPRequestRecord::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

int HTTPRequestRecord::headerCount(const std::string& name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += equalsIgnoringCase(n, name) ? 1 : 0;
  return count;
}

// The sign and size of windowBits choose the wrapper in zlib: 15 gives a zlib stream, 15 + 16
// gives gzip and -15 gives raw deflate.
std::string deflateStream(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // The bound plus spare room lets a single deflate() call with Z_FINISH complete the stream;
  // total_out then trims the string to the real length.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzipCompress(const std::string& text) { return deflateStream(text, 15 + 16); }

HTTPResponseScript LoopbackHTTPServer::redirect(int status, const std::string& location) {
  HTTPResponseScript script;
  script.status = status;
  script.headers.emplace_back("Location", location);
  script.body = "redirecting";
  return script;
}

std::unique_ptr<LoopbackHTTPServer> LoopbackHTTPServer::start() { return start(Options()); }

std::unique_ptr<LoopbackHTTPServer> LoopbackHTTPServer::start(Options options) {
  // TLS writes go through OpenSSL's socket BIO, which cannot ask for
  // MSG_NOSIGNAL: a peer that hangs up must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LoopbackHTTPServer> server(new LoopbackHTTPServer());
  server->ipv6_ = options.ipv6;

  if (options.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, options.tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    // Zero leaves OpenSSL's own upper protocol limit in place.
    if (options.tls->maxProtocolVersion) SSL_CTX_set_max_proto_version(ctx, options.tls->maxProtocolVersion);
    // From here the server owns the context, so the failure returns below free it through the
    // destructor.
    server->sslContext_ = ctx;
  }

  int fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (options.ipv6) {
    // The port stays zero, in this branch and the IPv4 one, so the kernel picks a free port and
    // parallel test runs don't collide. getsockname() below finds out which one it was.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  server->port_ = options.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  // Stored before the pipe is made, so that the destructor closes the socket if pipe2 fails.
  server->listenFd_ = fd;
  if (::pipe2(server->wakePipe_, O_CLOEXEC) != 0) return nullptr;
  // Started last, because the loop reads the socket, pipe and TLS context set above. The raw
  // pointer stays valid since the destructor joins this thread through stop().
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  stop();
  if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

void LoopbackHTTPServer::stop() {
  // Only the first call does the work; a later one, such as the destructor's after an explicit
  // stop(), returns at once.
  if (stopping_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    char c = 'x';
    // Nobody reads this byte, so the pipe stays readable and one write wakes the accept loop and
    // every connection polling it.
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &c, 1);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shuts the sockets down without closing them, which ends blocked reads and writes while the
    // descriptor still belongs to its connection thread. Taking the lock after setting stopping_
    // also means a thread entering pause() cannot miss the notification below.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The accept thread goes first: once it has ended, no connection thread can be added behind the
  // swap below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connectionThreads_);
  }
  // Joined without the lock, since connection threads take mutex_ to unregister their socket
  // before they end.
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakePipe_[0] >= 0) ::close(wakePipe_[0]);
  if (wakePipe_[1] >= 0) ::close(wakePipe_[1]);
  listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
}

std::string LoopbackHTTPServer::urlString(const std::string& path) const {
  return urlStringWithHost(ipv6_ ? "[::1]" : "127.0.0.1", path);
}

// Lets a test reach the same port under another name, such as localhost. The path is appended as
// it stands, so it should begin with a slash.
std::string LoopbackHTTPServer::urlStringWithHost(const std::string& hostName, const std::string& path) const {
  return std::string(sslContext_ ? "https" : "http") + "://" + hostName + ":" + std::to_string(port_) + path;
}

void LoopbackHTTPServer::setResponse(const std::string& path, HTTPResponseScript response) {
  setHandler(path, [response](const HTTPRequestRecord&) { return response; });
}

// Replaces an earlier handler for the same path. A request already being answered keeps the copy
// it took in respond().
void LoopbackHTTPServer::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void LoopbackHTTPServer::setDefaultHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultHandler_ = std::move(handler);
}

std::vector<HTTPRequestRecord> LoopbackHTTPServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t LoopbackHTTPServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void LoopbackHTTPServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Counts requests recorded since the last clearRequests() and returns false on timeout. A request
// is recorded before its handler runs, so success doesn't mean that its response has been sent.
bool LoopbackHTTPServer::waitForRequestCount(std::size_t count, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [&] { return requests_.size() >= count; });
}

// Sleeps in a way that stop() can cut short. False means the server is stopping and the caller
// should drop the connection.
bool LoopbackHTTPServer::pause(double seconds) {
  if (seconds <= 0) return !stopping_;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_.load(); });
  return !stopping_;
}

void LoopbackHTTPServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents || stopping_) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stuck peer (a handshake nobody finishes) frees its thread in time.
    timeval limit{10, 0};
    // These limits also bound SSL_accept, SSL_read and SSL_write, which work on the blocking
    // socket without polling the wake pipe.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int number = ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: stop() shuts down only the sockets registered when it holds
    // mutex_, so one added afterwards would keep its thread waiting.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd, number] { serveConnection(fd, number); });
  }
}

// Copies the handler under the lock but calls it outside, so a handler may itself call methods
// that lock mutex_, and a slow one doesn't hold up other connections. An exact path match wins
// over the default handler, and with neither the answer is 404.
HTTPResponseScript LoopbackHTTPServer::respond(const HTTPRequestRecord& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(request.path);
    if (it != handlers_.end()) {
      handler = it->second;
    } else {
      handler = defaultHandler_;
    }
  }
  if (handler) return handler(request);
  HTTPResponseScript notFound;
  notFound.status = 404;
  notFound.body = "not found";
  return notFound;
}

void LoopbackHTTPServer::serveConnection(int fd, int connectionNumber) {
  SSL* ssl = nullptr;
  if (sslContext_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
      std::lock_guard<std::mutex> lock(mutex_);
      openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
      ::close(fd);
      return;
    }
  }
  {
    // The inner scope ends the channel, and with it the TLS session, before the socket is closed
    // below.
    Channel channel(fd, ssl);
    std::string& buf = channel.pending();
    bool keepGoing = true;
    while (keepGoing && !stopping_) {
      // Request line and header fields.
      std::size_t headerEnd;
      // Looks in the buffer before reading, since the previous read may already have brought in
      // the next request.
      while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!channel.fill(wakePipe_[0])) {
          keepGoing = false;
          break;
        }
      }
      if (!keepGoing) break;
      HTTPRequestRecord request;
      request.connection = connectionNumber;
      std::string head = buf.substr(0, headerEnd);
      std::size_t consumed = headerEnd + 4;
      std::size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      auto sp1 = requestLine.find(' ');
      // The target is what lies between the first and last space. In "GET /a?x=1 HTTP/1.1" these
      // are at 3 and 10, giving "/a?x=1", then path "/a" and query "x=1". A line with fewer than
      // two spaces ends the connection.
      auto sp2 = requestLine.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      request.method = requestLine.substr(0, sp1);
      request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      request.version = requestLine.substr(sp2 + 1);
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      // With no header fields there is no line break in head, and starting at its end skips the
      // loop.
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          // For a value of blanks only, the search returns npos and the whole value is erased,
          // leaving an empty field that is still recorded.
          value.erase(0, value.find_first_not_of(" \t"));
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
          request.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
      }

      // Must go out before the body is read, because a client that sends this field may hold the
      // body back until it sees the answer.
      if (auto expect = request.header("Expect"); expect && equalsIgnoringCase(*expect, "100-continue")) {
        channel.write("HTTP/1.1 100 Continue\r\n\r\n");
      }

      // The body: chunked, by length, or none.
      auto te = request.header("Transfer-Encoding");
      if (te && equalsIgnoringCase(*te, "chunked")) {
        request.chunked = true;
        std::size_t at = consumed;
        bool done = false;
        while (!done) {
          std::size_t sizeEnd;
          // The break leaves only this inner loop, so the test after it tells a found line end
          // from a lost connection. The later waits for body bytes work the same way.
          while ((sizeEnd = buf.find("\r\n", at)) == std::string::npos) {
            if (!channel.fill(wakePipe_[0])) break;
          }
          if (sizeEnd == std::string::npos) break;
          // strtoul stops at the first character that isn't a hex digit, so a chunk extension
          // after a semicolon is ignored.
          std::size_t size = std::strtoul(buf.substr(at, sizeEnd - at).c_str(), nullptr, 16);
          std::size_t dataStart = sizeEnd + 2;
          // Waits for the data and its closing line break. With "5\r\nhello\r\n" at offset 0,
          // sizeEnd is 1 and dataStart is 3, so 10 bytes are needed and the next chunk starts at
          // 10.
          while (buf.size() < dataStart + size + 2) {
            if (!channel.fill(wakePipe_[0])) break;
          }
          if (buf.size() < dataStart + size + 2) break;
          if (size == 0) {
            // An empty trailer section is the usual end; otherwise skip the
            // trailer fields up to their blank line.
            if (buf.compare(dataStart, 2, "\r\n") == 0) {
              at = dataStart + 2;
            } else {
              std::size_t trailerEnd;
              while ((trailerEnd = buf.find("\r\n\r\n", dataStart)) == std::string::npos) {
                if (!channel.fill(wakePipe_[0])) break;
              }
              at = trailerEnd == std::string::npos ? buf.size() : trailerEnd + 4;
            }
            done = true;
          } else {
            request.body.append(buf, dataStart, size);
            at = dataStart + size + 2;
          }
        }
        // A body cut off midway ends the connection, and the request is never recorded; the length
        // branch below does the same.
        if (!done) break;
        consumed = at;
      } else if (auto length = request.header("Content-Length")) {
        std::size_t n = std::strtoul(length->c_str(), nullptr, 10);
        while (buf.size() < consumed + n) {
          if (!channel.fill(wakePipe_[0])) break;
        }
        if (buf.size() < consumed + n) break;
        request.body = buf.substr(consumed, n);
        consumed += n;
      }
      // Head and body exactly as they arrived, chunk framing included. Bytes beyond consumed stay
      // in the buffer as the start of the next request.
      request.rawBytes = buf.substr(0, consumed);
      buf.erase(0, consumed);

      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the response is made, so a test can wait for a request whose answer is
        // still delayed.
        requests_.push_back(request);
      }
      changed_.notify_all();

      HTTPResponseScript script = respond(request);
      if (!pause(script.delayBeforeHeaders)) break;

      std::string body = std::move(script.body);  // the script is this response's own copy
      int status = script.status;
      std::vector<std::pair<std::string, std::string>> headers = script.headers;
      if (script.honourRanges) {
        auto range = request.header("Range");
        headers.emplace_back("Accept-Ranges", "bytes");
        if (range && range->rfind("bytes=", 0) == 0) {
          std::string spec = range->substr(6);
          auto dash = spec.find('-');
          std::size_t first = std::strtoul(spec.substr(0, dash).c_str(), nullptr, 10);
          // An open end such as "bytes=7-" takes the last byte. For an empty body the subtraction
          // wraps, but the check below then answers 416 before last is used.
          std::size_t last = dash + 1 < spec.size() ? std::strtoul(spec.substr(dash + 1).c_str(), nullptr, 10)
                                                    : body.size() - 1;
          if (first >= body.size()) {
            status = 416;
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
            body.clear();
          } else {
            last = std::min(last, body.size() - 1);
            status = 206;
            headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                      "/" + std::to_string(body.size()));
            // For "bytes=2-5" of a 10-byte body this keeps 4 bytes, under "Content-Range: bytes
            // 2-5/10".
            body = body.substr(first, last - first + 1);
          }
        }
      }
      if (script.gzip) {
        // Done before the length field is written, so Content-Length counts the compressed bytes.
        body = gzipCompress(body);
        headers.emplace_back("Content-Encoding", "gzip");
      }
      bool headRequest = request.method == "HEAD";
      // Without a length the client can find the end of the body only by the connection closing,
      // and a body cut short on purpose leaves the connection unusable for another response.
      bool closeAfter = script.closeConnection || script.omitContentLength || script.closeAfterBodyBytes.has_value();
      std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                        (script.reason.empty() ? reasonFor(status) : script.reason) + "\r\n";
      for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
      if (script.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!script.omitContentLength && status != 204 && status != 304) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      if (closeAfter) out += "Connection: close\r\n";
      out += "\r\n";
      if (!channel.write(out)) break;
      // Cleared only after the header went out, so the answer to HEAD can announce the length that
      // GET would have.
      if (headRequest || status == 204 || status == 304) body.clear();

      // The length already sent is that of the full body. With 100 bytes and closeAfterBodyBytes
      // at 40, the client is promised 100, gets 40 and then sees the connection close.
      std::size_t limit = script.closeAfterBodyBytes ? std::min(*script.closeAfterBodyBytes, body.size()) : body.size();
      // A limit of 10 with slowChunkBytes 4 sends pieces of 4, 4 and 2 bytes, pausing before the
      // second and third. Without slow sending, the whole limit goes out as one piece.
      std::size_t step = script.slowChunkBytes ? script.slowChunkBytes : (limit ? limit : 1);
      bool ok = true;
      for (std::size_t offset = 0; offset < limit && ok; offset += step) {
        if (offset > 0 && !pause(script.slowChunkDelay)) {
          ok = false;
          break;
        }
        // Sent from the body itself: a large body is not copied again per response.
        std::string_view piece = std::string_view(body).substr(offset, std::min(step, limit - offset));
        if (script.chunked) {
          char size[32];
          // Chunk sizes are hexadecimal, so 16 bytes are announced as "10". Each piece becomes one
          // chunk.
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          ok = channel.write(size + std::string(piece) + "\r\n");
        } else {
          ok = channel.write(piece);
        }
      }
      if (!ok) break;
      // Leaves before the closing zero chunk, so a chunked body that is cut short also looks
      // unfinished to the client.
      if (script.closeAfterBodyBytes) break;
      if (script.chunked && !channel.write("0\r\n\r\n")) break;
      if (closeAfter) break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Unregistered and closed under one lock; otherwise stop() could shut down a descriptor number
  // that the system had already given to something else.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace testing_support
