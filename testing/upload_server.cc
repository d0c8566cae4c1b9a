/*
 * Starts a Python child with pipes on its standard input and output, and learns its port from the
 * first line it prints. After that the two talk through files in the temporary directory: the
 * child's state is read afresh from state.json on each query, and release() writes a second file
 * beside it. The write end of the input pipe stays open for the object's lifetime, since closing
 * it is the signal to end.
 */
#include "testing/upload_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/bundle.h"

extern char** environ;

namespace testing_support {

std::unique_ptr<UploadServer> UploadServer::start(const std::vector<std::string>& options) {
  std::unique_ptr<UploadServer> server(new UploadServer());
  const std::string script = std::string(QVT_SOURCE_DIR) + "/testing/upload_server.py";
  const std::string stateFile = server->dir_.file("state.json");
  std::vector<std::string> argv{QVT_SYSTEM_PYTHON, script, stateFile};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0 and 1 lose
  // the flag. Were in[1] inherited, the child would hold its own input open and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  server->pid_ = pid;
  server->stdinFd_ = in[1];

  // Reads byte by byte up to a newline, end of file or 64 characters, so a child that dies early
  // ends the loop. "PORT 8123" sets port_ to 8123; for other text the returned nullptr destroys
  // the server object, which also reaps the child.
  std::string line;
  char c;
  while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "PORT %d", &server->port_) != 1) return nullptr;
  return server;
}

UploadServer::~UploadServer() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ <= 0) return;
  // 500 polls of 10 ms give the child about five seconds to leave by itself before it is killed.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string UploadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

platform::Value UploadServer::state() const {
  std::ifstream in(dir_.file("state.json"));
  std::stringstream text;
  text << in.rdbuf();
  return platform::detail::parseJSON(text.str()).value_or(platform::Value());
}

platform::Array UploadServer::requests() const {
  // The local keeps the parsed tree alive while the pointer into it is in use.
  platform::Value all = state();
  const platform::Array* requests = all["requests"].array();
  return requests ? *requests : platform::Array();
}

platform::Dictionary UploadServer::upload() const {
  platform::Value all = state();
  const platform::Dictionary* uploads = all["uploads"].dictionary();
  if (!uploads || uploads->empty()) return {};
  const platform::Dictionary* first = uploads->begin()->second.dictionary();
  return first ? *first : platform::Dictionary();
}

}  // namespace testing_support

namespace testing_support {
// The temporary stream closes at the end of the statement, which flushes the file.
void UploadServer::release() const { std::ofstream(dir_.file("state.json.release")) << "go"; }
}  // namespace testing_support
